import { beforeEach, describe, expect, it } from 'vitest';
import { setLocale } from '../i18n/locale';
import type { Notice } from '../notices/store';
import { DictationController, type ControllerDeps } from './controller';
import { EditSaving } from './editSaving';

beforeEach(() => setLocale('de'));

function setup(over: Partial<ControllerDeps> = {}) {
  const notices: Notice[] = [];
  const dismissed: string[] = [];
  const calls: Array<[string, unknown]> = [];
  let updateAnswer: unknown = true;
  let pending: unknown = {};
  const edits = new EditSaving({
    updateText: async (id, text) => (calls.push(['update', { id, text }]), updateAnswer),
    finishEdit: async (id) => void calls.push(['finish', id]),
    pendingEdits: async () => pending,
    notify: (n) => notices.push(n),
    dismiss: (k) => dismissed.push(k),
  });
  const controller = new DictationController({
    ownerIntent: async (i) => void calls.push(['intent', i]),
    getOwnerState: async () => null,
    loadDictation: async () => null,
    replaceDictation: async () => null,
    selectRun: async () => true,
    logFrontend: async (_source, m) => void calls.push(['log', m]),
    prepareHandoff: async () => 'h',
    openExternalUrl: async () => {},
    hidePill: async () => {},
    notify: (n) => notices.push(n),
    emitWindowEvent: () => {},
    now: () => 1000,
    edits,
    controller: false,
    ...over,
  });
  return {
    controller,
    edits,
    notices,
    dismissed,
    calls,
    setUpdate: (v: unknown) => (updateAnswer = v),
    setPending: (v: unknown) => (pending = v),
  };
}

describe('dictation controller', () => {
  it('drops older revisions, applies payloads without one, and reads "insert_failed" as the insert text', () => {
    const { controller } = setup();
    controller.intake({ revision: 9, dictationId: 'a', text: 'nine' });
    controller.intake({ revision: 7, dictationId: 'a', text: 'seven' });
    expect(controller.current().text).toBe('nine');
    controller.intake({ dictationId: 'a', text: 'no revision', error: 'insert_failed' });
    const m = controller.current();
    expect(m.text).toBe('no revision');
    expect(m.error).toBe('Einfügen fehlgeschlagen');
    expect(m.errorCode).toBe('insert_failed');
  });

  it("takes a preview only for the job's generation and run and a newer sequence", () => {
    const { controller } = setup();
    controller.intake({
      revision: 1,
      dictationId: 'd',
      phase: 'ready',
      text: 't',
      actionBusy: 'shorten',
      actionJobs: { d: { actionId: 'shorten', generation: 4, run: 2, streamRevision: 1 } },
    });
    controller.preview({ id: 'd', generation: 3, run: 2, sequence: 5, text: 'old generation' });
    controller.preview({ id: 'd', generation: 4, run: 2, sequence: 1, text: 'stale' });
    expect(controller.current().actionStream).toBeNull();
    controller.preview({ id: 'd', generation: 4, run: 2, sequence: 2, text: 'short' });
    expect(controller.current().actionStream).toBe('short');
    // The next state keeps the newer stream of the same job.
    controller.intake({
      revision: 2,
      dictationId: 'd',
      phase: 'ready',
      text: 't',
      actionBusy: 'shorten',
      actionJobs: { d: { actionId: 'shorten', generation: 4, run: 2, streamRevision: 1 } },
    });
    expect(controller.current().actionStream).toBe('short');
  });

  it.each([
    ['action_no_credits', 'en', 'Your credits are used up. Top up your balance, then try the chip again. Your text is unchanged.'],
    ['action_rate_limited', 'de', 'Gerade zu viele Anfragen. Warte kurz und tippe den Chip dann erneut. Dein Text bleibt unverändert.'],
    ['action_failed', 'en', 'The text could not be edited. Your text is unchanged.'],
    ['action_offline', 'de', 'Offline. Textaktionen brauchen eine Verbindung zum Server. Dein Text bleibt unverändert.'],
    ['action_signed_out', 'en', 'You are signed out. Sign in again to edit text. Your text is unchanged.'],
    [
      'action_key_invalid',
      'de',
      'Dein Anbieter hat den API-Schlüssel abgelehnt. Prüfe den Schlüssel unter Erweitert → KI-Anbieter. Dein Text bleibt unverändert.',
    ],
    ['text_action_not_configured', 'en', 'No text model is set up yet. Pick a provider and a model under Advanced → AI providers. Your text is unchanged.'],
  ] as const)('a failed text action (%s, %s) shows the action notice once per change', (code, language, want) => {
    setLocale(language);
    const { controller, notices } = setup();
    const state = (revision: number, notice: string | null) =>
      controller.intake({ revision, dictationId: 'd', phase: 'ready', text: 't', actionJobs: { d: { generation: 1, run: 1, notice } } });
    state(1, null);
    state(2, code);
    state(3, code);
    expect(notices).toEqual([{ key: 'typing-action-failed-d', kind: 'error', text: want }]);
  });

  it('a text-action code without a notice text shows nothing; opening a failed dictation shows its notice', () => {
    setLocale('en');
    const { controller, notices } = setup();
    controller.intake({
      revision: 1,
      dictationId: 'd',
      phase: 'ready',
      text: 't',
      actionJobs: { d: { generation: 1, run: 1, notice: 'http_503' }, old: { generation: 1, run: 1, notice: 'action_rate_limited' } },
    });
    expect(notices).toEqual([]);
    controller.select({ id: 'old', text: 'older' }, 'Old', null, null);
    expect(notices.map((n) => [n.key, n.text])).toEqual([
      ['typing-action-failed-old', 'Too many requests right now. Wait a moment, then try the chip again. Your text is unchanged.'],
    ]);
  });

  describe('an action on an older dictation the user opened', () => {
    const job = (actionId: string | null) => ({ actionId, generation: 1, run: 1 });
    // The core still shows 'core'; the user opened 'old' and ran an action on it.
    const running = (controller: DictationController, revision: number, actionId: string | null) =>
      controller.intake({ revision, dictationId: 'core', phase: 'ready', text: 'core text', actionJobs: { old: job(actionId) } });
    const loaded = {
      summary: { dictation: { id: 'old', text: 'Shortened.', text_original: 'Long text.' } },
      selectedRunId: 'r1',
      runs: [{ id: 'r1', textOriginal: 'Long text.', actions: { applied: 'shorten' } }],
    };

    it('follows its job and its previews, then shows the stored result once the job ended', async () => {
      const { controller } = setup({ loadDictation: async () => loaded });
      running(controller, 1, null);
      controller.select({ id: 'old', text: 'Long text.' }, 'Old', null, null);
      running(controller, 2, 'shorten');
      controller.preview({ id: 'old', generation: 1, run: 1, sequence: 1, text: 'Short' });
      expect([controller.current().dictationId, controller.current().actionBusy, controller.current().actionStream]).toEqual(['old', 'shorten', 'Short']);
      running(controller, 3, null);
      for (let i = 0; i < 3; i++) await Promise.resolve();
      const m = controller.current();
      expect([m.dictationId, m.actionBusy, m.actionStream, m.appliedAction, m.text]).toEqual(['old', null, null, 'shorten', 'Shortened.']);
    });

    it('a failed reload clears the running mark and says why; one overtaken by another opening is dropped', async () => {
      setLocale('en');
      let fail: (e: Error) => void = () => {};
      const { controller, notices } = setup({ loadDictation: () => new Promise((_resolve, reject) => (fail = reject)) });
      running(controller, 1, null);
      controller.select({ id: 'old', text: 'Long text.' }, 'Old', null, null);
      running(controller, 2, 'shorten');
      running(controller, 3, null);
      fail(new Error('gone'));
      await new Promise((r) => setTimeout(r, 0));
      expect(controller.current().actionBusy).toBeNull();
      expect(notices).toEqual([{ key: 'typing-command', kind: 'error', text: 'gone' }]);
      running(controller, 4, 'shorten');
      running(controller, 5, null);
      controller.select({ id: 'other', text: 'x' }, 'Other', null, null);
      fail(new Error('late'));
      await new Promise((r) => setTimeout(r, 0));
      expect(notices).toHaveLength(1);
    });
  });

  it('a run or undo request of the core reaching the window changes nothing; the chips send their intents', async () => {
    const { controller, calls } = setup();
    controller.select({ id: 'd', text: 't' }, '', null, null);
    const before = controller.current();
    await controller.action({ kind: 'runAction', actionId: 'improve' });
    await controller.action({ kind: 'undoAction' });
    expect(controller.current()).toBe(before);
    await controller.runAction('improve', 'My prompt');
    await controller.undoAction();
    expect(calls.filter(([k]) => k === 'intent').map(([, i]) => i)).toEqual([
      { kind: 'runAction', actionId: 'improve', prompt: 'My prompt', dictationId: 'd', scope: 'app', startedAt: 1000 },
      { kind: 'undoAction', dictationId: 'd', scope: 'app', startedAt: 1000 },
    ]);
  });

  it('keeps the user selection while the core still works on the same dictation', () => {
    const { controller } = setup();
    controller.intake({ revision: 1, dictationId: 'core', phase: 'ready', text: 'core text' });
    controller.select({ id: 'mine', text: 'my text' }, 'Title', null, null);
    controller.intake({ revision: 2, dictationId: 'core', phase: 'ready', text: 'core text 2' });
    expect(controller.current().dictationId).toBe('mine');
    controller.intake({ revision: 3, dictationId: 'other', phase: 'recording' });
    expect(controller.current().dictationId).toBe('other');
  });

  it('finishes the edit of the dictation it leaves, even while its field still has the focus', async () => {
    const { controller, calls } = setup();
    controller.select({ id: 'A', text: 'a' }, '', null, null);
    controller.localEdit('a edited');
    controller.select({ id: 'B', text: 'b' }, '', null, null);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(calls.filter(([k]) => k === 'update' || k === 'finish')).toEqual([
      ['update', { id: 'A', text: 'a edited' }],
      ['finish', 'A'],
    ]);
  });

  it('a reload that answers an older text keeps what the user typed meanwhile', async () => {
    let answer: (detail: unknown) => void = () => {};
    let saved: () => void = () => {};
    const loaded = (text: string) => ({ summary: { dictation: { id: 'A', text, text_original: 'Hallo' } }, runs: [] });
    const { controller, edits } = setup({ loadDictation: () => new Promise((resolve) => (answer = resolve)) });
    edits.save = () => new Promise<void>((resolve) => (saved = resolve));
    controller.intake({ revision: 1, dictationId: 'A', phase: 'ready', text: 'Hallo' });
    controller.localEdit('Hallo E');
    const first = controller.reload();
    controller.localEdit('Hallo En');
    answer(loaded('Hallo E'));
    await first;
    expect(controller.current().text).toBe('Hallo En');
    // Loaded after the edit but before the core answered its save: the edit still stands.
    const second = controller.reload();
    answer(loaded('Hallo E'));
    await second;
    expect(controller.current().text).toBe('Hallo En');
    // Once the save is answered, the stored text is the text.
    saved();
    await Promise.resolve();
    const third = controller.reload();
    answer(loaded('Hallo En.'));
    await third;
    expect(controller.current().text).toBe('Hallo En.');
  });

  it('logs the quality of a dictation once when it is left', async () => {
    const { controller, calls } = setup();
    controller.select({ id: 'A', text: 'abcdefghij' }, '', null, null);
    controller.localEdit('abcdefghijklm');
    controller.select({ id: 'B', text: '' }, '', null, null);
    controller.select({ id: 'A', text: 'again' }, '', null, null);
    const logged = calls.filter(([k]) => k === 'log').map(([, m]) => JSON.parse(String(m)));
    expect(logged).toEqual([
      {
        event: 'typing_dictation_quality',
        dictationId: 'A',
        chipApplied: false,
        chipUndone: false,
        handEdited: true,
        editMagnitude: 'medium',
        editPercent: 30,
        beforeCodepoints: 10,
      },
      {
        event: 'typing_dictation_quality',
        dictationId: 'B',
        chipApplied: false,
        chipUndone: false,
        handEdited: false,
        editMagnitude: 'none',
        editPercent: 0,
        beforeCodepoints: 0,
      },
    ]);
  });

  it('a completed text action marks and reports the quality record once and names the spellings left out', () => {
    const { controller, calls, notices } = setup();
    const logged = () => calls.filter(([k]) => k === 'log').map(([, m]) => JSON.parse(String(m)) as Record<string, unknown>);
    controller.select({ id: 'A', text: 'a' }, '', null, null);
    controller.actionCompleted({ id: 'A', actionId: 'shorten', dictionaryDropped: 3 });
    controller.select({ id: 'B', text: 'b' }, '', null, null);
    controller.actionCompleted({ id: 'B', actionId: null, dictionaryDropped: 0 });
    controller.actionCompleted({ id: 'B', actionId: 'improve', dictionaryDropped: 0 });
    controller.actionCompleted({ id: 'C', actionId: 'improve', dictionaryDropped: 1.5 });
    expect(logged().map((r) => [r['dictationId'], r['chipApplied'], r['chipUndone']])).toEqual([
      ['A', true, false],
      ['B', false, true],
    ]);
    expect(notices).toEqual([
      {
        key: 'typing-spellings-limited-A',
        kind: 'info',
        text: '3 Wörterbuchbegriffe konnten bei dieser Textaktion wegen der Kontextgrenze nicht berücksichtigt werden.',
      },
    ]);
    controller.select({ id: 'A', text: 'a' }, '', null, null);
    controller.select({ id: 'B', text: 'b' }, '', null, null);
    expect(logged()).toHaveLength(2);
  });

  it('declines an offer whose dictation changed since and reports it with the delivery notice', async () => {
    const { controller, calls, notices } = setup({
      loadDictation: async () => ({
        summary: { dictation: { id: 'd', text: 't' } },
        preferredRunId: 'r2',
        workRevision: 5,
        recognitionState: 'delivery_available',
      }),
    });
    await controller.completeOffer('d', { dictationId: 'd', scope: 'app', preferredRunId: 'r2', expectedRevision: 4, actionGeneration: 3 });
    expect(calls.find(([k]) => k === 'log')?.[1]).toBe(JSON.stringify({ event: 'typing_delivery_declined', scope: 'app', reason: 'text_changed' }));
    expect(calls.find(([k]) => k === 'intent')?.[1]).toMatchObject({
      kind: 'actionState',
      actionId: 'delivery',
      actionGeneration: 3,
      notice: 'delivery_unavailable',
    });
    expect(notices[0]?.key).toBe('delivery:d');
  });
});

describe('edit saving', () => {
  it('shows at most one failed-save notice per dictation and clears it once the edit is no longer failed', async () => {
    const { edits, notices, dismissed, setUpdate, setPending } = setup();
    setUpdate(false);
    await edits.save('x', 'one');
    await edits.save('x', 'two');
    expect(new Set(notices.map((n) => n.key))).toEqual(new Set(['typing-save-x']));
    setPending({ y: { text: 'unsaved', source: 'inapp', failed: true } });
    await edits.refresh();
    expect(notices.at(-1)?.key).toBe('typing-save-y');
    expect(edits.pendingText('y')).toBe('unsaved');
    setPending({});
    await edits.refresh();
    expect(dismissed).toEqual(['typing-save-y']);
  });
});
