// Locale choice, table lookup with its fallbacks, placeholders and the pill's own table.
import { afterEach, describe, expect, it } from 'vitest';
import { currentLocale, fill, knownText, localeOf, modifierKeyName, setLocale, text, translate } from './locale';
import { pillText } from './pillTexts';
import { DE, EN } from './tables';
import type { TextTable } from './textTable';

const initial = currentLocale();
afterEach(() => setLocale(initial));

describe('localeOf', () => {
  it.each([
    ['de', 'de'],
    [' DE-at ', 'de'],
    ['de_CH', 'de'],
    ['deu', 'en'],
    ['fr', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ] as const)('%j is %s', (tag, locale) => {
    expect(localeOf(tag)).toBe(locale);
  });
});

describe('translate', () => {
  it('looks a key up in a given language without switching the locale', () => {
    setLocale('en');
    expect([text('settingsPageGerman', 'de'), text('settingsPageGerman', 'en'), text('settingsPageGerman')]).toEqual(['Deutsch', 'German', 'German']);
    expect(currentLocale()).toBe('en');
  });

  it('looks a key up in the current locale and falls back to English, then to the key', () => {
    setLocale('de');
    expect(text('dictationErrorOffline')).toBe('Offline. Die Aufnahme bleibt gespeichert und kann später transkribiert werden.');
    expect(text('no.such.key')).toBe('no.such.key');
    // A code from elsewhere has no text rather than its own name, and never a member every object has.
    expect([knownText('settingsLanguage_fr'), knownText('settingsLanguage_xx'), knownText('toString'), knownText('constructor', 'en')]).toEqual([
      'Französisch',
      null,
      null,
      null,
    ]);
    setLocale('en');
    expect(text('dictationErrorOffline')).toBe('Offline. The recording is kept and can be transcribed later.');
  });

  it('shows the English text for a key that has no German entry', () => {
    // The German table is layered over the English one, so every English key resolves in German.
    for (const key of Object.keys(EN)) expect(DE[key]).toBeDefined();
    expect(DE['dictionaryErrorNoModelConfigured']).not.toBe(EN['dictionaryErrorNoModelConfigured']);
  });

  it('merges every screen table into the main tables, no entry hidden by another table', () => {
    const files = Object.entries(import.meta.glob<Record<string, unknown>>('./*Texts.ts', { eager: true })).filter(([file]) => !file.includes('pill'));
    expect(files.length).toBeGreaterThan(5);
    for (const [file, tables] of files) {
      for (const [name, table] of Object.entries(tables)) {
        const main = name.endsWith('_EN') ? EN : name.endsWith('_DE') ? DE : null;
        if (main === null) continue;
        for (const [key, entry] of Object.entries(table as TextTable)) expect(main[key], `${file} ${name}.${key}`).toBe(entry);
      }
    }
  });

  it('returns operation entries as operations', () => {
    setLocale('de');
    const unproven = translate('dictionaryNoticeUnproven');
    expect(typeof unproven).toBe('function');
    expect((unproven as (t: string) => string)('Kubernetes')).toBe('Eigener Begriff: Kubernetes?');
    setLocale('en');
    expect((translate('dictionaryNoticeUnproven') as (t: string) => string)('Kubernetes')).toBe('Custom term: Kubernetes?');
    expect((translate('dictionaryNoticeProven') as (t: string) => string)('Kubernetes')).toBe('Kubernetes');
  });

  it('fills the first placeholder only and the modifier follows the locale', () => {
    expect(fill('{n} of {n}', 'n', 3)).toBe('3 of {n}');
    expect(fill(text('updateAvailable'), 'version', '$&2.2')).toBe('Update available: $&2.2');
    setLocale('de');
    expect(modifierKeyName()).toBe('Strg');
    setLocale('en');
    expect(modifierKeyName()).toBe('Ctrl');
  });
});

describe('pillText', () => {
  it.each([
    ['en-GB', 'Cancel'],
    ['en', 'Cancel'],
    ['fr', 'Abbrechen'],
    ['de', 'Abbrechen'],
  ])('locale %s', (locale, expected) => {
    expect(pillText('cancel', locale)).toBe(expected);
  });

  it('falls back to German when the English entry is missing or empty', () => {
    const tables = { de: { a: 'Deutsch', b: 'Auch' }, en: { a: '' } };
    expect([pillText('a', 'en', tables), pillText('b', 'en', tables), pillText('c', 'en', tables)]).toEqual(['Deutsch', 'Auch', 'c']);
  });
});
