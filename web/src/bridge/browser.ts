// The bridge's environment in a real page: its address, history, session storage, WebSocket and
// timers.

import type { BridgeEnv } from './bridge';
import type { OpenSocket, Timers } from './connection';

const openWebSocket: OpenSocket = (url, callbacks) => {
  const socket = new WebSocket(url);
  socket.addEventListener('message', (event: MessageEvent) => {
    if (typeof event.data === 'string') callbacks.onMessage(event.data);
  });
  // An error is always followed by a close; the close alone ends the connection.
  socket.addEventListener('close', () => callbacks.onClose());
  return {
    send: (text) => socket.send(text),
    close: () => socket.close(),
  };
};

/** The desktop app's channel in its web views: frames out by `post`, frames in through `attach`. */
export interface NativeChannel {
  post(text: string): void;
  attach(onMessage: (text: string) => void): void;
}

export function nativeChannel(scope: unknown): NativeChannel | null {
  const candidate = (scope as { __orviNative?: Partial<NativeChannel> } | null)?.__orviNative;
  if (!candidate || typeof candidate.post !== 'function' || typeof candidate.attach !== 'function') return null;
  return candidate as NativeChannel;
}

/** How long the page waits for the app's greeting before it asks to open the channel again. */
export const NATIVE_OPEN_RETRY_MS = 5000;

/**
 * A socket over the native channel: it opens once per page and never closes. The app greets
 * every open at once; a page that heard nothing asks again, so a lost open or greeting does not
 * leave it waiting for ever.
 */
export function openNativeChannel(channel: NativeChannel, timers: Timers = { set: (fn, ms) => void globalThis.setTimeout(fn, ms) }): OpenSocket {
  return (_url, callbacks) => {
    let heard = false;
    channel.attach((text) => {
      heard = true;
      callbacks.onMessage(text);
    });
    const open = () => {
      if (heard) return;
      channel.post(JSON.stringify({ type: 'open' }));
      timers.set(open, NATIVE_OPEN_RETRY_MS);
    };
    open();
    return {
      send: (text) => channel.post(text),
      close: () => {},
    };
  };
}

function sessionStorageOrNull(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function browserEnv(): BridgeEnv {
  const native = nativeChannel(window);
  return {
    location: window.location,
    history: window.history,
    storage: sessionStorageOrNull(),
    native: native !== null,
    openSocket: native !== null ? openNativeChannel(native) : openWebSocket,
    timers: { set: (fn, delayMs) => void window.setTimeout(fn, delayMs) },
    reportHandlerError: (error) => console.error('event handler failed:', error),
  };
}
