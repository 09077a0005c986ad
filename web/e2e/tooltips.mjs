// The program's tooltips as a user meets them on the desktop: the pointer rests on a control and
// the tooltip's own window (named after its text) is read off the X screen, where it must lie
// inside the screen, off the control it names and off the other controls given (off the middle
// of their boxes).

import { expect, show } from './harness.mjs';
import { waitFor, xOn } from './desktop.mjs';

const regex = (text) => `^${text.replace(/[.*+?^${}()|[\]\\]/gu, '\\$&')}$`;
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
// The middle of a box, half its width and height: the tooltip sits a few pixels from its control,
// and the boxes the accessibility bus reports are rounded.
const core = (b) => ({ x: b.x + b.width / 4, y: b.y + b.height / 4, width: b.width / 2, height: b.height / 2 });
const boxText = (b) => `${b.name ?? ''} ${b.width}×${b.height}+${b.x}+${b.y}`.trim();

/** The visible window named `text` on `display`, with its box; null when there is none. */
export function tooltipWindow(display, text) {
  const x = xOn(display);
  const ids = (x.xdotool('search', '--onlyvisible', '--name', regex(text)).stdout ?? '').split('\n').filter(Boolean);
  for (const id of ids) {
    const box = x.geometry(id);
    if (box.width > 0 && box.height > 0) return { id, name: text, ...box };
  }
  return null;
}

/**
 * Rests the pointer on `control` (a box on the screen) until the tooltip `text` shows; checks it
 * lies on the screen, off the control and off each box of `clear`. With `picture`, the screen from
 * its top-left corner to past the control and the tooltip is saved there first (past the control
 * alone when no tooltip came). Answers the tooltip's box.
 */
export async function checkTooltip(display, { control, text, clear = [], picture }) {
  const x = xOn(display);
  const [sw, sh] = x.xdotool('getdisplaygeometry').stdout.trim().split(/\s+/u).map(Number);
  const save = (tip) => {
    if (!picture) return;
    const right = Math.min(sw, Math.max(control.x + control.width, tip.x + tip.width) + 40);
    const bottom = Math.min(sh, Math.max(control.y + control.height, tip.y + tip.height) + 40);
    x.run('import', ['-window', 'root', '-crop', `${right}x${bottom}+0+0`, picture]);
  };
  x.xdotool('mousemove', String(control.x + Math.round(control.width / 2)), String(control.y + Math.round(control.height / 2)));
  const tip = await waitFor(`the tooltip "${text}"`, () => tooltipWindow(display, text), 15_000).catch((error) => {
    // What showed instead: another tooltip, or none.
    save({ ...control, width: control.width + 200, height: control.height + 60 });
    throw error;
  });
  save(tip);
  expect(tip.x >= 0 && tip.y >= 0 && tip.x + tip.width <= sw && tip.y + tip.height <= sh, `off the ${sw}×${sh} screen: ${boxText(tip)}`);
  expect(!overlaps(tip, core(control)), `over its control ${boxText(control)}: ${boxText(tip)}`);
  const covered = clear.filter((b) => overlaps(tip, core(b)));
  expect(covered.length === 0, `${boxText(tip)} covers ${show(covered.map(boxText))}`);
  return tip;
}
