// Request profiles of the page's own HTTP requests: per-attempt and total time-outs, attempts and
// the waits between them (milliseconds). One profile per request, chosen by the caller.

export interface FetchProfile {
  readonly timeoutMs: number;
  readonly totalTimeoutMs: number;
  readonly maxAttempts: number;
  readonly backoffMs: readonly number[];
}

export const PROFILES = {
  chat: { timeoutMs: 15_000, totalTimeoutMs: 120_000, maxAttempts: 1, backoffMs: [] },
  metadata: { timeoutMs: 5_000, totalTimeoutMs: 10_000, maxAttempts: 2, backoffMs: [250] },
  search: { timeoutMs: 8_000, totalTimeoutMs: 8_000, maxAttempts: 1, backoffMs: [] },
  webFetch: { timeoutMs: 12_000, totalTimeoutMs: 12_000, maxAttempts: 1, backoffMs: [] },
  title: { timeoutMs: 20_000, totalTimeoutMs: 40_000, maxAttempts: 1, backoffMs: [] },
  background: { timeoutMs: 10_000, totalTimeoutMs: 10_000, maxAttempts: 1, backoffMs: [] },
  external: { timeoutMs: 10_000, totalTimeoutMs: 25_000, maxAttempts: 2, backoffMs: [250] },
  dependency: { timeoutMs: 5_000, totalTimeoutMs: 20_000, maxAttempts: 5, backoffMs: [1_500, 1_500, 1_500, 1_500] },
} as const satisfies Record<string, FetchProfile>;

export type ProfileName = keyof typeof PROFILES;

export const RETRYABLE_STATUSES: ReadonlySet<number> = new Set([408, 425, 429, 500, 502, 503, 504]);
