// Texts of the shortcut recorder and its checks. Merged into the main tables.

import type { TextTable } from './textTable';

export const SHORTCUTS_EN: TextTable = {
  shortcutUnavailableWayland: 'Global shortcuts are not available in a Wayland session.',
  shortcutUnavailableSession: 'Global shortcuts are not available in this session.',
  shortcutPressCombination: 'Press a key combination',
  shortcutClickToChange: 'Click to change shortcut',
  shortcutPressKeys: 'Press keys…',
  shortcutNotSet: 'Not set',
  shortcutSlotRecording: 'Record shortcut',
  shortcutSlotShowWindow: 'Show window',
  shortcutUnsupportedKey: 'Use a letter, number, function key, or a supported named key.',
  shortcutModifierOnly: 'Use a key plus the modifier.',
  shortcutRecordingFailed: 'Shortcut recording failed: {message}',
  shortcutRecordingNamed: 'Recording {label}; press a key combination',
  shortcutChangeNamed: 'Change shortcut for {label}',
  shortcutAlreadyUsed: 'Already used by {name}.',
  shortcutNeedsModifier: 'Use Ctrl, Alt or {key} together with a key, or a function key like F1. Shift alone types a character.',
  shortcutCaptureDeliveryUnavailable: 'Shortcut delivery thread is unavailable.',
  shortcutCaptureLockFailed: 'Shortcut recording lock failed.',
  shortcutCaptureSessionInvalid: 'Invalid shortcut recording session.',
};

export const SHORTCUTS_DE: TextTable = {
  shortcutUnavailableWayland: 'Globale Tastenkürzel sind in einer Wayland-Sitzung nicht verfügbar.',
  shortcutUnavailableSession: 'Globale Tastenkürzel sind in dieser Sitzung nicht verfügbar.',
  shortcutPressCombination: 'Tastenkombination drücken',
  shortcutClickToChange: 'Klicken, um das Tastenkürzel zu ändern',
  shortcutPressKeys: 'Tasten drücken…',
  shortcutNotSet: 'Nicht belegt',
  shortcutSlotRecording: 'Aufnahme-Kürzel',
  shortcutSlotShowWindow: 'Fenster zeigen',
  shortcutUnsupportedKey: 'Einen Buchstaben, eine Zahl, eine Funktionstaste oder eine unterstützte benannte Taste verwenden.',
  shortcutModifierOnly: 'Taste zusammen mit einer Modifikatortaste verwenden.',
  shortcutRecordingFailed: 'Kürzelaufnahme fehlgeschlagen: {message}',
  shortcutRecordingNamed: '{label} wird aufgenommen; Tastenkombination drücken',
  shortcutChangeNamed: 'Tastenkürzel ändern: {label}',
  shortcutAlreadyUsed: 'Bereits für „{name}" verwendet.',
  shortcutNeedsModifier: 'Strg, Alt oder {key} zusammen mit einer Taste verwenden, oder eine Funktionstaste wie F1. Shift allein tippt ein Zeichen.',
  shortcutCaptureDeliveryUnavailable: 'Der Dienst, der Tastenkürzel zustellt, läuft nicht.',
  shortcutCaptureLockFailed: 'Die Kürzelaufnahme ist blockiert.',
  shortcutCaptureSessionInvalid: 'Ungültige Kürzelaufnahme.',
};
