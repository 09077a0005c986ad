// The settings panel's rules: navigation, the Lab unlock, languages, microphones, chips, Lab
// figures, insertion methods and the secret field's save timing.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDefaultSettings, repairSettings, type Settings } from '../../settings/defaults';
import type { Notice } from '../../notices/store';
import type { TextAction } from '../../settings/textActions';
import { defaultActionPrompt } from '../../settings/prompts';
import { insertMethodOptions } from './insertMethods';
import {
  chipActions,
  chipName,
  createVersionClicker,
  initialPage,
  labRows,
  microphoneOptions,
  navPages,
  openAudioFolder,
  pageAfterChange,
  pageLabel,
  readLabStats,
  refreshCatalogAndLimits,
  renameChip,
  resetChip,
  segmentColumns,
  setChipEnabled,
  tempoLabel,
  withLanguages,
  withMicrophone,
} from './panelLogic';
import { createSecretSaver } from './secretSaver';

const base = (): Settings => repairSettings(createDefaultSettings('en'));
const withGeneral = (s: Settings, general: Record<string, unknown>): Settings => ({ ...s, general: { ...s.general, ...general } });

describe('navigation', () => {
  it('shows Models only for own keys and Lab only when unlocked', () => {
    const s = base();
    expect(navPages(s)).toEqual(['General', 'Recording', 'Dictionary', 'Text', 'Shortcuts', 'Pill', 'Appearance', 'Advanced']);
    const all = withGeneral({ ...s, modelSource: 'byok' }, { showLab: true });
    expect(navPages(all).map((p) => pageLabel(p, 'en'))).toContain('Lab');
    expect(pageLabel(navPages(all)[1]!, 'de')).toBe('Modelle');
    expect([pageLabel('Text', 'en'), pageLabel('Account', 'de')]).toEqual(['Chips', 'Konto']);
  });

  it('opens General for a hidden Lab and gives way when a page disappears', () => {
    const s = base();
    expect([initialPage('Lab', s), initialPage('Pill', s), initialPage('bogus', s), initialPage(null, s)]).toEqual(['General', 'Pill', 'General', 'General']);
    expect(pageAfterChange('Models', { ...s, modelSource: 'orviki' })).toBe('Advanced');
    expect(pageAfterChange('Lab', s)).toBe('General');
    expect(pageAfterChange('Pill', s)).toBe('Pill');
  });

  it('unlocks the Lab on the fifth click within 1,500 ms of the one before', () => {
    const click = createVersionClicker();
    expect([0, 1000, 2000, 3000].map((t) => click(t, false))).toEqual([false, false, false, false]);
    expect(click(4500, false)).toBe(true);

    const slow = createVersionClicker();
    expect([0, 1000, 2000, 3501, 4000, 5000, 6000].map((t) => slow(t, false))).toEqual([false, false, false, false, false, false, false]);
    expect(slow(7000, false)).toBe(true);

    const shown = createVersionClicker();
    expect([0, 1, 2, 3, 4].map((t) => shown(t, true))).toEqual([false, false, false, false, false]);
  });
});

describe('general and recording values', () => {
  it('writes languages as a list and "auto" when none remain', () => {
    const s = withLanguages(base(), ['de', 'fr']);
    expect(s.models['language']).toBe('de,fr');
    expect(withLanguages(s, []).models['language']).toBe('auto');
  });

  it('keeps an unplugged stored microphone by its id; the system default removes the key', () => {
    const list = [{ id: 'usb-1', label: 'USB Mic' }];
    expect(microphoneOptions(list, 'gone-7', 'en').map((o) => o.label)).toEqual(['System default', 'USB Mic', 'gone-7']);
    expect(microphoneOptions(list, 'usb-1', 'de')).toHaveLength(2);
    const chosen = withMicrophone(base(), 'usb-1');
    expect(chosen.recording['microphone']).toBe('usb-1');
    expect('microphone' in withMicrophone(chosen, '').recording).toBe(false);
    expect(repairSettings(withMicrophone(chosen, '')).recording['microphone']).toBe('');
  });

  it('shows tempos with the decimal separator of the language', () => {
    expect([tempoLabel(1, 'de'), tempoLabel(1.25, 'de'), tempoLabel(1.1, 'en')]).toEqual(['1×', '1,25×', '1.1×']);
  });
});

describe('chips', () => {
  const lists = (s: Settings) => (s['actionLists'] as Record<string, string[]>)['dictation'];
  const action = (s: Settings, id: string) => chipActions(s).find((a) => a.id === id) as TextAction;

  it('refuses a fourth chip and adds at the end once one is off', () => {
    const s = base();
    expect(setChipEnabled(s, 'joke', true)).toEqual({ limit: true });
    const off = setChipEnabled(s, 'shorten', false);
    if ('limit' in off) throw new Error('turning off is never limited');
    const on = setChipEnabled(off.settings, 'joke', true);
    if ('limit' in on) throw new Error('room for a third chip');
    expect(lists(on.settings)).toEqual(['improve', 'professional', 'joke']);
    expect(action(on.settings, 'joke')).toMatchObject({ enabled: true, dictationOrder: 2 });
    expect(action(on.settings, 'shorten')).toMatchObject({ enabled: false, dictationOrder: 99 });
    expect(repairSettings(on.settings)['actionLists']).toEqual(on.settings['actionLists']);
  });

  it('renames (spaces only remove the name) and resets name and prompt', () => {
    const named = renameChip(base(), 'improve', '  Glätten und mehr Text  ');
    expect(action(named, 'improve').label).toBe('Glätten und m');
    expect(chipName(action(renameChip(named, 'improve', '   '), 'improve'), 'de')).toBe('Verbessern');
    const custom = { ...named, textActions: chipActions(named).map((a) => (a.id === 'improve' ? { ...a, prompt: 'Mine' } : a)) };
    const reset = action(resetChip(custom, 'improve'), 'improve');
    expect(reset.prompt).toBe(defaultActionPrompt('improve'));
    expect('label' in reset).toBe(false);
  });
});

describe('lab figures', () => {
  const stats = {
    dictationCount: 12,
    spokenMs: 93_000,
    creditsUsed: 4.25,
    correctedCount: 3,
    cutSavedPercent: 17.04,
    recipes: [{ recipeId: 'r1', recipeName: 'Cloud', runs: 5, averageTotalMs: 2340, errorRatePercent: 20, creditsUsed: 1 }],
  };

  it('formats minutes, seconds and percentages with one decimal', () => {
    const de = labRows(readLabStats(stats)!, 'de');
    expect(de.totals).toEqual([
      ['Diktate', '12'],
      ['Gesprochen', '1,6 min'],
      ['Credits', '4,3'],
      ['Nachkorrigiert', '3'],
      ['Audio durch Schnitt gespart', '17,0%'],
    ]);
    expect(de.recipes[0]).toEqual({
      id: 'r1',
      title: 'Cloud · 5 Läufe',
      rows: [
        ['Ø Dauer', '2,3 s'],
        ['Fehlerquote', '20,0%'],
        ['Credits', '1,0'],
      ],
    });
  });

  it.each([
    ['en', 'offline-transcription', 'Transkription', 2, 'Transcription · 2 runs'],
    ['de', 'offline-transcription', 'Transkription', 2, 'Transkription · 2 Läufe'],
    ['en', 'r1', 'Meeting', 2, 'Meeting · 2 runs'],
    // A cloud recipe the core knew no name for keeps its id as the name.
    ['en', 'r1', 'r1', 1, 'Online transcription · 1 run'],
    ['de', 'r1', 'r1', 1, 'Online-Transkription · 1 Lauf'],
    ['de', 'r1', '', 0, 'Online-Transkription · 0 Läufe'],
    ['en', 'local:parakeet-tdt-0.6b-v3', 'parakeet-tdt-0.6b-v3', 3, 'Parakeet TDT 0.6B v3 · 3 runs'],
    ['de', 'local:whisper-small', 'whisper-small', 1, 'Whisper Small · 1 Lauf'],
    ['en', 'byok:openai', 'byok:openai', 1, 'OpenAI (own key) · 1 run'],
    ['de', 'byok:openai', 'byok:openai', 2, 'OpenAI (eigener Schlüssel) · 2 Läufe'],
  ] as const)('in %s the recipe %j named %j with %i runs is headed %j', (lang, recipeId, recipeName, runs, title) => {
    const rows = labRows(readLabStats({ ...stats, recipes: [{ ...stats.recipes[0], recipeId, recipeName, runs }] })!, lang);
    expect(rows.recipes[0]?.title).toBe(title);
  });

  it('reads nothing from a malformed answer', () => {
    expect([readLabStats(null), readLabStats({ ...stats, spokenMs: 'x' }), readLabStats({ ...stats, recipes: null })]).toEqual([null, null, null]);
  });
});

describe('insertion methods', () => {
  it('offers available methods, shows reasoned ones disabled and always the current one', () => {
    const caps = {
      auto: true,
      pasteCtrlV: true,
      pasteCtrlShiftV: false,
      pasteShiftInsert: false,
      sendInput: false,
      accessibility: false,
      clipboardOnly: true,
      unavailableReasons: { sendInput: 'No input device' },
    };
    expect(insertMethodOptions(caps, 'accessibility', 'de')).toEqual([
      { value: 'auto', label: 'Automatisch' },
      { value: 'paste_ctrl_v', label: 'Strg+V' },
      { value: 'send_input', label: 'Direkt tippen (No input device)', disabled: true, title: 'No input device' },
      { value: 'accessibility', label: 'Bedienungshilfe' },
    ]);
    expect(insertMethodOptions(null, 'auto', 'en')).toEqual([{ value: 'auto', label: 'Automatic' }]);
  });
});

describe('secret field', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function fixture(fails = false) {
    const saved: string[] = [];
    const events: string[] = [];
    const saver = createSecretSaver({
      save: async (v) => {
        saved.push(v);
        if (fails) throw new Error('locked');
      },
      onSaved: () => events.push('saved'),
      onFailed: () => events.push('failed'),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    return { saver, saved, events };
  }

  it('saves a paste at once and not again when the same key is typed', async () => {
    const f = fixture();
    f.saver.pasted(' sk-1 ');
    await vi.advanceTimersByTimeAsync(0);
    expect(f.saved).toEqual(['sk-1']);
    f.saver.typed('sk-1');
    await vi.advanceTimersByTimeAsync(500);
    f.saver.blurred();
    expect([f.saved, f.events]).toEqual([['sk-1'], ['saved']]);
  });

  it('saves 500 ms after the last keystroke, never an empty value, and retries after a failure', async () => {
    const f = fixture(true);
    f.saver.typed('s');
    await vi.advanceTimersByTimeAsync(300);
    f.saver.typed('sk');
    await vi.advanceTimersByTimeAsync(499);
    expect(f.saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.saved).toEqual(['sk']);
    f.saver.blurred();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.saved).toEqual(['sk', 'sk']);
    f.saver.typed('   ');
    await vi.advanceTimersByTimeAsync(500);
    expect([f.saved.length, f.events]).toEqual([2, ['failed', 'failed']]);
  });
});

describe('audio folder button', () => {
  it('asks the core to open its audio folder and raises the notice only when it refuses', async () => {
    const raised: Array<{ key: string; kind: string; text: string }> = [];
    const calls: string[] = [];
    let refuse = false;
    const ops = {
      openAudioFolder: () => {
        calls.push('open_audio_folder');
        return refuse ? Promise.reject('The folder could not be opened: xdg-open failed') : Promise.resolve();
      },
    };
    await openAudioFolder(ops, 'en', (n) => raised.push(n));
    expect(calls).toEqual(['open_audio_folder']);
    expect(raised).toEqual([]);
    refuse = true;
    await openAudioFolder(ops, 'de', (n) => raised.push(n));
    await openAudioFolder(ops, 'en', (n) => raised.push(n));
    expect(raised).toEqual([
      { key: 'audio-folder', kind: 'error', text: 'Der Audio-Ordner konnte nicht geöffnet werden.' },
      { key: 'audio-folder', kind: 'error', text: 'The audio folder could not be opened.' },
    ]);
  });
});

describe('segmented choices in a narrow row', () => {
  it.each([
    // count, widest, total, available → columns (null: one row)
    [3, 110, 260, 300, null],
    [3, 110, 260, 240, 1], // Normal / Stummschalten / Pausieren: one column, never two and one
    [4, 60, 250, 240, 2], // 90% 100% 110% 125% at a larger scale: two by two
    [4, 70, 290, 240, 2], // 7 Tage, 30 Tage, 60 Tage, ∞: never three and one
    [6, 50, 320, 240, 3],
    [5, 50, 270, 240, 1],
    [2, 130, 250, 240, 1],
    [1, 300, 300, 240, null],
  ])('%d options (widest %d, together %d) in %d px: %s', (count, widest, total, available, columns) => {
    expect(segmentColumns(count, widest, total, available)).toBe(columns);
  });
});

describe('the development card refresh', () => {
  const deps = (catalogAfter: unknown, error: string | null) => {
    const notices: Notice[] = [];
    const dismissed: string[] = [];
    const asked: string[] = [];
    return {
      notices,
      dismissed,
      asked,
      deps: {
        base: () => Promise.resolve('http://127.0.0.1:5/v1'),
        refreshCatalog: (b: string) => {
          asked.push(`catalog ${b}`);
          return Promise.reject(new Error('down'));
        },
        refreshLimits: (b: string) => {
          asked.push(`limits ${b}`);
          return Promise.resolve(null);
        },
        catalogNow: () => catalogAfter,
        lastCatalogError: () => error,
        notify: (n: Notice) => notices.push(n),
        dismiss: (key: string) => dismissed.push(key),
        unavailableText: () => 'Catalog unavailable. Orvi Daruza still works offline with the cached catalog.',
        retryLabel: () => 'Retry',
      },
    };
  };

  it('reloads catalogue and limits; without a catalogue the notice names the error and retries', async () => {
    const env = deps(null, 'HTTP 503');
    const again = vi.fn();
    await refreshCatalogAndLimits(env.deps, again);
    expect(env.asked.sort()).toEqual(['catalog http://127.0.0.1:5/v1', 'limits http://127.0.0.1:5/v1']);
    expect(env.notices).toHaveLength(1);
    const notice = env.notices[0]!;
    expect([notice.key, notice.kind, notice.text]).toEqual([
      'catalog-unavailable',
      'error',
      'Catalog unavailable. Orvi Daruza still works offline with the cached catalog. (HTTP 503)',
    ]);
    expect(notice.action?.label).toBe('Retry');
    notice.action?.run();
    expect(again).toHaveBeenCalledTimes(1);
  });

  it('a catalogue that is there (the previous one too) clears the notice', async () => {
    const env = deps({ version: 1 }, 'HTTP 503');
    await refreshCatalogAndLimits(env.deps, () => {});
    expect(env.notices).toEqual([]);
    expect(env.dismissed).toEqual(['catalog-unavailable']);
  });
});
