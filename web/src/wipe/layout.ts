// Geometry of the text wipe: a text layer's client rectangles merged into lines, the lines laid
// end to end into one strip, the bands between lines, and the mapping between strip positions
// and points. Pure functions over plain numbers.

export const SHORTEST_RUN_MS = 260;
export const BAR_WIDTH_PX = 260;
export const FADE_WIDTH_PX = 180;
export const SETTLE_MS = 900;
export const LONGEST_CATCH_UP_MS = 450;

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}
export interface Line {
  top: number;
  bottom: number;
  left: number;
  right: number;
}
export interface Strip {
  lines: Line[];
  starts: number[];
  total: number;
  height: number;
}

/** Client rectangles (page coordinates) of a layer's text, merged into lines relative to it. */
export function mergeLines(rects: readonly Rect[], layer: Rect): Line[] {
  const lines: Line[] = [];
  for (const r of rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    const top = r.top - layer.top;
    if (top >= layer.height) continue;
    const left = r.left - layer.left;
    const line = { top, bottom: top + r.height, left, right: left + r.width };
    const last = lines[lines.length - 1];
    if (last !== undefined && Math.abs(top - last.top) <= r.height / 2) {
      last.left = Math.min(last.left, line.left);
      last.right = Math.max(last.right, line.right);
      last.bottom = Math.max(last.bottom, line.bottom);
    } else {
      lines.push(line);
    }
  }
  if (lines.length === 0) lines.push({ top: 0, bottom: layer.height, left: 0, right: layer.width });
  return lines;
}

const lengthOf = (line: Line): number => Math.max(1, line.right - line.left);

export function makeStrip(lines: Line[], height: number): Strip {
  const starts: number[] = [];
  let total = 0;
  for (const line of lines) {
    starts.push(total);
    total += lengthOf(line);
  }
  return { lines, starts, total, height };
}

/** The band of line i: from the middle of the gap above to the middle of the gap below. */
export function band(strip: Strip, i: number): { top: number; bottom: number } {
  const line = strip.lines[i] as Line;
  const above = strip.lines[i - 1];
  const below = strip.lines[i + 1];
  return {
    top: above === undefined ? 0 : (above.bottom + line.top) / 2,
    bottom: below === undefined ? strip.height : (line.bottom + below.top) / 2,
  };
}

/** The line holding strip position p (the first whose end reaches it, else the last) and its x. */
export function lineAt(strip: Strip, p: number): { index: number; x: number } {
  let index = strip.lines.length - 1;
  for (let i = 0; i < strip.lines.length; i++) {
    if ((strip.starts[i] as number) + lengthOf(strip.lines[i] as Line) >= p) {
      index = i;
      break;
    }
  }
  const line = strip.lines[index] as Line;
  return { index, x: line.left + (p - (strip.starts[index] as number)) };
}

/** The strip position of a point: on the first line whose bottom lies below it; else the end. */
export function positionOfPoint(strip: Strip, x: number, y: number): number {
  for (let i = 0; i < strip.lines.length; i++) {
    const line = strip.lines[i] as Line;
    if (line.bottom > y) return (strip.starts[i] as number) + Math.min(lengthOf(line), Math.max(0, x - line.left));
  }
  return strip.total;
}

/** A run over `distancePx` at 1,000 px a second, at least SHORTEST_RUN_MS, times the scale. */
export function durationMs(distancePx: number, scale = 1): number {
  return Math.max(SHORTEST_RUN_MS, Math.round(distancePx)) * scale;
}

/** The front of a static run at progress h in [0, 1] over the run length A. */
export const staticFront = (h: number, runLength: number): number => (0.5 - Math.cos(Math.PI * h) / 2) * runLength;

export type LineWipe = { kind: 'visible' } | { kind: 'hidden' } | { kind: 'fading'; hiddenTo: number; fullAt: number };

/** How far a line of the previous text is wiped at strip position p. */
export function wipeLine(line: Line, lineStart: number, p: number): LineWipe {
  const z = line.left + p - lineStart;
  if (z <= line.left) return { kind: 'visible' };
  if (z - FADE_WIDTH_PX >= line.right) return { kind: 'hidden' };
  return { kind: 'fading', hiddenTo: z - FADE_WIDTH_PX, fullAt: z };
}
