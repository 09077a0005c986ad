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

function sessionStorageOrNull(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function browserEnv(): BridgeEnv {
  return {
    location: window.location,
    history: window.history,
    storage: sessionStorageOrNull(),
    openSocket: openWebSocket,
    timers: { set: (fn, delayMs) => void window.setTimeout(fn, delayMs) },
    reportHandlerError: (error) => console.error('event handler failed:', error),
  };
}
