// The offline hint over a scripted window: when it is due, what it stores and shows, and its actions.
import { describe, expect, it } from 'vitest';
import { setLocale } from '../i18n/locale';
import type { Notice } from '../notices/store';
import type { Settings } from '../settings/defaults';
import { OFFLINE_HINT_KEY, startOfflineHint } from './offlineHint';

function windowWith(enabled: boolean | Error, shown: string[] = []) {
  let settings = { introductionHintsShown: shown } as unknown as Settings;
  let listener: ((payload: unknown) => void) | null = null;
  const log = { asked: 0, changes: [] as unknown[], notices: [] as Notice[], dismissed: [] as string[], opened: 0 };
  const stop = startOfflineHint({
    onTranscribeDone: (l) => {
      listener = l;
      return () => (listener = null);
    },
    localModelsEnabled: async () => {
      log.asked++;
      if (enabled instanceof Error) throw enabled;
      return enabled;
    },
    settings: () => settings,
    change: (next) => {
      settings = next;
      log.changes.push(next['introductionHintsShown']);
    },
    notify: (n) => log.notices.push(n),
    dismiss: (key) => log.dismissed.push(key),
    openOfflineSettings: () => log.opened++,
  });
  const done = async (text: unknown) => {
    listener?.({ dictationId: 'd1', response: { text } });
    await new Promise((r) => setTimeout(r, 0));
  };
  return { log, done, stop, listening: () => listener !== null };
}

describe('offline hint', () => {
  it('after the first dictation with text: noted once and shown with its two actions', async () => {
    setLocale('en');
    const w = windowWith(false);
    await w.done('   ');
    expect(w.log.asked).toBe(0);
    await Promise.all([w.done('Hello'), w.done('Again')]);
    await w.done('Later');
    expect(w.log.changes).toEqual([['offline']]);
    expect(w.log.notices).toHaveLength(1);
    const notice = w.log.notices[0]!;
    expect(notice).toMatchObject({ key: OFFLINE_HINT_KEY, kind: 'info', text: 'Orvi Daruza can also transcribe without a connection, with a local model.' });
    expect([notice.action?.label, notice.secondaryAction?.label]).toEqual(['Set up', 'Later']);
    notice.action?.run();
    expect([w.log.dismissed, w.log.opened]).toEqual([[OFFLINE_HINT_KEY], 1]);
    notice.secondaryAction?.run();
    expect(w.log.opened).toBe(1);
  });

  it.each([
    ['local models on: noted, not shown', true, [], [['offline']]],
    ['the snapshot fails: nothing', new Error('no core'), [], []],
    ['given before: nothing', false, ['offline'], []],
  ] as const)('%s', async (_, enabled, shown, changes) => {
    const w = windowWith(enabled, [...shown]);
    await w.done('Hello');
    expect(w.log.changes).toEqual(changes);
    expect(w.log.notices).toEqual([]);
  });

  it('stops listening when ended', () => {
    const w = windowWith(false);
    w.stop();
    expect(w.listening()).toBe(false);
  });
});
