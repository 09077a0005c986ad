// The compact pill's physics: damped springs towards targets set by the state, the layout they
// drive (in units of 0.05 rem), and the chip-row controller that asks the core for the taller
// window before the row unfolds. The DOM writing lives in MiniPill.tsx; everything here is pure
// or takes its effects as arguments.

export const UNIT_REM = 0.05;
export const ANCHOR = 48;
export const CARD_HEIGHT = 40;
export const INSET = 4;
export const CENTRE_WIDTH = 60;
export const BAR_WIDTH = 4;
export const BAR_GAP = 3;
export const BAR_COUNT = 8;
export const MARK_SIZE = 14;
export const MARK_GAP = 6;
export const CHIP_ROW = 35;
export const CARD_MAX = 240;
export const MAX_CHIP_ROW_WIDTH = CARD_MAX - (CARD_MAX - 156) / 2 + INSET; // 202
/** The anchor slot's left edge in the window: the recording card is centred, and every phase keeps the anchor there. */
export const STAGE_LEFT = (CARD_MAX - (2 * ANCHOR + CENTRE_WIDTH)) / 2; // 42
export const MEASURE_WIDTH = 194;

export type MiniPhase = 'recording' | 'processing' | 'result';
export type Glyph = 'check' | 'copy' | 'warning';

export interface MiniModel {
  phase: MiniPhase;
  second: boolean;
  fail: boolean;
  retry: boolean;
  bare: boolean;
  busy: boolean;
  glyph: Glyph;
  marked: boolean;
  chips: number;
  above: boolean;
}

export function phaseExtent(phase: MiniPhase, second: boolean): number {
  if (phase === 'recording') return 2 * ANCHOR + CENTRE_WIDTH;
  if (phase === 'processing') return 96;
  return second ? 96 : 48;
}

/** 0 without chips, else min(c, 6) · 35 + 5. */
export const chipAreaHeight = (c: number): number => (c <= 0 ? 0 : Math.min(c, 6) * CHIP_ROW + 5);

export const secondOffset = (m: MiniModel): number => (m.phase === 'processing' || (m.phase === 'result' && m.second) ? 72 : 132);
export const secondVisible = (m: MiniModel): boolean => !(m.phase === 'result' && !m.second);

/** Bars and their start: 8 from 51.5 without the mark, 5 from 72 beside the mark. */
export function barLayout(marked: boolean): { count: number; start: number; markCentre: number } {
  if (!marked) return { count: BAR_COUNT, start: ANCHOR + (CENTRE_WIDTH - (BAR_COUNT * 7 - BAR_GAP)) / 2, markCentre: 0 };
  const count = Math.min(8, Math.max(1, Math.trunc((8 * 7 - 20) / 7)));
  const group = MARK_SIZE + MARK_GAP + count * 7 - BAR_GAP;
  const left = ANCHOR + (CENTRE_WIDTH - group) / 2;
  return { count, start: left + MARK_SIZE + MARK_GAP, markCentre: left + MARK_SIZE / 2 };
}

export const smoothstep = (x: number, a: number, b: number): number => {
  const t = Math.min(1, Math.max(0, (x - a) / (b - a)));
  return t * t * (3 - 2 * t);
};
export const lerp = (a: number, b: number, t: number): number => a + (b - a) * t;

export class Spring {
  value: number;
  target: number;
  velocity = 0;
  constructor(
    readonly stiffness: number,
    readonly ratio: number,
    start: number,
    readonly precision = 0.001,
  ) {
    this.value = start;
    this.target = start;
  }
  get moving(): boolean {
    return this.value !== this.target || this.velocity !== 0;
  }
  snap(to: number): void {
    this.value = to;
    this.target = to;
    this.velocity = 0;
  }
  settle(): void {
    this.snap(this.target);
  }
  /** One frame: min(dt, 1/20) in sub-steps of at most 1/240 s; settles within its precision. */
  step(dt: number): void {
    if (!this.moving) return;
    let left = Math.min(Math.max(0, dt), 1 / 20);
    const damping = 2 * this.ratio * Math.sqrt(this.stiffness);
    while (left > 0) {
      const h = Math.min(left, 1 / 240);
      this.velocity += (-this.stiffness * (this.value - this.target) - damping * this.velocity) * h;
      this.value += this.velocity * h;
      left -= h;
    }
    if (Math.abs(this.value - this.target) < this.precision && Math.abs(this.velocity) < 10 * this.precision) this.settle();
  }
}

export function makeSprings() {
  const plain = () => new Spring(900, 1, 0);
  return {
    extent: new Spring(320, 0.8, 48, 0.25),
    disc: plain(),
    failTone: plain(),
    spinner: plain(),
    wave: plain(),
    cancelAlpha: plain(),
    retryTone: plain(),
    bareTone: plain(),
    mark: plain(),
    stopScale: new Spring(500, 0.75, 0),
    resultScale: new Spring(500, 0.75, 0),
    cancelOffset: new Spring(320, 0.8, 0, 0.25),
    unfold: new Spring(420, 1, 0, 0.002),
    anchorPress: new Spring(1200, 0.75, 1),
    centrePress: new Spring(1200, 0.75, 1),
    secondPress: new Spring(1200, 0.75, 1),
    appear: new Spring(500, 0.75, 1),
  };
}
export type Springs = ReturnType<typeof makeSprings>;

/** Sets the targets for `m`; `previous` is the model bound before (none on the first bind). */
export function bindTargets(s: Springs, m: MiniModel, previous: MiniModel | null): void {
  s.extent.target = phaseExtent(m.phase, m.second);
  s.disc.target = m.phase === 'recording' ? 0 : 1;
  s.failTone.target = m.fail ? 1 : 0;
  if (s.disc.value === 0) s.failTone.snap(s.failTone.target);
  s.stopScale.target = m.phase === 'recording' ? 1 : 0;
  s.spinner.target = m.phase === 'processing' || (m.phase === 'result' && m.busy) ? 1 : 0;
  s.resultScale.target = m.phase === 'result' && !m.busy ? 1 : 0;
  s.wave.target = m.phase === 'recording' ? 1 : 0;
  s.mark.target = m.marked && m.phase === 'recording' ? 1 : 0;
  const visible = secondVisible(m);
  const wasVisible = previous ? secondVisible(previous) : false;
  s.cancelAlpha.target = visible ? 1 : 0;
  if (visible) {
    if (!wasVisible) {
      s.cancelOffset.snap(24);
      s.retryTone.snap(m.retry ? 1 : 0);
      s.bareTone.snap(m.bare ? 1 : 0);
    } else {
      s.retryTone.target = m.retry ? 1 : 0;
      s.bareTone.target = m.bare ? 1 : 0;
    }
    s.cancelOffset.target = secondOffset(m);
  }
  const entering = m.phase === 'result' && !m.busy;
  if (entering && previous && (previous.phase !== 'result' || previous.busy || previous.glyph !== m.glyph)) {
    s.resultScale.snap(0.4);
    s.resultScale.target = 1;
  }
  if (!previous) {
    for (const [name, spring] of Object.entries(s)) if (name !== 'appear') spring.settle();
  }
}

export interface ChipStyle {
  opacity: number;
  shiftUnits: number;
}

/** The layout values one frame writes. */
export interface MiniFrame {
  cardWidth: number;
  cardHeight: number;
  chipRowWidth: number;
  stageScale: number;
  discOpacity: number;
  failMix: number;
  discScale: number;
  stopOpacity: number;
  stopScale: number;
  spinnerOpacity: number;
  spinnerScale: number;
  spinning: boolean;
  resultOpacity: number;
  resultScale: number;
  ringOpacity: number;
  waveShift: number;
  waveScaleY: number;
  barOpacity: number[];
  markOpacity: number;
  markScale: number;
  secondSize: number;
  secondShift: number;
  secondDiscOpacity: number;
  secondDiscScale: number;
  closeOpacity: number;
  retryOpacity: number;
  badgeOpacity: number;
  chips: ChipStyle[];
}

export function frameOf(s: Springs, m: MiniModel, chipNeed: number, chipElements: number, instant: boolean): MiniFrame {
  const extent = s.extent.value;
  const reveal = (x: number, h: number) => smoothstep(extent - 4, x - h, x + h);
  const u = Math.min(1, Math.max(0, s.unfold.value));
  const C = chipAreaHeight(m.chips);
  const pExtent = phaseExtent(m.phase, m.second);
  const cardExtent = Math.min(Math.max(pExtent, chipNeed), Math.max(MAX_CHIP_ROW_WIDTH, pExtent));
  const result = m.phase === 'result';
  const cardWidth = (C > 0 ? lerp(Math.max(48, extent), Math.max(extent, cardExtent), u) : Math.max(48, extent)) - 8;
  const p = smoothstep(s.spinner.value, 0.3, 1);
  const r = Math.max(0, s.resultScale.value);
  const k = smoothstep(r, 0.4, 0.8);
  const bars0 = barLayout(false);
  const bars1 = barLayout(true);
  const mk = s.mark.value;
  const x0 = lerp(bars0.start, bars1.start, mk);
  const barOpacity: number[] = [];
  for (let j = 0; j < BAR_COUNT; j++) {
    barOpacity.push(s.wave.value * reveal(x0 + 7 * j + 2, 4) * (j >= 5 ? 1 - smoothstep(mk, 0, 0.4) : 1));
  }
  const g = smoothstep(mk, 0.4, 1);
  const F = lerp(26, 32, s.retryTone.value);
  const D = s.cancelAlpha.value * reveal(s.cancelOffset.value, F / 2);
  const bare = s.bareTone.value;
  const chips: ChipStyle[] = [];
  for (let kk = 0; kk < chipElements; kk++) {
    const L = 0.15 + (0.35 * kk) / Math.max(1, chipElements - 1);
    const alpha = instant ? (u > 0 ? 1 : 0) : smoothstep(u, L, L + 0.5);
    chips.push({ opacity: alpha, shiftUnits: (1 - alpha) * 6 });
  }
  return {
    cardWidth,
    cardHeight: CARD_HEIGHT + u * C,
    chipRowWidth: cardExtent - 8,
    stageScale: Math.min(1.2, Math.max(0, s.appear.value)) * (u > 0 ? 1 : result ? s.anchorPress.value : 1),
    discOpacity: s.disc.value,
    failMix: s.failTone.value,
    discScale: result ? (u > 0 ? s.anchorPress.value : 1) : s.anchorPress.value,
    stopOpacity: Math.min(1, s.stopScale.value),
    stopScale: s.stopScale.value * (result ? 1 : s.anchorPress.value),
    spinnerOpacity: p,
    spinnerScale: lerp(0.7, 1, p),
    spinning: p > 0,
    resultOpacity: k,
    resultScale: r,
    ringOpacity: k,
    waveShift: x0 - 48,
    waveScaleY: s.centrePress.value,
    barOpacity,
    markOpacity: g * reveal(bars1.markCentre, 7),
    markScale: lerp(0.6, 1, g) * s.centrePress.value,
    secondSize: F,
    secondShift: s.cancelOffset.value - 24,
    secondDiscOpacity: D * (1 - bare),
    secondDiscScale: (F / 32) * s.secondPress.value,
    closeOpacity: D * (1 - bare) * (1 - s.retryTone.value),
    retryOpacity: D * (1 - bare) * s.retryTone.value,
    badgeOpacity: D * bare,
    chips,
  };
}

/** Chip need in units from the measured content width. */
export const chipNeedOf = (contentPx: number, rootFontPx: number): number => contentPx / rootFontPx / UNIT_REM + 8;

export type ResizeCall = (open: boolean) => Promise<unknown>;

/**
 * The chip row's controller: asks for the taller window before unfolding, folds before asking
 * for the smaller one, one resize call at a time; a newer open or close makes queued calls void.
 */
export class ChipRowController {
  wanted = false;
  sized = false;
  seq = 0;
  private cancelPaint: (() => void) | null = null;
  private queue: Array<{ seq: number; open: boolean; done: (ok: boolean) => void }> = [];
  private running = false;

  constructor(
    private readonly resize: ResizeCall,
    private readonly unfoldTo: (target: number, done: () => void) => void,
    private readonly afterTwoFrames: (run: () => void) => () => void,
    private readonly onRefused: () => void,
    private readonly onFolded: () => void,
  ) {}

  set(open: boolean): void {
    if (open === this.wanted) return;
    this.wanted = open;
    const seq = ++this.seq;
    this.cancelPaint?.();
    this.cancelPaint = null;
    if (open) {
      if (this.sized) {
        this.unfoldTo(1, () => {});
        return;
      }
      this.enqueue(seq, true, (ok) => {
        if (seq !== this.seq) return;
        if (ok) {
          this.sized = true;
          this.cancelPaint = this.afterTwoFrames(() => {
            this.cancelPaint = null;
            if (seq === this.seq) this.unfoldTo(1, () => {});
          });
        } else {
          this.wanted = false;
          this.onRefused();
        }
      });
      return;
    }
    this.unfoldTo(0, () => {
      if (seq !== this.seq) return;
      this.onFolded();
      this.sized = false;
      this.enqueue(seq, false, () => {});
    });
  }

  dispose(): void {
    this.cancelPaint?.();
    this.cancelPaint = null;
    const seq = ++this.seq;
    if (this.wanted || this.sized) this.enqueue(seq, false, () => {});
    this.wanted = false;
  }

  private enqueue(seq: number, open: boolean, done: (ok: boolean) => void): void {
    this.queue.push({ seq, open, done });
    this.pump();
  }

  private pump(): void {
    if (this.running) return;
    const next = this.queue.shift();
    if (!next) return;
    // A call whose sequence is outdated when its turn comes is skipped (a dispose's call is the last word).
    if (next.seq !== this.seq) {
      this.pump();
      return;
    }
    this.running = true;
    this.resize(next.open).then(
      () => this.finish(next, true),
      () => this.finish(next, false),
    );
  }

  private finish(call: { done: (ok: boolean) => void }, ok: boolean): void {
    this.running = false;
    call.done(ok);
    this.pump();
  }
}
