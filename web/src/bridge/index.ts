// The page's bridge: one instance per page, made on first use from the real browser environment.
// Screens import the primitives from here.

import { createBridge, type Bridge, type CommandArgs, type Unlisten } from './bridge';
import { browserEnv } from './browser';
import type { EventHandler } from './connection';
import { installErrorForwarding, logFrontendDiagnostics as sendFrontendRecord, type FrontendLogSource } from './diagnostics';

export { BROWSER_ONLY, CONTROLLER_LABEL, PILL_LABEL } from './bridge';
export type { Bridge, BridgeState, CommandArgs, Unlisten } from './bridge';
export { CONNECTION_LOST } from './connection';
export type { BridgeEvent, EventHandler } from './connection';
export type { FrontendLogSource } from './diagnostics';

let instance: Bridge | null = null;

/** The page's bridge; the first call reads the window token and starts connecting. */
export function bridge(): Bridge {
  instance ??= createBridge(browserEnv());
  return instance;
}

export const insideShell = (): boolean => bridge().insideShell();
export const currentWindowLabel = (): string | null => bridge().currentWindowLabel();
export const windowLabel = (): Promise<string | null> => bridge().windowLabel();
export const isControllerWindow = (): boolean => bridge().isControllerWindow();
export const isPillWindow = (): boolean => bridge().isPillWindow();
export const invoke = <T = unknown>(cmd: string, args?: CommandArgs): Promise<T> => bridge().invoke<T>(cmd, args);
export const listen = <T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> => bridge().listen<T>(event, handler);
export const emit = (event: string, payload?: unknown): Promise<void> => bridge().emit(event, payload);
export const emitTo = (label: string, event: string, payload?: unknown): Promise<void> => bridge().emitTo(label, event, payload);
export const reportDrop = (paths: readonly string[]): void => bridge().reportDrop(paths);
export const assetUrl = (path: string): string | null => bridge().assetUrl(path);

/** One record for the diagnostics log; a failure is passed on. */
export const logFrontendDiagnostics = (source: FrontendLogSource, message: string): Promise<void> =>
  sendFrontendRecord((cmd, args) => bridge().invoke(cmd, args), source, message);

/** Starts the bridge, forwards page errors into the diagnostics log and exposes the bridge. */
export function bootBridge(): Bridge {
  const page = bridge();
  installErrorForwarding(
    {
      console: window.console,
      onPageError: (listener) => window.addEventListener('error', listener),
      onUnhandledRejection: (listener) => window.addEventListener('unhandledrejection', (event) => listener(event.reason)),
    },
    logFrontendDiagnostics,
  );
  // The same object the page uses, read-only; lets a driving browser call it directly.
  Object.defineProperty(window, '__orvi_bridge', { value: Object.freeze(page), enumerable: false });
  return page;
}

import { createOperations, type Operations } from './operations';

let ops: Operations | null = null;
/** The named operations over the page's bridge. */
export function operations(): Operations {
  ops ??= createOperations({
    invoke: (cmd, args) => bridge().invoke(cmd, args),
    listen: (event, handler) => bridge().listen(event, handler),
    emit: (event, payload) => bridge().emit(event, payload),
  });
  return ops;
}
export * from './operations';
export { storeFile, type StoreFile, type StoreLoadOptions } from './store';
