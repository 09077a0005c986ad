// Accelerator rules, display and the checks of the shortcut recorder.
import { describe, expect, it } from 'vitest';
import {
  acceleratorFromEvent,
  checkAccelerator,
  checkKeyEvent,
  displayAccelerator,
  eventMatchesAccelerator,
  keyNameOfEvent,
  sameCombination,
  windowsKeyLabel,
  type KeyEventLike,
} from './accelerators';
import { isValidAccelerator } from '../../settings/accelerator';

const en = 'en' as const;
const de = 'de' as const;

function key(k: string, code: string, mods: Partial<KeyEventLike> = {}): KeyEventLike {
  return { key: k, code, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...mods };
}

const settings = {
  recording: { accelerator: 'CmdOrCtrl+Space', acceleratorWarning: 'occupied' },
  shortcuts: { showWindow: { enabled: true, accelerator: 'CmdOrCtrl+Alt+K' } },
};

describe('accelerator rules', () => {
  it.each([
    ['CmdOrCtrl+Space', true],
    ['Ctrl + Space', true], // pieces are trimmed
    ['ctrl+Space', false], // modifier names are case-sensitive
    ['F9', true],
    ['F25', false],
    ['Shift+F13', true],
    ['K', false],
    ['Alt+Shift', false],
    ['Alt+Dead', false],
    ['Super+Alt+MediaPlayPause', true],
    ['', false],
  ])('%j valid: %s', (text, valid) => {
    expect(isValidAccelerator(text)).toBe(valid);
  });

  it('names keys from the event, digits by their physical key under modifiers', () => {
    expect(keyNameOfEvent(key('/', 'Digit7', { altKey: true, shiftKey: true }))).toBe('7');
    expect(keyNameOfEvent(key('/', 'Digit7', { shiftKey: true }))).toBe('/');
    expect(keyNameOfEvent(key(' ', 'Space', { ctrlKey: true }))).toBe('Space');
    expect(keyNameOfEvent(key('k', 'KeyK'))).toBe('K');
    expect(acceleratorFromEvent(key('r', 'KeyR', { ctrlKey: true, altKey: true, metaKey: true }))).toBe('CmdOrCtrl+Super+Alt+R');
  });

  it('matches events against accelerators', () => {
    const ctrlK = key('k', 'KeyK', { ctrlKey: true });
    expect(eventMatchesAccelerator(ctrlK, 'CmdOrCtrl+K')).toBe(true);
    expect(eventMatchesAccelerator({ ...ctrlK, metaKey: true }, 'CmdOrCtrl+K')).toBe(true); // Meta ignored
    expect(eventMatchesAccelerator({ ...ctrlK, metaKey: true }, 'Ctrl+K')).toBe(false);
    expect(eventMatchesAccelerator({ ...ctrlK, shiftKey: true }, 'CmdOrCtrl+K')).toBe(false);
    expect(eventMatchesAccelerator(key('k', 'KeyK', { metaKey: true }), 'Super+K')).toBe(true);
    expect(eventMatchesAccelerator(ctrlK, '')).toBe(false);
  });

  it('compares combinations by their normal form', () => {
    expect(sameCombination('CmdOrCtrl+Alt+k', 'alt + ctrl + K')).toBe(true);
    expect(sameCombination('Super+K', 'Cmd+K')).toBe(true);
    expect(sameCombination('Alt+K', 'Shift+K')).toBe(false);
  });

  it('displays accelerators in the interface language', () => {
    expect(displayAccelerator('CmdOrCtrl+Super+K', true, 'Win')).toBe('Strg+Win+K');
    expect(displayAccelerator('CmdOrCtrl+Super+K', false, 'Win')).toBe('Ctrl+Win+K');
    expect(displayAccelerator('', false)).toBe('');
    // German keyboards name these keys in German; the stored text stays as it is.
    expect(displayAccelerator('CmdOrCtrl+Shift+Space', true, 'Super')).toBe('Strg+Umschalt+Leertaste');
    expect(displayAccelerator('CmdOrCtrl+Shift+Space', false, 'Super')).toBe('Ctrl+Shift+Space');
    expect(displayAccelerator('Alt+Enter', true)).toBe('Alt+Eingabe');
    expect(windowsKeyLabel('Mozilla/5.0 (Windows NT 10.0; Win64; x64)')).toBe('Win');
    expect(windowsKeyLabel('Mozilla/5.0 (X11; Linux x86_64)')).toBe('Super');
  });
});

describe('checks', () => {
  it('accepts a free combination and drops the old warning', () => {
    const result = checkAccelerator('CmdOrCtrl+Alt+R', settings, 'recording', en);
    expect(result).toEqual({
      settings: { ...settings, recording: { accelerator: 'CmdOrCtrl+Alt+R' } },
    });
    const shown = checkAccelerator('F9', settings, 'showWindow', en);
    expect(shown).toEqual({
      settings: { ...settings, shortcuts: { showWindow: { enabled: true, accelerator: 'F9' } } },
    });
  });

  it('refuses the combination of the other slot in both languages', () => {
    expect(checkAccelerator('Alt+CmdOrCtrl+K', settings, 'recording', en)).toEqual({ error: 'Already used by Show window.' });
    expect(checkAccelerator('Alt+CmdOrCtrl+K', settings, 'recording', de)).toEqual({
      error: 'Bereits für „Fenster zeigen" verwendet.',
    });
    expect(checkAccelerator('CmdOrCtrl+Space', settings, 'showWindow', de)).toEqual({
      error: 'Bereits für „Aufnahme-Kürzel" verwendet.',
    });
    // A disabled show-window slot does not take its combination.
    const disabled = { ...settings, shortcuts: { showWindow: { enabled: false, accelerator: 'CmdOrCtrl+Alt+K' } } };
    expect('settings' in checkAccelerator('CmdOrCtrl+Alt+K', disabled, 'recording', en)).toBe(true);
  });

  it.each([
    [key('A', 'KeyA', { shiftKey: true }), en, 'Use Ctrl, Alt or Win together with a key, or a function key like F1. Shift alone types a character.'],
    [
      key('A', 'KeyA', { shiftKey: true }),
      de,
      'Strg, Alt oder Win zusammen mit einer Taste verwenden, oder eine Funktionstaste wie F1. Shift allein tippt ein Zeichen.',
    ],
    [key('Control', 'ControlLeft', { ctrlKey: true }), de, 'Taste zusammen mit einer Modifikatortaste verwenden.'],
    [key('Dead', 'BracketLeft', { altKey: true }), en, 'Use a letter, number, function key, or a supported named key.'],
    [key('ä', 'Quote', { altKey: true }), de, 'Einen Buchstaben, eine Zahl, eine Funktionstaste oder eine unterstützte benannte Taste verwenden.'],
  ])('key event %j', (event, lang, error) => {
    expect(checkKeyEvent(event, settings, 'recording', lang, 'Win')).toEqual({ error });
  });

  it('turns an accepted key event into settings', () => {
    const result = checkKeyEvent(key('F5', 'F5'), settings, 'recording', en, 'Win');
    expect(result).toEqual({ settings: { ...settings, recording: { accelerator: 'F5' } } });
  });
});
