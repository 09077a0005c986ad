// The repair of stored settings documents: value rules, version rules, pass-through and removal.
import { describe, expect, it } from 'vitest';
import { platformDefaultsOf } from '../roots/useRootSettings';
import { chosenLanguages, createDefaultSettings, promptProblem, QUICK_DEEP_NOTICE, repairSettings, type Settings } from './defaults';

const platform = { showWindow: 'Super+5', primaryModifier: 'ctrl' };
const repair = (doc: Record<string, unknown>) => repairSettings({ version: 9, ...doc }, platform);
const at = (s: Settings, group: string, key: string) => (s[group] as Record<string, unknown>)[key];

describe('defaults of a fresh profile', () => {
  it('copy to clipboard and always on top are on, also for a document that lacks them', () => {
    for (const settings of [createDefaultSettings('de'), repairSettings({ version: 9 } as unknown as Settings)]) {
      expect(settings.insert['alwaysCopyToClipboard']).toBe(true);
      expect(settings.general['alwaysOnTop']).toBe(true);
    }
  });
});

describe('repairSettings', () => {
  it.each([
    ['general', 'pillSize', 34, 30],
    ['general', 'pillSize', 36, 40],
    ['general', 'pillSize', 0, 10],
    ['general', 'pillSize', 250, 100],
    ['general', 'pillStyle', 'huge', 'normal'],
    ['general', 'soundStyle', 'ui', 'clean'],
    ['general', 'soundVolume', 101.6, 100],
    ['general', 'language', 'fr', 'fr'],
    ['recording', 'prebufferMs', 500, 0],
    ['recording', 'speedFactor', 1.3, 1],
    ['recording', 'speedFactor', 1.25, 1.25],
    ['recording', 'minimumPauseMs', 50, 100],
    ['recording', 'minimumPauseMs', 1500.5, 1000],
    ['recording', 'silenceSensitivity', 140, 100],
    ['history', 'retentionDays', 90, 60],
    ['history', 'retentionDays', 'forever', 'forever'],
    ['history', 'retentionDays', 14, 30],
    ['insert', 'method', 'teleport', 'auto'],
    ['advanced', 'logLevel', 'trace', 'debug'],
  ])('%s.%s %j becomes %j', (group, key, stored, expected) => {
    expect(at(repair({ [group]: { [key]: stored } }), group, key)).toEqual(expected);
  });

  it('keeps a valid show-window shortcut and replaces one without a modifier by the platform default', () => {
    const show = (accelerator: string) => repair({ shortcuts: { showWindow: { accelerator } } }).shortcuts.showWindow;
    expect(show(' F5 ')).toEqual({ accelerator: 'F5', enabled: true });
    expect(show('K')).toEqual({ accelerator: 'Super+5', enabled: true });
    expect(show('Alt+7')['accelerator']).toBe('Alt+7');
  });

  it('rebuilds groups from their keys but carries unknown top-level keys and diagnostics members', () => {
    const s = repair({
      custom: { kept: true },
      modelSlots: { quick: {} },
      prompts: [],
      general: { theme: 'dark', stray: 1 },
      diagnostics: { enabled: false, uploadId: 'x' },
      advanced: { logLevel: 'warn', mockTranscription: true, mockTranscriptionDelayMs: 300 },
      providers: [{ id: 'p', preset: 'groq', pricing: {}, extra: 'kept', enabled: 'yes', cachedTranscriptionModels: ['a', 2] }],
    });
    expect(s['custom']).toEqual({ kept: true });
    expect('modelSlots' in s || 'prompts' in s).toBe(false);
    expect(s.general['stray']).toBeUndefined();
    expect(s.general['theme']).toBe('dark');
    expect(s.diagnostics).toEqual({ enabled: false, uploadId: 'x', trace: true, firstRunNoticeShown: false });
    expect(s.lab['mockTranscription']).toBe(true);
    expect(s.lab['mockTranscriptionDelayMs']).toBe(300);
    expect(s.advanced).toEqual({ logLevel: 'warn', autoCheckUpdates: true });
    expect(s['providers']).toEqual([
      { id: 'p', preset: 'groq', extra: 'kept', enabled: true, keyPresent: false, cachedModels: [], cachedTranscriptionModels: ['a'] },
    ]);
  });

  it('keeps own-key settings out of documents below version 8 and notes the removed chat slots', () => {
    const stored = {
      version: 7,
      modelSource: 'byok',
      byokSlots: { transcription: { provider: 'p', model: 'm' } },
      providers: [{ id: 'p', enabled: false }],
      service: { baseUrl: 'https://alt.example' },
    };
    const s = repairSettings(stored, platform);
    expect([s['version'], s['modelSource'], s['onboardingCompleted']]).toEqual([9, 'orviki', true]);
    expect(s.byokSlots).toEqual(createDefaultSettings().byokSlots);
    expect((s['providers'] as Array<Record<string, unknown>>)[0]?.['enabled']).toBe(true);
    expect(s['migrationNotices']).toEqual([QUICK_DEEP_NOTICE]);
    expect(s.service['baseUrl']).toBe('https://alt.example');
    expect(repairSettings(s, platform)['migrationNotices']).toEqual([QUICK_DEEP_NOTICE]);
    expect(repairSettings({ version: 3, service: { baseUrl: 'https://alt.example' } }, platform).service['baseUrl']).toBe('');
    expect(repair({ modelSource: 'byok' })['modelSource']).toBe('byok');
  });

  it('reads the sound switch of older documents', () => {
    expect(repair({ general: { startSound: false, stopSound: true } }).general['soundEnabled']).toBe(true);
    expect(repair({ recording: { startSound: false, stopSound: false, soundVolume: 20 } }).general).toMatchObject({
      soundEnabled: false,
      soundVolume: 20,
    });
  });

  it('keeps the defaults of a group that arrives as null or a list', () => {
    const s = repair({ byokSlots: null, general: [1], models: 'x' });
    expect(s.byokSlots['text']).toEqual({ provider: '', model: '', reasoning: 'low' });
    expect(s.general['pillSize']).toBe(30);
    expect(s.models['language']).toBe('auto');
  });

  it('a repaired document is a fixed point', () => {
    const once = repairSettings(createDefaultSettings('de'), platform);
    expect(repairSettings(once, platform)).toEqual(once);
    expect(once.general['language']).toBe('de');
  });
});

describe('languages and custom instructions', () => {
  it('reads chosen languages from the comma-separated list', () => {
    const s = (language: string) => chosenLanguages(repair({ models: { language } }));
    expect([s('auto'), s('de, en'), s('  ')]).toEqual([[], ['de', 'en'], []]);
  });

  it.each([
    ['a\r\nb', null],
    ['tab\tis fine', null],
    ['bell\u0007', 'controlCharacters'],
    ['x'.repeat(500), null],
    ['😀'.repeat(501), 'tooLong'],
  ])('%j → %j', (prompt, expected) => {
    expect(promptProblem(prompt)).toBe(expected);
  });
});

describe('platformDefaultsOf', () => {
  it.each([
    [null, { showWindow: 'Alt+5', primaryModifier: 'ctrl' }],
    [{ primaryModifier: 'cmd' }, { showWindow: 'Alt+5', primaryModifier: 'ctrl' }],
    [{ defaultShortcuts: {}, primaryModifier: 'cmd' }, { showWindow: 'Alt+5', primaryModifier: 'cmd' }],
    [{ defaultShortcuts: { showWindow: 'Super+Space' } }, { showWindow: 'Super+Space', primaryModifier: 'ctrl' }],
  ])('%j', (caps, expected) => {
    expect(platformDefaultsOf(caps)).toEqual(expected);
  });
});
