// The dictionary proposal the application window offers in its banner: at most one a calendar
// day, never while a dictation runs, and only a proposal made before the user's last chance to
// look (the opportunity time: the last recording start or window focus). A plan on show stays
// while its proposal is still listed.

export interface DictionaryPlan {
  /** The proposal's term key. */
  id: string;
  term: string;
  /** A target spelling was proposed (accepting adds it; otherwise the dictionary opens). */
  proven: boolean;
  occurrences: number;
  reason?: string;
}

export interface PlanProposal extends DictionaryPlan {
  proposedAt: string | null;
}

const isText = (v: unknown): v is string => typeof v === 'string';

/** A proposal as `dict_list_proposals` lists it; null for a row without a term key. */
export function proposalOf(row: unknown): PlanProposal | null {
  if (typeof row !== 'object' || row === null) return null;
  const r = row as Record<string, unknown>;
  if (!isText(r['termKey']) || r['termKey'] === '') return null;
  const target = isText(r['targetTerm']) ? r['targetTerm'] : '';
  const proven = target.trim() !== '';
  const out: PlanProposal = {
    id: r['termKey'],
    term: proven ? target : isText(r['displayTerm']) ? r['displayTerm'] : '',
    proven,
    occurrences: typeof r['dictationCount'] === 'number' ? r['dictationCount'] : 0,
    proposedAt: isText(r['proposedAt']) ? r['proposedAt'] : null,
  };
  if (r['manualOnly'] === true && isText(r['reason'])) out.reason = r['reason'];
  return out;
}

export function proposalsOf(list: unknown): PlanProposal[] {
  if (!Array.isArray(list)) return [];
  return list.map(proposalOf).filter((p): p is PlanProposal => p !== null && p.term !== '');
}

function sameLocalDay(at: number, now: number): boolean {
  const a = new Date(at);
  const b = new Date(now);
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export interface PlanFacts {
  current: DictionaryPlan | null;
  proposals: readonly PlanProposal[];
  lastNoticeAt: string | null;
  dictationActive: boolean;
  /** Epoch milliseconds. */
  opportunityAt: number;
  now: number;
}

function planOf(p: PlanProposal): DictionaryPlan {
  const plan: DictionaryPlan = { id: p.id, term: p.term, proven: p.proven, occurrences: p.occurrences };
  if (p.reason !== undefined) plan.reason = p.reason;
  return plan;
}

export function nextPlan(facts: PlanFacts): DictionaryPlan | null {
  if (facts.current !== null) {
    const id = facts.current.id;
    const listed = facts.proposals.find((p) => p.id === id);
    return listed === undefined ? null : planOf(listed);
  }
  if (facts.dictationActive) return null;
  const last = facts.lastNoticeAt === null ? NaN : Date.parse(facts.lastNoticeAt);
  if (Number.isFinite(last) && sameLocalDay(last, facts.now)) return null;
  const due = facts.proposals.find((p) => {
    const at = p.proposedAt === null ? NaN : Date.parse(p.proposedAt);
    return Number.isFinite(at) && at < facts.opportunityAt;
  });
  return due === undefined ? null : planOf(due);
}
