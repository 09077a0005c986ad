import { describe, expect, it } from 'vitest';
import { nextPlan, proposalsOf, type PlanFacts } from './noticePlan';

const at = (text: string) => new Date(text).getTime();
const NOW = at('2026-12-18T15:00:00');
const listed = proposalsOf([
  { termKey: 'kubernetes', displayTerm: 'kubernetes', targetTerm: 'Kubernetes', dictationCount: 3, manualOnly: false, proposedAt: '2026-12-18T09:00:00', reason: 'ignored' },
  { termKey: 'kestin', displayTerm: 'Kestin', targetTerm: '  ', dictationCount: 1, manualOnly: true, proposedAt: '2026-12-18T08:00:00', reason: 'typed by hand' },
  { termKey: 'undated', displayTerm: 'Undated', targetTerm: null, dictationCount: 1, manualOnly: false, proposedAt: null, reason: null },
]);
const facts = (over: Partial<PlanFacts>): PlanFacts => ({
  current: null,
  proposals: listed,
  lastNoticeAt: null,
  dictationActive: false,
  opportunityAt: at('2026-12-18T10:00:00'),
  now: NOW,
  ...over,
});

describe('dictionary notice plan', () => {
  it('maps proposals: the target spelling proves a term, the reason only for hand-made ones', () => {
    expect(listed.map((p) => [p.id, p.term, p.proven, p.occurrences, p.reason])).toEqual([
      ['kubernetes', 'Kubernetes', true, 3, undefined],
      ['kestin', 'Kestin', false, 1, 'typed by hand'],
      ['undated', 'Undated', false, 1, undefined],
    ]);
    expect(proposalsOf([{ displayTerm: 'no key' }, null, 'x'])).toEqual([]);
  });

  it.each<[string, Partial<PlanFacts>, string | null]>([
    ['the first proposal made before the opportunity time', {}, 'kubernetes'],
    ['proposals after the opportunity time wait', { opportunityAt: at('2026-12-18T08:30:00') }, 'kestin'],
    ['none while a dictation runs', { dictationActive: true }, null],
    ['none on the day of the last notice', { lastNoticeAt: '2026-12-18T01:00:00' }, null],
    ['one the day after', { lastNoticeAt: '2026-12-17T23:59:00' }, 'kubernetes'],
    ['an unreadable last notice time does not hold it back', { lastNoticeAt: 'soon' }, 'kubernetes'],
    ['nothing listed', { proposals: [] }, null],
    ['the plan on show stays, even on the same day and while recording', { current: listed[1]!, lastNoticeAt: '2026-12-18T12:00:00', dictationActive: true }, 'kestin'],
    ['the plan on show goes once its proposal is no longer listed', { current: { id: 'gone', term: 'Gone', proven: true, occurrences: 1 } }, null],
  ])('%s', (_name, over, want) => {
    expect(nextPlan(facts(over))?.id ?? null).toBe(want);
  });
});
