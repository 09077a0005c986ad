// One classification of a provider's failed answer, from its status, its error codes and its
// message, by the failure signals of the presets.

import type { FailureSignalGroup, FailureSignals } from './presets';

export type ProviderFailureCode =
  | 'redirect'
  | 'quota_exhausted'
  | 'key_invalid'
  | 'model_missing'
  | 'format_rejected'
  | 'endpoint_missing'
  | 'too_large'
  | 'rate_limited'
  | 'provider_failed';

export interface ProviderFailure {
  code: ProviderFailureCode;
  retryable: boolean;
  status: number;
}

const READ_LIMIT_BYTES = 65_536;
const PARSE_LIMIT_CHARS = 4_096;
const DETAIL_LIMIT = 300;

const usable = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

/** The candidate codes and the lower-cased message of a failure body. */
export function failureParts(text: string): { codes: string[]; message: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { codes: [], message: text.toLowerCase() };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return { codes: [], message: (typeof value === 'string' ? value : text).toLowerCase() };
  }
  const o = value as Record<string, unknown>;
  const error = typeof o['error'] === 'object' && o['error'] !== null && !Array.isArray(o['error']) ? (o['error'] as Record<string, unknown>) : null;
  const codes = [o['code'], o['type'], error?.['code'], error?.['type']].filter(usable).map((c) => c.trim().toLowerCase());
  const detail = o['detail'];
  const parts = [
    o['message'],
    error?.['message'],
    typeof o['error'] === 'string' ? o['error'] : undefined,
    typeof detail === 'string' ? detail : detail !== undefined && detail !== null && typeof detail === 'object' ? JSON.stringify(detail) : undefined,
  ];
  const message = parts
    .filter(usable)
    .map((p) => p.trim())
    .join(' ')
    .toLowerCase();
  return { codes, message };
}

function hits(group: FailureSignalGroup, codes: string[], message: string, byMessage: boolean): boolean {
  if (codes.some((c) => group.codes.includes(c))) return true;
  if (!byMessage || message === '') return false;
  return group.messages.some((words) => words.length > 0 && words.every((w) => message.includes(w)));
}

export function classifyProviderFailure(status: number, codes: string[], message: string, signals: FailureSignals): ProviderFailure {
  const row = (code: ProviderFailureCode, retryable = false): ProviderFailure => ({ code, retryable, status });
  if (status >= 300 && status <= 399) return row('redirect');
  if (hits(signals.quota, codes, message, true)) return row('quota_exhausted');
  if (status === 401) return row('key_invalid');
  if (status === 402) return row('quota_exhausted');
  if ([400, 404, 422].includes(status) && hits(signals.model, codes, message, true)) return row('model_missing');
  if (status === 415 || ([400, 422].includes(status) && hits(signals.format, codes, message, true))) return row('format_rejected');
  if (status === 403 && hits(signals.key, codes, message, false)) return row('key_invalid');
  if (status === 404) return row('endpoint_missing');
  if (status === 413) return row('too_large');
  if (status === 429) return row('rate_limited', true);
  if (status === 408 || (status >= 500 && status <= 599)) return row('provider_failed', true);
  return row('provider_failed');
}

/** Up to 64 KiB of the body as UTF-8 (a read error ends reading), the rest cancelled. */
async function readLimited(response: Response): Promise<string> {
  const reader = response.body?.getReader();
  if (reader === undefined) return '';
  const chunks: Uint8Array[] = [];
  let size = 0;
  try {
    while (size < READ_LIMIT_BYTES) {
      const { done, value } = await reader.read();
      if (done || value === undefined) break;
      chunks.push(value);
      size += value.length;
    }
  } catch {
    // What was read so far is classified.
  }
  reader.cancel().catch(() => {});
  const all = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.length;
  }
  return new TextDecoder('utf-8').decode(all);
}

/** The classification of a failed answer and a display detail that never holds the key. */
export async function readProviderFailure(
  response: Response,
  key: string | null | undefined,
  signals: FailureSignals,
): Promise<{ failure: ProviderFailure; detail: string }> {
  const text = await readLimited(response);
  const { codes, message } = failureParts(text.slice(0, PARSE_LIMIT_CHARS));
  const failure = classifyProviderFailure(response.status, codes, message, signals);
  const trimmedKey = (key ?? '').trim();
  let detail = trimmedKey === '' ? text : text.split(trimmedKey).join('[redacted]');
  detail = detail.replace(/\s+/g, ' ').trim();
  if (detail.length > DETAIL_LIMIT) detail = `${detail.slice(0, DETAIL_LIMIT)}…`;
  return { failure, detail };
}
