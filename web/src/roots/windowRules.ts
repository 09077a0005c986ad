// Small rules of the roots: window placement, beta versions, the own-text-field test and the
// dictionary notice plan of a proposal.

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** True when some monitor holds enough of the window's top-left corner to grab it. */
export function geometryIsVisibleOn(window: { x: number; y: number }, monitors: readonly Box[]): boolean {
  return monitors.some((m) => window.x + 80 >= m.x && window.y + 40 >= m.y && window.x < m.x + m.width && window.y < m.y + m.height);
}

/** The window's top-left corner centred on the monitor, clamped to stay on it. */
export function centreOn(monitor: Box, size: { width: number; height: number }): { x: number; y: number } {
  const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);
  return {
    x: clamp(Math.round(monitor.x + (monitor.width - size.width) / 2), monitor.x, monitor.x + Math.max(0, monitor.width - size.width)),
    y: clamp(Math.round(monitor.y + (monitor.height - size.height) / 2), monitor.y, monitor.y + Math.max(0, monitor.height - size.height)),
  };
}

export function isBetaVersion(version: string): boolean {
  const v = version.trim().toLowerCase().split('+')[0] as string;
  if (v === '') return false;
  const dash = v.indexOf('-');
  if (dash >= 0 && /(^|[.-])(beta|b)[0-9.]*$/.test(v.slice(dash + 1))) return true;
  const core = dash >= 0 ? v.slice(0, dash) : v;
  return /[0-9]b[0-9]*(\.[0-9]+)?$/.test(core);
}

const TEXT_INPUT_TYPES = new Set(['', 'text', 'search', 'email', 'url', 'tel', 'number', 'password']);

/** Whether an element is an editable text field of the page. */
export function isEditableField(el: Element | null): boolean {
  if (el === null) return false;
  const tag = el.tagName.toLowerCase();
  if (tag === 'textarea') {
    const t = el as HTMLTextAreaElement;
    return !t.readOnly && !t.disabled;
  }
  if (tag === 'input') {
    const i = el as HTMLInputElement;
    return TEXT_INPUT_TYPES.has((i.getAttribute('type') ?? '').toLowerCase()) && !i.readOnly && !i.disabled;
  }
  return (el as HTMLElement).isContentEditable === true;
}
