// Shortcut texts of the settings and onboarding screens: key events as accelerators, comparison,
// display, and the checks that turn a pressed or captured combination into changed settings.
// The accelerator texts a setting accepts are settings/accelerator.ts's.

import { fill, text, type Locale } from '../../i18n/locale';
import { acceleratorPieces, FUNCTION_KEY, isMainKey, isValidAccelerator } from '../../settings/accelerator';

export interface KeyEventLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export type Slot = 'showWindow' | 'recording';
type Settings = Record<string, unknown>;
export type CheckResult = { error: string } | { settings: Settings };

const UNUSABLE_VALUES = new Set(['Dead', 'Process', 'Unidentified', 'ContextMenu']);

export function keyNameOfEvent(event: KeyEventLike): string {
  if ((event.ctrlKey || event.altKey || event.metaKey) && /^Digit[0-9]$/.test(event.code) && !UNUSABLE_VALUES.has(event.key)) {
    return event.code.slice(5);
  }
  if (event.key === ' ') return 'Space';
  if ([...event.key].length === 1) return event.key.toUpperCase();
  return event.key;
}

export function isFunctionKeyEvent(event: KeyEventLike): boolean {
  return FUNCTION_KEY.test(event.key);
}

export function hasCommandModifier(event: KeyEventLike): boolean {
  return event.ctrlKey || event.altKey || event.metaKey;
}

export function acceleratorFromEvent(event: KeyEventLike): string {
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('CmdOrCtrl');
  if (event.metaKey) parts.push('Super');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  const key = keyNameOfEvent(event);
  if (key !== '') parts.push(key);
  return parts.join('+');
}

export function eventMatchesAccelerator(event: KeyEventLike, text: string): boolean {
  const parts = acceleratorPieces(text);
  if (parts.length === 0 || keyNameOfEvent(event) !== parts[parts.length - 1]) return false;
  const mods = new Set(parts.slice(0, -1));
  if (mods.has('CmdOrCtrl')) {
    if (!event.ctrlKey) return false;
  } else {
    if (event.ctrlKey !== mods.has('Ctrl')) return false;
    if (event.metaKey !== (mods.has('Meta') || mods.has('Cmd') || mods.has('Super'))) return false;
  }
  return event.altKey === mods.has('Alt') && event.shiftKey === mods.has('Shift');
}

function normalForm(text: string): string {
  const parts = acceleratorPieces(text);
  const key = parts.pop();
  if (key === undefined) return '';
  const map: Record<string, string> = {
    alt: 'alt',
    ctrl: 'ctrl',
    control: 'ctrl',
    cmd: 'meta',
    command: 'meta',
    meta: 'meta',
    super: 'meta',
    cmdorctrl: 'ctrl',
    shift: 'shift',
  };
  const words = parts.map((p) => map[p.toLowerCase()] ?? 'other').sort();
  return `${words.join('+')}|${key.toUpperCase()}`;
}

export function sameCombination(a: string, b: string): boolean {
  return normalForm(a) === normalForm(b);
}

export function windowsKeyLabel(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): string {
  return /windows/i.test(userAgent) ? 'Win' : 'Super';
}

/** Key names that German keyboards label differently. */
const GERMAN_KEYS: Readonly<Record<string, string>> = {
  CmdOrCtrl: 'Strg',
  Ctrl: 'Strg',
  Control: 'Strg',
  Shift: 'Umschalt',
  Space: 'Leertaste',
  Enter: 'Eingabe',
  Backspace: 'Rücktaste',
  Delete: 'Entf',
  Insert: 'Einfg',
  Escape: 'Esc',
  PageUp: 'Bild auf',
  PageDown: 'Bild ab',
  Home: 'Pos1',
  End: 'Ende',
};

export function displayAccelerator(text: string, german: boolean, winKey: string = windowsKeyLabel()): string {
  if (text === '') return '';
  return text
    .split('+')
    .map((p) => p.trim())
    .map((p) => (p === 'Super' ? winKey : german ? (GERMAN_KEYS[p] ?? p) : p === 'CmdOrCtrl' ? 'Ctrl' : p))
    .join('+');
}

function object(value: unknown): Settings {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Settings) : {};
}

export interface ShortcutSlot {
  slot: Slot;
  enabled: boolean;
  accelerator: string;
  warning?: string;
}

export function shortcutSlots(settings: Settings): ShortcutSlot[] {
  const show = object(object(settings.shortcuts).showWindow);
  const recording = object(settings.recording);
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const slots: ShortcutSlot[] = [
    { slot: 'showWindow', enabled: show.enabled === true, accelerator: text(show.accelerator) },
    { slot: 'recording', enabled: true, accelerator: text(recording.accelerator) },
  ];
  if (typeof show.warning === 'string') slots[0]!.warning = show.warning;
  if (typeof recording.acceleratorWarning === 'string') slots[1]!.warning = recording.acceleratorWarning;
  return slots;
}

export function applyAccelerator(settings: Settings, slot: Slot, text: string): Settings {
  if (slot === 'showWindow') {
    const shortcuts = object(settings.shortcuts);
    return { ...settings, shortcuts: { ...shortcuts, showWindow: { ...object(shortcuts.showWindow), accelerator: text } } };
  }
  const { acceleratorWarning: _dropped, ...recording } = object(settings.recording);
  return { ...settings, recording: { ...recording, accelerator: text } };
}

const slotName = (slot: Slot, lang: Locale) => (slot === 'recording' ? text('shortcutSlotRecording', lang) : text('shortcutSlotShowWindow', lang));

const unsupportedKey = (lang: Locale) => text('shortcutUnsupportedKey', lang);

export function checkAccelerator(accelerator: string, settings: Settings, slot: Slot, lang: Locale): CheckResult {
  if (!isValidAccelerator(accelerator)) return { error: unsupportedKey(lang) };
  const taken = shortcutSlots(settings).find((other) => other.slot !== slot && other.enabled && sameCombination(other.accelerator, accelerator));
  if (taken) {
    const name = slotName(taken.slot, lang);
    return { error: fill(text('shortcutAlreadyUsed', lang), 'name', name) };
  }
  return { settings: applyAccelerator(settings, slot, accelerator) };
}

export function checkKeyEvent(event: KeyEventLike, settings: Settings, slot: Slot, lang: Locale, winKey: string = windowsKeyLabel()): CheckResult {
  if (!hasCommandModifier(event) && !isFunctionKeyEvent(event)) {
    return {
      error: fill(text('shortcutNeedsModifier', lang), 'key', winKey),
    };
  }
  if (['Control', 'Meta', 'Alt', 'Shift'].includes(event.key)) {
    return { error: text('shortcutModifierOnly', lang) };
  }
  if (!isMainKey(keyNameOfEvent(event))) return { error: unsupportedKey(lang) };
  return checkAccelerator(acceleratorFromEvent(event), settings, slot, lang);
}
