// The accelerator texts a shortcut setting accepts: a main key (a letter, digit, function key or
// supported named key), after at least one modifier unless it is a function key alone.

const SINGLE_KEYS = new Set("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789`\\[]',;./=-".split(''));
const NAMED_KEYS = new Set([
  'Backspace',
  'Enter',
  'Space',
  'Tab',
  'Delete',
  'End',
  'Home',
  'Insert',
  'PageDown',
  'PageUp',
  'PrintScreen',
  'ScrollLock',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'ArrowUp',
  'NumLock',
  ...Array.from({ length: 10 }, (_, i) => `Numpad${i}`),
  'NumpadAdd',
  'NumpadDecimal',
  'NumpadDivide',
  'NumpadEnter',
  'NumpadEqual',
  'NumpadMultiply',
  'NumpadSubtract',
  'AudioVolumeDown',
  'AudioVolumeUp',
  'AudioVolumeMute',
  'MediaPlay',
  'MediaPause',
  'MediaPlayPause',
  'MediaStop',
  'MediaTrackNext',
  'MediaTrackPrevious',
]);
const NOT_MAIN = new Set([
  'Alt',
  'Shift',
  'Control',
  'Meta',
  'AltGraph',
  'CapsLock',
  'Fn',
  'FnLock',
  'Hyper',
  'Super',
  'Symbol',
  'SymbolLock',
  'Dead',
  'Process',
  'Unidentified',
  'ContextMenu',
]);
const MODIFIER_PIECES = new Set(['Alt', 'Control', 'Ctrl', 'Cmd', 'Command', 'CmdOrCtrl', 'Shift', 'Super']);
export const FUNCTION_KEY = /^F(?:[1-9]|1[0-9]|2[0-4])$/;

/** The `+`-separated pieces of an accelerator text, trimmed, without empty ones. */
export function acceleratorPieces(text: string): string[] {
  return text
    .trim()
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '');
}

export function isMainKey(name: string): boolean {
  if (name === '' || NOT_MAIN.has(name)) return false;
  return SINGLE_KEYS.has(name) || FUNCTION_KEY.test(name) || NAMED_KEYS.has(name);
}

export function isValidAccelerator(text: string): boolean {
  const parts = acceleratorPieces(text);
  const key = parts[parts.length - 1];
  if (key === undefined || !isMainKey(key)) return false;
  if (parts.slice(0, -1).some((p) => MODIFIER_PIECES.has(p))) return true;
  return parts.length === 1 && FUNCTION_KEY.test(key);
}
