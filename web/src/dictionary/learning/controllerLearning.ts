// The controller window's dictionary learning over the page's bridge, account client, network
// layer and notices: the scheduler (while learning is on) and the service that runs the labs'
// overview checks and continuations.

import { account, accountBaseUrl } from '../../account';
import { listen, emitTo, operations, type Operations } from '../../bridge';
import { currentLocale, text } from '../../i18n/locale';
import { loadPresets } from '../../providers';
import { notify } from '../../notices/store';
import { whenIdle } from '../../storage/idle';
import { failureSignals, pageRouteDeps } from '../../titles/controllerTitles';
import type { ModelDeps } from './modelRequest';
import { serveLabRequests } from './labRequests';
import type {
  CollectionPrepared,
  DictStateTimes,
  LearningCommands,
  OverviewEntryReading,
  OverviewFinish,
  OverviewStart,
  OverviewValidation,
  PassFinish,
  PassStart,
  PendingWorkItem,
} from './records';
import { runLearningRound, type RoundDeps } from './round';
import { startLearningScheduler, type LearningScheduler } from './scheduler';

export const LEARNING_FAILED_KEY = 'dictionary-learning-failed';

/** The learning commands over the bridge. */
export function bridgeLearningCommands(ops: Operations): LearningCommands {
  return {
    prepareCollection: (allHistory) => ops.dictPrepareCollection(allHistory) as Promise<CollectionPrepared>,
    learningPending: () => ops.dictLearningPending() as Promise<PendingWorkItem[]>,
    commitLearning: (id, revision, observations) => ops.dictCommitLearning(id, revision, observations),
    finishCollection: (at, statusJson) => ops.dictFinishCollection(at, statusJson),
    expireProposals: (now) => ops.dictExpireProposals(now),
    beginPass: (at, manual) => ops.dictBeginPass(at, manual) as Promise<PassStart | null>,
    listTerms: (includeArchived) => ops.dictListTerms(includeArchived),
    listRejected: () => ops.dictListRejected(),
    listProposals: () => ops.dictListProposals(),
    reserveAttempt: (runId) => ops.dictReserveAttempt(runId),
    validateReviews: (runId, reviews) => ops.dictValidateReviews(runId, reviews),
    finishPass: (runId, at, statusJson, success, reviews) => ops.dictFinishPass(runId, at, statusJson, success, reviews) as Promise<PassFinish>,
    beginOverview: (at, language) => ops.dictBeginOverview(at, language) as Promise<OverviewStart | null>,
    overviewModelInput: (runId) => ops.dictOverviewModelInput(runId),
    overviewRound: (runId, round) => ops.dictOverviewRound(runId, round),
    readOverviewEntries: (values) => ops.dictReadOverviewEntries(values) as Promise<OverviewEntryReading[]>,
    validateOverview: (runId, entries) => ops.dictValidateOverview(runId, entries) as Promise<OverviewValidation>,
    noteSendOutcome: (runId, result) => ops.dictNoteSendOutcome(runId, result),
    overviewCanRepair: (runId) => ops.dictOverviewCanRepair(runId),
    finishOverview: (runId, at, entries, error) => ops.dictFinishOverview(runId, at, entries, error) as Promise<OverviewFinish>,
    logFrontend: (source, message) => ops.logFrontendDiagnostics(source, message),
  };
}

export const learningFailedText = (): string => text('dictionaryNoticeReviewFailed');

/**
 * The page's round dependencies, and what a round waits for: the service address the vendor
 * route needs and the provider presets the route is resolved from (without them every own-key
 * provider reads as unknown). A failed presets load is asked again by the next round; this one
 * then reports its route as unconfigured.
 */
export function pageRoundDeps(): { deps: RoundDeps; ready: () => Promise<void> } {
  const ops = operations();
  let vendorBase = '';
  const baseReady = accountBaseUrl().then(
    (base) => {
      vendorBase = base;
    },
    () => {},
  );
  const model: ModelDeps = {
    routes: pageRouteDeps(() => vendorBase),
    signals: failureSignals,
    refreshAccessToken: (base) => account().getAccessToken(base, true),
    invalidateAccessToken: () => account().invalidateAccessToken(),
  };
  const deps: RoundDeps = {
    commands: bridgeLearningCommands(ops),
    model,
    account: {
      init: () => account().initAccount(),
      subject: () => account().getAccountState().session?.sub ?? null,
      onChanged: (listener) => {
        const off = account().onAccountChanged(() => listener());
        return () => void off();
      },
    },
    language: currentLocale,
    now: () => Date.now(),
  };
  const ready = async (): Promise<void> => {
    await Promise.all([baseReady, loadPresets().catch(() => null)]);
  };
  return { deps, ready };
}

const busyOf = (state: Record<string, unknown>): boolean => {
  if (state['phase'] !== 'ready') return true;
  const action = state['actionBusy'];
  return typeof action === 'string' ? action !== '' : action === true;
};

/** Starts the scheduler; the answer stops it. */
export function startControllerLearning(settings: () => Record<string, unknown>): LearningScheduler {
  const ops = operations();
  const { deps, ready } = pageRoundDeps();
  return startLearningScheduler(settings, {
    runRound: async (options) => {
      await ready();
      return runLearningRound(options, deps);
    },
    stateTimes: () => ops.dictStateTimes() as Promise<DictStateTimes>,
    onTranscribeDone: (handler) => ops.onTranscribeDone(() => handler()),
    onWorkReady: (handler) => ops.onDictionaryWorkReady(() => handler()),
    onPassRequest: (handler) => ops.onDictionaryPassRequest((payload) => handler(payload)),
    watchDictation: (handler) => ops.onDictationState((state) => handler(busyOf(state as Record<string, unknown>))),
    onAccountChanged: (handler) => {
      const off = account().onAccountChanged(() => handler());
      return () => void off();
    },
    whenIdle,
    clock: {
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
    showFailure: () => notify({ key: LEARNING_FAILED_KEY, kind: 'error', text: learningFailedText() }),
    releaseClaim: (claim) =>
      typeof claim.runId === 'string'
        ? ops.dictFinishOverview(claim.runId, new Date().toISOString(), null, 'Die Gesamtschau wurde abgebrochen.')
        : Promise.resolve(),
  });
}

/** Serves the labs of the application windows; `scheduler` is the running one, if any. */
export function serveControllerLabs(scheduler: () => LearningScheduler | null): Promise<() => void> {
  const ops = operations();
  return serveLabRequests(
    { listen: (event, handler) => listen(event, handler), emitTo: (label, event, payload) => emitTo(label, event, payload) },
    {
      continuation: (runId, language) => ops.dictOverviewContinuation(runId, language),
      failureRetries: (language) => ops.dictOverviewFailureRetries(language),
      continueOverview: (runId, at, language) => ops.dictContinueOverview(runId, at, language) as Promise<OverviewStart | null>,
      runClaim: (claim) => {
        const running = scheduler();
        if (running === null) {
          void ops.dictFinishOverview(String(claim.runId), new Date().toISOString(), null, 'Dictionary learning is disabled.').catch(() => {});
          throw new Error('Dictionary learning is disabled.');
        }
        running.submitClaim(claim);
      },
      now: () => new Date().toISOString(),
    },
  );
}
