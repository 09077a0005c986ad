// The controller window's learning scheduler: requests from events, the user and a review timer
// are merged into flags and drained one round at a time, at idle moments and never while a
// dictation or a text action is busy. Automatic rounds that could not begin a run are paced by a
// minimum delay, so a schedule that stays due never runs rounds back to back.

import { unsubscriber } from '../../bridge/subscription';
import type { DictStateTimes, LearningRoundResult, OverviewStart, RoundMode } from './records';
import type { RoundOptions } from './round';

type Unlisten = () => void;

export interface PassRequest {
  forceModel?: boolean;
  allHistory?: boolean;
  overview?: boolean;
}

export interface SchedulerClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface SchedulerDeps {
  runRound(options: RoundOptions): Promise<LearningRoundResult>;
  stateTimes(): Promise<DictStateTimes>;
  onTranscribeDone(handler: () => void): Promise<Unlisten>;
  onWorkReady(handler: () => void): Promise<Unlisten>;
  onPassRequest(handler: (payload: PassRequest | null) => void): Promise<Unlisten>;
  /** Calls the handler with whether a dictation records or works or a text action runs. */
  watchDictation(handler: (busy: boolean) => void): Promise<Unlisten>;
  onAccountChanged(handler: () => void): Unlisten;
  /** Schedules a task for the next idle moment; answers its cancellation. */
  whenIdle(task: () => void): () => void;
  clock: SchedulerClock;
  showFailure(error: unknown): void;
  /** Releases a claimed overview run that no round will take any more. */
  releaseClaim(claim: OverviewStart): Promise<unknown>;
  /** The window's round in flight, shared by its schedulers (the page's own by default). */
  windowRound?: WindowRound;
}

export interface WindowRound {
  current: Promise<unknown> | null;
}

export interface LearningScheduler {
  stop(): void;
  request(payload?: PassRequest | null): void;
  /** Queues an overview run already claimed elsewhere (a lab's continuation) as the next round. */
  submitClaim(claim: OverviewStart): void;
}

/** The least delay of the review timer after an automatic round that began no run. */
export const MIN_AUTO_DELAY_MS = 60_000;
/** Longest delay one timer is armed for; a later review time is reached by re-arming. */
export const MAX_TIMER_MS = 86_400_000;

// The round of any scheduler of this window that is still running.
const pageRound: WindowRound = { current: null };

/** Whether learning is on in a settings document. */
export const learningOn = (settings: Record<string, unknown>): boolean => {
  const group = settings['dictionary'];
  return typeof group === 'object' && group !== null && (group as Record<string, unknown>)['learningEnabled'] === true;
};

const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function startLearningScheduler(settings: () => Record<string, unknown>, deps: SchedulerDeps): LearningScheduler {
  const { clock } = deps;
  const shared = deps.windowRound ?? pageRound;
  const abort = new AbortController();
  let stopped = false;
  let pending = false;
  let requestedMode: 'collect' | 'review' | undefined;
  let allHistory = false;
  let overviewRequested = false;
  const claims: OverviewStart[] = [];
  let running = false;
  let busy = false;
  let cancelIdle: (() => void) | null = null;
  let timer: unknown = null;
  const listeners: Unlisten[] = [];

  const clearTimer = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };

  const schedule = () => {
    if (stopped || running) return;
    cancelIdle?.();
    cancelIdle = deps.whenIdle(() => {
      cancelIdle = null;
      void drain();
    });
  };

  const request = (payload?: PassRequest | null) => {
    if (stopped) return;
    pending = true;
    if (payload) {
      if (payload.overview === true) overviewRequested = true;
      else requestedMode = payload.forceModel === true || requestedMode === 'review' ? 'review' : 'collect';
      if (payload.allHistory === true) allHistory = true;
    }
    schedule();
  };

  const armTimer = (at: number) => {
    clearTimer();
    const delay = Math.max(0, at - clock.now());
    timer = clock.setTimeout(
      () => {
        timer = null;
        if (clock.now() < at) armTimer(at);
        else request();
      },
      Math.min(delay, MAX_TIMER_MS),
    );
  };

  const drain = async () => {
    if (running || stopped || busy) return;
    running = true;
    let mine: Promise<unknown> | null = null;
    try {
      if (shared.current !== null) await shared.current.catch(() => {});
      let lastAutomaticIdle = false;
      while ((pending || claims.length > 0) && !stopped) {
        let options: RoundOptions;
        const claim = claims.shift();
        if (claim !== undefined) {
          options = { settings: settings(), mode: 'overview', overviewClaim: claim, signal: abort.signal };
        } else {
          pending = false;
          let mode: RoundMode | undefined = requestedMode;
          if (overviewRequested) {
            mode = 'overview';
            overviewRequested = false;
            if (requestedMode !== undefined) pending = true;
          } else {
            requestedMode = undefined;
          }
          options = { settings: settings(), signal: abort.signal, allHistory };
          if (mode !== undefined) options.mode = mode;
          if (mode !== 'overview') allHistory = false;
        }
        const round = deps.runRound(options);
        mine = round;
        shared.current = round;
        const result = await round;
        lastAutomaticIdle = options.mode === undefined && !result.ran;
      }
      if (!stopped) {
        const times = await deps.stateTimes();
        clearTimer();
        const waiting = count(times.pendingReviewCount) - count(times.failedReviewCount) - count(times.exhaustedReviewCount);
        const next = typeof times.nextReviewAt === 'string' ? Date.parse(times.nextReviewAt) : NaN;
        if (learningOn(settings()) && waiting >= count(times.reviewMinimum) && !Number.isNaN(next)) {
          let at = waiting >= count(times.reviewThreshold) ? clock.now() : next;
          if (lastAutomaticIdle) at = Math.max(at, clock.now() + MIN_AUTO_DELAY_MS);
          armTimer(at);
        }
      }
    } catch (error) {
      if (!stopped) deps.showFailure(error);
    } finally {
      running = false;
      if (mine !== null && shared.current === mine) shared.current = null;
    }
    // A request that came in after the loop had ended.
    if (!stopped && (pending || claims.length > 0)) schedule();
  };

  const keep = (subscription: Promise<Unlisten>): Promise<void> => {
    listeners.push(unsubscriber(subscription));
    return subscription.then(() => {});
  };

  listeners.push(deps.onAccountChanged(() => request()));
  void keep(
    deps.watchDictation((now) => {
      const was = busy;
      busy = now;
      if (was && !now) request();
    }),
  ).catch(() => {});
  Promise.all([
    keep(deps.onTranscribeDone(() => request())),
    keep(deps.onWorkReady(() => request())),
    keep(deps.onPassRequest((payload) => request(payload))),
  ]).then(
    () => request(),
    (error: unknown) => {
      if (!stopped) deps.showFailure(error);
    },
  );

  return {
    request,
    submitClaim(claim) {
      if (stopped) {
        void deps.releaseClaim(claim).catch(() => {});
        return;
      }
      claims.push(claim);
      schedule();
    },
    stop() {
      if (stopped) return;
      stopped = true;
      abort.abort(new DOMException('The learning scheduler stopped.', 'AbortError'));
      cancelIdle?.();
      cancelIdle = null;
      clearTimer();
      for (const off of listeners.splice(0)) off();
      for (const claim of claims.splice(0)) void deps.releaseClaim(claim).catch(() => {});
    },
  };
}
