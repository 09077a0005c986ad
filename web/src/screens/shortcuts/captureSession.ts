// The capture session of a window: while a screen records a shortcut, the core's keyboard hook
// reports combinations the page cannot see. Start and stop requests go through one chain, so a
// quick toggle reaches the core in the order it happened.

import type { ShortcutCaptured } from '../../bridge/operations';
import { unsubscriber } from '../../bridge/subscription';

type Unlisten = () => void;

export interface CaptureOps {
  setShortcutCapture(active: boolean, sessionId: string): Promise<void>;
  onShortcutCaptured(handler: (payload: ShortcutCaptured) => void): Promise<Unlisten>;
}

export function newSessionId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `capture-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

const messageOf = (error: unknown): string => (typeof error === 'string' ? error : String((error as { message?: unknown })?.message ?? error));

let chain: Promise<unknown> = Promise.resolve();
function ordered<T>(step: () => Promise<T>): Promise<T> {
  const next = chain.then(step, step);
  chain = next.catch(() => undefined);
  return next;
}

/**
 * Starts a session; the handler gets the accelerators captured for it only. The answer stops
 * the session (a late stop of this session never ends a newer one: the core compares ids).
 * Failures reach `onError` while the session lives; a failed stop always does.
 */
export function startCaptureSession(
  ops: CaptureOps,
  onCapture: (accelerator: string) => void,
  onError: (message: string) => void = () => {},
  sessionId: string = newSessionId(),
): () => void {
  let live = true;
  const whileLive = (error: unknown) => {
    if (live) onError(messageOf(error));
  };
  const listening = ops.onShortcutCaptured((payload) => {
    if (live && payload?.sessionId === sessionId && typeof payload.accelerator === 'string') onCapture(payload.accelerator);
  });
  const unlisten = unsubscriber(listening);
  const subscribed = listening.then(() => {}, whileLive);
  // Subscribed first, so nothing captured for this session is missed.
  void ordered(() => subscribed.then(() => ops.setShortcutCapture(true, sessionId))).catch(whileLive);
  return () => {
    live = false;
    unlisten();
    void ordered(() => ops.setShortcutCapture(false, sessionId)).catch((error: unknown) => onError(messageOf(error)));
  };
}
