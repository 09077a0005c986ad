// Root of the hidden controller window: no visible content; it runs the front end's background
// work: the settings-and-appearance state (pushing the pill's appearance), the shortcut
// registration, the application-window flags, the daily retention maintenance, the dictation
// titles and dictionary learning (its scheduler, and the labs' overview requests).

import { useEffect, useRef } from 'react';
import { useAccountWiring } from '../account/useAccount';
import { hotkeyArgs, operations } from '../bridge';
import { useSubscription } from '../bridge/useSubscription';
import type { Settings } from '../settings/defaults';
import { settingsClient } from '../settings/windowClient';
import { whenIdle } from '../storage/idle';
import { startControllerTitles } from '../titles/controllerTitles';
import { serveControllerLabs, startControllerLearning } from '../dictionary/learning/controllerLearning';
import type { LearningScheduler } from '../dictionary/learning/scheduler';
import { windowDictation } from '../dictation/windowController';
import { useReadiness } from '../dictation/readiness';
import { useSignedIn } from '../screens/onboarding/useDictationState';
import { useRootSettings } from './useRootSettings';

export const RETENTION_INTERVAL_MS = 86_400_000;
const TEMPOS = [1, 1.1, 1.25, 1.4];

export function speedFactorOf(settings: Settings): number {
  const value = settings.recording['speedFactor'];
  return typeof value === 'number' && TEMPOS.includes(value) ? value : 1;
}

/** `history.retentionDays` as the maintenance command takes it: "forever" is no limit. */
export function retentionDaysOf(settings: Settings): number | null {
  const value = settings.history['retentionDays'];
  return typeof value === 'number' ? value : null;
}

export function ControllerRoot({ label }: { label: string }) {
  const ops = operations();
  const root = useRootSettings(true);
  const { settings, ready, setSettings } = root;
  const latest = useRef(settings);
  latest.current = settings;
  // The catalogue tells the demo apart; a signed-in user without direct dictation dictates in it.
  useAccountWiring(true);
  const readiness = useReadiness(settings as unknown as Record<string, unknown>, useSignedIn());
  const mock = settings.lab['mockTranscription'] === true || readiness === 'demo';

  // Shortcuts and recording options: registered again whenever one of them changes.
  const hotkeyKey = JSON.stringify(hotkeyArgs(settings, speedFactorOf(settings), mock));
  useEffect(() => {
    if (!ready) return;
    let live = true;
    ops
      .registerHotkeys(JSON.parse(hotkeyKey) as Record<string, unknown>)
      .then((warnings) => {
        const current = latest.current;
        if (!live || typeof warnings !== 'object' || warnings === null) return;
        const show = warnings.showWindow ?? null;
        const rec = warnings.recording ?? null;
        if (show === (current.shortcuts.showWindow['warning'] ?? null) && rec === (current.recording['acceleratorWarning'] ?? null)) return;
        const next: Settings = {
          ...current,
          shortcuts: { ...current.shortcuts, showWindow: { ...current.shortcuts.showWindow, warning: show } },
          recording: { ...current.recording, acceleratorWarning: rec },
        };
        setSettings(next);
        settingsClient()
          .saveSettings(next)
          .then((stored) => live && setSettings(settingsClient().repairSettings(stored)), () => {});
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [ready, hotkeyKey, ops, setSettings]);

  const alwaysOnTop = settings.general['alwaysOnTop'];
  const keepRunning = settings.general['keepRunningInTray'];
  useEffect(() => {
    if (ready) ops.applyChatWindowSettings(latest.current.general).catch(() => {});
  }, [ready, alwaysOnTop, keepRunning, ops]);

  // Retention maintenance: when idle, then every 24 hours; never two runs at once.
  const retentionDays = retentionDaysOf(settings);
  useEffect(() => {
    if (!ready) return;
    let running = false;
    const runOnce = () => {
      if (running) return;
      running = true;
      ops
        .startBackgroundMaintenance(retentionDays, false)
        .catch(() => {})
        .finally(() => {
          running = false;
        });
    };
    const cancelIdle = whenIdle(runOnce);
    const interval = setInterval(runOnce, RETENTION_INTERVAL_MS);
    return () => {
      cancelIdle();
      clearInterval(interval);
    };
  }, [ready, retentionDays, ops]);

  // The dictation controller: the core asks this window to finish accepted delivery offers and
  // to hand texts over to Orvi KI (`dictation:action`).
  useEffect(() => {
    windowDictation();
  }, []);

  // Dictation titles: one background job at a time, after the text actions.
  useEffect(() => {
    if (!ready) return;
    return startControllerTitles(() => latest.current as unknown as Record<string, unknown>);
  }, [ready]);

  // Dictionary learning: a scheduler while the switch is on; the labs' requests always answered.
  const learning = settings.dictionary['learningEnabled'] === true;
  const scheduler = useRef<LearningScheduler | null>(null);
  useEffect(() => {
    if (!ready || !learning) return;
    const started = startControllerLearning(() => latest.current as unknown as Record<string, unknown>);
    scheduler.current = started;
    return () => {
      started.stop();
      if (scheduler.current === started) scheduler.current = null;
    };
  }, [ready, learning]);
  useSubscription(() => {
    if (!ready) return;
    return serveControllerLabs(() => scheduler.current);
  }, [ready]);

  return <div className="controller-root" data-root="controller" data-window={label} aria-hidden="true" />;
}
