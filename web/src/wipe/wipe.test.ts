// Text wipe: line layout and strip geometry, and the run's timing against a scripted page.
import { describe, expect, it } from 'vitest';
import { band, durationMs, lineAt, makeStrip, mergeLines, positionOfPoint, wipeLine, type Rect } from './layout';
import { WipeRun, type WipeEnv, type WipeElements } from './wipeRun';

const layer: Rect = { top: 100, left: 50, width: 400, height: 60 };

describe('layout', () => {
  it('merges rectangles into lines and lays them end to end', () => {
    const lines = mergeLines(
      [
        { top: 100, left: 50, width: 120, height: 20 },
        { top: 104, left: 170, width: 200, height: 16 },
        { top: 0, left: 0, width: 0, height: 20 },
        { top: 130, left: 50, width: 90, height: 20 },
        { top: 170, left: 50, width: 50, height: 20 },
      ],
      layer,
    );
    expect(lines).toEqual([
      { top: 0, bottom: 20, left: 0, right: 320 },
      { top: 30, bottom: 50, left: 0, right: 90 },
    ]);
    const strip = makeStrip(lines, layer.height);
    expect([strip.starts, strip.total]).toEqual([[0, 320], 410]);
    expect([band(strip, 0), band(strip, 1)]).toEqual([
      { top: 0, bottom: 25 },
      { top: 25, bottom: 60 },
    ]);
    expect([lineAt(strip, 320), lineAt(strip, 321), lineAt(strip, 999).index]).toEqual([{ index: 0, x: 320 }, { index: 1, x: 1 }, 1]);
    expect([positionOfPoint(strip, 100, 10), positionOfPoint(strip, 500, 40), positionOfPoint(strip, 5, 70)]).toEqual([100, 410, 410]);
    expect(mergeLines([], layer)).toEqual([{ top: 0, bottom: 60, left: 0, right: 400 }]);
  });

  it('fades a line between the wipe front and 180 px behind it', () => {
    const line = { top: 0, bottom: 20, left: 10, right: 310 };
    expect(wipeLine(line, 0, 0)).toEqual({ kind: 'visible' });
    expect(wipeLine(line, 0, 100)).toEqual({ kind: 'fading', hiddenTo: -70, fullAt: 110 });
    expect(wipeLine(line, 0, 480)).toEqual({ kind: 'hidden' });
    expect([durationMs(10), durationMs(740.4), durationMs(1000, 0.5)]).toEqual([260, 740, 500]);
  });
});

/** Elements with style and class lists only, and a page whose frames and timers the test runs. */
function page(opts: { nextWidth: number; previousWidth?: number; skip?: boolean }) {
  let now = 0;
  let frames: Array<() => void> = [];
  const timers: Array<{ at: number; cb: () => void }> = [];
  const el = (width: number) => {
    const classes = new Set<string>();
    return {
      style: {} as Record<string, string>,
      classList: { add: (c: string) => classes.add(c), remove: (c: string) => classes.delete(c), contains: (c: string) => classes.has(c) },
      width,
      scrollTop: 0,
      scrollLeft: 0,
      clientHeight: 200,
      scrollHeight: 200,
    };
  };
  const next = el(opts.nextWidth);
  const previous = opts.previousWidth === undefined ? null : el(opts.previousWidth);
  const els = { container: el(1000), next, previous, bar: el(260) } as unknown as WipeElements;
  const box = (e: { width: number }): Rect => ({ top: 0, left: 0, width: e.width, height: 20 });
  const env: WipeEnv = {
    raf: (cb) => frames.push(cb),
    caf: () => {},
    now: () => now,
    setTimeout: (cb, ms) => timers.push({ at: now + ms, cb }),
    clearTimeout: () => {},
    skip: () => opts.skip === true,
    box: box as unknown as NonNullable<WipeEnv['box']>,
    textRects: ((e: { width: number }) => [box(e)]) as unknown as NonNullable<WipeEnv['textRects']>,
  };
  const advance = (ms: number) => {
    const end = now + ms;
    while (now < end) {
      now = Math.min(end, now + 16);
      const due = frames;
      frames = [];
      for (const f of due) f();
      for (const t of timers.splice(0)) (t.at <= now ? t.cb : () => timers.push(t))();
    }
  };
  return { els, env, next, previous, advance, time: () => now };
}

describe('WipeRun', () => {
  it('runs a static change of 740 px for 1,000 ms and reports done after settling', () => {
    const p = page({ nextWidth: 740, previousWidth: 500 });
    const done: number[] = [];
    const run = new WipeRun(p.els, 'static', p.env, () => done.push(p.time()));
    run.start();
    p.advance(992);
    expect(p.next.classList.contains('is-settled')).toBe(false);
    p.advance(16);
    expect(p.next.classList.contains('is-settled')).toBe(true);
    expect(p.previous?.classList.contains('is-gone')).toBe(true);
    expect(p.next.style['clipPath']).toBe('none');
    p.advance(1_000);
    expect(done).toHaveLength(1);
    expect(done[0]).toBeGreaterThanOrEqual(1_900);
    expect(done[0]).toBeLessThan(1_940);
  });

  it('shows the new text at once and reports done without waiting under reduced motion', () => {
    const p = page({ nextWidth: 300, previousWidth: 300, skip: true });
    const done: number[] = [];
    new WipeRun(p.els, 'static', p.env, () => done.push(p.time())).start();
    expect(done).toEqual([0]);
    expect([p.next.style['clipPath'], p.previous?.classList.contains('is-gone'), p.previous?.style['display']]).toEqual([
      'none',
      true,
      'none',
    ]);
  });

  it('wipes the rest of the old text within 450 ms when a stream ends early', () => {
    const p = page({ nextWidth: 20, previousWidth: 900 });
    const done: number[] = [];
    const run = new WipeRun(p.els, 'streaming', p.env, () => done.push(p.time()));
    run.start();
    expect(run.wipePosition()).toBe(280);
    run.finish();
    p.advance(450);
    expect(run.wipePosition()).toBe(1_080);
    expect(p.next.classList.contains('is-settled')).toBe(true);
    p.advance(900);
    expect(done).toHaveLength(1);
    expect(done[0]).toBeLessThanOrEqual(450 + 900 + 16);
  });

  it('leaves no bar after settling a text without a previous one, and cancel reports nothing', () => {
    const p = page({ nextWidth: 100 });
    const done: number[] = [];
    new WipeRun(p.els, 'static', p.env, () => done.push(p.time())).start();
    p.advance(2_000);
    expect(done).toHaveLength(1);
    expect((p.els.bar as unknown as { style: Record<string, string> }).style['display']).toBe('none');

    const q = page({ nextWidth: 100, previousWidth: 100 });
    const cancelled = new WipeRun(q.els, 'static', q.env, () => done.push(-1));
    cancelled.start();
    cancelled.cancel();
    q.advance(3_000);
    expect(done).toHaveLength(1);
  });
});
