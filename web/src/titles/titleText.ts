// The text rules of the dictation titles: the prompt, the cleaning of a model's answer, the
// fallback made from the first words, and the preview shown while the answer streams.

export const MIN_TEXT_UNITS = 2;
export const SHORT_TEXT_WORDS = 3;
export const FALLBACK_WORDS = 5;
export const MAX_TITLE_WORDS = 7;
export const MAX_TITLE_CHARS = 80;
export const SENT_TEXT_UNITS = 2000;

const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const TRAILING = /[\s.,;:!?…—-]+$/u;

const words = (text: string): string[] => text.split(/\s+/u).filter((w) => w !== '');

/** A text worth a title: trimmed, at least two code units, with a letter or digit. */
export function titleWorthy(text: string): boolean {
  const trimmed = text.trim();
  return trimmed.length >= MIN_TEXT_UNITS && LETTER_OR_DIGIT.test(trimmed);
}

export const isShortText = (text: string): boolean => words(text.trim()).length <= SHORT_TEXT_WORDS;

/** A short text as its own title, its trailing punctuation removed; null without a word. */
export function shortTitle(text: string): string | null {
  const title = text.trim().replace(TRAILING, '');
  return LETTER_OR_DIGIT.test(title) ? title : null;
}

export function fallbackTitle(text: string): string {
  return words(text.trim().replace(TRAILING, '')).slice(0, FALLBACK_WORDS).join(' ');
}

/**
 * The language the model falls back to: German or English by the recognition language; "auto"
 * (the default) and every other value the model cannot take as a language name fall back to
 * German, so that the prompt never names "auto" as a language.
 */
export function titleFallbackLanguage(language: unknown): string {
  const value = typeof language === 'string' ? language.trim() : '';
  const base = value.split(/[-_]/u)[0]?.toLowerCase() ?? '';
  if (base === 'en') return 'English';
  if (base === 'de' || value === '' || base === 'auto') return 'German';
  return value;
}

export function titlePrompt(language: unknown): string {
  return (
    'Name what this transcription is about in 1 to 3 words, like a heading in a history list. Use the language of the transcription or fall back to ' +
    titleFallbackLanguage(language) +
    '. No lead-ins like "Question about" or "Help with", no punctuation at the end. No markdown formatting. Reply with nothing but the title.'
  );
}

/** The growing answer as a preview: leading space and quote marks removed, at most 80 characters. */
export function titlePreview(answer: string): string {
  return [...answer.replace(/^[\s"'«»„]+/u, '').trim()].slice(0, MAX_TITLE_CHARS).join('').trim();
}

const PAIRS: [string, string][] = [
  ['"', '"'],
  ["'", "'"],
  ['`', '`'],
  ['„', '“'],
  ['‚', '‘'],
  ['«', '»'],
  ['(', ')'],
  ['[', ']'],
  ['{', '}'],
];

function stripPairs(input: string): string {
  let text = input;
  while ([...text].length >= 2) {
    const pair = PAIRS.find(([open, close]) => text.startsWith(open) && text.endsWith(close));
    if (pair === undefined) break;
    const inner = text.slice(pair[0].length, text.length - pair[1].length);
    if (inner.includes(pair[0])) break;
    text = inner.trim();
  }
  return text;
}

const LABEL = /^(?:title|titel|diktat[- ]?titel|dictation[- ]?title)\s*:\s*/iu;

/** The title in a model's answer, or null when the answer holds none that can be used. */
export function cleanTitle(answer: string): string | null {
  const fenced = answer.trim().startsWith('```');
  const line = answer
    .split(/\r\n|\r|\n/u)
    .find((l) => {
      const t = l.trim();
      if (t === '' || t === '```' || /^[-_*]{3,}$/u.test(t)) return false;
      return !(fenced && t.startsWith('```'));
    });
  if (line === undefined) return null;
  let title = line.trim().replace(/\s+/gu, ' ');
  title = title.replace(/^```.*$/u, '').replace(/```$/u, '').trim();
  title = stripPairs(title).replace(LABEL, '');
  title = title.replace(/^#{1,6}\s+/u, '').replace(/^[-*+]\s+/u, '').replace(/^[>|\s]+/u, '');
  for (const mark of ['**', '__', '~~']) {
    if (title.startsWith(mark) && title.endsWith(mark) && title.length >= mark.length * 2 + 1) {
      title = title.slice(mark.length, title.length - mark.length).trim();
    }
  }
  title = stripPairs(title).replace(LABEL, '');
  title = title.replace(/["`„“”«»]/gu, ' ').replace(/\s+/gu, ' ').trim();
  if (title === '' || [...title].length > MAX_TITLE_CHARS) return null;
  title = title.replace(TRAILING, '');
  const count = words(title).length;
  if (count === 0 || count > MAX_TITLE_WORDS) return null;
  return title;
}
