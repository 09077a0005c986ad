// Automatic update checks: the policy, the schedule arithmetic and its stored times.
// The schedule lives in local storage, so every window of the program shares it; each window
// keeps its own timer. Times are milliseconds since 1970.

import type { StoredValues } from '../../storage/storage';

export interface AutoUpdatePolicy {
  intervalMs: number;
  retryAfterFailureMs: number;
  startDelayMs: number;
}

export const PRODUCTION_AUTO_UPDATE_POLICY: AutoUpdatePolicy = {
  intervalMs: 86_400_000,
  retryAfterFailureMs: 60_000,
  startDelayMs: 15_000,
};
export const BETA_AUTO_UPDATE_POLICY: AutoUpdatePolicy = {
  intervalMs: 60_000,
  retryAfterFailureMs: 60_000,
  startDelayMs: 15_000,
};

export const LAST_AUTO_CHECK_KEY = 'orvi.updates.last-auto-check';
export const NEXT_AUTO_CHECK_KEY = 'orvi.updates.next-auto-check';
export const AUTO_CHECK_ATTEMPTS_KEY = 'orvi.updates.auto-check-attempts';
export const DISMISSED_VERSION_KEY = 'orvi.updates.dismissed-version';

const RETRY_CAP_MS = 1_800_000;

export function isBetaVersion(version: string): boolean {
  const lower = version.toLowerCase().split('+')[0] ?? '';
  const hyphen = lower.indexOf('-');
  if (hyphen >= 0) {
    const pre = lower.slice(hyphen + 1);
    if (/(?:^|[.-])(?:beta|b)[\d.]*$/.test(pre)) return true;
  }
  const main = hyphen >= 0 ? lower.slice(0, hyphen) : lower;
  return /\db(?:\d*)(?:\.\d+)?$/.test(main);
}

export async function resolveAutoUpdatePolicy(readVersion: () => Promise<string>): Promise<AutoUpdatePolicy> {
  try {
    return isBetaVersion(await readVersion()) ? BETA_AUTO_UPDATE_POLICY : PRODUCTION_AUTO_UPDATE_POLICY;
  } catch {
    return PRODUCTION_AUTO_UPDATE_POLICY;
  }
}

export function isAutoUpdateCheckDue(last: number | null, now: number, interval: number, next: number | null): boolean {
  if (next !== null && now < next) return false;
  return last === null || now - last >= interval;
}

export function nextAutoUpdateDueAt(last: number | null, next: number | null, now: number, interval: number): number {
  if (next !== null && next > now) return next;
  if (last === null) return now;
  return last + interval;
}

export function autoUpdateTimerDelay(
  last: number | null,
  next: number | null,
  now: number,
  policy: AutoUpdatePolicy,
): number {
  if (isAutoUpdateCheckDue(last, now, policy.intervalMs, next)) return policy.startDelayMs;
  return Math.max(1000, nextAutoUpdateDueAt(last, next, now, policy.intervalMs) - now);
}

export function autoUpdateRetryDelayMs(failures: number, base: number, cap = RETRY_CAP_MS): number {
  if (failures >= 30) return cap;
  return Math.min(cap, base * 2 ** failures);
}

function storedNumber(values: StoredValues, key: string): number | null {
  const text = values.readStored(key);
  if (text === null) return null;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export interface StoredSchedule {
  last: number | null;
  next: number | null;
  attempts: number;
}

export function readSchedule(values: StoredValues): StoredSchedule {
  const attempts = storedNumber(values, AUTO_CHECK_ATTEMPTS_KEY);
  return {
    last: storedNumber(values, LAST_AUTO_CHECK_KEY),
    next: storedNumber(values, NEXT_AUTO_CHECK_KEY),
    attempts: attempts === null ? 0 : Math.max(0, Math.trunc(attempts)),
  };
}

export function markAutoCheckSuccess(values: StoredValues, now: number): void {
  values.writeStored(LAST_AUTO_CHECK_KEY, String(now));
  values.removeStored(NEXT_AUTO_CHECK_KEY);
  values.removeStored(AUTO_CHECK_ATTEMPTS_KEY);
}

export function markAutoCheckFailure(values: StoredValues, now: number, delay: number, attempts: number): void {
  values.writeStored(NEXT_AUTO_CHECK_KEY, String(now + delay));
  values.writeStored(AUTO_CHECK_ATTEMPTS_KEY, String(attempts));
}

export function readDismissedUpdateVersion(values: StoredValues): string | null {
  return values.readStored(DISMISSED_VERSION_KEY);
}

export function markUpdateNoticeDismissed(values: StoredValues, version: string): void {
  values.writeStored(DISMISSED_VERSION_KEY, version);
}
