// The account service's error body turned into a user text, and the client's error type.

import type { TextEntry } from '../i18n/textTable';

export type AccountErrorCode = 'auth-changed' | 'auth-expired' | 'auth-unavailable';

export class AccountError extends Error {
  readonly code?: AccountErrorCode;
  readonly retryAfterSeconds?: number;
  constructor(message: string, options: { code?: AccountErrorCode; retryAfterSeconds?: number } = {}) {
    super(message);
    this.name = 'AccountError';
    if (options.code !== undefined) this.code = options.code;
    if (options.retryAfterSeconds !== undefined) this.retryAfterSeconds = options.retryAfterSeconds;
  }
}

export type Translate = (key: string) => TextEntry;

export interface ServerErrorText {
  text: string;
  code: string | null;
  retryAfter?: number;
}

/** A plain text of the table; an operation entry gets `arg`. */
export function textOf(t: Translate, key: string, arg = ''): string {
  const entry = t(key);
  return typeof entry === 'function' ? entry(arg) : entry;
}

const withRetry = (out: ServerErrorText, retryAfter: number | undefined): ServerErrorText => (retryAfter === undefined ? out : { ...out, retryAfter });

/** The body as JSON; an unreadable body (a read error too) is null. */
export async function readJson(response: Response): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return null;
  }
}

/** The user text of a failed reply: the rate-limit countdown, the code's text, the message, else the fallback. */
export async function serverErrorText(response: Response, fallback: string, t: Translate): Promise<ServerErrorText> {
  const body = await readJson(response);
  const error =
    typeof body === 'object' && body !== null && typeof (body as { error?: unknown }).error === 'object'
      ? ((body as { error: Record<string, unknown> }).error ?? {})
      : {};
  const code = typeof error['code'] === 'string' ? error['code'] : null;
  const rawRetry = error['retry_after'];
  const retryAfter = typeof rawRetry === 'number' && Number.isFinite(rawRetry) && rawRetry > 0 ? Math.ceil(rawRetry) : undefined;
  if (code === 'email_rate_limited' && retryAfter !== undefined) {
    return { text: textOf(t, 'authErrorEmailRetryIn').replace('{seconds}', String(retryAfter)), code, retryAfter };
  }
  if (code !== null) {
    const key = `authError_${code}`;
    const entry = t(key);
    if (entry !== key) return withRetry({ text: textOf(t, key), code }, retryAfter);
  }
  const message = error['message'];
  if (typeof message === 'string' && message !== '') return withRetry({ text: message, code }, retryAfter);
  return withRetry({ text: fallback, code }, retryAfter);
}
