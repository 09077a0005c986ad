// Settings editing: the 180 ms flush, a failed save kept pending, and the announcement's echo.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Notice } from '../notices/store';
import { SettingsEditor } from './settingsEditor';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function fixture(opts: { saveFails?: () => boolean; announceFails?: boolean } = {}) {
  const saves: number[] = [];
  const notices: string[] = [];
  const dismissed: string[] = [];
  let skip = false;
  const editor = new SettingsEditor<number>({
    save: async (value) => {
      saves.push(value);
      if (opts.saveFails?.()) throw new Error('disk full');
    },
    announce: async () => {
      if (opts.announceFails === true) throw new Error('no windows');
    },
    notify: (n: Notice) => notices.push(n.key),
    dismiss: (k) => dismissed.push(k),
    setSkipNextEvent: (s) => (skip = s),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
  return { editor, saves, notices, dismissed, skip: () => skip };
}

describe('SettingsEditor', () => {
  it('saves three quick changes once, with the last value, and marks its own echo', async () => {
    const f = fixture();
    f.editor.change(1);
    await vi.advanceTimersByTimeAsync(100);
    f.editor.change(2);
    await vi.advanceTimersByTimeAsync(100);
    f.editor.change(3);
    await vi.advanceTimersByTimeAsync(179);
    expect(f.saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.saves).toEqual([3]);
    expect(f.skip()).toBe(true);
    expect(f.dismissed).toEqual(['settings-save-failed', 'settings-sync-failed']);
    f.editor.change(4);
    await vi.advanceTimersByTimeAsync(180);
    expect(f.saves).toEqual([3, 4]);
  });

  it('keeps a failed document pending and saves it on the next flush without another change', async () => {
    let fail = true;
    const f = fixture({ saveFails: () => fail });
    f.editor.change(5);
    await vi.advanceTimersByTimeAsync(180);
    expect(f.notices).toEqual(['settings-save-failed']);
    expect(f.editor.hasPending()).toBe(true);
    fail = false;
    await f.editor.flush();
    expect(f.saves).toEqual([5, 5]);
    expect(f.editor.hasPending()).toBe(false);
  });

  it('does not put an older failed document over a newer pending one', async () => {
    const saved: number[] = [];
    let rejectFirst: (e: Error) => void = () => {};
    const editor = new SettingsEditor<number>({
      save: (value) => {
        saved.push(value);
        return saved.length === 1 ? new Promise((_r, reject) => (rejectFirst = reject)) : Promise.resolve();
      },
      announce: async () => {},
      notify: () => {},
      dismiss: () => {},
      setSkipNextEvent: () => {},
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    editor.change(1);
    await vi.advanceTimersByTimeAsync(180);
    editor.change(2);
    rejectFirst(new Error('late failure'));
    await vi.advanceTimersByTimeAsync(180);
    expect(saved).toEqual([1, 2]);
    expect(editor.hasPending()).toBe(false);
  });

  it('clears the echo mark and says so when the announcement fails', async () => {
    const f = fixture({ announceFails: true });
    f.editor.change(1);
    await vi.advanceTimersByTimeAsync(180);
    expect([f.skip(), f.notices]).toEqual([false, ['settings-sync-failed']]);
  });
});
