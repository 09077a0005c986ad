import { describe, expect, it } from 'vitest';
import { cleanTitle, fallbackTitle, shortTitle, titleFallbackLanguage, titlePreview, titlePrompt, titleWorthy } from './titleText';

describe('titlePrompt', () => {
  it('names a language the model can read, never "auto"', () => {
    expect(titleFallbackLanguage('en-US')).toBe('English');
    expect(titleFallbackLanguage('de_AT')).toBe('German');
    expect(titleFallbackLanguage('auto')).toBe('German');
    expect(titleFallbackLanguage(' ')).toBe('German');
    expect(titleFallbackLanguage(' fr ')).toBe('fr');
    expect(titlePrompt('auto')).not.toContain('auto');
    expect(titlePrompt('en')).toBe(
      'Name what this transcription is about in 1 to 3 words, like a heading in a history list. Use the language of the transcription or fall back to English. No lead-ins like "Question about" or "Help with", no punctuation at the end. No markdown formatting. Reply with nothing but the title.',
    );
  });
});

describe('title texts', () => {
  it('tells which texts get a title', () => {
    expect(titleWorthy('a')).toBe(false);
    expect(titleWorthy('?!')).toBe(false);
    expect(titleWorthy('🙂🙂')).toBe(false);
    expect(titleWorthy('ok')).toBe(true);
  });

  it('makes short and fallback titles', () => {
    expect(shortTitle('Call mom now! ')).toBe('Call mom now');
    expect(shortTitle('…')).toBeNull();
    expect(fallbackTitle(' one two three four five six seven. ')).toBe('one two three four five');
    expect(fallbackTitle('a b c.')).toBe('a b c');
  });

  it('shows a trimmed preview of at most 80 characters', () => {
    expect(titlePreview('  "„Ein Titel')).toBe('Ein Titel');
    expect([...titlePreview('x'.repeat(100))].length).toBe(80);
  });
});

describe('cleanTitle', () => {
  it.each([
    ['Title: "Weekly plan"', 'Weekly plan'],
    ['**Einkaufsliste**', 'Einkaufsliste'],
    ['```text\nBudget review\n```', 'Budget review'],
    ['# Heading here.', 'Heading here'],
    ['Diktat-Titel: „Urlaub“', 'Urlaub'],
    ['\n---\n(Meeting notes)\n', 'Meeting notes'],
    ['- > Travel plans', 'Travel plans'],
  ])('cleans %j', (answer, title) => {
    expect(cleanTitle(answer)).toBe(title);
  });

  it('refuses answers it cannot use', () => {
    expect(cleanTitle('one two three four five six seven eight')).toBeNull();
    expect(cleanTitle('x'.repeat(81))).toBeNull();
    expect(cleanTitle('\n\n')).toBeNull();
    expect(cleanTitle('"..."')).toBeNull();
  });
});
