import { describe, expect, it } from 'vitest';
import { miniContent } from './miniContent';
import { bindTargets, frameOf, makeSprings, phaseExtent, STAGE_LEFT, MAX_CHIP_ROW_WIDTH, INSET } from './miniModel';
import { derive, INITIAL_FLAGS, INITIAL_PILL_STATE, showPayload, type PillPayload } from './pillState';

const CHIPS = [
  { id: 'improve', label: 'improve' },
  { id: 'shorten', label: '' },
];
const content = (over: Record<string, unknown>, locale = 'en', previousGlyph: 'check' | 'copy' | 'warning' = 'check') => {
  const shown = showPayload({ ...INITIAL_PILL_STATE, ...over } as PillPayload, locale);
  return miniContent(shown, derive(shown, INITIAL_FLAGS, locale), false, previousGlyph, locale);
};
const intentOf = (action: { kind: string; intent?: unknown }) => (action.kind === 'intent' ? action.intent : action.kind);

describe('what the compact pill shows in each phase', () => {
  const done = { phase: 'done', dictationId: 'd1', text: 'Hallo Welt', actions: CHIPS } as const;
  const cases: Array<{
    name: string;
    payload: Record<string, unknown>;
    locale?: string;
    anchor: [string, unknown];
    second: [string, string, unknown];
    centre: string | null;
    glyph: string;
    fail: boolean;
  }> = [
    {
      name: 'recording with chips',
      payload: { phase: 'recording', dictationId: 'd1', actions: CHIPS },
      anchor: ['Stop recording', { kind: 'stop' }],
      second: ['cancel', 'Cancel (Esc)', { kind: 'cancel' }],
      centre: 'Text actions',
      glyph: 'check',
      fail: false,
    },
    {
      name: 'recording without chips, in German',
      payload: { phase: 'recording', dictationId: 'd1' },
      locale: 'de',
      anchor: ['Aufnahme stoppen', { kind: 'stop' }],
      second: ['cancel', 'Abbrechen (Esc)', { kind: 'cancel' }],
      centre: null,
      glyph: 'check',
      fail: false,
    },
    {
      name: 'working with chips toggles the row',
      payload: { phase: 'processing', dictationId: 'd1', actions: CHIPS },
      anchor: ['Text actions', 'toggle'],
      second: ['cancel', 'Cancel', { kind: 'cancel' }],
      centre: null,
      glyph: 'check',
      fail: false,
    },
    {
      name: 'working without chips',
      payload: { phase: 'processing', dictationId: 'd1' },
      locale: 'de',
      anchor: ['Wird übertragen…', 'none'],
      second: ['cancel', 'Abbrechen', { kind: 'cancel' }],
      centre: null,
      glyph: 'check',
      fail: false,
    },
    {
      name: 'inserted: the delivery and the title; the anchor opens the chips',
      payload: { ...done, delivery: 'inserted', title: 'Gruß' },
      anchor: ['Inserted — Gruß', 'toggle'],
      second: ['hidden', '', 'none'],
      centre: null,
      glyph: 'check',
      fail: false,
    },
    {
      name: 'not inserted: the hint, a neutral tint, a click copies',
      payload: { ...done, delivery: 'notInserted', notice: 'insert_no_target' },
      anchor: ['No target field was found. The text remains in Orvi; your existing clipboard was preserved. — Hallo Welt', { kind: 'copy' }],
      second: ['hidden', '', 'none'],
      centre: null,
      glyph: 'copy',
      fail: true,
    },
    {
      name: 'copied, without chips: a click copies again',
      payload: { phase: 'done', dictationId: 'd1', text: 'Hallo', delivery: 'copied' },
      locale: 'de',
      anchor: ['In die Zwischenablage kopiert — Hallo', { kind: 'copy' }],
      second: ['hidden', '', 'none'],
      centre: null,
      glyph: 'copy',
      fail: false,
    },
    {
      name: 'a local result with the cloud upgrade offered',
      payload: { ...done, delivery: 'inserted', recognitionSource: 'local', cloudUpgrade: true },
      anchor: ['Transcribe in the cloud', { kind: 'cloudUpgrade', dictationId: 'd1' }],
      second: ['badge', 'Transcribed on this device', { kind: 'cloudUpgrade', dictationId: 'd1' }],
      centre: null,
      glyph: 'check',
      fail: false,
    },
    {
      name: 'a local result offered to the pill: the badge accepts it',
      payload: { ...done, recognitionSource: 'local', deliveryOffer: { scope: 'pill', dictationId: 'd0' } },
      anchor: ['Hallo Welt', 'toggle'],
      second: ['badge', 'Transcribed on this device', { kind: 'acceptDelivery', dictationId: 'd0' }],
      centre: null,
      glyph: 'check',
      fail: false,
    },
    {
      name: 'a retryable error',
      payload: { phase: 'error', error: 'network', retryAction: 'transcribe', actions: CHIPS },
      anchor: [expect.any(String), { kind: 'openApp' }],
      second: ['retry', 'Retry', { kind: 'retry' }],
      centre: null,
      glyph: 'warning',
      fail: true,
    },
    {
      name: 'out of credits: the anchor opens the app to top up, the second button retries',
      payload: { phase: 'error', error: 'no_credits', retryAction: 'transcribe' },
      anchor: [expect.any(String), { kind: 'openApp' }],
      second: ['retry', 'Retry', { kind: 'retry' }],
      centre: null,
      glyph: 'warning',
      fail: true,
    },
    {
      name: 'no microphone: the anchor opens the recording settings',
      payload: { phase: 'error', error: 'recording:No microphone is available.', retryAction: 'none' },
      anchor: [expect.any(String), { kind: 'openApp', target: 'recording' }],
      second: ['hidden', '', 'none'],
      centre: null,
      glyph: 'warning',
      fail: true,
    },
    {
      name: 'signed out: no retry, the anchor opens the account',
      payload: { phase: 'error', error: 'unauthorized', retryAction: 'transcribe' },
      anchor: [expect.any(String), { kind: 'openApp', target: 'account' }],
      second: ['hidden', '', 'none'],
      centre: null,
      glyph: 'warning',
      fail: true,
    },
  ];
  it.each(cases)('$name', (c) => {
    const got = content(c.payload, c.locale);
    expect([got.anchor.name, intentOf(got.anchor.action)]).toEqual(c.anchor);
    expect([got.second.role, got.second.name, intentOf(got.second.action)]).toEqual(c.second);
    expect(got.centre?.name ?? null).toBe(c.centre);
    expect(got.model.glyph).toBe(c.glyph);
    expect(got.model.fail).toBe(c.fail);
  });

  it('an error has a text for its anchor, and no chips', () => {
    const got = content({ phase: 'error', error: 'network', retryAction: 'transcribe', actions: CHIPS });
    expect(got.anchor.name).not.toBe('');
    expect(got.chipsAvailable).toBe(false);
    expect(got.model.chips).toBe(0);
  });

  it('chips count the "Original" chip; an offer for the application window hides them', () => {
    expect(content({ ...done, delivery: 'inserted' }).model.chips).toBe(3);
    const offered = content({ ...done, deliveryOffer: { scope: 'app', dictationId: 'd1' } });
    expect(offered.chipsAvailable).toBe(false);
    expect(intentOf(offered.anchor.action)).toEqual({ kind: 'copy' });
  });

  it('the badge is disabled while a chip works, and without an offer', () => {
    const busy = content({ ...done, recognitionSource: 'local', cloudUpgrade: true, actions: [{ id: 'improve', label: '', busy: true }] });
    expect(busy.second.disabled).toBe(true);
    expect(busy.model.busy).toBe(true);
    expect(busy.autoCloseMs).toBeNull();
    expect(content({ ...done, recognitionSource: 'local' }).second.disabled).toBe(true);
  });

  it('the glyph of the last result stays while recording and working', () => {
    expect(content({ phase: 'recording' }, 'en', 'copy').model.glyph).toBe('copy');
    expect(content({ phase: 'processing' }, 'en', 'warning').model.glyph).toBe('warning');
  });

  it('the auto-close circle: set in error and in done without a busy chip', () => {
    expect(content({ ...done, autoCloseMs: 4500 }).autoCloseMs).toBe(4500);
    expect(content({ phase: 'error', error: 'network', autoCloseMs: 2500 }).autoCloseMs).toBe(2500);
    expect(content({ phase: 'processing', autoCloseMs: 4500 }).autoCloseMs).toBeNull();
    expect(content({ ...done, autoCloseMs: null }).autoCloseMs).toBeNull();
  });

  it('a busy or applied chip marks the wave while recording only', () => {
    const chips = [{ id: 'improve', label: '', applied: true }];
    expect(content({ phase: 'recording', actions: chips }).model.marked).toBe(true);
    expect(content({ phase: 'processing', actions: chips }).model.marked).toBe(false);
  });
});

describe('the compact layout in units', () => {
  it('the recording card is centred in the 240-unit window and the anchor keeps its place', () => {
    expect(STAGE_LEFT).toBe(42);
    expect(STAGE_LEFT + phaseExtent('recording', false) + STAGE_LEFT).toBe(240);
    // The widest chip column ends at the window's edge.
    expect(STAGE_LEFT + MAX_CHIP_ROW_WIDTH - INSET).toBe(240);
  });

  it('settled frames: card sizes and the second button per phase', () => {
    const table = [
      { payload: { phase: 'recording', actions: CHIPS }, card: 148, second: [132, 26, 1] },
      { payload: { phase: 'processing' }, card: 88, second: [72, 26, 1] },
      { payload: { phase: 'error', error: 'network', retryAction: 'transcribe' }, card: 88, second: [72, 32, 1] },
      { payload: { phase: 'done', text: 'x', delivery: 'inserted' }, card: 40, second: [null, 26, 0] },
    ] as const;
    for (const row of table) {
      const { model } = content(row.payload);
      const s = makeSprings();
      bindTargets(s, model, null);
      const f = frameOf(s, model, 0, 0, true);
      expect(f.cardWidth, row.payload.phase).toBe(row.card);
      expect(f.cardHeight).toBe(40);
      expect(f.secondSize).toBe(row.second[1]);
      if (row.second[0] !== null) expect(f.secondShift + 24).toBe(row.second[0]);
      expect(f.secondDiscOpacity + f.badgeOpacity).toBeCloseTo(row.second[2], 5);
    }
  });

  it('a second button that appears comes out from the anchor and its tone snaps', () => {
    const s = makeSprings();
    const working = content({ phase: 'processing' }).model;
    const done = content({ phase: 'done', text: 'x', delivery: 'inserted' }).model;
    const failed = content({ phase: 'error', error: 'network', retryAction: 'transcribe' }).model;
    bindTargets(s, done, null);
    bindTargets(s, failed, done);
    expect(s.cancelOffset.value).toBe(24);
    expect(s.cancelOffset.target).toBe(72);
    expect(s.retryTone.value).toBe(1);
    // Already visible: the tone moves instead.
    bindTargets(s, working, failed);
    expect(s.retryTone.value).toBe(1);
    expect(s.retryTone.target).toBe(0);
  });

  it('entering the result pops the glyph from 0.4', () => {
    const s = makeSprings();
    const working = content({ phase: 'processing' }).model;
    bindTargets(s, working, null);
    bindTargets(s, content({ phase: 'done', text: 'x', delivery: 'inserted' }).model, working);
    expect(s.resultScale.value).toBe(0.4);
    expect(s.resultScale.target).toBe(1);
  });
});
