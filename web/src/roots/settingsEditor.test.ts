// Settings editing: the 180 ms flush, one save at a time with the edits made meanwhile carried
// onto its answer, a failed save kept pending, and the stored answer shown and announced.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Notice } from '../notices/store';
import { SettingsEditor } from './settingsEditor';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/**
 * Documents are numbers; the core stores value + 100. With `hold`, each save waits for
 * `answer()`. The rebase adds the edit since the sent document to the stored one.
 */
function fixture(opts: { saveFails?: () => boolean; announceFails?: boolean; hold?: boolean } = {}) {
  const saves: number[] = [];
  const notices: string[] = [];
  const dismissed: string[] = [];
  const shown: number[] = [];
  const announced: unknown[] = [];
  const waiting: Array<() => void> = [];
  let idle = 0;
  const editor = new SettingsEditor<number>({
    save: async (value) => {
      saves.push(value);
      if (opts.hold) await new Promise<void>((r) => waiting.push(r));
      if (opts.saveFails?.()) throw new Error('disk full');
      return value + 100;
    },
    rebase: (stored, sent, edited) => (stored as number) + (edited === null ? 0 : edited - sent),
    show: (value) => shown.push(value),
    announce: async (stored) => {
      if (opts.announceFails === true) throw new Error('no windows');
      announced.push(stored);
    },
    idle: () => idle++,
    notify: (n: Notice) => notices.push(n.key),
    dismiss: (k) => dismissed.push(k),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
  const answer = () => waiting.shift()?.();
  return { editor, saves, notices, dismissed, shown, announced, answer, idle: () => idle };
}

describe('SettingsEditor', () => {
  it('saves three quick changes once, with the last value, and shows and announces the stored answer', async () => {
    const f = fixture();
    f.editor.change(1);
    await vi.advanceTimersByTimeAsync(100);
    f.editor.change(2);
    await vi.advanceTimersByTimeAsync(100);
    f.editor.change(3);
    await vi.advanceTimersByTimeAsync(179);
    expect(f.saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect([f.saves, f.shown, f.announced, f.idle()]).toEqual([[3], [103], [103], 1]);
    expect(f.dismissed).toEqual(['settings-save-failed', 'settings-sync-failed']);
    f.editor.change(4);
    await vi.advanceTimersByTimeAsync(180);
    expect(f.saves).toEqual([3, 4]);
  });

  it('saves edits made while a save is under way after it, carried onto its answer', async () => {
    const f = fixture({ hold: true });
    f.editor.change(1);
    await vi.advanceTimersByTimeAsync(180);
    f.editor.change(2);
    f.editor.change(3);
    await vi.advanceTimersByTimeAsync(1000);
    expect([f.saves, f.editor.hasPending()]).toEqual([[1], true]);
    f.answer();
    await vi.advanceTimersByTimeAsync(0);
    // The view is the answer with the edit from 1 to 3 on it; that is what is saved next.
    expect([f.shown, f.announced, f.idle()]).toEqual([[103], [101], 0]);
    await vi.advanceTimersByTimeAsync(180);
    expect(f.saves).toEqual([1, 103]);
    f.answer();
    await vi.advanceTimersByTimeAsync(0);
    expect([f.shown, f.announced, f.idle(), f.editor.hasPending()]).toEqual([[103, 203], [101, 203], 1, false]);
  });

  it('keeps a failed document pending and saves it on the next flush without another change', async () => {
    let fail = true;
    const f = fixture({ saveFails: () => fail });
    f.editor.change(5);
    await vi.advanceTimersByTimeAsync(180);
    expect([f.notices, f.shown, f.announced, f.idle()]).toEqual([['settings-save-failed'], [], [], 0]);
    expect(f.editor.hasPending()).toBe(true);
    fail = false;
    await f.editor.flush();
    expect(f.saves).toEqual([5, 5]);
    expect(f.editor.hasPending()).toBe(false);
  });

  it('does not put an older failed document over a newer pending one', async () => {
    let fail = true;
    const f = fixture({ hold: true, saveFails: () => fail });
    f.editor.change(1);
    await vi.advanceTimersByTimeAsync(180);
    f.editor.change(2);
    f.answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.editor.hasPending()).toBe(true);
    fail = false;
    await vi.advanceTimersByTimeAsync(180);
    f.answer();
    await vi.advanceTimersByTimeAsync(0);
    expect([f.saves, f.shown]).toEqual([[1, 2], [102]]);
    expect(f.editor.hasPending()).toBe(false);
  });

  it('says so when the announcement fails', async () => {
    const f = fixture({ announceFails: true });
    f.editor.change(1);
    await vi.advanceTimersByTimeAsync(180);
    expect([f.shown, f.notices]).toEqual([[101], ['settings-sync-failed']]);
  });
});
