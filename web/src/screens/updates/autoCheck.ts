// One automatic update check of a window (single flight: a call while one runs joins it),
// and the activity checks after focus and finished transcriptions (at most one a minute).

import type { StoredValues } from '../../storage/storage';
import type { AppUpdate, UpdateLog } from './appUpdate';
import { classifyUpdateFailure } from './classify';
import {
  type AutoUpdatePolicy,
  PRODUCTION_AUTO_UPDATE_POLICY,
  autoUpdateRetryDelayMs,
  isAutoUpdateCheckDue,
  markAutoCheckFailure,
  markAutoCheckSuccess,
  readSchedule,
} from './schedule';

export type AutoCheckAnswer = 'failed' | 'up-to-date' | 'available';
export interface UpdateNotification {
  version: string;
  body: string;
  update: AppUpdate;
}
// Answers true when it took the update's handle over (showed it).
export type UpdateNotify = (n: UpdateNotification) => boolean | Promise<boolean>;

const ACTIVITY_THROTTLE_MS = 60_000;

export interface AutoCheckDeps {
  check: () => Promise<AppUpdate | null>;
  values: StoredValues;
  log: UpdateLog;
  resolvePolicy: () => Promise<AutoUpdatePolicy>;
  now: () => number;
}

export function createAutoChecker(deps: AutoCheckDeps) {
  let running: Promise<AutoCheckAnswer> | null = null;
  let lastActivity: number | null = null;

  const once = async (notify: UpdateNotify, now: number, policy: AutoUpdatePolicy): Promise<AutoCheckAnswer> => {
    let update: AppUpdate | null;
    try {
      update = await deps.check();
    } catch (error) {
      const failure = classifyUpdateFailure(error);
      deps.log(
        'warn',
        `automatic update check failed: reason=${failure.reason} status=${failure.status ?? 'none'} detail=${failure.detail}`,
      );
      const attempts = readSchedule(deps.values).attempts;
      markAutoCheckFailure(deps.values, now, autoUpdateRetryDelayMs(attempts, policy.retryAfterFailureMs), attempts + 1);
      return 'failed';
    }
    if (update === null) {
      markAutoCheckSuccess(deps.values, now);
      return 'up-to-date';
    }
    let taken = false;
    try {
      taken = await notify({ version: update.version, body: update.body, update });
    } catch {
      deps.log('warn', 'automatic update notification failed');
    }
    if (!taken) await update.close().catch(() => undefined);
    markAutoCheckSuccess(deps.values, now);
    return 'available';
  };

  const runAutoUpdateCheck = (notify: UpdateNotify, now: number, policy: AutoUpdatePolicy) => {
    if (running === null) {
      running = once(notify, now, policy).finally(() => {
        running = null;
      });
    }
    return running;
  };

  const runActivityUpdateCheck = async (notify: UpdateNotify): Promise<AutoCheckAnswer | null> => {
    const now = deps.now();
    if (lastActivity !== null && now - lastActivity < ACTIVITY_THROTTLE_MS) return null;
    lastActivity = now;
    const policy = await deps.resolvePolicy();
    if (policy === PRODUCTION_AUTO_UPDATE_POLICY) {
      const { last, next } = readSchedule(deps.values);
      if (!isAutoUpdateCheckDue(last, now, policy.intervalMs, next)) return null;
    }
    return runAutoUpdateCheck(notify, now, policy);
  };

  return { runAutoUpdateCheck, runActivityUpdateCheck };
}
