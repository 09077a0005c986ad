// Keeping an application window on a visible monitor: the on-screen rule, centring under the
// cursor, and the placement steps run on focus and before each reveal. Errors of the shell's
// window functions are the caller's to ignore.

import type { Monitor, Point, Size } from '../../bridge/operations';

// A window whose top-left corner lies this far left of or above a monitor still counts as on it.
const SLACK_LEFT = 80;
const SLACK_TOP = 40;

export function isOnScreen(position: Point, monitors: readonly Monitor[]): boolean {
  return monitors.some(
    (m) =>
      position.x >= m.position.x - SLACK_LEFT &&
      position.x < m.position.x + m.size.width &&
      position.y >= m.position.y - SLACK_TOP &&
      position.y < m.position.y + m.size.height,
  );
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));

/** The position that centres a window of `size` on `monitor`, kept within the monitor. */
export function centredOn(size: Size, monitor: Monitor): Point {
  const { position: origin, size: area } = monitor;
  const x = origin.x + Math.round((area.width - size.width) / 2);
  const y = origin.y + Math.round((area.height - size.height) / 2);
  return {
    x: clamp(x, origin.x, origin.x + area.width - size.width),
    y: clamp(y, origin.y, origin.y + area.height - size.height),
  };
}

export interface WindowPlacementApi {
  cursorPosition(): Promise<Point>;
  monitorFromPoint(x: number, y: number): Promise<Monitor | null>;
  availableMonitors(): Promise<Monitor[]>;
  outerPosition(): Promise<Point>;
  outerSize(): Promise<Size>;
  setPosition(position: Point): Promise<void>;
}

/** Moves the window to the centre of the monitor under the cursor; false when there is none. */
export async function centreUnderCursor(api: WindowPlacementApi): Promise<boolean> {
  const cursor = await api.cursorPosition();
  const monitor = await api.monitorFromPoint(cursor.x, cursor.y);
  if (monitor === null) return false;
  await api.setPosition(centredOn(await api.outerSize(), monitor));
  return true;
}

/** Leaves a window that is on screen where it is; moves any other under the cursor. */
export async function keepOnScreen(api: WindowPlacementApi): Promise<boolean> {
  const [position, monitors] = await Promise.all([api.outerPosition(), api.availableMonitors()]);
  if (isOnScreen(position, monitors)) return false;
  return centreUnderCursor(api);
}
