// The bridge's environment in a real page: its address, history, session storage, WebSocket and
// timers.

import type { BridgeEnv } from './bridge';
import type { OpenSocket } from './connection';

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

/** A socket over the native channel: it opens once per page and never closes. */
export function openNativeChannel(channel: NativeChannel): OpenSocket {
  return (_url, callbacks) => {
    channel.attach((text) => callbacks.onMessage(text));
    channel.post(JSON.stringify({ type: 'open' }));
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
