import { describe, expect, it, vi } from 'vitest';
import { initialResult, type DictStateTimes, type LearningRoundResult, type OverviewStart } from './records';
import type { RoundOptions } from './round';
import { MAX_TIMER_MS, MIN_AUTO_DELAY_MS, startLearningScheduler, type PassRequest, type SchedulerDeps, type WindowRound } from './scheduler';

/** A manual clock: timers and idle calls run only when the test advances it. */
class FakeClock {
  t = Date.parse('2026-05-01T10:00:00.000Z');
  private seq = 0;
  readonly timers = new Map<number, { at: number; fn: () => void }>();
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    const id = ++this.seq;
    this.timers.set(id, { at: this.t + ms, fn });
    return id;
  };
  clearTimeout = (id: unknown) => {
    this.timers.delete(id as number);
  };
  /** The delays of the armed timers. */
  delays(): number[] {
    return [...this.timers.values()].map((t) => t.at - this.t);
  }
  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (due === undefined) break;
      this.timers.delete(due[0]);
      this.t = Math.max(this.t, due[1].at);
      due[1].fn();
      await settle();
    }
    this.t = end;
    await settle();
  }
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

interface Round {
  options: RoundOptions;
  finish(result?: Partial<LearningRoundResult>): void;
  fail(error: unknown): void;
}

function harness(times: DictStateTimes = {}, windowRound: WindowRound = { current: null }, settings: Record<string, unknown> = { dictionary: { learningEnabled: true } }) {
  const clock = new FakeClock();
  const rounds: Round[] = [];
  const handlers: { done?: (() => void) | undefined; ready?: (() => void) | undefined; pass?: ((p: PassRequest | null) => void) | undefined; busy?: ((b: boolean) => void) | undefined; account?: (() => void) | undefined } = {};
  const idle: (() => void)[] = [];
  const shown: unknown[] = [];
  const released: OverviewStart[] = [];
  const state = { times };
  const deps: SchedulerDeps = {
    runRound: (options) =>
      new Promise<LearningRoundResult>((resolve, reject) => {
        rounds.push({ options, finish: (r = {}) => resolve({ ...initialResult(), status: 'complete', ...r }), fail: reject });
      }),
    stateTimes: vi.fn(async () => state.times),
    onTranscribeDone: async (h) => ((handlers.done = h), () => (handlers.done = undefined)),
    onWorkReady: async (h) => ((handlers.ready = h), () => (handlers.ready = undefined)),
    onPassRequest: async (h) => ((handlers.pass = h), () => (handlers.pass = undefined)),
    watchDictation: async (h) => ((handlers.busy = h), () => (handlers.busy = undefined)),
    onAccountChanged: (h) => ((handlers.account = h), () => (handlers.account = undefined)),
    whenIdle: (task) => {
      idle.push(task);
      return () => {
        const i = idle.indexOf(task);
        if (i >= 0) idle.splice(i, 1);
      };
    },
    clock,
    showFailure: (e) => shown.push(e),
    releaseClaim: async (claim) => released.push(claim),
    windowRound,
  };
  const scheduler = startLearningScheduler(() => settings, deps);
  /** Runs the idle calls, and lets the drain reach its next wait. */
  const runIdle = async () => {
    await settle();
    for (const task of idle.splice(0)) task();
    await settle();
  };
  return { clock, rounds, handlers, scheduler, runIdle, shown, released, state, deps };
}

const modes = (rounds: Round[]) => rounds.map((r) => r.options.mode ?? 'auto');

describe('startLearningScheduler', () => {
  it('asks for an automatic round once its subscriptions are in place', async () => {
    const h = harness();
    await h.runIdle();
    expect(modes(h.rounds)).toEqual(['auto']);
    expect(h.rounds[0]!.options.signal).toBeInstanceOf(AbortSignal);
  });

  it('holds a request back while a dictation is busy and runs it when the dictation ends', async () => {
    const h = harness();
    await settle();
    h.handlers.busy!(true);
    await h.runIdle();
    h.handlers.ready!();
    await h.runIdle();
    expect(h.rounds).toHaveLength(0);
    h.handlers.busy!(false);
    await h.runIdle();
    expect(modes(h.rounds)).toEqual(['auto']);
  });

  it('merges requests: a force and a plain pass request give one review round', async () => {
    const h = harness();
    await settle();
    h.handlers.pass!({ forceModel: true, allHistory: false, overview: false });
    h.handlers.pass!({ forceModel: false, allHistory: true, overview: false });
    await h.runIdle();
    expect(modes(h.rounds)).toEqual(['review']);
    expect(h.rounds[0]!.options.allHistory).toBe(true);
  });

  it('runs an overview requested during a review round right after it, then the queued review', async () => {
    const h = harness();
    await settle();
    h.handlers.pass!({ forceModel: true });
    await h.runIdle();
    h.handlers.pass!({ overview: true });
    h.handlers.pass!({ forceModel: true });
    h.rounds[0]!.finish();
    await settle();
    expect(modes(h.rounds)).toEqual(['review', 'overview']);
    h.rounds[1]!.finish();
    await settle();
    expect(modes(h.rounds)).toEqual(['review', 'overview', 'review']);
  });

  it.each([
    ['waiting below the minimum', { pendingReviewCount: 2, failedReviewCount: 1, reviewMinimum: 2, reviewThreshold: 5, nextReviewAt: '2026-05-01T09:00:00Z' }, true, []],
    ['waiting at the threshold after a round that ran', { pendingReviewCount: 5, reviewMinimum: 1, reviewThreshold: 5, nextReviewAt: '2026-05-01T12:00:00Z' }, true, [0]],
    ['a review time in the past', { pendingReviewCount: 1, reviewMinimum: 1, reviewThreshold: 5, nextReviewAt: '2026-05-01T09:00:00Z' }, true, [0]],
    ['a review time ahead', { pendingReviewCount: 1, reviewMinimum: 1, reviewThreshold: 5, nextReviewAt: '2026-05-01T10:30:00.000Z' }, true, [1_800_000]],
    ['no review time', { pendingReviewCount: 9, reviewMinimum: 1, reviewThreshold: 5, nextReviewAt: null }, true, []],
    ['waiting at the threshold after a round that began nothing', { pendingReviewCount: 5, reviewMinimum: 1, reviewThreshold: 5, nextReviewAt: '2026-05-01T09:00:00Z' }, false, [MIN_AUTO_DELAY_MS]],
  ])('arms the review timer: %s', async (_name, times, ran, delays) => {
    const h = harness(times);
    await h.runIdle();
    h.rounds[0]!.finish({ ran });
    await settle();
    expect(h.clock.delays()).toEqual(delays);
  });

  it('paces automatic rounds that cannot begin a run instead of running them back to back', async () => {
    const h = harness({ pendingReviewCount: 5, reviewMinimum: 1, reviewThreshold: 5, nextReviewAt: '2026-05-01T09:00:00Z' });
    await h.runIdle();
    h.rounds[0]!.finish({ ran: false });
    await settle();
    await h.clock.advance(MIN_AUTO_DELAY_MS - 1);
    await h.runIdle();
    expect(h.rounds).toHaveLength(1);
    await h.clock.advance(1);
    await h.runIdle();
    expect(modes(h.rounds)).toEqual(['auto', 'auto']);
  });

  it('fires a timer at once when the threshold is reached after a round that ran', async () => {
    const h = harness({ pendingReviewCount: 5, reviewMinimum: 1, reviewThreshold: 5, nextReviewAt: '2026-05-01T12:00:00Z' });
    await h.runIdle();
    h.rounds[0]!.finish({ ran: true });
    await settle();
    await h.clock.advance(0);
    await h.runIdle();
    expect(modes(h.rounds)).toEqual(['auto', 'auto']);
  });

  it('re-arms rather than firing early for a review time beyond one timer', async () => {
    const h = harness({ pendingReviewCount: 1, reviewMinimum: 1, reviewThreshold: 5, nextReviewAt: '2026-06-15T10:00:00.000Z' });
    await h.runIdle();
    h.rounds[0]!.finish({ ran: true });
    await settle();
    expect(h.clock.delays()).toEqual([MAX_TIMER_MS]);
    await h.clock.advance(MAX_TIMER_MS);
    await h.runIdle();
    expect(h.rounds).toHaveLength(1);
    expect(h.clock.delays()).toEqual([MAX_TIMER_MS]);
  });

  it('shows its notice when the schedule cannot be read or a round lets a failure escape', async () => {
    const h = harness();
    await h.runIdle();
    h.rounds[0]!.fail(new Error('database is locked'));
    await settle();
    expect(h.shown).toHaveLength(1);
    h.handlers.ready!();
    await h.runIdle();
    expect(h.rounds).toHaveLength(2);
  });

  it('cancels the running round on stop, shows nothing and drops every subscription', async () => {
    const h = harness();
    await h.runIdle();
    const signal = h.rounds[0]!.options.signal!;
    h.scheduler.stop();
    expect(signal.aborted).toBe(true);
    h.rounds[0]!.fail(signal.reason);
    await settle();
    expect(h.shown).toEqual([]);
    expect(Object.values(h.handlers).filter((x) => x !== undefined)).toEqual([]);
    expect(h.deps.stateTimes).not.toHaveBeenCalled();
  });

  it('waits for the round of a stopped predecessor before its own', async () => {
    const window: WindowRound = { current: null };
    const first = harness({}, window);
    await first.runIdle();
    first.scheduler.stop();
    const second = harness({}, window);
    await second.runIdle();
    expect(second.rounds).toHaveLength(0);
    first.rounds[0]!.finish();
    await settle();
    expect(modes(second.rounds)).toEqual(['auto']);
  });

  it('runs a submitted claim as an overview round and releases claims left at stop', async () => {
    const h = harness();
    await h.runIdle();
    const claim = { runId: 'ov-2', input: { dictations: [] } };
    h.scheduler.submitClaim(claim);
    h.rounds[0]!.finish();
    await settle();
    expect(h.rounds[1]!.options).toMatchObject({ mode: 'overview', overviewClaim: claim });
    const late = { runId: 'ov-3' };
    h.scheduler.submitClaim(late);
    h.scheduler.stop();
    expect(h.released).toEqual([late]);
  });
});
