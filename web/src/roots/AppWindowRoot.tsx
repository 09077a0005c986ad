// Root of the visible application windows ("chat-N"), and of index.html outside the app: the
// settings-and-appearance state, settings editing, the event notices, the first reveal of the
// window, the diagnostics first-run notice, and the layout that hosts the screens (the typing
// view, settings and onboarding mount here as they land) and the notices.

import { useEffect, useRef, useState } from 'react';
import { useAccountWiring } from '../account/useAccount';
import { insideShell, operations } from '../bridge';
import { pick, text } from '../i18n/locale';
import { BannerSlot } from '../notices/BannerSlot';
import { NoticesHost } from '../notices/NoticesHost';
import { dismiss, notify } from '../notices/store';
import { mark } from '../perf/marks';
import { markFactoryResetFollower, takeFactoryResetFollower } from '../storage/storage';
import { SettingsPanel } from '../screens/settings/SettingsPanel';
import { PreviewPanel } from './PreviewPanel';
import { useRootSettings } from './useRootSettings';
import { useSettingsEditing } from './useSettingsEditing';
import { isBetaVersion } from './windowRules';

/** Places the window and shows it: a no-op outside the app. */
export async function revealWindow(): Promise<void> {
  mark('reveal-window');
  if (!insideShell()) return;
  await new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame !== 'function') return resolve();
    const timer = setTimeout(resolve, 120);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
  // The headless shell has no monitors to place the window on; showing it is what remains.
  await operations().showChatWindow().catch(() => {});
}

/** A subscription whose failure to register is ignored. */
function onDictationEventSafe<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return operations()
    .onDictationEvent<T>(event, handler)
    .catch(() => () => {});
}

interface SettingsView {
  focus: 'diagnostics' | 'offline' | null;
}

const DICTATION_END_EVENTS = ['recording:cancelled', 'recording:error', 'transcribe:done', 'transcribe:failed'];

export function AppWindowRoot({ label }: { label: string | null }) {
  const ops = operations();
  const root = useRootSettings(false);
  const { settings, ready, systemReady } = root;
  const editing = useSettingsEditing(root);
  const [follower] = useState(() => takeFactoryResetFollower());
  const [, setDictationActive] = useState(false);
  const opportunityAt = useRef(Date.now());
  const query = typeof location === 'undefined' ? new URLSearchParams() : new URLSearchParams(location.search);
  const preview = query.get('preview') === '1';
  const [settingsView, setSettingsView] = useState<SettingsView | null>(() =>
    query.get('mode') === 'settings' ? { focus: null } : null,
  );
  useAccountWiring(true);

  // Recording and transcription events: the dictation-active flag and the opportunity time.
  useEffect(() => {
    const offs: Array<Promise<() => void>> = [
      onDictationEventSafe('recording:started', () => {
        setDictationActive(true);
        opportunityAt.current = Date.now();
      }),
      ...DICTATION_END_EVENTS.map((event) => onDictationEventSafe(event, () => setDictationActive(false))),
      onDictationEventSafe('dictionary-edit-failed', () =>
        notify({ key: 'dictionary-edit-failed', kind: 'error', text: text('dictionaryCorrectionSaveFailed') }),
      ),
      onDictationEventSafe<{ status?: unknown }>('dictionary-postread-status', (payload) => {
        if (payload?.status !== 'failed') return;
        notify({
          key: 'dictionary-postread',
          kind: 'error',
          text: pick(
            'Korrekturen konnten in diesem Eingabefeld nicht mitgelesen werden. Du kannst den Text im Verlauf korrigieren.',
            'Corrections could not be read in this field. You can correct the text in history.',
          ),
        });
      }),
      onDictationEventSafe('factory-reset', () => {
        // A window that did not start the reset follows it with a reload.
        if (ops.startedFactoryReset()) return;
        markFactoryResetFollower();
        location.reload();
      }),
    ];
    const onFocus = () => {
      opportunityAt.current = Date.now();
    };
    window.addEventListener('focus', onFocus);
    return () => {
      window.removeEventListener('focus', onFocus);
      for (const off of offs) void off.then((u) => u());
    };
  }, [ops]);

  // First reveal, once both the settings and the system colours are in.
  const revealed = useRef(false);
  useEffect(() => {
    if (!ready || !systemReady || revealed.current) return;
    revealed.current = true;
    void revealWindow();
  }, [ready, systemReady]);

  // Diagnostics first-run notice: for beta versions with diagnostics on, once per page.
  const [metadata, setMetadata] = useState<{ version: string; diagnostics_upload: boolean } | null>(null);
  useEffect(() => {
    ops.getAppMetadata().then(setMetadata, () => {});
  }, [ops]);
  const diagnosticsShown = useRef(false);
  const eligible = metadata !== null && isBetaVersion(metadata.version) && settings.diagnostics['enabled'] === true;
  const visible = ready && !follower;
  useEffect(() => {
    if (!eligible || !visible) {
      dismiss('diagnostics-first-run');
      return;
    }
    if (diagnosticsShown.current || settings.diagnostics['firstRunNoticeShown'] === true) return;
    diagnosticsShown.current = true;
    notify({
      key: 'diagnostics-first-run',
      kind: 'info',
      text: text(metadata?.diagnostics_upload === true ? 'diagnosticsHintTextBeta' : 'diagnosticsHintText'),
      action: {
        label: text('settings'),
        run: () => {
          dismiss('diagnostics-first-run');
          setSettingsView({ focus: 'diagnostics' });
        },
      },
    });
    editing.change({ ...settings, diagnostics: { ...settings.diagnostics, firstRunNoticeShown: true } });
  }, [eligible, visible, metadata, settings, editing]);

  return (
    <div className="app-shell" data-root="app-window" data-window={label ?? ''} data-ready={ready ? '1' : '0'}>
      {settingsView !== null && ready ? (
        <SettingsPanel
          settings={settings}
          focus={settingsView.focus}
          onChange={editing.change}
          onClose={() => {
            editing.flush();
            setSettingsView(null);
          }}
          capabilities={root.capabilities}
          platform={root.platform}
        />
      ) : (
        <div className="chat-surface flex min-h-0 flex-1 flex-col">
          <BannerSlot own={null} />
          <div className="app-actions">
            <button type="button" className="st-button" data-action="open-settings" onClick={() => setSettingsView({ focus: null })}>
              {text('settings')}
            </button>
          </div>
          {preview && <PreviewPanel settings={settings} ready={ready} change={editing.change} />}
        </div>
      )}
      <NoticesHost />
    </div>
  );
}
