// The dictation service watcher of a window: the core's answer to `dictation_service_state`
// ("offline", "service_down" or "ok"), polled with a back-off while it is not "ok". While the
// service is remembered as down and a service base is known, each poll first probes the
// service's health endpoint and, when it answers, tells the core to forget the failure.
//
// States: idle (state "ok" or nobody subscribed: no timer) and polling (a timer pending, or a
// poll under way). The generation counter makes a poll obsolete when a newer poll, a recheck or
// a reset happened meanwhile: an obsolete poll neither acts on its probe nor reschedules. When
// the last subscriber leaves, the watcher returns to {ok, null} with the first delay.

export interface ServiceState {
  state: string;
  recheckInMs: number | null;
}

export interface WatcherEnv {
  insideShell(): boolean;
  invoke(cmd: string): Promise<unknown>;
  /** A GET of `url`; resolves with the status, rejects on a network error or an abort. */
  fetch(url: string, signal: AbortSignal): Promise<{ status: number }>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const FIRST_DELAY_MS = 2_000;
export const LARGEST_DELAY_MS = 30_000;
export const PROBE_LIMIT_MS = 5_000;
const HINT_MARGIN_MS = 250;
const SHORTEST_HINT_MS = 1_000;

const OK: ServiceState = { state: 'ok', recheckInMs: null };

/** The reply of the service-state commands, or null for anything else. */
function readState(value: unknown): ServiceState | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record['state'] !== 'string') return null;
  const hint = record['recheckInMs'];
  return { state: record['state'], recheckInMs: typeof hint === 'number' && Number.isFinite(hint) ? hint : null };
}

export class ServiceStateWatcher {
  private current: ServiceState = OK;
  private readonly subscribers = new Set<(state: string) => void>();
  private timer: unknown = null;
  private backoff = FIRST_DELAY_MS;
  private base = '';
  private generation = 0;

  constructor(private readonly env: WatcherEnv) {}

  state(): ServiceState {
    return this.current;
  }

  setBase(url: string): void {
    this.base = url.replace(/\/+$/, '');
  }

  subscribe(listener: (state: string) => void): () => void {
    this.subscribers.add(listener);
    return () => {
      if (!this.subscribers.delete(listener) || this.subscribers.size > 0) return;
      this.cancelTimer();
      this.generation += 1;
      this.current = OK;
      this.backoff = FIRST_DELAY_MS;
    };
  }

  async refresh(): Promise<void> {
    await this.ask('dictation_service_state');
  }

  async forget(): Promise<void> {
    await this.ask('dictation_forget_service_failure');
  }

  recheckNow(): Promise<void> {
    this.backoff = FIRST_DELAY_MS;
    this.generation += 1;
    return this.poll();
  }

  private async ask(cmd: string): Promise<void> {
    if (!this.env.insideShell()) return;
    let reply: unknown;
    try {
      reply = await this.env.invoke(cmd);
    } catch {
      return;
    }
    const next = readState(reply);
    if (next !== null) this.apply(next);
  }

  private apply(next: ServiceState): void {
    const changed = next.state !== this.current.state;
    this.current = next;
    if (changed) this.backoff = FIRST_DELAY_MS;
    this.schedule();
    if (changed) for (const listener of [...this.subscribers]) listener(next.state);
  }

  private schedule(): void {
    this.cancelTimer();
    if (this.current.state === 'ok' || this.subscribers.size === 0) return;
    const hint = this.current.recheckInMs;
    const limit = hint === null ? Infinity : Math.max(hint + HINT_MARGIN_MS, SHORTEST_HINT_MS);
    this.timer = this.env.setTimeout(() => {
      this.timer = null;
      void this.poll();
    }, Math.min(this.backoff, limit));
  }

  private cancelTimer(): void {
    if (this.timer === null) return;
    this.env.clearTimeout(this.timer);
    this.timer = null;
  }

  private async poll(): Promise<void> {
    this.cancelTimer();
    const my = ++this.generation;
    try {
      if (this.current.state === 'service_down' && this.base !== '' && (await this.probe())) {
        if (this.generation !== my) return;
        await this.forget();
        return;
      }
      if (this.generation !== my) return;
      this.backoff = Math.min(this.backoff * 2, LARGEST_DELAY_MS);
      await this.refresh();
    } finally {
      if (this.generation === my && this.timer === null) this.schedule();
    }
  }

  private async probe(): Promise<boolean> {
    const abort = new AbortController();
    // The abort also ends the wait when the transport does not honour the signal.
    const aborted = new Promise<never>((_, reject) =>
      abort.signal.addEventListener('abort', () => reject(new Error('aborted')), { once: true }),
    );
    const limit = this.env.setTimeout(() => abort.abort(), PROBE_LIMIT_MS);
    try {
      const response = await Promise.race([this.env.fetch(`${this.base}/healthz`, abort.signal), aborted]);
      return response.status >= 200 && response.status < 300;
    } catch {
      return false;
    } finally {
      this.env.clearTimeout(limit);
    }
  }
}
