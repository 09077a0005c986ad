// One run of the text wipe over the component's elements: the next layer is revealed line by line
// behind a soft bar while the previous layer is masked away just behind the front. Static runs
// animate from the start to the end of the next text; streaming runs follow the end of a growing
// text and finish when told. Done is reported once and stops frames, timers and observers;
// cancelling stops everything without reporting done.
//
//   running --finish--> (catch-up) --> settling --SETTLE_MS--> done
//      \--skipped (reduced motion or hidden page)--> settled at once (done at once)

import {
  BAR_WIDTH_PX,
  FADE_WIDTH_PX,
  LONGEST_CATCH_UP_MS,
  SETTLE_MS,
  band,
  durationMs,
  lineAt,
  makeStrip,
  mergeLines,
  positionOfPoint,
  staticFront,
  wipeLine,
  type Rect,
  type Strip,
} from './layout';

export interface WipeEnv {
  raf(cb: () => void): number;
  caf(handle: number): void;
  now(): number;
  setTimeout(cb: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** True when the system asks for reduced motion or the page is hidden. */
  skip(): boolean;
  observeResize?(elements: Element[], cb: () => void): () => void;
  /** Measurements; the page's own layout when not given. */
  textRects?(layer: HTMLElement): Rect[];
  box?(el: HTMLElement): Rect;
}

export interface WipeElements {
  container: HTMLElement;
  next: HTMLElement;
  previous: HTMLElement | null;
  bar: HTMLElement;
}

export type WipeMode = 'static' | 'streaming';

function textRects(layer: HTMLElement): Rect[] {
  const range = document.createRange();
  range.selectNodeContents(layer);
  return [...range.getClientRects()].map((r) => ({ top: r.top, left: r.left, width: r.width, height: r.height }));
}

function rectOf(el: HTMLElement): Rect {
  const r = el.getBoundingClientRect();
  return { top: r.top, left: r.left, width: r.width, height: r.height };
}


export class WipeRun {
  private frame: number | null = null;
  private timer: unknown = null;
  private stopObserving: (() => void) | null = null;
  private previousStrip: Strip | null = null;
  private nextStrip: Strip | null = null;
  private nextWidth = 0;
  private wiped = 0;
  private startedAt = 0;
  private pushQueued = false;
  private finished = false;
  private ended = false;
  private settled = false;

  constructor(
    private readonly els: WipeElements,
    private readonly mode: WipeMode,
    private readonly env: WipeEnv,
    private readonly onDone: (scrollTop: number) => void,
    private readonly durationScale = 1,
  ) {}

  start(): void {
    const { next, previous, bar } = this.els;
    next.classList.remove('is-settled');
    next.style.clipPath = this.mode === 'static' ? 'inset(0 100% 100% 0)' : 'none';
    bar.classList.remove('is-hidden');
    bar.style.display = '';
    if (previous !== null) {
      previous.classList.remove('is-gone');
      previous.style.display = '';
    }
    if (this.env.skip()) {
      this.skipNow();
      return;
    }
    this.measure();
    this.stopObserving =
      this.env.observeResize?.([next, ...(previous === null ? [] : [previous])], () => this.measure()) ?? null;
    this.startedAt = this.env.now();
    if (this.mode === 'static') this.tick();
    else this.follow();
  }

  /** Streaming: the next text grew. At most one follow per frame. */
  push(): void {
    if (this.ended || this.settled || this.mode !== 'streaming') return;
    if (this.env.skip()) {
      this.skipNow();
      return;
    }
    if (this.pushQueued) return;
    this.pushQueued = true;
    this.frame = this.env.raf(() => {
      this.pushQueued = false;
      this.follow();
    });
  }

  finish(immediate = false): void {
    if (this.ended || this.finished) return;
    this.finished = true;
    this.cancelFrame();
    if (this.settled) {
      this.end();
      return;
    }
    if (this.mode === 'streaming') {
      this.measure();
      this.follow();
    }
    if (immediate) {
      this.settle();
      this.end();
      return;
    }
    const target = (this.previousStrip?.total ?? 0) + FADE_WIDTH_PX;
    if (this.mode === 'streaming' && this.previousStrip !== null && this.wiped < target) {
      const from = this.wiped;
      const runMs = Math.min(LONGEST_CATCH_UP_MS, durationMs(target - from, this.durationScale));
      const began = this.env.now();
      const step = () => {
        const t = Math.min(1, (this.env.now() - began) / runMs);
        this.wipeTo(from + (target - from) * (1 - (1 - t) ** 2));
        if (t < 1) this.frame = this.env.raf(step);
        else this.settleThenEnd();
      };
      step();
      return;
    }
    this.settleThenEnd();
  }

  cancel(): void {
    this.ended = true;
    this.stopAll();
  }

  /** For tests and the component: the wipe position of the previous text. */
  wipePosition(): number {
    return this.wiped;
  }

  private rects(layer: HTMLElement): Rect[] {
    return (this.env.textRects ?? textRects)(layer);
  }
  private box(el: HTMLElement): Rect {
    return (this.env.box ?? rectOf)(el);
  }
  private stripOf(layer: HTMLElement): Strip {
    const box = this.box(layer);
    return makeStrip(mergeLines(this.rects(layer), box), box.height);
  }

  private measure(): void {
    const { next, previous } = this.els;
    if (previous !== null) {
      this.previousStrip = this.stripOf(previous);
      this.applyPreviousMask();
    }
    const width = this.box(next).width;
    if (this.mode === 'static') {
      this.nextStrip = this.stripOf(next);
      if (this.nextWidth !== 0 && width !== this.nextWidth) this.startedAt = this.env.now();
    }
    this.nextWidth = width;
  }

  private tick = (): void => {
    if (this.ended) return;
    if (this.env.skip()) {
      this.skipNow();
      return;
    }
    const strip = this.nextStrip as Strip;
    const runLength = strip.total + BAR_WIDTH_PX;
    const h = Math.min(1, (this.env.now() - this.startedAt) / durationMs(runLength, this.durationScale));
    const w = staticFront(h, runLength);
    const reveal = Math.max(0, w - BAR_WIDTH_PX);
    const { next, previous } = this.els;
    const { index, x } = lineAt(strip, reveal);
    const b = band(strip, index);
    next.style.clipPath =
      reveal >= strip.total || h >= 1
        ? 'none'
        : `polygon(0 0, 100% 0, 100% ${b.top}px, ${x}px ${b.top}px, ${x}px ${b.bottom}px, 0 ${b.bottom}px)`;
    if (previous !== null && this.previousStrip !== null) {
      const offset = this.offsetOf(previous, next);
      const line = strip.lines[index];
      const y = line === undefined ? 0 : (line.top + line.bottom) / 2;
      this.wipeTo(positionOfPoint(this.previousStrip, x + Math.min(BAR_WIDTH_PX, w) - offset.left, y - offset.top));
    } else {
      this.placeBar(strip, next, reveal + Math.min(BAR_WIDTH_PX, w));
    }
    if (h >= 1) {
      this.finished = true;
      this.settleThenEnd();
      return;
    }
    this.frame = this.env.raf(this.tick);
  };

  private follow(): void {
    const { next, previous, container } = this.els;
    const rects = this.rects(next);
    const last = rects.filter((r) => r.width > 0 || r.height > 0).pop();
    if (previous !== null && this.previousStrip !== null) {
      const box = this.box(next);
      const offset = this.offsetOf(previous, next);
      const x = last === undefined ? 0 : last.left - box.left + last.width;
      const y = last === undefined ? 0 : last.top - box.top + last.height / 2;
      this.wipeTo(positionOfPoint(this.previousStrip, x + BAR_WIDTH_PX - offset.left, y - offset.top));
    }
    if (last !== undefined) {
      const visibleBottom = this.box(container).top + container.clientHeight;
      const below = last.top + last.height - visibleBottom;
      if (below > 0 && container.scrollHeight > container.clientHeight) container.scrollTop += below;
    }
  }

  /** Wipes the previous text to strip position p (positions only grow) and moves the bar. */
  private wipeTo(p: number): void {
    if (p <= this.wiped && this.wiped !== 0) return;
    this.wiped = Math.max(this.wiped, p);
    this.applyPreviousMask();
    const { previous, bar } = this.els;
    if (previous === null || this.previousStrip === null) return;
    if (this.wiped >= this.previousStrip.total + FADE_WIDTH_PX) {
      bar.classList.add('is-hidden');
      return;
    }
    this.placeBar(this.previousStrip, previous, this.wiped);
  }

  private placeBar(strip: Strip, layer: HTMLElement, p: number): void {
    const { bar, container } = this.els;
    const { index, x } = lineAt(strip, p);
    const b = band(strip, index);
    const at = this.offsetOf(layer, container);
    bar.style.left = `${at.left + x - BAR_WIDTH_PX}px`;
    bar.style.width = `${BAR_WIDTH_PX}px`;
    bar.style.top = `${at.top + b.top}px`;
    bar.style.height = `${b.bottom - b.top}px`;
  }

  private applyPreviousMask(): void {
    const { previous } = this.els;
    const strip = this.previousStrip;
    if (previous === null || strip === null) return;
    const images: string[] = [];
    const sizes: string[] = [];
    const positions: string[] = [];
    strip.lines.forEach((line, i) => {
      const b = band(strip, i);
      const state = wipeLine(line, strip.starts[i] as number, this.wiped);
      images.push(
        state.kind === 'visible'
          ? 'linear-gradient(#000, #000)'
          : state.kind === 'hidden'
            ? 'linear-gradient(transparent, transparent)'
            : `linear-gradient(to right, transparent ${state.hiddenTo}px, #000 ${state.fullAt}px)`,
      );
      sizes.push(`100% ${Math.max(0, b.bottom - b.top)}px`);
      positions.push(`0 ${b.top}px`);
    });
    const style = previous.style as CSSStyleDeclaration & Record<string, string>;
    for (const prefix of ['mask', 'webkitMask']) {
      style[`${prefix}Image`] = images.join(', ');
      style[`${prefix}Size`] = sizes.join(', ');
      style[`${prefix}Position`] = positions.join(', ');
      style[`${prefix}Repeat`] = 'no-repeat';
    }
  }

  private offsetOf(el: HTMLElement, reference: HTMLElement): { left: number; top: number } {
    const a = this.box(el);
    const b = this.box(reference);
    return { left: a.left - b.left + (reference === this.els.container ? reference.scrollLeft : 0), top: a.top - b.top + (reference === this.els.container ? reference.scrollTop : 0) };
  }

  private skipNow(): void {
    this.cancelFrame();
    this.settle();
    if (this.mode === 'static' || this.finished) this.end();
  }

  private settle(): void {
    if (this.settled) return;
    this.settled = true;
    const { next, previous, bar } = this.els;
    next.style.clipPath = 'none';
    next.classList.add('is-settled');
    bar.classList.add('is-hidden');
    if (previous !== null) previous.classList.add('is-gone');
  }

  private settleThenEnd(): void {
    this.settle();
    this.timer = this.env.setTimeout(() => {
      this.timer = null;
      this.end();
    }, SETTLE_MS);
  }

  private end(): void {
    if (this.ended) return;
    this.ended = true;
    this.stopAll();
    const { previous, bar, container } = this.els;
    if (previous !== null) previous.style.display = 'none';
    bar.style.display = 'none';
    this.onDone(container.scrollTop);
  }

  private cancelFrame(): void {
    if (this.frame !== null) this.env.caf(this.frame);
    this.frame = null;
    this.pushQueued = false;
  }

  private stopAll(): void {
    this.cancelFrame();
    if (this.timer !== null) this.env.clearTimeout(this.timer);
    this.timer = null;
    this.stopObserving?.();
    this.stopObserving = null;
  }
}
