import { describe, expect, it, vi } from 'vitest';
import { NoticeStore, NOTICE_LIFETIME_MS, type Notice } from '../../notices/store';
import { FAILURE_KEY, LEARNED_KEY, learnedText, startLearningNotices, type NoticeDeps } from './learningNotices';
import type { DictStateTimes } from './records';

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function harness(initial: DictStateTimes, extra: Partial<NoticeDeps> = {}) {
  const state = { times: initial };
  const stored = new Map<string, string>();
  let changed: (() => void) | null = null;
  const clock = { t: 0, timers: [] as { at: number; fn: () => void }[] };
  const store = new NoticeStore({
    now: () => clock.t,
    setTimeout: (fn, ms) => clock.timers.push({ at: clock.t + ms, fn }),
    clearTimeout: () => {},
  });
  const deps: NoticeDeps = {
    listProposals: async () => [],
    stateTimes: async () => state.times,
    resolveLearned: vi.fn(async () => {}),
    requestPass: vi.fn(async () => {}),
    onDictionaryChanged: async (h) => ((changed = h), () => (changed = null)),
    readStored: (k) => stored.get(k) ?? null,
    writeStored: (k, v) => void stored.set(k, v),
    removeStored: (k) => void stored.delete(k),
    notify: (n) => store.notify(n),
    dismiss: (k) => store.dismiss(k),
    language: () => 'de',
    saveFailedText: () => 'save failed',
    dismissedKey: 'orvi-typing.dict-failure-dismissed',
    ...extra,
  };
  const stop = startLearningNotices(deps);
  const notice = (key: string): Notice | undefined => store.getNotices().find((n) => n.key === key);
  const change = async (times: DictStateTimes) => {
    state.times = times;
    changed!();
    await flush();
  };
  const expire = () => {
    clock.t += NOTICE_LIFETIME_MS;
    for (const timer of clock.timers.splice(0)) if (timer.at <= clock.t) timer.fn();
  };
  return { deps, stored, notice, change, stop, expire };
}

const FAILED: DictStateTimes = { lastOutcome: JSON.stringify({ status: 'failed', modelError: 'http_500' }), lastAttemptAt: '2026-05-01T10:00:00Z', failedReviewCount: 1 };

describe('learning notices', () => {
  it('shows a failure once until its fingerprint changes', async () => {
    const h = harness(FAILED);
    await flush();
    expect(h.notice(FAILURE_KEY)?.text).toBe('Wörterbuchprüfung fehlgeschlagen. Details stehen im Wörterbuch-Labor.');
    h.notice(FAILURE_KEY)!.onClose!();
    h.deps.dismiss(FAILURE_KEY);
    await h.change(FAILED);
    expect(h.notice(FAILURE_KEY)).toBeUndefined();
    await h.change({ ...FAILED, failedReviewCount: 2 });
    expect(h.notice(FAILURE_KEY)).toBeDefined();
  });

  it('retries an overview failure as an overview and forgets the fingerprint once all is well', async () => {
    const h = harness({ lastOverview: { runId: 'ov-1', status: 'failed' } });
    await flush();
    h.notice(FAILURE_KEY)!.action!.run();
    expect(h.deps.requestPass).toHaveBeenCalledWith(true, false, true);
    expect(h.notice(FAILURE_KEY)).toBeUndefined();
    expect(h.stored.size).toBe(1);
    await h.change({});
    expect(h.stored.size).toBe(0);
  });

  it.each([
    [['a', 'b', 'c'], 'Neu gelernt: a, b, c'],
    [['a', 'b', 'c', 'd', 'e'], 'Neu gelernt: a, b, c (+2)'],
  ])('names learned terms: %j', (terms, text) => {
    expect(learnedText(terms, 'de')).toBe(text);
  });

  it('resolves learned terms with undo from its action and without undo on expiry', async () => {
    const h = harness({ learnedNotice: ['Drawej'] });
    await flush();
    h.notice(LEARNED_KEY)!.action!.run();
    expect(h.deps.resolveLearned).toHaveBeenCalledWith(['Drawej'], true);
    const later = harness({ learnedNotice: ['Orvi'] });
    await flush();
    later.expire();
    expect(later.deps.resolveLearned).toHaveBeenCalledWith(['Orvi'], false);
    expect(later.notice(LEARNED_KEY)).toBeUndefined();
    await later.change({ learnedNotice: [] });
    expect(later.notice(LEARNED_KEY)).toBeUndefined();
  });

  it('says so when the state cannot be loaded', async () => {
    const h = harness({});
    h.deps.stateTimes = async () => {
      throw new Error('x');
    };
    await h.change({});
    expect(h.notice(FAILURE_KEY)?.text).toBe('Wörterbuchstatus konnte nicht geladen werden.');
  });

  it('hands the proposals and times of the latest load only to the window', async () => {
    const seen: unknown[] = [];
    let releaseFirst: (list: unknown) => void = () => {};
    let calls = 0;
    const listProposals = () => (++calls === 1 ? new Promise<unknown>((r) => (releaseFirst = r)) : Promise.resolve(['second']));
    const h = harness({ lastNoticeAt: 'first' }, { listProposals, onStatus: (list, times) => seen.push([list, times.lastNoticeAt]) });
    await h.change({ lastNoticeAt: 'second' });
    releaseFirst(['first']);
    await flush();
    expect(seen).toEqual([[['second'], 'second']]);
  });
});
