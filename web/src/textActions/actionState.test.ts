import { describe, expect, it } from 'vitest';
import { setLocale } from '../i18n/locale';
import {
  ActionMirror,
  actionNoticeText,
  actionPromptOf,
  appRunIntent,
  appUndoIntent,
  applyPreview,
  mergeJobs,
  pillRunIntent,
  type ActionView,
  type LoadedDictation,
} from './actionState';

const job = (over: Record<string, unknown> = {}) => ({ actionId: 'improve', generation: 2, run: 1, stream: '', streamRevision: 0, notice: null, ...over });

describe('jobs and previews', () => {
  it('keeps a newer preview of the same request over the state', () => {
    const mine = { d1: job({ stream: 'newer', streamRevision: 5 }) };
    expect(mergeJobs(mine, { d1: job({ stream: 'old', streamRevision: 3 }) })['d1']).toMatchObject({ stream: 'newer', streamRevision: 5 });
    expect(mergeJobs(mine, { d1: job({ generation: 3, stream: 'fresh', streamRevision: 1 }) })['d1']).toMatchObject({ stream: 'fresh', streamRevision: 1 });
    expect(mergeJobs(mine, {})).toEqual({});
  });

  it('applies only later previews of the running request', () => {
    const jobs = { d1: job({ streamRevision: 2 }) };
    const preview = { id: 'd1', generation: 2, run: 1, sequence: 3, text: 'abc' };
    expect(applyPreview(jobs, preview)?.['d1']).toMatchObject({ stream: 'abc', streamRevision: 3 });
    expect(applyPreview(jobs, { ...preview, sequence: 2 })).toBeNull();
    expect(applyPreview(jobs, { ...preview, generation: 1 })).toBeNull();
    expect(applyPreview({ d1: job({ actionId: null }) }, preview)).toBeNull();
    expect(applyPreview({ d1: job({ streamRevision: undefined }) }, { ...preview, sequence: 1 })).not.toBeNull();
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

function mirror(load: (id: string) => Promise<LoadedDictation | null> = async () => null) {
  const notices: [string, string][] = [];
  const views: ActionView[] = [];
  const records: (LoadedDictation | null)[] = [];
  const m = new ActionMirror({
    notifyError: (key, text) => notices.push([key, text]),
    loadDictation: load,
    onView: (view, record) => {
      views.push(view);
      records.push(record);
    },
  });
  return { m, notices, views, records };
}

describe('ActionMirror', () => {
  it('shows a failure notice once per change', () => {
    setLocale('en');
    const { m, notices } = mirror();
    m.show('d1');
    m.state({ dictationId: 'd1', actionJobs: { d1: job() }, actionBusy: 'improve' });
    m.state({ dictationId: 'd1', actionJobs: { d1: job({ actionId: null, notice: 'action_rate_limited' }) } });
    m.state({ dictationId: 'd1', actionJobs: { d1: job({ actionId: null, notice: 'action_rate_limited' }) } });
    expect(notices).toEqual([['typing-action-failed-d1', actionNoticeText('action_rate_limited')]]);
    m.show('d1');
    expect(notices.length).toBe(2);
  });

  it('follows the shown dictation and its previews', () => {
    const { m, views } = mirror();
    m.show('d1');
    m.state({ dictationId: 'd1', actionJobs: { d1: job() }, actionBusy: 'improve', appliedAction: null, queuedAction: null });
    expect(m.preview({ id: 'd1', generation: 2, run: 1, sequence: 1, text: 'Be' })).toBe(true);
    m.state({ dictationId: 'd1', actionJobs: { d1: job() }, actionBusy: 'improve' });
    expect(views.at(-1)).toMatchObject({ actionBusy: 'improve', preview: 'Be' });
    m.state({ dictationId: 'd1', actionJobs: { d1: job({ actionId: null }) }, actionBusy: null, appliedAction: 'improve' });
    expect(views.at(-1)).toMatchObject({ actionBusy: null, appliedAction: 'improve' });
  });

  it('reloads an older dictation when its action ended', async () => {
    const loaded: LoadedDictation = { selectedRunId: 'r1', runs: [{ id: 'r2' }, { id: 'r1', actions: { applied: 'shorten' } }] };
    const { m, views, records } = mirror(async () => loaded);
    m.show('old');
    m.state({ dictationId: 'new', actionJobs: { old: job({ actionId: 'shorten' }) } });
    expect(views.at(-1)).toMatchObject({ actionBusy: 'shorten' });
    m.state({ dictationId: 'new', actionJobs: { old: job({ actionId: null }) } });
    await Promise.resolve();
    await Promise.resolve();
    expect(views.at(-1)).toMatchObject({ actionBusy: null, appliedAction: 'shorten', preview: '' });
    expect(records.at(-1)).toBe(loaded);
  });

  it('drops a reload overtaken by another dictation and reports a failed one', async () => {
    let fail: (e: Error) => void = () => {};
    const { m, notices, views } = mirror(() => new Promise((_resolve, reject) => (fail = reject)));
    m.show('old');
    m.state({ dictationId: 'x', actionJobs: { old: job() } });
    m.state({ dictationId: 'x', actionJobs: { old: job({ actionId: null }) } });
    fail(new Error('gone'));
    await new Promise((r) => setTimeout(r, 0));
    expect(views.at(-1)).toMatchObject({ actionBusy: null });
    expect(notices).toEqual([['typing-command', 'gone']]);
    m.state({ dictationId: 'x', actionJobs: { old: job() } });
    m.state({ dictationId: 'x', actionJobs: { old: job({ actionId: null }) } });
    m.show('other');
    fail(new Error('late'));
    await new Promise((r) => setTimeout(r, 0));
    expect(notices.length).toBe(1);
  });
});

describe('requests', () => {
  it('sends the prompt only from the app window', () => {
    const settings = { textActions: [{ id: 'improve', prompt: 'Mine' }] };
    expect(appRunIntent('improve', actionPromptOf(settings, 'improve') ?? '', 'd1', 5)).toEqual({
      kind: 'runAction',
      actionId: 'improve',
      prompt: 'Mine',
      dictationId: 'd1',
      scope: 'app',
      startedAt: 5,
    });
    expect(pillRunIntent('improve', 5)).toEqual({ kind: 'runAction', actionId: 'improve', scope: 'pill', startedAt: 5 });
    expect(appUndoIntent('d1', 6)).toEqual({ kind: 'undoAction', dictationId: 'd1', scope: 'app', startedAt: 6 });
    expect(actionPromptOf(settings, 'other')).toBeNull();
  });
});
