// Window steps of the application windows: the first reveal and keeping the window on screen
// when it gains the focus.

import { insideShell, operations } from '../../bridge';
import { mark } from '../../perf/marks';
import { centreUnderCursor, keepOnScreen, type WindowPlacementApi } from './placement';

const REVEAL_WAIT_MS = 120;

function placementApi(): WindowPlacementApi {
  const ops = operations();
  return {
    cursorPosition: ops.cursorPosition,
    monitorFromPoint: ops.monitorFromPoint,
    availableMonitors: ops.availableMonitors,
    outerPosition: ops.outerPosition,
    outerSize: ops.outerSize,
    setPosition: ops.setPosition,
  };
}

/** Two animation frames, but at most 120 ms. */
function layoutSettled(): Promise<void> {
  return new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame !== 'function') return resolve();
    const timer = setTimeout(resolve, REVEAL_WAIT_MS);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

/** Keeps a `chat-*` window on a visible monitor; positioning errors are ignored. */
export async function keepWindowOnScreen(label: string | null): Promise<void> {
  if (label === null || !label.startsWith('chat-')) return;
  await keepOnScreen(placementApi()).catch(() => false);
}

const RESTORED_MARK = 'restored';
let restored: boolean | null = null;

/**
 * Whether the shell loaded this document again after its web process ended, in a window the
 * user had seen: such a window stays as it was (shown or hidden, in its place, without taking
 * the focus). Read once a document; the mark is dropped from the address.
 */
export function pageRestored(): boolean {
  if (restored !== null) return restored;
  restored = false;
  if (typeof location === 'undefined') return restored;
  const url = new URL(location.href);
  restored = url.searchParams.get(RESTORED_MARK) === '1';
  if (restored) {
    url.searchParams.delete(RESTORED_MARK);
    history.replaceState(history.state, '', url.toString());
  }
  return restored;
}

/** Places the window under the cursor and shows it: a no-op outside the app. */
export async function revealWindow(label: string | null): Promise<void> {
  mark('reveal-window');
  if (!insideShell()) return;
  await layoutSettled();
  const api = placementApi();
  await centreUnderCursor(api).catch(() => false);
  await keepWindowOnScreen(label);
  await operations()
    .showChatWindow()
    .catch(() => {});
}
