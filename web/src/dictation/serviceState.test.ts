// Service-state watcher: back-off, the recheck hint, the health probe with forget, obsolete
// polls, the reset when the last subscriber leaves, and failures that keep the state.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ServiceStateWatcher, type ServiceState } from './serviceState';

type Reply = ServiceState | Error;

function fixture(options: { inside?: boolean } = {}) {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  const calls: Array<{ cmd: string; at: number }> = [];
  const probes: Array<{ url: string; at: number }> = [];
  let core: Reply = { state: 'ok', recheckInMs: null };
  let forgotten: Reply = { state: 'ok', recheckInMs: null };
  let health: (signal: AbortSignal) => Promise<{ status: number }> = () => Promise.resolve({ status: 503 });
  const watcher = new ServiceStateWatcher({
    insideShell: () => options.inside ?? true,
    invoke: (cmd) => {
      calls.push({ cmd, at: Date.now() });
      const reply = cmd === 'dictation_forget_service_failure' ? forgotten : core;
      return reply instanceof Error ? Promise.reject(reply) : Promise.resolve({ ...reply });
    },
    fetch: (url, signal) => {
      probes.push({ url, at: Date.now() });
      return health(signal);
    },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
  const told: string[] = [];
  const unsubscribe = watcher.subscribe((s) => told.push(s));
  return {
    watcher,
    calls,
    probes,
    told,
    unsubscribe,
    setCore: (r: Reply) => (core = r),
    setForgotten: (r: Reply) => (forgotten = r),
    setHealth: (h: typeof health) => (health = h),
    /** Times of the state polls after the first refresh. */
    pollTimes: () => calls.filter((c) => c.cmd === 'dictation_service_state').map((c) => c.at),
  };
}

afterEach(() => vi.useRealTimers());

describe('ServiceStateWatcher', () => {
  it('polls an offline state at 2, 4, 8, 16, 30, 30 s; a change resets the delay and "ok" stops polling', async () => {
    const f = fixture();
    f.setCore({ state: 'offline', recheckInMs: null });
    await f.watcher.refresh();
    expect(f.told).toEqual(['offline']);
    await vi.advanceTimersByTimeAsync(2_000 + 4_000 + 8_000 + 16_000 + 30_000 + 30_000);
    expect(f.pollTimes()).toEqual([0, 2_000, 6_000, 14_000, 30_000, 60_000, 90_000]);

    f.setCore({ state: 'service_down', recheckInMs: 100_000 });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(f.told).toEqual(['offline', 'service_down']);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(f.pollTimes().slice(-2)).toEqual([120_000, 122_000]);

    f.setCore({ state: 'ok', recheckInMs: null });
    await vi.advanceTimersByTimeAsync(4_000);
    expect(f.told).toEqual(['offline', 'service_down', 'ok']);
    const count = f.pollTimes().length;
    await vi.advanceTimersByTimeAsync(300_000);
    expect(f.pollTimes().length).toBe(count);
    expect(f.probes).toEqual([]);
  });

  it.each([
    // recheckInMs, polls before (each doubles the delay), expected delay of the next poll
    { hint: 12_300, polls: 0, delay: 2_000 },
    { hint: 12_300, polls: 3, delay: 12_550 },
    { hint: 0, polls: 0, delay: 1_000 },
    { hint: 500, polls: 2, delay: 1_000 },
    { hint: 4_000, polls: 1, delay: 4_000 },
  ])('waits min(backoff, hint + 250 ms, at least 1 s): hint $hint after $polls polls', async ({ hint, polls, delay }) => {
    const f = fixture();
    f.setCore({ state: 'service_down', recheckInMs: 1_000_000 });
    await f.watcher.refresh();
    await vi.advanceTimersByTimeAsync([2_000, 4_000, 8_000].slice(0, polls).reduce((a, b) => a + b, 0));
    f.setCore({ state: 'service_down', recheckInMs: hint });
    await f.watcher.refresh();
    const last = Date.now();
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(f.pollTimes().at(-1)).toBe(last);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.pollTimes().at(-1)).toBe(last + delay);
  });

  it('without a base it never probes; with one a failed probe falls back to refreshing', async () => {
    const f = fixture();
    f.setCore({ state: 'service_down', recheckInMs: 60_000 });
    await f.watcher.refresh();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(f.probes).toEqual([]);
    expect(f.pollTimes()).toEqual([0, 2_000, 6_000]);

    f.watcher.setBase('http://127.0.0.1:9/v1///');
    await vi.advanceTimersByTimeAsync(8_000);
    expect(f.probes).toEqual([{ url: 'http://127.0.0.1:9/v1/healthz', at: 14_000 }]);
    expect(f.pollTimes().at(-1)).toBe(14_000);
    expect(f.calls.some((c) => c.cmd === 'dictation_forget_service_failure')).toBe(false);
  });

  it('a probe that does not answer within 5 s counts as failed', async () => {
    const f = fixture();
    f.watcher.setBase('http://127.0.0.1:9');
    let aborted = false;
    f.setHealth(
      (signal) =>
        new Promise(() => {
          signal.addEventListener('abort', () => (aborted = true));
        }),
    );
    f.setCore({ state: 'service_down', recheckInMs: 60_000 });
    await f.watcher.refresh();
    await vi.advanceTimersByTimeAsync(2_000 + 4_999);
    expect(f.pollTimes()).toEqual([0]);
    await vi.advanceTimersByTimeAsync(1);
    expect(aborted).toBe(true);
    expect(f.pollTimes()).toEqual([0, 7_000]);
  });

  it('a healthy service is forgotten: the core answers "ok", subscribers hear it and polling stops', async () => {
    const f = fixture();
    f.watcher.setBase('http://127.0.0.1:9');
    f.setHealth(() => Promise.resolve({ status: 204 }));
    f.setCore({ state: 'service_down', recheckInMs: 60_000 });
    await f.watcher.refresh();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(f.calls.map((c) => c.cmd)).toEqual(['dictation_service_state', 'dictation_forget_service_failure']);
    expect(f.told).toEqual(['service_down', 'ok']);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(f.calls.length).toBe(2);
  });

  it('a probe overtaken by a recheck neither forgets nor reschedules', async () => {
    const f = fixture();
    f.watcher.setBase('http://127.0.0.1:9');
    const pending: Array<(r: { status: number }) => void> = [];
    f.setHealth(() => new Promise((resolve) => pending.push(resolve)));
    f.setCore({ state: 'service_down', recheckInMs: 60_000 });
    await f.watcher.refresh();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(pending.length).toBe(1);
    const recheck = f.watcher.recheckNow();
    expect(pending.length).toBe(2);
    pending[0]?.({ status: 200 });
    await vi.advanceTimersByTimeAsync(0);
    expect(f.calls.some((c) => c.cmd === 'dictation_forget_service_failure')).toBe(false);
    pending[1]?.({ status: 500 });
    await recheck;
    // The recheck's own poll refreshed and scheduled once, with the delay reset (2 s → 4 s).
    expect(f.pollTimes()).toEqual([0, 2_000]);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(f.probes.length).toBe(3);
  });

  it('focus after a long back-off: the delay is reset and a poll runs at once', async () => {
    const f = fixture();
    f.setCore({ state: 'offline', recheckInMs: null });
    await f.watcher.refresh();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(f.pollTimes()).toEqual([0, 2_000, 6_000, 14_000, 30_000]);
    await vi.advanceTimersByTimeAsync(5_000);
    await f.watcher.recheckNow();
    expect(f.pollTimes().at(-1)).toBe(35_000);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(f.pollTimes().at(-1)).toBe(39_000);
  });

  it('keeps its state on a failed command and does nothing outside the shell', async () => {
    const f = fixture();
    f.setCore({ state: 'offline', recheckInMs: null });
    await f.watcher.refresh();
    f.setCore(new Error('poisoned lock: another task failed inside'));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(f.watcher.state()).toEqual({ state: 'offline', recheckInMs: null });
    await vi.advanceTimersByTimeAsync(4_000);
    expect(f.pollTimes()).toEqual([0, 2_000, 6_000]);
    f.unsubscribe();

    const outside = fixture({ inside: false });
    outside.setCore({ state: 'offline', recheckInMs: null });
    await outside.watcher.refresh();
    await outside.watcher.forget();
    expect(outside.calls).toEqual([]);
    expect(outside.watcher.state().state).toBe('ok');
  });

  it('resets to "ok" with the first delay when the last subscriber leaves', async () => {
    const f = fixture();
    const second = f.watcher.subscribe(() => {});
    f.setCore({ state: 'offline', recheckInMs: null });
    await f.watcher.refresh();
    await vi.advanceTimersByTimeAsync(6_000);
    f.unsubscribe();
    await vi.advanceTimersByTimeAsync(8_000);
    expect(f.pollTimes()).toEqual([0, 2_000, 6_000, 14_000]);
    second();
    expect(f.watcher.state()).toEqual({ state: 'ok', recheckInMs: null });
    await vi.advanceTimersByTimeAsync(100_000);
    expect(f.pollTimes().length).toBe(4);

    const again = f.watcher.subscribe(() => {});
    await f.watcher.refresh();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(f.pollTimes().slice(-2)).toEqual([114_000, 116_000]);
    again();
  });
});
