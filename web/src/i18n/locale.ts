// The interface language: the current locale, the lookup in the main tables and the language
// tag rule. The locale starts from the web engine's language; the roots switch it to
// `general.language` before they render (switching does not re-render by itself).

import { DE, EN } from './tables';
import type { TextEntry } from './textTable';

export type Locale = 'de' | 'en';

/** "de" for a German tag (region after "-" or "_" allowed), "en" for anything else. */
export function localeOf(tag: string | null | undefined): Locale {
  const base = (tag ?? '').trim().toLowerCase().split(/[-_]/)[0];
  return base === 'de' ? 'de' : 'en';
}

function engineLanguage(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.language;
}

let locale: Locale = localeOf(engineLanguage());

export const currentLocale = (): Locale => locale;
export function setLocale(next: Locale): void {
  locale = next;
}

/** The entry of the locale's table (the current one unless given); the key itself when neither table has it. */
export function translate(key: string, lang: Locale = locale): TextEntry {
  const table = lang === 'de' ? DE : EN;
  return table[key] ?? key;
}

/** `translate` for entries that are plain texts (an operation entry is called with no argument). */
export function text(key: string, lang: Locale = locale): string {
  const entry = translate(key, lang);
  return typeof entry === 'function' ? entry('') : entry;
}

/** `text` for a key that may have no entry (a code from elsewhere): null when neither table has it. */
export function knownText(key: string, lang: Locale = locale): string | null {
  const table = lang === 'de' ? DE : EN;
  if (!Object.hasOwn(table, key)) return null;
  const entry = table[key] as TextEntry;
  return typeof entry === 'function' ? entry('') : entry;
}

/** Replaces the first occurrence of "{name}" with a plain value. */
export function fill(template: string, name: string, value: string | number): string {
  return template.replace(`{${name}}`, () => String(value));
}

export const modifierKeyName = (): string => text('modifierKey');

export const numberLocale = (): string => (locale === 'de' ? 'de-DE' : 'en-US');
