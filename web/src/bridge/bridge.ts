// The bridge primitives every screen uses: invoke a command, listen to events, emit events and
// know the current window. Inside the app they go over the window's connection; outside it (no
// window token, e.g. a plain browser) commands fail with BROWSER_ONLY and listening does nothing.

import { Connection, type ConnectionState, type EventHandler, type OpenSocket, type Timers } from './connection';
import { takeToken, type TokenHistory, type TokenLocation, type TokenStorage } from './token';

export const BROWSER_ONLY = 'The browser simulation is not part of the native build.';
export const CONTROLLER_LABEL = 'main';
export const PILL_LABEL = 'pill';

export type CommandArgs = Record<string, unknown>;
export type Unlisten = () => void;
/** 'outside' when the page does not run inside the app. */
export type BridgeState = ConnectionState | 'outside';

export interface BridgeEnv {
  location: TokenLocation & { readonly host: string; readonly protocol?: string };
  /**
   * Set inside the desktop app: its web view carries the channel itself, so the page needs no
   * token and the app knows the window from the web view.
   */
  native?: boolean;
  history: TokenHistory | null;
  storage: TokenStorage | null;
  openSocket: OpenSocket;
  timers: Timers;
  reportHandlerError: (error: unknown) => void;
}

export interface Bridge {
  insideShell(): boolean;
  /** The window label, known once the app has greeted this page; null before and outside. */
  currentWindowLabel(): string | null;
  /** Resolves with the window label once known; null outside the app. */
  windowLabel(): Promise<string | null>;
  isControllerWindow(): boolean;
  isPillWindow(): boolean;
  /** Resolves with the command's value; rejects with the app's error value unchanged. */
  invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  /** Emits to all windows. */
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  state(): BridgeState;
  onStateChange(handler: (state: BridgeState) => void): Unlisten;
  /** Reports files dropped on the page to the shell, which treats them as dropped on the window. */
  reportDrop(paths: readonly string[]): void;
  /** The address under which the app serves a file of its asset folders; null outside. */
  assetUrl(path: string): string | null;
}

export function ipcUrl(host: string, token: string): string {
  return `ws://${host}/ipc?token=${encodeURIComponent(token)}`;
}

/** Reads the token (dropping it from the address) and, inside the app, starts connecting. */
export function createBridge(env: BridgeEnv): Bridge {
  const token = env.native === true ? '' : takeToken(env.location, env.history, env.storage);
  if (token === null) return outsideBridge();
  const connection = new Connection({
    url: env.native === true ? 'native:' : ipcUrl(env.location.host, token),
    openSocket: env.openSocket,
    timers: env.timers,
    reportHandlerError: env.reportHandlerError,
  });
  connection.start();
  return {
    insideShell: () => true,
    currentWindowLabel: () => connection.currentLabel(),
    windowLabel: () => connection.whenLabel(),
    isControllerWindow: () => connection.currentLabel() === CONTROLLER_LABEL,
    isPillWindow: () => connection.currentLabel() === PILL_LABEL,
    invoke: <T>(cmd: string, args: CommandArgs = {}) => connection.invoke(cmd, args) as Promise<T>,
    listen: <T>(event: string, handler: EventHandler<T>) =>
      Promise.resolve(connection.listen(event, handler as EventHandler)),
    emit: (event, payload = null) => connection.emit(event, payload, null),
    emitTo: (label, event, payload = null) => connection.emit(event, payload, label),
    state: () => connection.connectionState(),
    onStateChange: (handler) => connection.onStateChange(handler),
    reportDrop: (paths) => connection.drop(paths),
    assetUrl: (path) => `${env.location.protocol ?? 'http:'}//${env.location.host}/asset/${encodeURIComponent(path)}?token=${encodeURIComponent(token)}`,
  };
}

function outsideBridge(): Bridge {
  const noop: Unlisten = () => {};
  return {
    insideShell: () => false,
    currentWindowLabel: () => null,
    windowLabel: () => Promise.resolve(null),
    isControllerWindow: () => false,
    isPillWindow: () => false,
    invoke: () => Promise.reject(BROWSER_ONLY),
    listen: () => Promise.resolve(noop),
    emit: () => Promise.resolve(),
    emitTo: () => Promise.resolve(),
    state: () => 'outside',
    onStateChange: () => noop,
    reportDrop: () => {},
    assetUrl: () => null,
  };
}
