import { describe, expect, it } from 'vitest';
import { BYOK_SETTINGS, ScriptedCore, chatPeer, fakeAccount, hanging, modelDeps, routeDeps, roundDeps, settingsWith, type Answer } from './fakes.test-support';
import { OVERVIEW_NO_ANSWER, OVERVIEW_PROMPT, OVERVIEW_SIGN_IN, REPAIR_NO_BUDGET, REPAIR_NO_CODES } from './overview';
import type { OverviewStart, PassStart, PendingWorkItem } from './records';
import { REVIEW_COUNT, REVIEW_PROMPT, REVIEW_REPAIR } from './review';
import { ACCOUNT_SWITCHED, LEARNING_OFF, runLearningRound, type RoundOptions } from './round';

const pendingItem = (id: string, revision = 1): PendingWorkItem => ({
  dictation: { id },
  revision,
  correction: { original: 'Dravey kommt', corrected: 'Drawej kommt', source: 'inapp' },
});
const PASS: PassStart = {
  runId: 'run-1',
  work: [{ dictation: { id: 'd1' }, revision: 2, observations: [{ id: 'correction', source: 'inapp', before: 'Dravey kommt', after: 'Drawej kommt' }] }],
  relatedEvidence: [{ observed: 'Dravey', target: 'Drawej' }],
};
const GOOD = JSON.stringify({ reviews: [{ observation_id: 1, status: 'reviewed', reason: 'r', changes: [{ before: 'Dravey', after: 'Drawej', kind: 'spelling', dictionary: true, term: 'Drawej', reason: 'n' }] }] });

function world(answers: Answer[], options: { route?: Record<string, unknown>; learning?: boolean; account?: ReturnType<typeof fakeAccount> } = {}) {
  const core = new ScriptedCore();
  const peer = chatPeer(answers);
  const model = modelDeps(routeDeps(peer.sender, peer.sender));
  const deps = roundDeps(core, model, options.account ?? fakeAccount());
  const settings = settingsWith(options.route ?? {}, options.learning ?? true);
  const run = (extra: Partial<RoundOptions> = {}) => runLearningRound({ settings, ...extra }, deps);
  return { core, peer, run, deps };
}

const userMessage = (body: Record<string, unknown>) => JSON.parse((body['messages'] as { content: string }[]).at(-1)!.content) as Record<string, unknown>;

describe('runLearningRound: frame and collection', () => {
  it('does nothing while learning is off', async () => {
    const off = world([], { learning: false });
    expect(await off.run({ mode: 'review' })).toMatchObject({ status: 'idle', ran: false });
    expect(off.core.calls).toEqual([]);
  });

  it('finishes a handed-in claim while learning is off, and lets the refusal escape', async () => {
    const w = world([], { learning: false });
    await w.run({ mode: 'overview', overviewClaim: { runId: 'ov-1' } });
    expect(w.core.named('finishOverview')).toEqual([['ov-1', expect.any(String), null, LEARNING_OFF]]);
    w.core.on('finishOverview', () => {
      throw new Error('Dictionary learning is disabled.');
    });
    await expect(w.run({ mode: 'overview', overviewClaim: { runId: 'ov-1' } })).rejects.toThrow('Dictionary learning is disabled.');
  });

  it('collects in mode "collect" and stops before expiry and the pass', async () => {
    const w = world([]);
    w.core.prepared = { queued: 2, skipped: 1, allHistory: false };
    w.core.pending = [[pendingItem('d1'), pendingItem('d2')]];
    const result = await w.run({ mode: 'collect', allHistory: true });
    expect(result).toMatchObject({ status: 'complete', dictations: 2, stored: 2, ran: false });
    expect(w.core.named('prepareCollection')).toEqual([[true]]);
    expect(w.core.named('commitLearning')[0]).toEqual(['d1', 1, [{ id: 'correction', source: 'inapp', before: 'Dravey kommt', after: 'Drawej kommt' }]]);
    expect(w.core.named('finishCollection').map(([, s]) => (s as { status: string }).status)).toEqual(['running', 'complete']);
    expect(w.core.named('finishCollection')[1]![1]).toEqual({ queued: 2, skipped: 1, allHistory: true, dictations: 2, stored: 2, rejected: 0, status: 'complete' });
    expect(w.core.names()).not.toContain('expireProposals');
    expect(w.core.names()).not.toContain('beginPass');
  });

  it('writes no collection status for an automatic round that queued and found nothing', async () => {
    const w = world([]);
    await w.run();
    expect(w.core.names()).not.toContain('finishCollection');
    expect(w.core.names()).toContain('beginPass');
  });

  it('ends the collection when the core keeps listing work whose commit it refuses', async () => {
    const w = world([]);
    const stuck = [pendingItem('d1', 4)];
    w.core.pending = Array.from({ length: 50 }, () => stuck);
    w.core.on('commitLearning', () => false);
    const result = await w.run({ mode: 'collect' });
    expect(result.dictations).toBe(0);
    expect(w.core.named('learningPending')).toHaveLength(2);
    expect(w.core.named('commitLearning')).toHaveLength(1);
  });

  it('writes a skipped review when a review request finds nothing due', async () => {
    const w = world([]);
    const result = await w.run({ mode: 'review' });
    expect(result.ran).toBe(false);
    expect(w.core.named('beginPass')[0]![1]).toBe(true);
    expect(w.core.named('finishCollection').at(-1)![1]).toEqual({ dictations: 0, stored: 0, rejected: 0, status: 'complete', reviewRequested: true, reviewSkipped: true });
    expect(w.peer.sender).not.toHaveBeenCalled();
  });

  it('stops an automatic vendor round when nobody is signed in', async () => {
    const w = world([], { account: fakeAccount(null) });
    w.core.pass = PASS;
    expect(await w.run()).toMatchObject({ status: 'complete', ran: false });
    expect(w.core.names()).toContain('expireProposals');
    expect(w.core.names()).not.toContain('beginPass');
  });

  it('records an unconfigured route as a failed collection', async () => {
    const w = world([], { route: { modelSource: 'byok' } });
    w.core.prepared = { queued: 0, skipped: 0, allHistory: false };
    const result = await w.run({ mode: 'review' });
    expect(result.status).toBe('failed');
    const status = w.core.named('finishCollection').at(-1)![1] as Record<string, unknown>;
    expect(status).toMatchObject({ queued: 0, status: 'failed', error: result.modelError });
    expect(String(status['error'])).toMatch(/Textmodell|text model/);
    expect(w.core.named('logFrontend')[0]![0]).toBe('error');
  });
});

describe('runLearningRound: review pass', () => {
  it('sends the review input, repairs a miscounted answer and stores the repaired reviews', async () => {
    const w = world(['{"reviews":[]}', GOOD]);
    w.core.pass = PASS;
    const result = await w.run({ mode: 'review' });
    expect(result).toMatchObject({ status: 'complete', ran: true, ripe: 1, evaluated: 1, proposed: 1, phase: 'store' });
    const [first, second] = w.peer.bodies;
    expect((first!['messages'] as { content: string }[])[0]!.content).toBe(REVIEW_PROMPT);
    const input = userMessage(first!);
    expect(Object.keys(input)).toEqual(['relatedEvidence', 'language', 'dictionary', 'openSuggestions', 'userRejected', 'observations']);
    expect(input).toMatchObject({ language: 'de', dictionary: ['Orvi'], openSuggestions: ['Kestin'], userRejected: ['nope'] });
    expect(userMessage(second!)).toMatchObject({ validation_error: REVIEW_COUNT, repair: REVIEW_REPAIR });
    expect(w.core.named('reserveAttempt')).toEqual([['run-1'], ['run-1']]);
    const [runId, , status, success, reviews] = w.core.named('finishPass')[0]!;
    expect([runId, success]).toEqual(['run-1', true]);
    expect(status).toMatchObject({ status: 'complete', ran: true });
    expect(reviews).toEqual([{ dictationId: 'd1', revision: 2, observations: [expect.objectContaining({ id: 'correction', status: 'reviewed' })] }]);
    const [source, line] = w.core.named('logFrontend')[0]! as [string, string];
    expect(source).toBe('info');
    expect(JSON.parse(line.replace(/^dictionary\.learning /, ''))).toMatchObject({ kind: 'corrections', status: 'complete', proposed: 1 });
  });

  it('keeps the answer with fewer problems, the first on a tie, and counts them', async () => {
    const w = world([GOOD, GOOD]);
    w.core.pass = PASS;
    w.core.problems = [['a', 'b'], ['a', 'b', 'c']];
    const result = await w.run({ mode: 'review' });
    expect(result.unverifiable).toBe(2);
    expect(userMessage(w.peer.bodies[1]!)['validation_error']).toBe('a; b');
    expect(w.core.named('finishPass')[0]![3]).toBe(true);
  });

  it('stores the first answer when the repair request fails', async () => {
    const w = world([GOOD, new Error('network down')]);
    w.core.pass = PASS;
    w.core.problems = [['a']];
    expect(await w.run({ mode: 'review' })).toMatchObject({ status: 'complete', unverifiable: 1 });
  });

  it.each([
    ['the request fails', [new Error('http_500')], 'http_500'],
    ['both answers are unreadable', ['nope', 'still nope'], 'Modellantwort enthält kein gültiges JSON.'],
  ])('fails the pass when %s, finishing it without success', async (_name, answers, message) => {
    const w = world(answers as Answer[]);
    w.core.pass = PASS;
    const result = await w.run({ mode: 'review' });
    expect(result).toMatchObject({ status: 'failed', modelError: message });
    const [, , status, success, reviews] = w.core.named('finishPass')[0]!;
    expect([success, reviews]).toEqual([false, []]);
    expect(status).toMatchObject({ status: 'failed', modelError: message });
    expect(w.core.named('logFrontend')[0]![0]).toBe('error');
  });

  it('fails with the limit message when the core refuses the attempt', async () => {
    const w = world([GOOD]);
    w.core.pass = PASS;
    w.core.budget = 0;
    expect((await w.run({ mode: 'review' })).modelError).toBe('Anfragenlimit erreicht oder Inhalt inzwischen geändert.');
    expect(w.peer.sender).not.toHaveBeenCalled();
  });

  it('cancels the round when the signed-in account changes during the request', async () => {
    const account = fakeAccount('user-1');
    const w = world([hanging], { account });
    w.core.pass = PASS;
    const pending = w.run({ mode: 'review' });
    await expect.poll(() => w.peer.sender.mock.calls.length).toBe(1);
    account.set('user-2');
    expect(await pending).toMatchObject({ status: 'failed', modelError: ACCOUNT_SWITCHED });
    expect(account.listeners.size).toBe(0);
  });

  it('lets a failure of the failure path escape', async () => {
    const w = world([new Error('http_500')]);
    w.core.pass = PASS;
    w.core.on('finishPass', () => {
      throw new Error('database is locked');
    });
    await expect(w.run({ mode: 'review' })).rejects.toThrow('database is locked');
  });
});

const OVERVIEW: OverviewStart = { runId: 'ov-1', input: { dictations: [{ id: 'd1' }, { id: 'd2' }] }, modelInput: { dictations: ['d1', 'd2'] } };
const SUGGESTIONS = JSON.stringify({
  suggestions: [{ term: 'Orvi Daruza', variants: ['Orvi Taiping'], reason: 'same', evidence: [{ reference: 'd1/v1', quote: 'Orvi Taiping', variant: 'Orvi Taiping' }] }],
});

describe('runLearningRound: overview', () => {
  it('repairs invalid entries once and stores the repaired entries', async () => {
    const long = SUGGESTIONS + ' '.repeat(17_000);
    const w = world([long, SUGGESTIONS], { route: BYOK_SETTINGS });
    w.core.overview = OVERVIEW;
    w.core.verdicts = [
      { usable: true, entries: [{ entryId: 'e1', state: 'invalid', codes: ['quote_not_found'] }] },
      { usable: true, entries: [{ entryId: 'e1', state: 'proposed', codes: [] }] },
    ];
    const result = await w.run({ mode: 'overview' });
    expect(result).toMatchObject({ status: 'complete', ran: true, ripe: 2, evaluated: 2, repaired: true, dictations: 1, learned: 0, overviewResultKind: 'complete' });
    expect(w.core.names()).not.toContain('prepareCollection');
    expect(w.core.named('overviewRound')).toEqual([['ov-1', 'first'], ['ov-1', 'repair']]);
    expect(w.core.named('noteSendOutcome')).toEqual([['ov-1', 'ok'], ['ov-1', 'ok']]);
    const messages = w.peer.bodies[1]!['messages'] as { role: string; content: string }[];
    expect(messages[0]!.content).toBe(OVERVIEW_PROMPT);
    expect(messages[1]).toEqual({ role: 'user', content: JSON.stringify(OVERVIEW.modelInput) });
    expect(messages[2]!.role).toBe('assistant');
    expect(messages[2]!.content).toHaveLength(16_000);
    expect(JSON.parse(messages[3]!.content)).toMatchObject({ errors: [{ entry: 'e1', code: 'quote_not_found' }] });
    const [, , entries, error] = w.core.named('finishOverview')[0]!;
    expect(error).toBeNull();
    expect(entries).toEqual([{ entryId: 'e1', suggestion: expect.objectContaining({ term: 'Orvi Daruza' }) }]);
  });

  it.each([
    ['no repairable code', ['source_changed'], true, REPAIR_NO_CODES],
    ['no budget left', ['quote_not_found'], false, REPAIR_NO_BUDGET],
  ])('stores the first entries when the repair is blocked: %s', async (_name, codes, canRepair, blocked) => {
    const w = world([SUGGESTIONS], { route: BYOK_SETTINGS });
    w.core.overview = OVERVIEW;
    w.core.verdicts = [{ usable: true, entries: [{ entryId: 'e1', state: 'invalid', codes }] }];
    w.core.on('overviewCanRepair', () => canRepair);
    expect(await w.run({ mode: 'overview' })).toMatchObject({ status: 'complete', repairBlocked: blocked, repaired: false });
    expect(w.peer.sender).toHaveBeenCalledTimes(1);
    expect(w.core.named('finishOverview')[0]![2]).toHaveLength(1);
  });

  it('checks the entries itself when the core reader fails', async () => {
    const w = world([JSON.stringify({ suggestions: [{ term: 'Orvi ', variants: [], reason: 'r', evidence: [{ reference: 'r', quote: 'q', variant: 'v' }] }] })], { route: BYOK_SETTINGS });
    w.core.overview = OVERVIEW;
    w.core.on('readOverviewEntries', () => {
      throw new Error('unavailable');
    });
    await w.run({ mode: 'overview' });
    expect(w.core.named('validateOverview')[0]![1]).toEqual([{ entryId: 'e1', suggestion: { term: '', variants: [], evidence: [], reason: '' } }]);
  });

  it('reports an empty model answer as a transport error and finishes the run with the message', async () => {
    const w = world([''], { route: BYOK_SETTINGS });
    w.core.overview = OVERVIEW;
    w.core.overviewFinish = { resultKind: 'failed', statusLabel: 'Fehlgeschlagen' };
    const result = await w.run({ mode: 'overview' });
    expect(result).toMatchObject({ status: 'failed', modelError: OVERVIEW_NO_ANSWER, overviewResultKind: 'failed' });
    expect(w.core.named('noteSendOutcome')).toEqual([['ov-1', 'transport_error']]);
    expect(w.core.named('finishOverview')[0]!.slice(2)).toEqual([null, OVERVIEW_NO_ANSWER]);
  });

  it('fails an unusable verdict with its plan message and takes the core\'s "aborted"', async () => {
    const w = world([SUGGESTIONS], { route: BYOK_SETTINGS });
    w.core.overview = OVERVIEW;
    w.core.verdicts = [{ usable: false, planError: 'too_many_entries', entries: [] }];
    w.core.overviewFinish = { resultKind: 'aborted', statusLabel: 'Abgebrochen: keine Übernahme.' };
    const result = await w.run({ mode: 'overview' });
    expect(result).toMatchObject({ status: 'aborted', modelError: 'Gesamtschau-Antwort enthält zu viele Einträge.', overviewStatusLabel: 'Abgebrochen: keine Übernahme.' });
    expect(w.core.named('noteSendOutcome')).toEqual([['ov-1', 'unusable']]);
    expect(w.core.named('logFrontend')[0]![0]).toBe('info');
  });

  it('needs a signed-in account on the vendor route, and runs a handed-in claim without beginning one', async () => {
    const w = world([SUGGESTIONS], { account: fakeAccount(null) });
    const result = await w.run({ mode: 'overview', overviewClaim: OVERVIEW });
    expect(result.modelError).toBe(OVERVIEW_SIGN_IN);
    expect(w.core.names()).not.toContain('beginOverview');
    expect(w.core.named('finishOverview')[0]![3]).toBe(OVERVIEW_SIGN_IN);
  });

  it('finishes a handed-in claim when the round fails before the run starts', async () => {
    const w = world([], { route: { modelSource: 'byok' } });
    const result = await w.run({ mode: 'overview', overviewClaim: OVERVIEW });
    expect(result.status).toBe('failed');
    expect(w.core.named('finishOverview')).toEqual([['ov-1', expect.any(String), null, result.modelError]]);
    expect(w.core.names()).not.toContain('finishCollection');
  });

  it('ends quietly when no overview can begin', async () => {
    const w = world([], { route: BYOK_SETTINGS });
    expect(await w.run({ mode: 'overview' })).toMatchObject({ ran: false });
    expect(w.core.names()).not.toContain('logFrontend');
  });
});
