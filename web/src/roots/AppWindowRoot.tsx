// Root of the visible application windows ("chat-N"), and of index.html outside the app: the
// settings-and-appearance state, settings editing, the event notices, the window chrome (title
// bar, drag, resize handles, placement and the first reveal), the onboarding, the automatic
// update checks, the diagnostics first-run notice, and the layout that hosts the screens (the
// typing view and the settings mount here) and the notices.

import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { useAccountState, useAccountWiring, useServiceBaseUrl, useServiceOverrideAllowed } from '../account/useAccount';
import { operations } from '../bridge';
import { unsubscribers } from '../bridge/subscription';
import { text } from '../i18n/locale';
import { NoticesHost } from '../notices/NoticesHost';
import { dismiss, notify } from '../notices/store';
import { serviceBaseUrl, settingsServiceOverride, UPDATER_ENABLED } from '../net/service';
import { useDictationServiceState } from '../dictation/useDictationServiceState';
import { catalog, catalogStatusMessage } from '../catalog';
import { nextPlan, proposalsOf, type DictionaryPlan, type PlanProposal } from '../dictionary/noticePlan';
import { CHANGE_FAILED_KEY } from '../dictionary/learning/learningNotices';
import { onShellPointerDown, TitleBar } from '../screens/chrome/TitleBar';
import { ResizeHandles } from '../screens/chrome/ResizeHandles';
import { keepWindowOnScreen, pageRestored, revealWindow } from '../screens/chrome/windowActions';
import { practiceCardShown } from '../screens/onboarding/PracticeStep';
import type { OnboardingStep } from '../screens/onboarding/steps';
import { startAutoUpdateChecks } from '../screens/updates/windowUpdates';
import { refreshServiceLimits } from '../screens/limits/serviceLimits';
import { markFactoryResetFollower, takeFactoryResetFollower } from '../storage/storage';
import { SettingsPanel } from '../screens/settings/SettingsPanel';
import { startWindowLearningNotices } from '../dictionary/learning/windowNotices';
import { useSessionRead } from '../screens/onboarding/useDictationState';
import { useReadiness } from '../dictation/readiness';
import { TypingView } from '../screens/typing/TypingView';
import { PreviewPanel } from './PreviewPanel';
import { useRootSettings } from './useRootSettings';
import { useSettingsEditing } from './useSettingsEditing';
import { systemMessageOf, topBanner } from './topBanner';
import { isBetaVersion } from './windowRules';
import { hintGiven, startOfflineHint } from './offlineHint';
import { keepPlace, loadedByReload, placeFromFragment } from './windowPlace';

// Loaded on demand: most starts never show it.
const OnboardingSteps = lazy(() => import('../screens/onboarding/OnboardingSteps').then((m) => ({ default: m.OnboardingSteps })));

interface SettingsView {
  focus: 'diagnostics' | 'offline' | null;
  section?: string | null;
  /** Counts the requests to open a given page, so that an open panel turns to it. */
  opened?: number;
}

const DICTATION_END_EVENTS = ['recording:cancelled', 'recording:error', 'transcribe:done', 'transcribe:failed'];

export function AppWindowRoot({ label }: { label: string | null }) {
  const ops = operations();
  // A mark of a practice card that this window's earlier page left behind is taken back.
  useEffect(() => {
    if (!practiceCardShown()) ops.setPracticeStepShowing(false).catch(() => {});
  }, [ops]);
  const root = useRootSettings(false);
  const { settings, ready, systemReady } = root;
  const editing = useSettingsEditing(root);
  const [follower] = useState(() => takeFactoryResetFollower());
  const [dictationActive, setDictationActive] = useState(false);
  const [opportunityAt, setOpportunityAt] = useState(() => Date.now());
  const query = typeof location === 'undefined' ? new URLSearchParams() : new URLSearchParams(location.search);
  const preview = query.get('preview') === '1';
  // Opened for the settings, or loaded again where it was (the settings panel on its page, the
  // introduction at its step).
  const [place] = useState(() => (typeof location === 'undefined' || loadedByReload() ? null : placeFromFragment(location.hash)));
  const [settingsView, setSettingsView] = useState<SettingsView | null>(() => {
    if (query.get('mode') === 'settings') return { focus: null };
    return place === null || place.settingsPage === null ? null : { focus: null, section: place.settingsPage };
  });
  const [settingsPage, setSettingsPage] = useState<string | null>(null);
  useAccountWiring(true);
  const { signedIn, keyringUnavailable, reading } = useSessionRead();
  const accountMessage = useAccountState().session?.status_message ?? null;
  const catalogueMessage = useCatalogueMessage();

  // The pill's "open" request shows the typing view (the settings panel closes); its sign-in
  // request opens the Account page, its request for a microphone the Recording page.
  useEffect(() => {
    const onOpen = (event: Event) => {
      const target = (event as CustomEvent<{ target?: unknown } | null>).detail?.target;
      const section = target === 'account' ? 'Account' : target === 'recording' ? 'Recording' : null;
      if (section !== null) setSettingsView((view) => ({ focus: null, section, opened: (view?.opened ?? 0) + 1 }));
      else setSettingsView(null);
    };
    window.addEventListener('typing:pill-open', onOpen);
    return () => window.removeEventListener('typing:pill-open', onOpen);
  }, []);

  // Dictionary learning notices: failed reviews with a retry, learned terms with undo; each
  // status load also brings the proposals and the last notice time for the dictionary plan.
  const [proposals, setProposals] = useState<PlanProposal[]>([]);
  const [lastNoticeAt, setLastNoticeAt] = useState<string | null>(null);
  useEffect(() => {
    if (!ready) return;
    return startWindowLearningNotices((list, times) => {
      setProposals(proposalsOf(list));
      setLastNoticeAt(typeof times.lastNoticeAt === 'string' ? times.lastNoticeAt : null);
    });
  }, [ready]);

  // The dictionary plan: kept while its proposal is listed, else at most one a day.
  const [plan, setPlan] = useState<DictionaryPlan | null>(null);
  useEffect(() => {
    if (!ready) return;
    setPlan((current) => nextPlan({ current, proposals, lastNoticeAt, dictationActive, opportunityAt, now: Date.now() }));
  }, [ready, proposals, lastNoticeAt, dictationActive, opportunityAt]);
  const decidePlan = useCallback((decision: () => Promise<unknown>) => {
    setPlan(null);
    decision().catch(() => notify({ key: CHANGE_FAILED_KEY, kind: 'error', text: text('dictionarySaveFailed') }));
  }, []);

  // Recording and transcription events: the dictation-active flag and the opportunity time.
  useEffect(() => {
    const offs: Array<Promise<() => void>> = [
      ops.onDictationEvent('recording:started', () => {
        setDictationActive(true);
        setOpportunityAt(Date.now());
      }),
      ...DICTATION_END_EVENTS.map((event) => ops.onDictationEvent(event, () => setDictationActive(false))),
      ops.onDictationEvent('dictionary-edit-failed', () =>
        notify({ key: 'dictionary-edit-failed', kind: 'error', text: text('dictionaryCorrectionSaveFailed') }),
      ),
      ops.onDictationEvent<{ status?: unknown }>('dictionary-postread-status', (payload) => {
        if (payload?.status !== 'failed') return;
        notify({
          key: 'dictionary-postread',
          kind: 'error',
          text: text('dictionaryCorrectionReadFailed'),
        });
      }),
      ops.onDictationEvent('factory-reset', () => {
        // A window that did not start the reset follows it with a reload.
        if (ops.startedFactoryReset()) return;
        markFactoryResetFollower();
        location.reload();
      }),
    ];
    const unlisten = unsubscribers(offs);
    const onFocus = () => setOpportunityAt(Date.now());
    window.addEventListener('focus', onFocus);
    return () => {
      window.removeEventListener('focus', onFocus);
      unlisten();
    };
  }, [ops]);

  // First reveal, once both the settings and the system colours are in; a page loaded again
  // after its web process ended leaves its window as it was.
  const revealed = useRef(false);
  useEffect(() => {
    if (!ready || !systemReady || revealed.current) return;
    revealed.current = true;
    if (!pageRestored()) void revealWindow(label);
  }, [ready, systemReady, label]);

  // A window that gains the focus is kept on a visible monitor.
  useEffect(() => {
    const onFocus = () => void keepWindowOnScreen(label);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [label]);

  // Automatic update checks, while the setting allows them.
  const autoCheckUpdates = settings.advanced['autoCheckUpdates'] !== false;
  useEffect(() => {
    if (!ready || !UPDATER_ENABLED || !autoCheckUpdates) return;
    return startAutoUpdateChecks();
  }, [ready, autoCheckUpdates]);

  // Onboarding: while it is not completed or the window was opened for it, never right after
  // following another window's factory reset.
  const [onboardingMode, setOnboardingMode] = useState(() => startMode() === 'onboarding');
  const [step, setStep] = useState<OnboardingStep>(() => place?.onboardingStep ?? 'permissions');
  const settingsOpen = settingsView !== null && ready;
  const closeSettings = useCallback(() => {
    editing.flush();
    setSettingsView(null);
  }, [editing]);
  const toggleSettings = useCallback(() => {
    if (settingsView !== null) closeSettings();
    else setSettingsView({ focus: null });
  }, [settingsView, closeSettings]);
  const showOnboarding = ready && !follower && (settings['onboardingCompleted'] !== true || onboardingMode);
  useEffect(() => {
    // Before the settings are in, the introduction's place is not known yet: the one loaded stays.
    const introduction = !ready ? (place?.onboardingStep ?? null) : showOnboarding && step !== 'permissions' ? step : null;
    keepPlace({ settingsPage: settingsView === null ? null : (settingsPage ?? settingsView.section ?? 'General'), onboardingStep: introduction });
  }, [settingsView, settingsPage, ready, showOnboarding, step, place]);
  const finishOnboarding = useCallback(() => {
    editing.change({ ...settings, onboardingCompleted: true });
    setOnboardingMode(false);
    setStep('permissions');
    leaveStartMode();
  }, [editing, settings]);
  const startTour = useCallback(() => {
    closeSettings();
    setStep('permissions');
    setOnboardingMode(true);
  }, [closeSettings]);

  // Escape hides the window (it keeps running), unless something inside handled the key.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || showOnboarding) return;
      if (settingsOpen) {
        closeSettings();
        return;
      }
      ops.hideWindow().catch(() => {});
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [ops, settingsOpen, closeSettings, showOnboarding]);

  // The service's upload limits, asked once the settings are ready and for every new service
  // address; the answer is kept for the page and stored.
  const serviceBase = useServiceBaseUrl();
  useEffect(() => {
    if (!ready || serviceBase === null) return;
    refreshServiceLimits(serviceBase).catch(() => {});
  }, [ready, serviceBase]);

  // Offline hint: after the first dictation with text, once, outside the onboarding.
  const changeSettings = editing.change;
  const latestSettings = useRef(settings);
  latestSettings.current = settings;
  const offlineHintDue = ready && !showOnboarding && !hintGiven(settings);
  useEffect(() => {
    if (!offlineHintDue) return;
    return startOfflineHint({
      onTranscribeDone: (listener) => ops.onDictationEvent('transcribe:done', listener),
      localModelsEnabled: () => ops.localModelsSnapshot().then((snapshot) => snapshot.enabled === true),
      settings: () => latestSettings.current,
      change: changeSettings,
      notify,
      dismiss,
      openOfflineSettings: () => setSettingsView({ focus: 'offline' }),
    });
  }, [offlineHintDue, ops, changeSettings]);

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

  // The top banner of the typing view: what to set up first, the service's message and state,
  // then the dictionary plan.
  const overrideAllowed = useServiceOverrideAllowed() === true;
  const serviceState = useDictationServiceState(serviceBaseUrl(settingsServiceOverride(settings), overrideAllowed));
  const readiness = useReadiness(settings as unknown as Record<string, unknown>, signedIn, keyringUnavailable, reading);
  const banner = topBanner(
    { readiness, systemMessage: systemMessageOf(catalogueMessage, accountMessage), serviceState, plan, dictationActive },
    {
      openSettings: (section) => setSettingsView({ focus: null, section }),
      acceptPlan: (accepted) => {
        if (accepted.proven) decidePlan(() => ops.dictAccept(accepted.id, accepted.term));
        else {
          setPlan(null);
          setSettingsView({ focus: null, section: 'Dictionary' });
        }
      },
      declinePlan: (declined) => decidePlan(() => ops.dictReject(declined.id)),
    },
  );
  // A plan that starts showing stamps the day's notice.
  const stampedPlan = useRef<string | null>(null);
  const shownPlanId = banner?.key.startsWith('dictionary:') === true ? (plan?.id ?? null) : null;
  useEffect(() => {
    if (shownPlanId === null || shownPlanId === stampedPlan.current) return;
    stampedPlan.current = shownPlanId;
    const at = new Date().toISOString();
    setLastNoticeAt(at);
    ops.dictSetStateTimes(at).catch(() => {});
  }, [shownPlanId, ops]);

  const nativeDecorations = root.capabilities?.nativeWindowDecorations === true;
  return (
    <div
      className="app-shell"
      data-root="app-window"
      data-window={label ?? ''}
      data-ready={ready ? '1' : '0'}
      data-settings-open={settingsOpen ? '1' : '0'}
      onPointerDown={nativeDecorations ? undefined : onShellPointerDown}
    >
      <TitleBar nativeDecorations={nativeDecorations} settingsOpen={settingsOpen} onToggleSettings={toggleSettings} />
      {settingsOpen ? (
        <SettingsPanel
          key={settingsView?.opened ?? 0}
          settings={settings}
          focus={settingsView?.focus ?? null}
          initialSection={settingsView?.section ?? null}
          onChange={editing.change}
          onClose={closeSettings}
          onPageShown={setSettingsPage}
          onStartTour={startTour}
          capabilities={root.capabilities}
          platform={root.platform}
        />
      ) : (
        <div className="chat-surface flex min-h-0 flex-1 flex-col">
          {preview && <PreviewPanel settings={settings} ready={ready} change={editing.change} />}
          <TypingView
            settings={settings}
            readiness={readiness}
            introductionTour={showOnboarding && step === 'tour'}
            credits
            banner={banner}
            onSignIn={() => setSettingsView({ focus: null, section: 'Account' })}
            onTopUp={() => setSettingsView({ focus: null, section: 'Account' })}
            onStatsRange={(range) => editing.change({ ...settings, statsRange: range })}
          />
        </div>
      )}
      {showOnboarding && (
        <Suspense fallback={null}>
          <OnboardingSteps platform={root.capabilities} settings={settings} onChange={editing.change} onDone={finishOnboarding} step={step} onStep={setStep} />
        </Suspense>
      )}
      {!nativeDecorations && <ResizeHandles />}
      <NoticesHost />
    </div>
  );
}

/** The catalogue's system status message, current with every catalogue change. */
function useCatalogueMessage(): string | null {
  const [message, setMessage] = useState(() => catalogStatusMessage(catalog().getCatalog()));
  useEffect(() => {
    const off = catalog().onCatalogChanged((next) => setMessage(catalogStatusMessage(next)));
    setMessage(catalogStatusMessage(catalog().getCatalog()));
    return off;
  }, []);
  return message;
}

/** The mode the window was opened in ("settings", "onboarding"), from its address. */
function startMode(): string | null {
  return typeof location === 'undefined' ? null : new URLSearchParams(location.search).get('mode');
}

/** Drops the start mode from the address so a reload does not enter it again. */
function leaveStartMode(): void {
  if (typeof location === 'undefined' || startMode() === null) return;
  const url = new URL(location.href);
  url.searchParams.delete('mode');
  history.replaceState(history.state, '', url.toString());
}
