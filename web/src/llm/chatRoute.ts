// The front end's language-model route, shared by the dictation titles and the dictionary rounds
// of the controller window (text actions are the core's): the route from the settings, the plan
// of one request, the own-key request with its failure codes, and the reader of a streamed
// chat-completions reply.

import { checkProviderEndpoint, classifyProviderFailure, failureParts, normalizeBaseUrl, readProviderFailure } from '../providers';
import type { FailureSignals, Preset, ProviderFailure } from '../providers';

export type UnconfiguredReason = 'no_provider' | 'no_model' | 'disabled' | 'invalid_url' | 'no_key';
export type TextRoute =
  | { kind: 'managed'; baseUrl: string }
  | { kind: 'byok'; baseUrl: string; model: string; providerId: string; preset: string; reasoning: string }
  | { kind: 'unconfigured'; reason: UnconfiguredReason };

export type ChatPurpose = 'title' | 'dictionary';
export type ChatSender = (url: string, init: RequestInit & { profile: 'chat' | 'title' | 'metadata' | 'background'; connectTimeout?: number; maxRedirections?: number }) => Promise<Response>;

export interface ChatPlan {
  route: TextRoute;
  model: string | null;
  url: string | null;
  headers: Record<string, string>;
  send: ChatSender;
}

export class TextRouteUnconfiguredError extends Error {
  readonly reason: UnconfiguredReason;
  constructor(reason: UnconfiguredReason) {
    super(`text_route_unconfigured:${reason}`);
    this.name = 'TextRouteUnconfiguredError';
    this.reason = reason;
  }
}

export class ByokRequestError extends Error {
  readonly code: string;
  readonly status: number | null;
  readonly detail?: string;
  constructor(code: string, status: number | null, detail?: string) {
    super(code);
    this.name = 'ByokRequestError';
    this.code = code;
    this.status = status;
    if (detail !== undefined && detail !== '') this.detail = detail;
  }
}

export type ChatStreamCode = 'invalid_response' | 'text_action_failed' | 'incomplete_response' | 'empty_response';
export class ChatStreamError extends Error {
  readonly code: ChatStreamCode;
  readonly failure: (Omit<ProviderFailure, 'status'> & { status: number | null }) | null;
  constructor(code: ChatStreamCode, failure: ChatStreamError['failure'] = null) {
    super(code);
    this.name = 'ChatStreamError';
    this.code = code;
    this.failure = failure;
  }
}

/** What the routes read of the rest of the page. */
export interface ChatRouteDeps {
  presetById(id: string): Preset | null;
  failureSignals(): FailureSignals;
  vendorBaseUrl(settings: Record<string, unknown>): string;
  getProviderApiKey(providerId: string): Promise<string | null | undefined>;
  requestModelId(baseUrl: string, purpose: 'title' | 'quick', signal?: AbortSignal): Promise<string | null>;
  ensureAccessToken(baseUrl: string, signal?: AbortSignal): Promise<string | null>;
  /** The network layer's vendor request (adds `X-Orvi-App` unless present) and its own-key request. */
  fetchVendor: ChatSender;
  fetchProvider: ChatSender;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

function presetOf(deps: ChatRouteDeps, id: string): Preset | null {
  return deps.presetById(id) ?? deps.presetById('custom');
}

function keyRequired(preset: Preset | null, baseUrl: string): boolean {
  const policy = preset?.auth.keyPolicy ?? 'required';
  if (policy === 'optional') return false;
  if (policy === 'loopback-optional') {
    const check = checkProviderEndpoint(baseUrl);
    return !(check.ok && check.loopback);
  }
  return true;
}

function levelsOf(preset: Preset | null): string[] {
  const levels = preset?.reasoningLevels;
  return Array.isArray(levels) && levels.length > 0 ? levels : ['low'];
}

/** The route of the settings, checked in a fixed order; the first check that fails decides. */
export function resolveTextRoute(settings: Record<string, unknown>, deps: ChatRouteDeps): TextRoute {
  if (settings['modelSource'] !== 'byok') return { kind: 'managed', baseUrl: deps.vendorBaseUrl(settings) };
  const slot = isRecord(settings['byokSlots']) && isRecord(settings['byokSlots']['text']) ? settings['byokSlots']['text'] : {};
  const providerId = text(slot['provider']);
  if (providerId === '') return { kind: 'unconfigured', reason: 'no_provider' };
  const providers = Array.isArray(settings['providers']) ? settings['providers'].filter(isRecord) : [];
  const entry = providers.find((p) => p['id'] === providerId);
  if (entry === undefined) return { kind: 'unconfigured', reason: 'no_provider' };
  const model = text(slot['model']);
  if (model === '') return { kind: 'unconfigured', reason: 'no_model' };
  if (entry['enabled'] === false) return { kind: 'unconfigured', reason: 'disabled' };
  const baseUrl = text(entry['baseUrl']);
  if (!checkProviderEndpoint(baseUrl).ok) return { kind: 'unconfigured', reason: 'invalid_url' };
  const presetId = deps.presetById(text(entry['preset'])) !== null ? text(entry['preset']) : 'custom';
  const preset = presetOf(deps, presetId);
  if (preset?.chat !== true) return { kind: 'unconfigured', reason: 'no_provider' };
  if (keyRequired(preset, baseUrl) && entry['keyPresent'] !== true) return { kind: 'unconfigured', reason: 'no_key' };
  const wanted = typeof slot['reasoning'] === 'string' ? slot['reasoning'] : 'low';
  const reasoning = levelsOf(preset).includes(wanted) ? wanted : 'low';
  return { kind: 'byok', baseUrl, model, providerId, preset: presetId, reasoning };
}

const failing = (error: Error): ChatSender => () => Promise.reject(error);

/** The key of a plan's headers, to hide it in failure details. */
export function keyOfHeaders(headers: Record<string, string>): string {
  const auth = headers['Authorization'] ?? headers['authorization'];
  if (auth !== undefined) return auth.replace(/^(bearer|token)\s+/i, '').trim();
  return (headers['xi-api-key'] ?? '').trim();
}

/** One prepared request; `token` (even null) replaces asking the account client. */
export async function planChatRequest(
  route: TextRoute,
  purpose: ChatPurpose,
  deps: ChatRouteDeps,
  signal?: AbortSignal,
  token?: string | null,
): Promise<ChatPlan> {
  if (route.kind === 'unconfigured') {
    return { route, model: null, url: null, headers: {}, send: failing(new TextRouteUnconfiguredError(route.reason)) };
  }
  if (route.kind === 'byok') {
    const preset = presetOf(deps, route.preset);
    const path = preset?.endpoints?.['chat'];
    const base = normalizeBaseUrl(route.baseUrl);
    if (typeof path !== 'string' || path === '' || base === '') throw new TextRouteUnconfiguredError('invalid_url');
    const url = path.startsWith('/') ? `${base}${path}` : `${base}/${path}`;
    const key = ((await deps.getProviderApiKey(route.providerId)) ?? '').trim();
    const headers: Record<string, string> = {};
    if (key !== '') {
      const kind = preset?.auth.kind;
      if (kind === 'token') headers['Authorization'] = `Token ${key}`;
      else if (kind === 'xi-api-key') headers['xi-api-key'] = key;
      else headers['Authorization'] = `Bearer ${key}`;
    }
    return { route, model: route.model, url, headers, send: deps.fetchProvider };
  }
  const model = purpose === 'title' ? await deps.requestModelId(route.baseUrl, 'title', signal) : 'typing-text';
  const bearer = token !== undefined ? token : await deps.ensureAccessToken(route.baseUrl, signal);
  const headers: Record<string, string> = bearer ? { Authorization: `Bearer ${bearer}` } : {};
  let url: string | null = model ? `${normalizeBaseUrl(route.baseUrl)}/chat/completions` : null;
  if (purpose === 'title' && !bearer) url = null;
  const send = url === null ? failing(new TextRouteUnconfiguredError('no_model')) : deps.fetchVendor;
  return { route, model, url, headers, send };
}

/** Extra body members of the route's reasoning level. */
export function reasoningFields(route: TextRoute, deps: ChatRouteDeps): Record<string, unknown> {
  if (route.kind !== 'byok' || route.reasoning === 'low') return {};
  const entry = presetOf(deps, route.preset)?.reasoningParameters?.[route.reasoning];
  return isRecord(entry) ? { ...entry } : {};
}

export function providerChatBody(
  route: TextRoute,
  deps: ChatRouteDeps,
  system: string,
  user: string,
  history: readonly { role: string; content: string }[] = [],
): Record<string, unknown> {
  const model = route.kind === 'byok' ? route.model : null;
  return {
    model,
    stream: true,
    ...reasoningFields(route, deps),
    messages: [{ role: 'system', content: system }, ...history.map((h) => ({ role: h.role, content: h.content })), { role: 'user', content: user }],
  };
}

const BYOK_CODES: Record<string, string> = {
  key_invalid: 'byok_key_invalid',
  quota_exhausted: 'byok_quota_exhausted',
  model_missing: 'byok_model_missing',
  format_rejected: 'byok_format_rejected',
  endpoint_missing: 'byok_endpoint_not_found',
  redirect: 'byok_endpoint_invalid',
  too_large: 'audio_too_long',
  rate_limited: 'rate_limited',
};
export const byokErrorCode = (failure: { code: string }): string => BYOK_CODES[failure.code] ?? 'provider_failed';

const isCancellation = (error: unknown, signal?: AbortSignal): boolean =>
  signal?.aborted === true || (error instanceof DOMException && error.name === 'AbortError');

/** The own-key request: a 2xx response, or `ByokRequestError` (cancellation passed on). */
export async function sendProviderChatRequest(
  plan: ChatPlan,
  body: unknown,
  deps: ChatRouteDeps,
  signal?: AbortSignal,
  method = 'POST',
): Promise<Response> {
  if (plan.url === null) return plan.send('', { profile: 'chat' });
  const key = keyOfHeaders(plan.headers);
  let response: Response;
  try {
    response = await plan.send(plan.url, {
      method,
      headers: { 'Content-Type': 'application/json', ...plan.headers },
      ...(body !== undefined ? { body: JSON.stringify(body) } : {}),
      maxRedirections: 0,
      connectTimeout: 8000,
      profile: 'chat',
      ...(signal !== undefined ? { signal } : {}),
    });
  } catch (error) {
    if (isCancellation(error, signal)) throw error;
    const message = error instanceof Error ? error.message : String(error);
    const hidden = key === '' ? message : message.split(key).join('[redacted]');
    throw new ByokRequestError(/redirect/i.test(message) ? 'byok_endpoint_invalid' : 'byok_unreachable', null, hidden.slice(0, 300));
  }
  if (response.status >= 200 && response.status <= 299) return response;
  const { failure, detail } = await readProviderFailure(response, key, deps.failureSignals());
  throw new ByokRequestError(byokErrorCode(failure), response.status, detail);
}

function classifyEvent(event: Record<string, unknown>, signals: FailureSignals): ChatStreamError['failure'] {
  const error = event['error'];
  const code = isRecord(error) ? error['code'] : undefined;
  const status = typeof code === 'number' && Number.isInteger(code) && code >= 100 && code <= 599 ? code : 0;
  const { codes, message } = failureParts(JSON.stringify(event));
  const failure = classifyProviderFailure(status, codes, message, signals);
  return { ...failure, status: status === 0 ? null : failure.status };
}

const emptyError = (v: unknown): boolean => v === undefined || v === null || v === false || v === 0 || v === '';

/** The whole answer of a streamed reply; `onText` sees the text so far after every piece. */
export async function readChatStream(
  response: Response,
  signals: FailureSignals,
  onText?: (text: string) => void,
  signal?: AbortSignal,
): Promise<string> {
  if (response.status < 200 || response.status > 299 || response.body === null) {
    response.body?.cancel().catch(() => {});
    throw new Error(`http_${response.status}`);
  }
  const reader = response.body.getReader();
  const reason = () => signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError');
  const onAbort = () => {
    reader.cancel().catch(() => {});
  };
  signal?.addEventListener('abort', onAbort, { once: true });
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  let answer = '';
  let finish: string | null = null;
  let done = false;
  const line = (raw: string): void => {
    const trimmed = raw.trim();
    if (!trimmed.startsWith('data:')) return;
    const payload = trimmed.slice(5).trim();
    if (payload === '[DONE]') {
      done = true;
      return;
    }
    let event: unknown;
    try {
      event = JSON.parse(payload);
    } catch {
      throw new ChatStreamError('invalid_response');
    }
    if (!isRecord(event)) return;
    if (!emptyError(event['error'])) throw new ChatStreamError('text_action_failed', classifyEvent(event, signals));
    const choice = Array.isArray(event['choices']) && isRecord(event['choices'][0]) ? event['choices'][0] : null;
    if (choice === null) return;
    const reasonText = choice['finish_reason'];
    if (typeof reasonText === 'string' && reasonText !== '') {
      if (reasonText !== 'stop' && reasonText !== 'tool_calls') throw new ChatStreamError('incomplete_response');
      finish = reasonText;
    }
    const delta = isRecord(choice['delta']) ? choice['delta']['content'] : undefined;
    if (typeof delta === 'string' && delta !== '') {
      answer += delta;
      onText?.(answer);
    }
  };
  try {
    while (!done) {
      if (signal?.aborted) throw reason();
      let chunk: ReadableStreamReadResult<Uint8Array>;
      try {
        chunk = await reader.read();
      } catch (error) {
        if (signal?.aborted) throw reason();
        throw error;
      }
      if (signal?.aborted) throw reason();
      if (chunk.done) {
        pending += decoder.decode();
        if (pending.trim() !== '') line(pending);
        pending = '';
        break;
      }
      pending += decoder.decode(chunk.value, { stream: true });
      let feed: number;
      while (!done && (feed = pending.indexOf('\n')) >= 0) {
        const piece = pending.slice(0, feed);
        pending = pending.slice(feed + 1);
        line(piece);
      }
    }
    if (signal?.aborted) throw reason();
  } finally {
    signal?.removeEventListener('abort', onAbort);
    reader.cancel().catch(() => {});
    reader.releaseLock();
  }
  if (finish === 'tool_calls') throw new ChatStreamError('incomplete_response');
  if (!done && finish !== 'stop') throw new ChatStreamError('incomplete_response');
  if (answer.trim() === '') throw new ChatStreamError('empty_response');
  return answer;
}
