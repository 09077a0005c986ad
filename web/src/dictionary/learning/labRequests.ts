// The lab's overview checks and continuations, carried out by the controller window for the
// application windows (the core takes the learning commands from the controller only): a lab
// window sends `dictionary-lab-request` to `main`, which answers the sender with
// `dictionary-lab-reply`. A continuation's round runs in the controller's scheduler.

import type { OverviewStart } from './records';

export const LAB_REQUEST_EVENT = 'dictionary-lab-request';
export const LAB_REPLY_EVENT = 'dictionary-lab-reply';
export const LAB_REPLY_TIMEOUT_MS = 20_000;
export const CONTROLLER_UNAVAILABLE = 'Das Steuerfenster antwortet nicht.';

export type LabAction = 'continuation' | 'retries' | 'continue';

export interface LabRequest {
  id: string;
  action: LabAction;
  runId?: string;
  language: string;
}
export interface LabReply {
  id: string;
  ok: boolean;
  value?: unknown;
  error?: string;
}

interface PageEvent {
  payload: unknown;
  sender: string | null;
}

export interface LabTransport {
  listen(event: string, handler: (event: PageEvent) => void): Promise<() => void>;
  emitTo(label: string, event: string, payload: unknown): Promise<void>;
}

const isRequest = (v: unknown): v is LabRequest => {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return typeof r['id'] === 'string' && (r['action'] === 'continuation' || r['action'] === 'retries' || r['action'] === 'continue') && typeof r['language'] === 'string';
};

const messageOf = (error: unknown): string =>
  typeof error === 'string' ? error : error instanceof Error ? error.message : String((error as { message?: unknown })?.message ?? error);

export interface LabServer {
  continuation(runId: string, language: string): Promise<unknown>;
  failureRetries(language: string): Promise<unknown>;
  continueOverview(runId: string, at: string, language: string): Promise<OverviewStart | null>;
  /** Hands a claimed run to the controller's rounds; throws when learning does not run. */
  runClaim(claim: OverviewStart): void;
  now(): string;
}

/** The controller's side: answers every lab request of an application window. */
export function serveLabRequests(transport: LabTransport, server: LabServer): Promise<() => void> {
  return transport.listen(LAB_REQUEST_EVENT, ({ payload, sender }) => {
    if (sender === null || !sender.startsWith('chat-') || !isRequest(payload)) return;
    const reply = (answer: Omit<LabReply, 'id'>) => transport.emitTo(sender, LAB_REPLY_EVENT, { id: payload.id, ...answer }).catch(() => {});
    const runId = typeof payload.runId === 'string' ? payload.runId : '';
    const work = async (): Promise<unknown> => {
      if (payload.action === 'retries') return server.failureRetries(payload.language);
      if (runId === '') throw new Error('Invalid run id.');
      if (payload.action === 'continuation') return server.continuation(runId, payload.language);
      const claim = await server.continueOverview(runId, server.now(), payload.language);
      if (claim === null || typeof claim !== 'object' || typeof claim.runId !== 'string' || claim.runId === '') return { claimed: false };
      server.runClaim(claim);
      return { claimed: true, runId: claim.runId };
    };
    work().then(
      (value) => reply({ ok: true, value: value ?? null }),
      (error: unknown) => reply({ ok: false, error: messageOf(error) }),
    );
  });
}

export interface LabClientTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** The lab's side: one request to the controller, answered by its reply or a time-out. */
export function createLabClient(transport: LabTransport, timers: LabClientTimers, newId: () => string) {
  return async function ask(action: LabAction, language: string, runId?: string): Promise<unknown> {
    const id = newId();
    let stop: (() => void) | null = null;
    let timer: unknown = null;
    try {
      return await new Promise<unknown>((resolve, reject) => {
        transport
          .listen(LAB_REPLY_EVENT, ({ payload }) => {
            const reply = payload as LabReply | null;
            if (reply === null || typeof reply !== 'object' || reply.id !== id) return;
            if (reply.ok) resolve(reply.value ?? null);
            else reject(new Error(reply.error ?? ''));
          })
          .then((off) => {
            stop = off;
            timer = timers.setTimeout(() => reject(new Error(CONTROLLER_UNAVAILABLE)), LAB_REPLY_TIMEOUT_MS);
            const request: LabRequest = runId === undefined ? { id, action, language } : { id, action, runId, language };
            return transport.emitTo('main', LAB_REQUEST_EVENT, request);
          })
          .catch(reject);
      });
    } finally {
      if (timer !== null) timers.clearTimeout(timer);
      (stop as (() => void) | null)?.();
    }
  };
}
