// Test double of the bridge environment: a scripted app end of the WebSocket, a manual timer
// queue, an in-memory session storage and a recording history.

import type { BridgeEnv } from './bridge';
import type { SocketCallbacks } from './connection';

export class FakeSocket {
  readonly sent: Array<Record<string, unknown>> = [];
  closed = false;
  constructor(
    readonly url: string,
    private readonly callbacks: SocketCallbacks,
  ) {}

  /** What the page sent, parsed. */
  send(text: string): void {
    if (this.closed) throw new Error('send on a closed socket');
    this.sent.push(JSON.parse(text) as Record<string, unknown>);
  }
  close(): void {
    this.closed = true;
  }
  /** The app side: deliver one message to the page. */
  deliver(message: unknown): void {
    this.callbacks.onMessage(typeof message === 'string' ? message : JSON.stringify(message));
  }
  hello(label: string): void {
    this.deliver({ type: 'hello', label });
  }
  /** The app side closes the connection. */
  drop(): void {
    this.closed = true;
    this.callbacks.onClose();
  }
}

export class FakeEnv implements BridgeEnv {
  readonly sockets: FakeSocket[] = [];
  readonly scheduled: Array<{ fn: () => void; delayMs: number }> = [];
  readonly storageMap = new Map<string, string>();
  readonly replaced: string[] = [];
  readonly handlerErrors: unknown[] = [];
  location: BridgeEnv['location'];

  constructor(hash: string, path = '/index.html', search = '') {
    this.location = { hash, host: '127.0.0.1:40123', pathname: path, search };
  }

  history: BridgeEnv['history'] = {
    state: null,
    replaceState: (_data: unknown, _unused: string, url?: string) => {
      this.replaced.push(url ?? '');
    },
  };
  storage: BridgeEnv['storage'] = {
    getItem: (key) => this.storageMap.get(key) ?? null,
    setItem: (key, value) => void this.storageMap.set(key, value),
  };
  openSocket: BridgeEnv['openSocket'] = (url, callbacks) => {
    const socket = new FakeSocket(url, callbacks);
    this.sockets.push(socket);
    return socket;
  };
  timers: BridgeEnv['timers'] = { set: (fn, delayMs) => void this.scheduled.push({ fn, delayMs }) };
  reportHandlerError = (error: unknown): void => void this.handlerErrors.push(error);

  get socket(): FakeSocket {
    const last = this.sockets.at(-1);
    if (last === undefined) throw new Error('no socket opened');
    return last;
  }
  /** Runs the timers that are due now (all of them; the bridge only uses one at a time). */
  fireTimers(): number[] {
    const due = this.scheduled.splice(0);
    for (const t of due) t.fn();
    return due.map((t) => t.delayMs);
  }
}

/** Settles pending microtasks, so promise callbacks have run. */
export const flush = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));
