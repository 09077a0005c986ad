// Geometry of the tour: the highlight around a target and where its bubble and arrow go.

export type Side = 'top' | 'bottom' | 'left' | 'right';
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}
export interface Viewport {
  width: number;
  height: number;
}

const GAP = 12;
const EDGE = 8;
const SIDES: readonly Side[] = ['top', 'bottom', 'left', 'right'];

export function highlightBox(target: Box, margin: number, scale: number): Box {
  const grow = margin * scale;
  return { left: target.left - grow, top: target.top - grow, width: target.width + 2 * grow, height: target.height + 2 * grow };
}

export function bubbleWidth(scale: number, viewport: Viewport): number {
  return Math.min(300 * scale, viewport.width - 16);
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));

function placeOn(side: Side, h: Box, w: number, bh: number, view: Viewport): { left: number; top: number } {
  const cx = h.left + h.width / 2;
  const cy = h.top + h.height / 2;
  const alongX = clamp(cx - w / 2, EDGE, view.width - EDGE - w);
  const alongY = clamp(cy - bh / 2, EDGE, view.height - EDGE - bh);
  switch (side) {
    case 'top':
      return { left: alongX, top: h.top - GAP - bh };
    case 'bottom':
      return { left: alongX, top: h.top + h.height + GAP };
    case 'left':
      return { left: h.left - GAP - w, top: alongY };
    case 'right':
      return { left: h.left + h.width + GAP, top: alongY };
  }
}

const fits = (p: { left: number; top: number }, w: number, bh: number, view: Viewport) =>
  p.left >= EDGE && p.top >= EDGE && p.left + w <= view.width - EDGE && p.top + bh <= view.height - EDGE;

export interface BubblePlacement {
  side: Side;
  left: number;
  top: number;
  /** Offset of the arrow along the edge that faces the highlight. */
  arrow: number;
}

export function placeBubble(highlight: Box, size: { width: number; height: number }, view: Viewport, preferred: Side): BubblePlacement {
  const { width: w, height: bh } = size;
  let side = preferred;
  let position = placeOn(preferred, highlight, w, bh, view);
  if (!fits(position, w, bh, view)) {
    const other = SIDES.filter((s) => s !== preferred).find((s) => fits(placeOn(s, highlight, w, bh, view), w, bh, view));
    if (other !== undefined) {
      side = other;
      position = placeOn(other, highlight, w, bh, view);
    } else {
      position = {
        left: clamp(position.left, EDGE, view.width - EDGE - w),
        top: clamp(position.top, EDGE, view.height - EDGE - bh),
      };
    }
  }
  const horizontal = side === 'top' || side === 'bottom';
  const centre = horizontal ? highlight.left + highlight.width / 2 - position.left : highlight.top + highlight.height / 2 - position.top;
  const length = horizontal ? w : bh;
  return { side, ...position, arrow: clamp(centre - 5, 14, length - 24) };
}
