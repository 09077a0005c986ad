import { describe, expect, it } from 'vitest';
import { setLocale } from '../i18n/locale';
import { actionNoticeText, appRunIntent, appUndoIntent, applyPreview, changedNotice, mergeJobs } from './actionState';

const job = (over: Record<string, unknown> = {}) => ({ actionId: 'improve', generation: 2, run: 1, stream: '', streamRevision: 0, notice: null, ...over });

describe('jobs and previews', () => {
  it('keeps a newer preview of the same request over the state', () => {
    const mine = { d1: job({ stream: 'newer', streamRevision: 5 }) };
    expect(mergeJobs(mine, { d1: job({ stream: 'old', streamRevision: 3 }) })['d1']).toMatchObject({ stream: 'newer', streamRevision: 5 });
    expect(mergeJobs(mine, { d1: job({ generation: 3, stream: 'fresh', streamRevision: 1 }) })['d1']).toMatchObject({ stream: 'fresh', streamRevision: 1 });
    expect(mergeJobs(mine, {})).toEqual({});
    // A state without jobs, and entries that are no job, leave none.
    expect(mergeJobs(mine, null)).toEqual({});
    expect(mergeJobs(mine, { d1: null, d2: 'x' })).toEqual({});
    // A missing revision counts as 0: a window preview of revision 0 does not outrank it.
    expect(mergeJobs({ d1: job({ stream: 'mine', streamRevision: 0 }) }, { d1: job({ stream: 'core', streamRevision: undefined }) })['d1']).toMatchObject({
      stream: 'core',
    });
  });

  it('applies only later previews of the running request', () => {
    const jobs = { d1: job({ streamRevision: 2 }) };
    const preview = { id: 'd1', generation: 2, run: 1, sequence: 3, text: 'abc' };
    expect(applyPreview(jobs, preview)?.['d1']).toMatchObject({ stream: 'abc', streamRevision: 3 });
    expect(applyPreview(jobs, { ...preview, sequence: 2 })).toBeNull();
    expect(applyPreview(jobs, { ...preview, generation: 1 })).toBeNull();
    expect(applyPreview({ d1: job({ actionId: null }) }, preview)).toBeNull();
    expect(applyPreview({ d1: job({ streamRevision: undefined }) }, { ...preview, sequence: 1 })).not.toBeNull();
    expect(applyPreview({ d1: job({ streamRevision: undefined }) }, { ...preview, sequence: 0 })).toBeNull();
    expect(applyPreview(jobs, { ...preview, id: 'd2' })).toBeNull();
    expect(applyPreview(jobs, null)).toBeNull();
  });

  it('names a failure once per change of the notice', () => {
    setLocale('en');
    const failed = job({ actionId: null, notice: 'action_rate_limited' });
    expect(changedNotice(job(), failed)).toBe(actionNoticeText('action_rate_limited'));
    expect(changedNotice(failed, failed)).toBeNull();
    expect(changedNotice(undefined, job({ notice: undefined }))).toBeNull();
    expect(changedNotice(failed, job({ notice: 'http_503' }))).toBeNull();
  });
});

describe('notice texts', () => {
  it('has both languages', () => {
    setLocale('de');
    expect(actionNoticeText('action_offline')).toBe('Offline. Textaktionen brauchen eine Verbindung zum Server. Dein Text bleibt unverändert.');
    setLocale('en');
    expect(actionNoticeText('original_used')).toBe('Original used');
    expect(actionNoticeText('action_no_credits')).toBe('Your credits are used up. Top up your balance, then try the chip again. Your text is unchanged.');
    expect(actionNoticeText('action_stalled')).toBe('The server stopped answering. Try the chip again. Your text is unchanged.');
    setLocale('de');
    expect(actionNoticeText('action_stalled')).toBe('Der Server hat aufgehört zu antworten. Tippe den Chip erneut an. Dein Text bleibt unverändert.');
    setLocale('en');
    expect(actionNoticeText('http_503')).toBeNull();
    expect(actionNoticeText('')).toBeNull();
  });
});

describe('requests', () => {
  it("sends the app window's intents with the action's prompt", () => {
    expect(appRunIntent('improve', 'Mine', 'd1', 5)).toEqual({
      kind: 'runAction',
      actionId: 'improve',
      prompt: 'Mine',
      dictationId: 'd1',
      scope: 'app',
      startedAt: 5,
    });
    expect(appUndoIntent('d1', 6)).toEqual({ kind: 'undoAction', dictationId: 'd1', scope: 'app', startedAt: 6 });
  });
});
