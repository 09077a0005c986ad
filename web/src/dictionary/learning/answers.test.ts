import { describe, expect, it } from 'vitest';
import {
  OVERVIEW_NO_ANSWER,
  OVERVIEW_NO_LIST,
  OVERVIEW_NOT_JSON,
  OVERVIEW_TOO_MANY,
  REPAIR_HINT,
  buildOverviewRepairRequest,
  checkOverviewEntry,
  entriesChecked,
  parseOverviewAnswer,
} from './overview';
import type { PassWorkItem, PendingWorkItem } from './records';
import {
  CHANGE_INCOMPLETE,
  CHANGE_NOT_OBJECT,
  REVIEW_COUNT,
  REVIEW_INCOMPLETE,
  REVIEW_NO_ANSWER,
  REVIEW_NOT_JSON,
  REVIEW_NOT_OBJECT,
  REVIEW_PROMPT,
  REVIEW_UNKNOWN_ID,
  buildLearningObservations,
  buildReviewBatch,
  parseReviewAnswer,
  termList,
} from './review';

const item = (correction: [string, string] | null, action: [string, string, string?] | null): PendingWorkItem => ({
  dictation: { id: 'd1' },
  revision: 2,
  correction: correction ? { original: correction[0], corrected: correction[1], source: 'inapp' } : null,
  action: action ? { id: 'a1', before: action[0], after: action[1], instruction: action[2] ?? null } : null,
});

describe('buildLearningObservations', () => {
  it.each([
    ['equal pair', item(['same', 'same'], null), 0, 0],
    ['empty side', item(['', 'x'], ['a', '']), 0, 0],
    ['correction and chip alike', item(['Dravey', 'Drawej'], ['Dravey', 'Drawej']), 1, 0],
    ['both distinct', item(['a b', 'a c'], ['x', 'y', 'translate']), 2, 0],
    ['4,097 code points', item(['😀'.repeat(4097), 'x'], ['p', 'q']), 1, 1],
    ['4,096 code points in 8,192 units', item(['😀'.repeat(4096), 'x'], null), 1, 0],
    ['8,000 + 8,000 units fit', item(['a'.repeat(4000), 'b'.repeat(4000)], ['c'.repeat(4000), 'd'.repeat(4000)]), 2, 0],
    ['one unit more omits the chip', item(['a'.repeat(4000), 'b'.repeat(4000)], ['c'.repeat(4000), 'd'.repeat(4000), 'x']), 1, 1],
  ])('%s', (_name, work, listed, omitted) => {
    const result = buildLearningObservations(work);
    expect(result.observations).toHaveLength(listed);
    expect(result.omitted).toBe(omitted);
  });

  it('lists the correction first and the chip instruction only when it has one', () => {
    const { observations } = buildLearningObservations(item(['a b', 'a c'], ['x', 'y', 'translate']));
    expect(observations).toEqual([
      { id: 'correction', source: 'inapp', before: 'a b', after: 'a c' },
      { id: 'a1', source: 'chip', before: 'x', after: 'y', instruction: 'translate' },
    ]);
    expect(buildLearningObservations(item(null, ['x', 'y'])).observations[0]).not.toHaveProperty('instruction');
  });
});

describe('termList', () => {
  it('drops texts over 120 units before taking the first 80', () => {
    const list = ['x'.repeat(121), ...Array.from({ length: 85 }, (_, i) => `t${i}`)];
    expect(termList(list)).toEqual(Array.from({ length: 80 }, (_, i) => `t${i}`));
  });
});

const work: PassWorkItem[] = [
  { dictation: { id: 'd1' }, revision: 3, observations: [{ id: 'correction', source: 'inapp', before: 'Dravey', after: 'Drawej' }], retryTerm: 'Draw' },
  {
    dictation: { id: 'd2' },
    revision: 1,
    observations: [
      { id: 'correction', source: 'postread', before: 'a', after: 'b' },
      { id: 'act', source: 'chip', before: 'c', after: 'd', instruction: 'fix' },
    ],
  },
];
const batch = buildReviewBatch(work);
const review = (id: number, extra: Record<string, unknown> = {}) => ({ observation_id: id, status: 'reviewed', reason: 'r', changes: [], ...extra });
const change = { before: 'Dravey', after: 'Drawej', kind: 'spelling', dictionary: true, term: 'Drawej', reason: 'name' };
const answer = (reviews: unknown[]) => JSON.stringify({ reviews });

describe('review batch and parser', () => {
  it('numbers the observations over the whole batch', () => {
    expect(batch.observations).toEqual([
      { observation_id: 1, dictation_id: 'd1', source: 'inapp', before: 'Dravey', after: 'Drawej', rejected_term: 'Draw' },
      { observation_id: 2, dictation_id: 'd2', source: 'postread', before: 'a', after: 'b' },
      { observation_id: 3, dictation_id: 'd2', source: 'chip', before: 'c', after: 'd', instruction: 'fix' },
    ]);
  });

  it('groups reviews per dictation in order of first occurrence and keeps the six change fields', () => {
    const text = '```JSON\n' + answer([review(2), review(1, { changes: [{ ...change, extra: 1 }] }), review(3, { status: 'uncertain' })]) + '\n```  ';
    expect(parseReviewAnswer(text, batch)).toEqual([
      {
        dictationId: 'd2',
        revision: 1,
        observations: [
          { id: 'correction', status: 'reviewed', reason: 'r', changes: [] },
          { id: 'act', status: 'uncertain', reason: 'r', changes: [] },
        ],
      },
      { dictationId: 'd1', revision: 3, observations: [{ id: 'correction', status: 'reviewed', reason: 'r', changes: [change] }] },
    ]);
  });

  it('passes a style change on to the core', () => {
    const reviews = parseReviewAnswer(answer([review(1, { changes: [{ ...change, kind: 'style', term: null }] }), review(2), review(3)]), batch);
    expect(reviews[0]!.observations[0]!.changes[0]!.kind).toBe('style');
  });

  it.each([
    ['no answer', null, REVIEW_NO_ANSWER],
    ['white space before the fence', ' ```json\n{"reviews":[]}\n```', REVIEW_NOT_JSON],
    ['prose', 'Here you go', REVIEW_NOT_JSON],
    ['one review short', answer([review(1), review(2)]), REVIEW_COUNT],
    ['reviews not a list', '{"reviews":{}}', REVIEW_COUNT],
    ['a review not an object', answer([review(1), review(2), 'x']), REVIEW_NOT_OBJECT],
    ['a duplicate id', answer([review(1), review(1), review(3)]), REVIEW_UNKNOWN_ID],
    ['an unknown id', answer([review(1), review(2), review(9)]), REVIEW_UNKNOWN_ID],
    ['an id as text', answer([review(1), review(2), { ...review(3), observation_id: '3' }]), REVIEW_UNKNOWN_ID],
    ['a wrong status', answer([review(1), review(2), review(3, { status: 'ok' })]), REVIEW_INCOMPLETE],
    ['changes missing', answer([review(1), review(2), { observation_id: 3, status: 'reviewed', reason: 'r' }]), REVIEW_INCOMPLETE],
    ['a change not an object', answer([review(1, { changes: [1] }), review(2), review(3)]), CHANGE_NOT_OBJECT],
    ['a change without term', answer([review(1, { changes: [{ ...change, term: undefined }] }), review(2), review(3)]), CHANGE_INCOMPLETE],
    ['a change of another kind', answer([review(1, { changes: [{ ...change, kind: 'grammar' }] }), review(2), review(3)]), CHANGE_INCOMPLETE],
    ['dictionary as text', answer([review(1, { changes: [{ ...change, dictionary: 'true' }] }), review(2), review(3)]), CHANGE_INCOMPLETE],
  ])('refuses %s', (_name, text, message) => {
    expect(() => parseReviewAnswer(text, batch)).toThrow(message);
  });

  it('keeps the prompt as 25 lines', () => {
    expect(REVIEW_PROMPT.split('\n')).toHaveLength(25);
    expect(REVIEW_PROMPT.endsWith('"changes":[]}]}')).toBe(true);
  });
});

const suggestion = (extra: Record<string, unknown> = {}) => ({
  term: 'Orvi Daruza',
  variants: ['Orvi Taiping'],
  reason: 'Same product',
  evidence: [{ reference: 'd1/v1', quote: 'Orvi Taiping is great', variant: 'Orvi Taiping' }],
  ...extra,
});

describe('overview answer', () => {
  it.each([
    ['no answer', null, OVERVIEW_NO_ANSWER],
    ['not JSON', '{suggestions', OVERVIEW_NOT_JSON],
    ['a list', '[]', OVERVIEW_NO_LIST],
    ['a second key', '{"suggestions":[],"note":1}', OVERVIEW_NO_LIST],
    ['suggestions not a list', '{"suggestions":{}}', OVERVIEW_NO_LIST],
    ['65 suggestions', JSON.stringify({ suggestions: Array.from({ length: 65 }, () => ({})) }), OVERVIEW_TOO_MANY],
  ])('refuses %s', (_name, text, message) => {
    expect(() => parseOverviewAnswer(text)).toThrow(message);
  });

  it('reads an empty list, a fenced answer and 64 suggestions', () => {
    expect(parseOverviewAnswer('{"suggestions":[]}')).toEqual([]);
    expect(parseOverviewAnswer('```json\n{"suggestions":[1]}\n```')).toEqual([1]);
    expect(parseOverviewAnswer(JSON.stringify({ suggestions: Array.from({ length: 64 }, () => ({})) }))).toHaveLength(64);
  });

  // The texts are written by hand: JSON.stringify cannot give a member twice.
  const ok = '{"term":"Orvi Daruza","variants":["Orvi Taiping"],"reason":"Same product","evidence":[{"reference":"d1/v1","quote":"Orvi Taiping is great","variant":"Orvi Taiping"}]}';
  it.each([
    ['term given twice', '{"term":"A","term":"Orvi Daruza","variants":[],"reason":"r","evidence":[]}', [null]],
    ['reason given twice in the second suggestion', `${ok},{"reason":"r","term":"T","variants":[],"evidence":[],"reason":"s"}`, [suggestion(), null]],
    ['an evidence item giving quote twice', '{"term":"T","variants":[],"reason":"r","evidence":[{"reference":"d1/v1","quote":"a","variant":"v","quote":"b"}]}', [null]],
    ['a wrapped suggestion giving variants twice', '{"suggestion":{"term":"T","variants":[],"variants":["x"],"reason":"r","evidence":[]}}', [null]],
    ['the wrapper given twice', '{"suggestion":{},"suggestion":{"term":"T"}}', [null]],
  ])('hands on a suggestion with %s as null', (_name, list, expected) => {
    expect(parseOverviewAnswer(`{"suggestions":[${list}]}`)).toEqual(expected);
  });

  it('keeps suggestions whose names repeat only where that is allowed', () => {
    const spaced = ' {\n "suggestions" : [ { "note" : 1 , "note" : [2, {"term": 3}] , "term" : "Say \\"term\\": twice" , "variants" : [ ] , "reason" : "r" ,'
      + ' "evidence" : [ {"variant": "v", "quote": "q", "reference": "d1/v1"}, ["d1/v1", "q", "v"], {"variant": "w", "quote": "q2", "reference": "d1/v1"} ] } ] } ';
    const [value] = parseOverviewAnswer(`\`\`\`json\n${spaced}\n\`\`\``);
    expect(value).toMatchObject({ term: 'Say "term": twice', note: [2, { term: 3 }] });
    expect(parseOverviewAnswer(`{"suggestions":[${ok},{"term":"x","term":"y"},${ok}]}`)).toEqual([suggestion(), null, suggestion()]);
  });

  it.each([
    ['a valid suggestion', suggestion(), true],
    ['no variants, one evidence item', suggestion({ variants: [] }), true],
    ['evidence by ids', suggestion({ evidence: [{ dictationId: 'd1', versionId: 'v1', revision: '2', quote: 'q', variant: 'v' }] }), true],
    ['a term with a trailing blank', suggestion({ term: 'Orvi ' }), false],
    ['a blank reason', suggestion({ reason: '   ' }), false],
    ['repeated variants', suggestion({ variants: ['a', 'a'] }), false],
    ['no evidence', suggestion({ evidence: [] }), false],
    ['evidence without reference and with only two ids', suggestion({ evidence: [{ dictationId: 'd1', versionId: 'v1', quote: 'q', variant: 'v' }] }), false],
    ['a quote over 1,500 units', suggestion({ evidence: [{ reference: 'r', quote: 'q'.repeat(1501), variant: 'v' }] }), false],
    ['a list', [suggestion()], false],
  ])('local check: %s', (_name, value, valid) => {
    expect(checkOverviewEntry(value) !== null).toBe(valid);
  });

  it('normalises checked evidence and numbers local entries', () => {
    const read = entriesChecked([suggestion({ evidence: [{ dictationId: 'd1', versionId: 'v1', revision: '2', quote: 'q', variant: 'v', extra: 1 }] }), 'x']);
    expect(read).toEqual([
      { entryId: 'e1', valid: true, suggestion: { ...suggestion(), evidence: [{ dictationId: 'd1', versionId: 'v1', revision: '2', quote: 'q', variant: 'v' }] } },
      { entryId: 'e2', valid: false, code: 'invalid_shape' },
    ]);
  });
});

describe('buildOverviewRepairRequest', () => {
  it('lists each repairable pair of invalid entries once, at most 16', () => {
    const entries = Array.from({ length: 10 }, (_, i) => ({ entryId: ` e${i + 1} `, state: 'invalid', codes: ['quote_not_found', 'unknown_reference', 'quote_not_found', 'source_changed'] }));
    const request = buildOverviewRepairRequest({ usable: true, entries: [{ entryId: 'e0', state: 'proposed', codes: ['invalid_shape'] }, ...entries] });
    expect(request!.errors).toHaveLength(16);
    expect(request!.errors.slice(0, 3)).toEqual([
      { entry: 'e1', code: 'quote_not_found' },
      { entry: 'e1', code: 'unknown_reference' },
      { entry: 'e2', code: 'quote_not_found' },
    ]);
    expect(request!.hint).toBe(REPAIR_HINT);
    expect(REPAIR_HINT.split('\n')).toHaveLength(7);
  });

  it('has no request without a repairable code or entry id', () => {
    expect(buildOverviewRepairRequest({ usable: true, entries: [{ entryId: 'e1', state: 'invalid', codes: ['source_changed'] }, { entryId: '  ', state: 'invalid', codes: ['invalid_shape'] }] })).toBeNull();
  });
});
