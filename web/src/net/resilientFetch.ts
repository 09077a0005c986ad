// The resilient fetch: one request under a profile of per-attempt time-outs, attempts and
// back-off, retried only where that is safe (no streamed body, and GET, HEAD or OPTIONS unless the
// caller allows more), under a total deadline that also covers reading the response body.
// Cancellation by the caller is passed on unchanged and never retried.

import { TimeoutError, isRetryableFailure } from './errors';
import { PROFILES, RETRYABLE_STATUSES, type ProfileName } from './profiles';

export type Transport = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

export interface ResilientInit extends RequestInit {
  profile: ProfileName;
  allowUnsafeRetry?: boolean;
  onAttempt?: (attempt: number, profile: ProfileName) => void;
  /** Options of the shell's client, passed through to the transport. */
  maxRedirections?: number;
  connectTimeout?: number;
}

const SAFE_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);

function isStream(body: unknown): boolean {
  return typeof ReadableStream !== 'undefined' && body instanceof ReadableStream;
}

/** Fires when either signal fires, with the reason of the first. */
export function combineSignals(caller: AbortSignal | undefined | null, attempt: AbortSignal): AbortSignal {
  if (caller === undefined || caller === null) return attempt;
  if (caller.aborted) return caller;
  const both = new AbortController();
  const onCaller = () => both.abort(caller.reason);
  const onAttempt = () => both.abort(attempt.reason);
  caller.addEventListener('abort', onCaller, { once: true });
  attempt.addEventListener('abort', onAttempt, { once: true });
  return both.signal;
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new Error('Request aborted');
}

/** Waits `ms`, ending early (with the signal's reason) when the caller aborts. */
function wait(ms: number, signal: AbortSignal | undefined | null): Promise<void> {
  if (signal?.aborted) return Promise.reject(abortReason(signal));
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortReason(signal as AbortSignal));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

function retryAfterMs(response: Response): number | null {
  const header = response.headers.get('retry-after');
  if (header === null || header.trim() === '') return null;
  const seconds = Number(header);
  if (!Number.isFinite(seconds) || seconds < 0) return null;
  return Math.max(0, Math.round(seconds * 1000));
}

function keepUrl(response: Response, url: string): Response {
  if (url !== '' && response.url !== url) Object.defineProperty(response, 'url', { value: url });
  return response;
}

const NO_CHUNK = 'Response body read returned no chunk';

/** Wraps the body so that every read must finish before the deadline; streams, never buffers. */
export function guardBody(response: Response, deadline: number, attempt: AbortController): Response {
  if (response.body === null) return response;
  const reader = response.body.getReader();
  const timeOut = (controller: ReadableStreamDefaultController<Uint8Array>) => {
    attempt.abort(new TimeoutError());
    reader.cancel().catch(() => {});
    controller.error(new TimeoutError());
  };
  const stream = new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        const left = deadline - Date.now();
        if (left <= 0) return timeOut(controller);
        let timer: ReturnType<typeof setTimeout> | undefined;
        const late = new Promise<'late'>((resolve) => {
          timer = setTimeout(() => resolve('late'), left);
        });
        let result: ReadableStreamReadResult<Uint8Array> | 'late';
        try {
          result = await Promise.race([reader.read(), late]);
        } catch (error) {
          clearTimeout(timer);
          reader.cancel(error).catch(() => {});
          controller.error(error);
          return;
        }
        clearTimeout(timer);
        if (result === 'late') return timeOut(controller);
        if (result.done) return controller.close();
        if (result.value === undefined) {
          const error = new Error(NO_CHUNK);
          reader.cancel(error).catch(() => {});
          controller.error(error);
          return;
        }
        controller.enqueue(result.value);
      },
      cancel(reason) {
        return reader.cancel(reason);
      },
    },
    { highWaterMark: 0 },
  );
  const guarded = new Response(stream, { status: response.status, statusText: response.statusText, headers: response.headers });
  return keepUrl(guarded, response.url);
}

export async function resilientFetch(transport: Transport, input: RequestInfo | URL, init: ResilientInit): Promise<Response> {
  const { profile: profileName, allowUnsafeRetry = false, onAttempt, ...rest } = init;
  const profile = PROFILES[profileName];
  const request = typeof Request !== 'undefined' && input instanceof Request ? input : null;
  const callerSignal = rest.signal ?? request?.signal ?? null;
  const method = (rest.method ?? request?.method ?? 'GET').toUpperCase();
  const body = rest.body !== undefined ? rest.body : request?.body;
  const retrySafe = !isStream(body) && (SAFE_METHODS.has(method) || allowUnsafeRetry);

  const deadline = Date.now() + profile.totalTimeoutMs;
  let lastFailure: unknown;
  let hasFailure = false;
  for (let attempt = 1; attempt <= profile.maxAttempts; attempt++) {
    const remaining = deadline - Date.now();
    if (remaining <= 0) throw hasFailure ? lastFailure : new TimeoutError();
    onAttempt?.(attempt, profileName);
    const attemptControl = new AbortController();
    let timedOut = false;
    const timer = setTimeout(
      () => {
        timedOut = true;
        attemptControl.abort(new TimeoutError());
      },
      Math.min(profile.timeoutMs, Math.max(1, remaining)),
    );
    const last = attempt === profile.maxAttempts;
    let response: Response;
    try {
      response = await transport(input, { ...rest, signal: combineSignals(callerSignal, attemptControl.signal) });
    } catch (error) {
      clearTimeout(timer);
      if (callerSignal?.aborted) throw error;
      const failure = timedOut ? new TimeoutError() : error;
      if (!retrySafe || !isRetryableFailure(failure) || last) throw failure;
      const delay = Math.min(profile.backoffMs[attempt - 1] ?? 0, profile.totalTimeoutMs);
      if (Date.now() + delay >= deadline) throw failure;
      lastFailure = failure;
      hasFailure = true;
      await wait(delay, callerSignal);
      continue;
    }
    clearTimeout(timer);
    if (!retrySafe || !RETRYABLE_STATUSES.has(response.status) || last) {
      return guardBody(response, deadline, attemptControl);
    }
    const delay = Math.min(retryAfterMs(response) ?? profile.backoffMs[attempt - 1] ?? 0, profile.totalTimeoutMs);
    if (Date.now() + delay >= deadline) return guardBody(response, deadline, attemptControl);
    await response.body?.cancel().catch(() => {});
    await wait(delay, callerSignal);
  }
  // Not reached: the last attempt always answers or fails above.
  throw hasFailure ? lastFailure : new TimeoutError();
}

const PRODUCT_HEADER = 'X-Orvi-App';
const PRODUCT_VALUE = 'typing';

/** The headers with the product header added unless one of that name is there; keeps the form. */
export function withProductHeader(headers: HeadersInit | undefined, request: Request | null): HeadersInit {
  const lower = PRODUCT_HEADER.toLowerCase();
  if (headers === undefined) {
    const copy = new Headers(request?.headers);
    if (!copy.has(lower)) copy.set(PRODUCT_HEADER, PRODUCT_VALUE);
    return copy;
  }
  if (headers instanceof Headers) {
    if (headers.has(lower)) return headers;
    const copy = new Headers(headers);
    copy.set(PRODUCT_HEADER, PRODUCT_VALUE);
    return copy;
  }
  if (Array.isArray(headers)) {
    return headers.some(([name]) => name.toLowerCase() === lower) ? headers : [...headers, [PRODUCT_HEADER, PRODUCT_VALUE]];
  }
  const record = headers as Record<string, string>;
  return Object.keys(record).some((name) => name.toLowerCase() === lower)
    ? record
    : { ...record, [PRODUCT_HEADER]: PRODUCT_VALUE };
}

/** Requests to the vendor's service: the product header, then the resilient fetch. */
export function vendorFetch(transport: Transport, input: RequestInfo | URL, init: ResilientInit): Promise<Response> {
  const request = typeof Request !== 'undefined' && input instanceof Request ? input : null;
  return resilientFetch(transport, input, { ...init, headers: withProductHeader(init.headers, request) });
}

/** Requests to own-key providers: no product header. */
export function providerFetch(transport: Transport, input: RequestInfo | URL, init: ResilientInit): Promise<Response> {
  return resilientFetch(transport, input, init);
}

/** {Authorization} when the getter yields a token within the limit; else no header. */
export async function bearerHeader(
  getToken: () => Promise<string | null | undefined>,
  limitMs = 5_000,
): Promise<Record<string, string>> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const late = new Promise<null>((resolve) => {
      timer = setTimeout(() => resolve(null), limitMs);
    });
    const token = await Promise.race([getToken(), late]);
    return typeof token === 'string' && token !== '' ? { Authorization: `Bearer ${token}` } : {};
  } catch {
    return {};
  } finally {
    clearTimeout(timer);
  }
}
