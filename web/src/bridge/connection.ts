// The page's one WebSocket to the app: waits for the app's hello before sending, correlates
// replies by id, dispatches events to listeners and reconnects with backoff after a close.
//
// Invariants: at most one socket is current; `ready` holds only while the current socket has
// said hello; every call and emit in `pending` is either still in `outbox` or was sent on the
// current socket. When that socket closes, every pending call and emit is rejected with
// CONNECTION_LOST (nothing is resent), so no call outlives the socket it waits on.

import { encodeDrop, encodeEmit, encodeInvoke, eventAccepted, parseServerMessage } from './protocol';

export const CONNECTION_LOST = 'The connection to the app was lost.';

export interface SocketHandle {
  send(text: string): void;
  close(): void;
}

export interface SocketCallbacks {
  onMessage(text: string): void;
  onClose(): void;
}

export type OpenSocket = (url: string, callbacks: SocketCallbacks) => SocketHandle;

export interface Timers {
  set(fn: () => void, delayMs: number): void;
}

export type ConnectionState = 'connecting' | 'connected' | 'disconnected';

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
  /** The window whose page emitted it; null for the app's own events. */
  sender: string | null;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;

export interface ConnectionOptions {
  url: string;
  openSocket: OpenSocket;
  timers: Timers;
  /** Called when an event handler throws; the other handlers still run. */
  reportHandlerError: (error: unknown) => void;
  retryMinMs?: number;
  retryMaxMs?: number;
}

interface Settle {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

interface Outgoing {
  text: string;
  /** Set for emits; invokes are settled through `pending`. */
  settle: Settle | null;
}

export class Connection {
  private readonly options: ConnectionOptions;
  private readonly retryMinMs: number;
  private readonly retryMaxMs: number;
  private socket: SocketHandle | null = null;
  private attempt = 0;
  private ready = false;
  private state: ConnectionState = 'disconnected';
  private retryDelayMs: number;
  private retryPending = false;
  private nextId = 1;
  private label: string | null = null;
  private readonly labelWaiters: Array<(label: string) => void> = [];
  private readonly pending = new Map<number, Settle>();
  private outbox: Outgoing[] = [];
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private readonly stateListeners = new Set<(state: ConnectionState) => void>();

  constructor(options: ConnectionOptions) {
    this.options = options;
    this.retryMinMs = options.retryMinMs ?? 250;
    this.retryMaxMs = options.retryMaxMs ?? 8000;
    this.retryDelayMs = this.retryMinMs;
  }

  start(): void {
    if (this.socket === null && !this.retryPending && this.state === 'disconnected') this.open();
  }

  currentLabel(): string | null {
    return this.label;
  }

  /** Resolves with the window label from the first hello. */
  whenLabel(): Promise<string> {
    if (this.label !== null) return Promise.resolve(this.label);
    return new Promise((resolve) => this.labelWaiters.push(resolve));
  }

  connectionState(): ConnectionState {
    return this.state;
  }

  onStateChange(handler: (state: ConnectionState) => void): () => void {
    this.stateListeners.add(handler);
    return () => this.stateListeners.delete(handler);
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.enqueue({ text: encodeInvoke(id, cmd, args), settle: null });
    });
  }

  /** Settles with the app's answer: a receiver that has not read this window's earlier events refuses it. */
  emit(event: string, payload: unknown, target: string | null): Promise<void> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve: () => resolve(), reject });
      this.enqueue({ text: encodeEmit(id, event, payload, target), settle: null });
    });
  }

  /** Reports files dropped on the page; nothing is answered. */
  drop(paths: readonly string[]): void {
    this.enqueue({ text: encodeDrop(paths), settle: null });
  }

  listen(event: string, handler: EventHandler): () => void {
    let handlers = this.listeners.get(event);
    if (handlers === undefined) {
      handlers = new Set();
      this.listeners.set(event, handlers);
    }
    // A wrapper per call, so the same handler listened twice is also unlistened one at a time.
    const entry: EventHandler = (e) => handler(e);
    handlers.add(entry);
    return () => {
      handlers.delete(entry);
      if (handlers.size === 0 && this.listeners.get(event) === handlers) this.listeners.delete(event);
    };
  }

  private open(): void {
    const attempt = ++this.attempt;
    this.setState('connecting');
    let handle: SocketHandle;
    try {
      handle = this.options.openSocket(this.options.url, {
        onMessage: (text) => {
          if (attempt === this.attempt) this.receive(text);
        },
        onClose: () => {
          if (attempt === this.attempt) this.lost();
        },
      });
    } catch {
      this.lost();
      return;
    }
    if (attempt === this.attempt) this.socket = handle;
    else handle.close();
  }

  private lost(): void {
    this.attempt++;
    this.socket = null;
    this.ready = false;
    const pending = [...this.pending.values()];
    const outbox = this.outbox;
    this.pending.clear();
    this.outbox = [];
    for (const call of pending) call.reject(CONNECTION_LOST);
    for (const item of outbox) item.settle?.reject(CONNECTION_LOST);
    this.setState('disconnected');
    const delayMs = this.retryDelayMs;
    this.retryDelayMs = Math.min(this.retryMaxMs, this.retryDelayMs * 2);
    this.retryPending = true;
    this.options.timers.set(() => {
      this.retryPending = false;
      this.open();
    }, delayMs);
  }

  private receive(text: string): void {
    const message = parseServerMessage(text);
    if (message === null) return;
    switch (message.type) {
      case 'hello':
        this.hello(message.label);
        return;
      case 'reply': {
        const call = this.pending.get(message.id);
        if (call === undefined) return;
        this.pending.delete(message.id);
        if (message.ok) call.resolve(message.value);
        else call.reject(message.error);
        return;
      }
      case 'event':
        if (eventAccepted(message.event, message.sender)) this.dispatch(message.event, message.payload, message.sender);
        return;
    }
  }

  private hello(label: string): void {
    this.ready = true;
    this.retryDelayMs = this.retryMinMs;
    if (this.label === null) {
      this.label = label;
      for (const waiter of this.labelWaiters.splice(0)) waiter(label);
    }
    // A failed send closes the socket and rejects what is left, which ends this loop.
    while (this.canSend() && this.outbox.length > 0) this.send(this.outbox.shift() as Outgoing);
    if (this.ready) this.setState('connected');
  }

  private enqueue(item: Outgoing): void {
    if (this.canSend()) this.send(item);
    else this.outbox.push(item);
  }

  private canSend(): boolean {
    return this.ready && this.socket !== null;
  }

  /** Sends on the current socket; only called when canSend(). */
  private send(item: Outgoing): void {
    const socket = this.socket as SocketHandle;
    try {
      socket.send(item.text);
    } catch {
      // A socket that cannot send is as good as closed.
      this.outbox.unshift(item);
      socket.close();
      this.lost();
      return;
    }
    item.settle?.resolve(undefined);
  }

  private dispatch(event: string, payload: unknown, sender: string | null): void {
    const handlers = this.listeners.get(event);
    if (handlers === undefined) return;
    for (const handler of [...handlers]) {
      try {
        handler({ event, payload, sender });
      } catch (error) {
        this.options.reportHandlerError(error);
      }
    }
  }

  private setState(state: ConnectionState): void {
    if (this.state === state) return;
    this.state = state;
    for (const listener of [...this.stateListeners]) listener(state);
  }
}
