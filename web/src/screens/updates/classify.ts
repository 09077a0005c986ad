// Classification of a failed update check for the log: a reason and a detail, plus the HTTP
// status when one is found.

export interface UpdateFailure {
  reason: string;
  detail: string;
  status: number | null;
}

const PATTERNS: ReadonlyArray<readonly [string, string, RegExp]> = [
  ['timeout', 'timeout', /timed out|deadline has elapsed/],
  ['http_error', 'release_not_found', /could not fetch a valid release json from the remote/],
  [
    'signature_invalid',
    'signature_verification',
    /signature[^.]*?(?:failed|verification|mismatch|invalid|untrusted|could not be decoded)|untrusted signature|invalid encoding in minisign data|unexpected signature algorithm/,
  ],
  ['invalid_feed', 'feed_shape', /at line \d+ column \d+/],
  ['invalid_feed', 'feed_decode', /error decoding response body/],
  ['no_release', 'platform_missing', /found in the response.?platforms.? object/],
  ['config_error', 'endpoints_missing', /does not have any endpoints set/],
  ['config_error', 'insecure_endpoint', /must use a secure protocol/],
  ['config_error', 'platform_unsupported', /unsupported application architecture|unsupported os, expected one of/],
  [
    'config_error',
    'url_invalid',
    /relative url without a base|empty host|invalid ipv4 address|invalid ipv6 address|invalid port number/,
  ],
  ['config_error', 'builder_error', /builder error/],
  [
    'network_unreachable',
    'transport',
    /error sending request|error following redirect|error upgrading connection|request or response body error/,
  ],
];

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function statusOf(value: unknown): number | null {
  if (typeof value === 'number' && Number.isInteger(value) && value >= 400 && value <= 599) return value;
  if (typeof value === 'string' && /^\d{3}$/.test(value)) {
    const n = Number(value);
    if (n >= 400 && n <= 599) return n;
  }
  return null;
}

function findStatus(error: unknown, depth: number): number | null {
  if (depth > 4 || error === null || typeof error !== 'object') return null;
  const record = error as Record<string, unknown>;
  for (const key of ['status', 'statusCode', 'status_code']) {
    const found = statusOf(record[key]);
    if (found !== null) return found;
  }
  return findStatus(record.cause, depth + 1);
}

export function classifyUpdateFailure(error: unknown): UpdateFailure {
  const text = errorText(error).toLowerCase();
  let status = findStatus(error, 0);
  if (status === null) {
    const match = /http status (?:client|server) error \((\d{3})\b/.exec(text);
    if (match) status = statusOf(match[1]);
  }
  if (status !== null) return { reason: 'http_error', detail: 'http_status', status };
  if (
    error instanceof Error &&
    error.name === 'TypeError' &&
    /failed to fetch|networkerror|load failed/.test(text)
  ) {
    return { reason: 'network_unreachable', detail: 'fetch_failed', status: null };
  }
  for (const [reason, detail, pattern] of PATTERNS) {
    if (pattern.test(text)) return { reason, detail, status: null };
  }
  return { reason: 'unknown', detail: 'unknown', status: null };
}
