// Front-end records for the app's diagnostics log, and the forwarding of console warnings and
// errors, uncaught page errors and unhandled rejections into it. A record that cannot be sent is
// dropped and never forwarded again (the guard below also stops a forwarding call from
// re-entering itself through the console).

export type FrontendLogSource = 'error' | 'warn' | 'info' | 'debug' | 'trace';

export type InvokeFn = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
export type LogFn = (source: FrontendLogSource, message: string) => Promise<void>;

/** Sends one record; a failure is passed on to the caller. */
export async function logFrontendDiagnostics(
  invoke: InvokeFn,
  source: FrontendLogSource,
  message: string,
): Promise<void> {
  await invoke('diagnostics_log_frontend', { source, message });
}

function renderArgument(value: unknown): string {
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // Cyclic or otherwise unserialisable: fall through to the plain form.
  }
  return String(value);
}

export function renderConsoleArguments(args: readonly unknown[]): string {
  return args.map(renderArgument).join(' ');
}

export interface PageErrorLike {
  message?: string;
  error?: unknown;
  filename?: string;
  lineno?: number;
  colno?: number;
}

/** The record text of an uncaught page error; null for errors that are not logged. */
export function renderPageError(event: PageErrorLike): string | null {
  const message = event.message !== undefined && event.message !== '' ? event.message : String(event.error);
  if (message.startsWith('ResizeObserver loop')) return null;
  if (event.filename === undefined || event.filename === '') return message;
  const file = event.filename.split(/[\\/]/).pop() ?? event.filename;
  return `${message} @ ${file}:${event.lineno ?? 0}:${event.colno ?? 0}`;
}

export interface ForwardingTarget {
  console: Pick<Console, 'warn' | 'error'>;
  onPageError(listener: (event: PageErrorLike) => void): void;
  onUnhandledRejection(listener: (reason: unknown) => void): void;
}

/** Wraps console.warn/error and listens for page errors; every record goes through `log`. */
export function installErrorForwarding(target: ForwardingTarget, log: LogFn): void {
  let forwarding = false;
  const forward = (source: FrontendLogSource, message: string): void => {
    if (forwarding) return;
    forwarding = true;
    try {
      log(source, message).catch(() => {});
    } catch {
      // A synchronous failure is dropped like a rejected one.
    } finally {
      forwarding = false;
    }
  };
  for (const source of ['warn', 'error'] as const) {
    const original = target.console[source].bind(target.console);
    target.console[source] = (...args: unknown[]) => {
      original(...args);
      forward(source, renderConsoleArguments(args));
    };
  }
  target.onPageError((event) => {
    const message = renderPageError(event);
    if (message !== null) forward('error', message);
  });
  target.onUnhandledRejection((reason) => forward('error', `Unhandled rejection: ${String(reason)}`));
}
