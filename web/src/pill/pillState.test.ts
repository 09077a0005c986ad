import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLocale } from '../i18n/locale';
import { PILL_NOTICES } from './pillNotices';
import { ChipRowController, barLayout, chipAreaHeight, frameOf, makeSprings, bindTargets, type MiniModel } from './miniModel';
import {
  acceptPayload,
  derive,
  firstWords,
  formatElapsed,
  INITIAL_FLAGS,
  INITIAL_PILL_STATE,
  levelTargets,
  sentences,
  showPayload,
  stepBar,
  type PillPayload,
} from './pillState';

const payload = (over: Partial<PillPayload>): PillPayload => ({ ...INITIAL_PILL_STATE, ...over });
const view = (over: Partial<PillPayload>, locale = 'de', flags = INITIAL_FLAGS) => {
  const shown = showPayload(payload(over), locale);
  return { shown, d: derive(shown, flags, locale) };
};

afterEach(() => setLocale('de'));

describe('payload intake', () => {
  it('drops an older revision and takes an equal one', () => {
    const current = payload({ revision: 5, text: 'a' });
    expect(acceptPayload(current, { revision: 4, text: 'old' })).toBeNull();
    expect(acceptPayload(current, { revision: 5, text: 'same' })?.text).toBe('same');
    expect(acceptPayload(current, 'not an object')).toBeNull();
    // Members the page reads have their initial values when absent.
    expect(acceptPayload(current, { revision: 6 })?.actions).toEqual([]);
  });
});

describe('what the full pill shows', () => {
  it.each([
    [
      'done, not inserted, no target: the hint',
      { delivery: 'notInserted', notice: 'insert_no_target' },
      'de',
      'Kein Zielfeld gefunden. Der Text bleibt in Orvi; deine vorhandene Zwischenablage wurde beibehalten.',
    ],
    ['done, not inserted', { delivery: 'notInserted' }, 'en', 'Not inserted – the text is in Orvi Daruza'],
    ['done, inserted', { delivery: 'inserted' }, 'de', 'Eingefügt'],
    ['done, copied', { delivery: 'copied' }, 'en', 'Copied to clipboard'],
    ['done, sent', { delivery: 'sent' }, 'de', 'Gesendet – Einfügen nicht bestätigt'],
    ['a problem notice wins', { delivery: 'inserted', notice: 'action_offline' }, 'en', 'No connection'],
    ['a stalled text action is no lost connection', { delivery: 'inserted', notice: 'action_stalled' }, 'en', 'No answer'],
    ['a stalled text action, German', { delivery: 'inserted', notice: 'action_stalled' }, 'de', 'Keine Antwort'],
  ] as const)('%s', (_name, over, locale, label) => {
    const { d } = view({ phase: 'done', text: 'x', ...over }, locale);
    expect(d.statusLabel).toBe(label);
  });

  it('a problem without its own tag shows its short text as a fading error tag', () => {
    const { shown } = view({ phase: 'done', notice: 'action_failed' }, 'de');
    expect(shown.notice).toBe('Der Text konnte nicht bearbeitet werden. Dein Text bleibt unverändert.');
    expect(shown.noticeTag).toEqual({ label: 'Nicht überarbeitet', kind: 'error', fades: true, opensHistory: false });
    const queued = view({ phase: 'done', notice: ' queued_failed ' }, 'en').shown;
    expect(queued.noticeTag).toEqual({ label: 'Earlier one not inserted', kind: 'info', fades: false, opensHistory: true });
    expect(view({ phase: 'done', notice: 'unknown_code' }).shown.notice).toBe('');
    expect(view({ phase: 'done', notice: 'constructor' }).shown).toMatchObject({ notice: '', noticeCode: 'constructor' });
  });

  it('every notice code has its texts in both languages', () => {
    for (const code of Object.keys(PILL_NOTICES)) {
      for (const locale of ['de', 'en-US']) {
        const { notice, noticeProblem, noticeTag } = view({ phase: 'done', notice: code }, locale).shown;
        const texts = [notice, noticeProblem?.label, noticeTag?.label].filter((t) => t !== undefined);
        expect(notice, `${code} ${locale}`).not.toBe('');
        for (const t of texts) expect(t, `${code} ${locale}`).not.toMatch(/^notice(Problem|Tag)?_/);
      }
    }
  });

  it('a dictation the full disk kept offers a retry in the page language', () => {
    setLocale('de');
    const de = view({ phase: 'error', error: 'disk_full', retryAction: 'transcribe' }, 'de');
    expect(de.shown.errorShort).toBe('Speicher voll');
    expect(de.shown.error).toContain('Die Aufnahme bleibt erhalten');
    expect(de.d.errorActions.map((a) => a.intent)).toEqual([{ kind: 'retry' }]);
    setLocale('en');
    expect(view({ phase: 'error', error: 'disk_full', retryAction: 'transcribe' }, 'en').shown.errorShort).toBe('Disk full');
  });

  it('a failed practice run promises no kept recording: the practice discards it', () => {
    setLocale('en');
    const failed = { phase: 'error', error: 'unauthorized', retryAction: 'transcribe' } as const;
    expect(view(failed, 'en').shown.error).toBe('You are not signed in. Sign in to transcribe. The recording is kept.');
    expect(view({ ...failed, origin: 'practice' }, 'en').shown.error).toBe('You are not signed in.');
    setLocale('de');
    expect(view({ ...failed, origin: 'practice' }).shown.error).not.toContain('Aufnahme');
  });

  it.each([
    ['a text with its own full stop gets no second one', ['The recording is kept.', 'Open the app'], 'The recording is kept. Open the app'],
    ['one without gets one', ['Inserted', 'Click to copy'], 'Inserted. Click to copy'],
    ['a question or an ellipsis closes too', ['Retry?', 'Eins…', 'Open'], 'Retry? Eins… Open'],
    ['empty parts drop out', ['', 'Open', ''], 'Open'],
  ])('read as sentences: %s', (_name, parts, said) => {
    expect(sentences(...parts)).toBe(said);
  });

  it('titles: the stream of this dictation, the title, else six words', () => {
    expect(firstWords('Eins zwei drei vier fünf sechs. sieben acht neun')).toBe('Eins zwei drei vier fünf sechs…');
    expect(firstWords('kurz und gut')).toBe('kurz und gut');
    expect(view({ phase: 'done', dictationId: 'd1', title: 'T', titleStream: { id: 'd1', text: 'Strom' } }).d.shownTitle).toBe('Strom');
    expect(view({ phase: 'done', dictationId: 'd1', title: 'T', titleStream: { id: 'd0', text: 'alt' } }).d.shownTitle).toBe('T');
  });

  it.each([
    ['unauthorized asks to sign in, not to retry', 'unauthorized', 'transcribe', [['Anmelden', { kind: 'openApp', target: 'account' }]]],
    [
      'no credits: top up and retry, since a retry after topping up must work',
      'no_credits',
      'transcribe',
      [
        ['Aufladen', { kind: 'openApp' }],
        ['Wiederholen', { kind: 'retry' }],
      ],
    ],
    ['no credits and no recording to retry: top up', 'no_credits', 'none', [['Aufladen', { kind: 'openApp' }]]],
    ['retryable', 'network', 'insert', [['Wiederholen', { kind: 'retry' }]]],
    ['nothing to retry: open', 'internal', 'none', [['Öffnen', { kind: 'openApp' }]]],
    [
      'no microphone: the recording settings',
      'recording:No microphone is available.',
      'none',
      [['Einstellungen öffnen', { kind: 'openApp', target: 'recording' }]],
    ],
    [
      'the chosen microphone is gone',
      "recording:Microphone 'USB' is unavailable.",
      'none',
      [['Einstellungen öffnen', { kind: 'openApp', target: 'recording' }]],
    ],
    ['another recording failure: open', 'recording:Microphone stream failed: x', 'none', [['Öffnen', { kind: 'openApp' }]]],
  ] as const)('error actions: %s', (_n, error, retryAction, actions) => {
    const { d, shown } = view({ phase: 'error', error, retryAction });
    expect(d.phase).toBe('error');
    expect(d.errorActions).toEqual(actions.map(([label, intent]) => ({ label, intent })));
    expect(shown.errorCode).toBe(error);
    expect(shown.errorShort).not.toBe('');
  });

  it('no microphone: its texts and action in both languages', () => {
    const payload = { phase: 'error', error: 'recording:No microphone is available.', retryAction: 'none' };
    const de = view(payload);
    expect([de.shown.error, de.shown.errorShort, de.d.errorActions[0]?.label]).toEqual([
      'Kein Mikrofon gefunden. Schließe eines an und wähle es in den Einstellungen.',
      'Kein Mikrofon',
      'Einstellungen öffnen',
    ]);
    setLocale('en');
    const en = view(payload, 'en');
    expect([en.shown.error, en.shown.errorShort, en.d.errorActions[0]?.label]).toEqual([
      'No microphone was found. Connect one and open Settings to pick it.',
      'No microphone',
      'Open settings',
    ]);
  });

  it('waiting labels, chip labels in the page language and the working step', () => {
    expect(view({ waiting: 3 }).d.waitingLabel).toBe('3 warten');
    expect(view({ waiting: 1 }, 'en').d.waitingLabel).toBe('1 queued');
    expect(view({ waiting: 0 }).d.waitingLabel).toBeNull();
    const chips = view({
      actions: [
        { id: 'improve', label: 'improve', applied: false, busy: false },
        { id: 'custom', label: '  Eigen ', applied: false, busy: false },
      ],
    }).shown.actions;
    expect(chips.map((c) => c.label)).toEqual(['Verbessern', 'Eigen']);
    expect(view({ phase: 'processing', stageStep: 'trim' }).d.workingLabel).toBe('Pausen kürzen');
    expect(view({ phase: 'processing' }, 'en').d.workingLabel).toBe('Uploading');
    expect(view({ phase: 'processing', stageStep: 'other' }).d.workingLabel).toBe('Wird übertragen…');
  });

  it('collapse, copy, chips and the chosen chip follow hover, the offer and a busy chip', () => {
    const actions = [
      { id: 'improve', label: '', applied: true, busy: false },
      { id: 'joke', label: '', applied: false, busy: true },
    ];
    const busy = view({ phase: 'done', text: 'Hallo', actions });
    expect(busy.d.chosenChip?.id).toBe('joke');
    expect(busy.d.copyable).toBe(false);
    expect(busy.d.workingLabel).toBe('Überarbeiten');
    expect(busy.d.collapsed).toBe(true);
    const hovered = view({ phase: 'done', text: 'Hallo', actions }, 'de', { ...INITIAL_FLAGS, hovered: true });
    expect(hovered.d.collapsed).toBe(false);
    expect(view({ phase: 'done', text: 'x', actions }, 'de', { ...INITIAL_FLAGS, hovered: true, chipPressed: true }).d.collapsed).toBe(true);
    const offered = view({ phase: 'done', text: 'x', actions, deliveryOffer: { scope: 'app', dictationId: 'd' } });
    expect(offered.d.collapsed).toBe(false);
    expect(offered.d.chipsPresent).toBe(false);
    expect(view({ phase: 'error', actions }).d.chosenChip).toBeNull();
  });

  it('asleep after a hide of this dictation until another one or an offer arrives', () => {
    const flags = { ...INITIAL_FLAGS, hiddenDictation: 'd1' };
    expect(view({ dictationId: 'd1' }, 'de', flags).d.asleep).toBe(true);
    expect(view({ dictationId: 'd2' }, 'de', flags).d.asleep).toBe(false);
    expect(view({ dictationId: 'd1', deliveryOffer: { scope: 'pill' } }, 'de', flags).d.asleep).toBe(false);
    expect(view({ dictationId: 'd9', showsPill: false }).d.asleep).toBe(true);
  });

  // The pill is hidden with no dictation at every start; a recording that cannot start has none
  // either, and its failure must show.
  it('a start failure after a hide with no dictation is awake and offers the settings', () => {
    const hiddenAtStart = { ...INITIAL_FLAGS, hiddenDictation: '' };
    // The core sends the failure with a null dictation id.
    const failure = {
      phase: 'error',
      dictationId: null,
      error: 'recording:No microphone is available.',
      retryAction: 'none',
    } as unknown as Partial<PillPayload>;
    const shown = view(failure, 'de', hiddenAtStart);
    expect(shown.d.asleep).toBe(false);
    expect([shown.shown.errorShort, shown.d.errorActions]).toEqual([
      'Kein Mikrofon',
      [{ label: 'Einstellungen öffnen', intent: { kind: 'openApp', target: 'recording' } }],
    ]);
    expect(view({}, 'de', hiddenAtStart).d.asleep).toBe(false);
  });
});

describe('levels and the timer', () => {
  it('bands map onto the bars and pause to zero', () => {
    const bands = Array.from({ length: 16 }, (_, i) => i / 16);
    expect(levelTargets(bands, 16, false)).toEqual(bands);
    expect(levelTargets(bands, 8, false)).toEqual([1, 3, 5, 7, 9, 11, 13, 15].map((i) => i / 16));
    expect(levelTargets([2, -1], 2, false)).toEqual([1, 0]);
    expect(levelTargets(bands, 8, true)).toEqual(new Array(8).fill(0));
  });
  it('a bar eases towards its shaped target and settles there', () => {
    let bar = { smoothed: 0, height: 0 };
    bar = stepBar(bar, 1, 1 / 60);
    expect(bar.smoothed).toBeCloseTo(0.3, 5);
    for (let i = 0; i < 200; i++) bar = stepBar(bar, 1, 1 / 60);
    expect(bar).toEqual({ smoothed: 1, height: 1 });
  });
  it('formats whole seconds', () => {
    expect(formatElapsed(65_999)).toBe('1:05');
    expect(formatElapsed(-5)).toBe('0:00');
  });
});

describe('the compact pill', () => {
  const model = (over: Partial<MiniModel>): MiniModel => ({
    phase: 'recording',
    second: false,
    fail: false,
    retry: false,
    bare: false,
    busy: false,
    glyph: 'check',
    marked: false,
    chips: 0,
    above: false,
    ...over,
  });
  it('lays out the bars with and without the mark', () => {
    expect(barLayout(false)).toEqual({ count: 8, start: 51.5, markCentre: 0 });
    expect(barLayout(true)).toEqual({ count: 5, start: 72, markCentre: 59 });
    expect(chipAreaHeight(3)).toBe(3 * 35 + 5);
    expect(chipAreaHeight(9)).toBe(6 * 35 + 5);
  });
  it('a recording with a busy chip shows five bars and the mark once settled', () => {
    const s = makeSprings();
    bindTargets(s, model({ marked: true }), null);
    const f = frameOf(s, model({ marked: true }), 0, 0, true);
    expect(f.barOpacity.filter((o) => o > 0.5)).toHaveLength(5);
    expect(f.markOpacity).toBeGreaterThan(0.9);
  });
  it('unfolded with 2 actions the card grows by 3 · 35 + 5 units; instant chips are fully opaque', () => {
    const s = makeSprings();
    const m = model({ phase: 'result', chips: 3 });
    bindTargets(s, m, null);
    const before = frameOf(s, m, 0, 3, true).cardHeight;
    s.unfold.snap(1);
    const f = frameOf(s, m, 0, 3, true);
    expect(f.cardHeight - before).toBe(3 * 35 + 5);
    expect(f.chips.map((c) => c.opacity)).toEqual([1, 1, 1]);
  });

  const harness = () => {
    const calls: boolean[] = [];
    const answers: Array<(ok: boolean) => void> = [];
    const unfolds: number[] = [];
    let folded = 0;
    const c = new ChipRowController(
      (open) => {
        calls.push(open);
        return new Promise((resolve, reject) => answers.push((ok) => (ok ? resolve(null) : reject(new Error('no')))));
      },
      (target, done) => {
        unfolds.push(target);
        done();
      },
      (run) => {
        run();
        return () => {};
      },
      vi.fn(),
      () => folded++,
    );
    return { c, calls, answers, unfolds, folded: () => folded };
  };
  it('opening twice sends one open; unfolds after the window grew', async () => {
    const h = harness();
    h.c.set(true);
    h.c.set(true);
    expect(h.calls).toEqual([true]);
    h.answers[0]!(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(h.unfolds).toEqual([1]);
  });
  it('closing while the open is still queued skips it and sends only the close', async () => {
    const h = harness();
    h.c.set(true); // running
    h.c.set(false); // folds at once; its close waits behind the running open
    h.c.set(true); // queued open
    h.c.set(false);
    expect(h.calls).toEqual([true]);
    h.answers[0]!(true);
    for (let i = 0; i < 6; i++) await Promise.resolve();
    expect(h.calls).toEqual([true, false]);
    expect(h.unfolds).toEqual([0, 0]);
  });
  it('a refused open keeps the row closed', async () => {
    const onRefused = vi.fn();
    const c = new ChipRowController(
      () => Promise.reject(new Error('no')),
      vi.fn(),
      (run) => (run(), () => {}),
      onRefused,
      vi.fn(),
    );
    c.set(true);
    for (let i = 0; i < 4; i++) await Promise.resolve();
    expect(onRefused).toHaveBeenCalledOnce();
    expect(c.wanted).toBe(false);
  });
});
