// The updater of one application window: its facility over the core's commands, its install
// controller, automatic checker and update notice, made once per page; plus the schedule that
// runs the automatic checks while the window lives.

import { account, accountBaseUrl } from '../../account';
import { logFrontendDiagnostics, operations } from '../../bridge';
import { unsubscriber } from '../../bridge/subscription';
import { text } from '../../i18n/locale';
import { dismiss, notify } from '../../notices/store';
import { page as storedValues } from '../../storage/storage';
import { checkForAppUpdate, createInstallController, createLoggedCheck, type UpdateLog } from './appUpdate';
import { createAutoChecker } from './autoCheck';
import { createUpdaterFacility } from './facility';
import { autoUpdateTimerDelay, isAutoUpdateCheckDue, readSchedule, resolveAutoUpdatePolicy } from './schedule';
import { createUpdateNotice } from './updateNotice';

const log: UpdateLog = (level, message) => {
  void logFrontendDiagnostics(level, message).catch(() => {});
};

/**
 * The access token for the update check, from the page's account client: a session the service
 * no longer accepts signs this window out at once, with its notice (the core tells only the other
 * windows). None when signed out or when refreshing fails.
 */
async function accessToken(): Promise<string | null> {
  const client = account();
  await client.initAccount();
  return client.getAccessToken(await accountBaseUrl());
}

function build() {
  const ops = operations();
  const facility = createUpdaterFacility(ops, () => ops.restartApp());
  const check = () => checkForAppUpdate(facility, accessToken);
  const controller = createInstallController(log);
  const resolvePolicy = () => resolveAutoUpdatePolicy(() => ops.getAppMetadata().then((m) => m.version));
  const checker = createAutoChecker({
    check: createLoggedCheck(check, log),
    values: storedValues,
    log,
    resolvePolicy,
    now: () => Date.now(),
  });
  const notice = createUpdateNotice({ notify, dismiss }, controller, storedValues, () => ({
    updateAvailable: text('updateAvailable'),
    updateNow: text('updateNow'),
    updateInstallFailed: text('updateInstallFailed'),
  }));
  // A page that goes away releases the update its notice holds.
  if (typeof window !== 'undefined') window.addEventListener('pagehide', () => notice.dispose());
  return { check, controller, checker, notice, resolvePolicy };
}

let instance: ReturnType<typeof build> | null = null;
export function windowUpdates() {
  instance ??= build();
  return instance;
}

/**
 * Runs the automatic checks: a timer from the stored schedule, and activity checks on focus and
 * after each finished transcription. The answer stops them.
 */
export function startAutoUpdateChecks(): () => void {
  const { checker, notice, resolvePolicy } = windowUpdates();
  let live = true;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const schedule = async () => {
    const policy = await resolvePolicy();
    const arm = () => {
      if (!live) return;
      const { last, next } = readSchedule(storedValues);
      timer = setTimeout(
        async () => {
          const now = Date.now();
          const stored = readSchedule(storedValues);
          // Another window may have checked meanwhile.
          if (isAutoUpdateCheckDue(stored.last, now, policy.intervalMs, stored.next)) {
            await checker.runAutoUpdateCheck(notice.notify, now, policy).catch(() => undefined);
          }
          arm();
        },
        autoUpdateTimerDelay(last, next, Date.now(), policy),
      );
    };
    arm();
  };
  void schedule();

  const activity = () => {
    if (live) void checker.runActivityUpdateCheck(notice.notify).catch(() => undefined);
  };
  window.addEventListener('focus', activity);
  const offDone = unsubscriber(operations().onDictationEvent('transcribe:done', activity));
  return () => {
    live = false;
    if (timer !== null) clearTimeout(timer);
    window.removeEventListener('focus', activity);
    offDone();
  };
}
