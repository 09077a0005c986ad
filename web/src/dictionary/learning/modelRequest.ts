// The dictionary rounds' one model request: the plan from the text route, one reserved send
// (a second one after a vendor 401 with a fresh token), the whole streamed answer under a total
// limit of 120 s.

import { text } from '../../i18n/locale';
import {
  ChatStreamError,
  planChatRequest,
  providerChatBody,
  readChatStream,
  resolveTextRoute,
  sendProviderChatRequest,
  type ChatPlan,
  type ChatRouteDeps,
} from '../../llm/chatRoute';
import type { FailureSignals } from '../../providers';

export const DICTIONARY_REQUEST_LIMIT_MS = 120_000;
export const NO_ATTEMPT = 'Anfragenlimit erreicht oder Inhalt inzwischen geändert.';
export const NO_CATALOG_MODEL = 'Kein Prüfmodell im Katalog verfügbar.';
export const REQUEST_CANCELLED = 'Die Gesamtschau wurde abgebrochen.';
export const REQUEST_TIMED_OUT = 'Die Gesamtschau hat die Zeitgrenze überschritten.';

export interface ModelTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ModelDeps {
  routes: ChatRouteDeps;
  signals(): FailureSignals;
  /** The account client's token with a forced refresh, and the drop of its cached token. */
  refreshAccessToken(baseUrl: string): Promise<string | null>;
  invalidateAccessToken(): void;
  timers?: ModelTimers;
}

export interface Turn {
  role: string;
  content: string;
}

export interface DictionaryRequest {
  systemPrompt: string;
  userPrompt: string;
  history: readonly Turn[];
  plan: ChatPlan;
  signal: AbortSignal;
  reserveAttempt(): Promise<boolean>;
}

export class DictionaryModelError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'DictionaryModelError';
  }
}

const cancelledReason = (signal: AbortSignal): unknown => signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');

/** The plan of the settings' text route for the dictionary purpose. */
export async function resolveDictionaryPlan(settings: Record<string, unknown>, signal: AbortSignal, deps: ModelDeps): Promise<ChatPlan> {
  const route = resolveTextRoute(settings, deps.routes);
  if (route.kind === 'unconfigured') throw new DictionaryModelError(text('dictionaryErrorNoModelConfigured'));
  let token: string | null = null;
  if (route.kind === 'managed') token = await deps.routes.ensureAccessToken(route.baseUrl, signal);
  if (signal.aborted) throw cancelledReason(signal);
  const plan = await planChatRequest(route, 'dictionary', deps.routes, signal, token);
  if (plan.url === null) throw new DictionaryModelError(NO_CATALOG_MODEL);
  return plan;
}

function vendorBody(plan: ChatPlan, request: DictionaryRequest): string {
  return JSON.stringify({
    app_id: 'orvi-typing',
    typing_task: 'dictionary',
    model: plan.model,
    stream: true,
    messages: [
      { role: 'system', content: request.systemPrompt },
      ...request.history.map((turn) => ({ role: turn.role, content: turn.content })),
      { role: 'user', content: request.userPrompt },
    ],
  });
}

/** The whole answer text, or null when the model streamed an empty answer. */
export async function requestDictionaryModel(request: DictionaryRequest, deps: ModelDeps): Promise<string | null> {
  const { plan, signal } = request;
  if (signal.aborted) throw cancelledReason(signal);
  const timers: ModelTimers = deps.timers ?? {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
  const own = new AbortController();
  const follow = () => own.abort(cancelledReason(signal));
  signal.addEventListener('abort', follow, { once: true });
  const timer = timers.setTimeout(() => own.abort(new DOMException(REQUEST_TIMED_OUT, 'TimeoutError')), DICTIONARY_REQUEST_LIMIT_MS);
  try {
    const send = async (current: ChatPlan): Promise<Response> => {
      if (!(await request.reserveAttempt())) throw new DictionaryModelError(NO_ATTEMPT);
      if (own.signal.aborted) throw cancelledReason(own.signal);
      const url = current.url ?? '';
      if (current.route.kind === 'byok') {
        const body = providerChatBody(current.route, deps.routes, request.systemPrompt, request.userPrompt, request.history);
        return sendProviderChatRequest(current, body, deps.routes, own.signal);
      }
      return current.send(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...current.headers },
        body: vendorBody(current, request),
        profile: 'title',
        signal: own.signal,
      });
    };
    let response = await send(plan);
    if (plan.route.kind === 'managed' && response.status === 401) {
      deps.invalidateAccessToken();
      const fresh = await deps.refreshAccessToken(plan.route.baseUrl).catch(() => null);
      if (fresh) {
        response.body?.cancel().catch(() => {});
        const headers = { ...plan.headers, Authorization: `Bearer ${fresh}` };
        response = await send({ ...plan, headers });
      }
    }
    try {
      return await readChatStream(response, deps.signals(), undefined, own.signal);
    } catch (error) {
      if (error instanceof ChatStreamError && error.code === 'empty_response') {
        if (own.signal.aborted) throw new DictionaryModelError(signal.aborted ? REQUEST_CANCELLED : REQUEST_TIMED_OUT);
        return null;
      }
      throw error;
    }
  } finally {
    timers.clearTimeout(timer);
    signal.removeEventListener('abort', follow);
  }
}
