// What the Dictionary settings page derives from the core's lists.

import type { DictCandidate, DictTermEntry } from '../bridge';

export const SEARCH_THRESHOLD = 15;

export interface PageTerm {
  term: string;
  termKey: string;
  origin: string;
}

export interface DictSuggestion {
  id: string;
  term: string;
  proven: boolean;
  occurrences: number;
  proposedAt: string | null;
  reason?: string;
}

export function splitTerms(entries: DictTermEntry[]): { active: PageTerm[]; retired: PageTerm[] } {
  const reduce = (e: DictTermEntry): PageTerm => ({ term: e.term, termKey: e.termKey, origin: e.origin });
  return {
    active: entries.filter((e) => e.archivedAt === null).map(reduce),
    retired: entries.filter((e) => e.archivedAt !== null).map(reduce),
  };
}

export function toSuggestion(c: DictCandidate): DictSuggestion {
  const target = typeof c.targetTerm === 'string' ? c.targetTerm.trim() : '';
  const out: DictSuggestion = {
    id: c.termKey,
    term: target !== '' ? target : c.displayTerm,
    proven: target !== '',
    occurrences: c.dictationCount,
    proposedAt: c.proposedAt ?? null,
  };
  if (c.manualOnly && typeof c.reason === 'string' && c.reason !== '') out.reason = c.reason;
  return out;
}

/** The pills shown for the add input's text: a filter only from the search threshold on. */
export function visibleTerms(active: PageTerm[], input: string): PageTerm[] {
  if (active.length < SEARCH_THRESHOLD) return active;
  const query = input.trim().toLowerCase();
  if (query === '') return active;
  return active.filter((t) => t.term.toLowerCase().includes(query));
}

export type EditStep = { kind: 'none' } | { kind: 'remove' } | { kind: 'replace'; text: string };

/** What finishing an edit of `term` with `typed` does. */
export function editStep(term: string, typed: string): EditStep {
  const text = typed.trim();
  if (text === '') return { kind: 'remove' };
  if (text.toLowerCase() === term.toLowerCase()) return { kind: 'none' };
  return { kind: 'replace', text };
}
