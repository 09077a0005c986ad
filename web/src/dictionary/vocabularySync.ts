// Folds the settings' vocabulary text and learned terms into the dictionary once per window
// start, then writes the dictionary's active terms back as the vocabulary text.

import type { DictTermEntry, DictTermImport } from '../bridge';
import type { Settings } from '../settings/defaults';

const lines = (text: string): string[] =>
  text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');

const member = (settings: Settings, group: string, key: string): unknown => {
  const value = (settings as Record<string, unknown>)[group];
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[key] : undefined;
};

/** The manual vocabulary lines first, then the learned terms not among them (without case). */
export function vocabularyImportEntries(settings: Settings): DictTermImport[] {
  const vocabulary = member(settings, 'text', 'vocabulary');
  const manual = lines(typeof vocabulary === 'string' ? vocabulary : '');
  const learned = member(settings, 'dictionary', 'learnedTerms');
  const learnedTexts = Array.isArray(learned) ? learned.filter((t): t is string => typeof t === 'string') : [];
  const known = new Set(manual.map((line) => line.toLowerCase()));
  const suggested = lines(learnedTexts.join('\n')).filter((line) => !known.has(line.toLowerCase()));
  return [...manual.map((term) => ({ term, origin: 'manual' as const })), ...suggested.map((term) => ({ term, origin: 'suggested' as const }))];
}

/** The vocabulary text the dictionary's answer stands for: its active terms, one a line. */
export function vocabularyText(terms: DictTermEntry[]): string {
  return terms
    .filter((t) => t.archivedAt === null)
    .map((t) => t.term)
    .join('\n');
}

export interface VocabularySyncDeps {
  importTerms: (entries: DictTermImport[]) => Promise<DictTermEntry[]>;
  /** Whether the window is still open. */
  live: () => boolean;
  save: (next: Settings) => Promise<unknown>;
}

/** One start's fold; a failed import changes nothing and a failed save is dropped. */
export async function syncVocabulary(settings: Settings, deps: VocabularySyncDeps): Promise<void> {
  let terms: DictTermEntry[];
  try {
    terms = await deps.importTerms(vocabularyImportEntries(settings));
  } catch {
    return;
  }
  const next = vocabularyText(terms);
  if (next === member(settings, 'text', 'vocabulary') || !deps.live()) return;
  const text = (settings as Record<string, unknown>)['text'];
  const group = typeof text === 'object' && text !== null ? (text as Record<string, unknown>) : {};
  await deps.save({ ...settings, text: { ...group, vocabulary: next } } as Settings).catch(() => {});
}
