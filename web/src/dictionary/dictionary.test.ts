// The vocabulary fold at window start and the Dictionary page's derived views.
import { describe, expect, it, vi } from 'vitest';
import type { DictCandidate, DictTermEntry } from '../bridge';
import { createDefaultSettings, type Settings } from '../settings/defaults';
import { editStep, splitTerms, toSuggestion, visibleTerms, type PageTerm } from './dictionaryPage';
import { syncVocabulary, vocabularyImportEntries } from './vocabularySync';

const withDictionary = (vocabulary: string, learnedTerms: unknown): Settings => {
  const s = createDefaultSettings();
  return { ...s, text: { ...s.text, vocabulary }, dictionary: { ...s.dictionary, learnedTerms } } as Settings;
};
const entry = (term: string, archivedAt: string | null = null, origin = 'manual'): DictTermEntry => ({
  termKey: term.toLowerCase(),
  term,
  origin,
  createdAt: 't',
  lastUsedAt: null,
  useCount: 0,
  archivedAt,
});

describe('vocabulary fold', () => {
  it('sends the vocabulary lines as manual and the new learned terms as suggested', () => {
    const entries = vocabularyImportEntries(withDictionary(' Florbin \r\n\nOrvi\n', ['orvi', 'Zeta\n  Kappa ', 5]));
    expect(entries).toEqual([
      { term: 'Florbin', origin: 'manual' },
      { term: 'Orvi', origin: 'manual' },
      { term: 'Zeta', origin: 'suggested' },
      { term: 'Kappa', origin: 'suggested' },
    ]);
  });

  it('saves the active terms as the vocabulary only when that text changes', async () => {
    const save = vi.fn(async (_: Settings) => undefined);
    const settings = withDictionary('Florbin', []);
    await syncVocabulary(settings, { importTerms: async () => [entry('Alpha'), entry('Old', 't'), entry('Florbin')], live: () => true, save });
    expect(save).toHaveBeenCalledTimes(1);
    expect((save.mock.calls[0]![0] as Settings).text['vocabulary']).toBe('Alpha\nFlorbin');
    save.mockClear();
    await syncVocabulary(settings, { importTerms: async () => [entry('Florbin')], live: () => true, save });
    await syncVocabulary(settings, { importTerms: async () => [entry('X')], live: () => false, save });
    await syncVocabulary(settings, { importTerms: () => Promise.reject('db'), live: () => true, save });
    expect(save).not.toHaveBeenCalled();
    await expect(
      syncVocabulary(settings, { importTerms: async () => [entry('X')], live: () => true, save: () => Promise.reject(new Error('disk')) }),
    ).resolves.toBeUndefined();
  });
});

describe('dictionary page views', () => {
  it('splits active and retired terms and maps proposals to suggestions', () => {
    const { active, retired } = splitTerms([entry('A'), entry('B', 't', 'learned')]);
    expect(active.map((t) => t.term)).toEqual(['A']);
    expect(retired).toEqual([{ term: 'B', termKey: 'b', origin: 'learned' }]);
    const base: Omit<DictCandidate, 'targetTerm'> = {
      termKey: 'florbin',
      displayTerm: 'flor bin',
      targetSource: null,
      targetOrigin: null,
      variants: [],
      score: 1,
      hitCount: 3,
      dictationCount: 3,
      correctionCount: 0,
      autoEligible: false,
      manualOnly: false,
      firstSeenAt: '2026-12-01T00:00:00',
      lastSeenAt: '2026-12-02T00:00:00',
      lastSeenSeq: 1,
      state: 'proposed',
      cooldownUntil: null,
      proposedAt: null,
      reason: 'x',
      reviewedAt: null,
      hits: [],
    };
    expect(toSuggestion({ ...base, targetTerm: '  Florbin ' })).toEqual({ id: 'florbin', term: 'Florbin', proven: true, occurrences: 3, proposedAt: null });
    expect(toSuggestion({ ...base, targetTerm: '  ', manualOnly: true })).toMatchObject({ term: 'flor bin', proven: false, reason: 'x' });
  });

  it('filters only from fifteen terms on', () => {
    const terms = (n: number): PageTerm[] => Array.from({ length: n }, (_, i) => ({ term: `Term${i}`, termKey: `term${i}`, origin: 'manual' }));
    expect(visibleTerms(terms(14), 'term3')).toHaveLength(14);
    expect(visibleTerms(terms(15), ' TERM1 ').map((t) => t.term)).toEqual(['Term1', 'Term10', 'Term11', 'Term12', 'Term13', 'Term14']);
    expect(visibleTerms(terms(15), 'nothing')).toEqual([]);
  });

  it.each([
    ['Florbin', '  ', { kind: 'remove' }],
    ['Florbin', ' FLORBIN ', { kind: 'none' }],
    ['Florbin', ' Florbine', { kind: 'replace', text: 'Florbine' }],
  ])('editing %s to %j', (term, typed, step) => {
    expect(editStep(term, typed)).toEqual(step);
  });
});
