// Update checks: schedule arithmetic, policy, failure classification, the install controller and
// the automatic check with its back-off.
import { describe, expect, it, vi } from 'vitest';
import { createStoredValues } from '../../storage/storage';
import { checkForAppUpdate, createInstallController, createLoggedCheck, type AppUpdate, type FacilityEvent } from './appUpdate';
import { createAutoChecker } from './autoCheck';
import { classifyUpdateFailure } from './classify';
import {
  AUTO_CHECK_ATTEMPTS_KEY,
  BETA_AUTO_UPDATE_POLICY,
  NEXT_AUTO_CHECK_KEY,
  PRODUCTION_AUTO_UPDATE_POLICY as PROD,
  autoUpdateRetryDelayMs,
  autoUpdateTimerDelay,
  isBetaVersion,
  markAutoCheckSuccess,
  markUpdateNoticeDismissed,
  readDismissedUpdateVersion,
  readSchedule,
  resolveAutoUpdatePolicy,
} from './schedule';

const memoryValues = () => createStoredValues(() => null, () => null);

function fakeUpdate(version = '2.2.0', run?: AppUpdate['downloadAndInstall']): AppUpdate & { closed: number } {
  const update = {
    version,
    currentVersion: '2.1.0',
    date: null,
    body: 'notes',
    closed: 0,
    downloadAndInstall: run ?? (async () => undefined),
    async close() {
      update.closed += 1;
    },
  };
  return update;
}

describe('schedule', () => {
  const T = 1_700_000_000_000;
  it('times the next check from the stored times', () => {
    expect(autoUpdateTimerDelay(T, null, T + 1000, PROD)).toBe(86_400_000 - 1000);
    expect(autoUpdateTimerDelay(null, null, T, PROD)).toBe(15_000); // nothing stored: start delay
    expect(autoUpdateTimerDelay(T, T + 5000, T + 4500, PROD)).toBe(1000); // never below one second
    expect(autoUpdateTimerDelay(T - 86_400_000, T + 120_000, T, PROD)).toBe(120_000); // failure back-off wins
  });

  it('doubles the retry delay up to its cap', () => {
    expect([0, 1, 2, 3].map((n) => autoUpdateRetryDelayMs(n, 60_000))).toEqual([60_000, 120_000, 240_000, 480_000]);
    expect(autoUpdateRetryDelayMs(10, 60_000)).toBe(1_800_000);
    expect(autoUpdateRetryDelayMs(1000, 60_000)).toBe(1_800_000);
  });

  it('counts only positive finite stored numbers and whole attempts', () => {
    const values = memoryValues();
    values.writeStored(NEXT_AUTO_CHECK_KEY, 'soon');
    values.writeStored(AUTO_CHECK_ATTEMPTS_KEY, '2.7');
    expect(readSchedule(values)).toEqual({ last: null, next: null, attempts: 2 });
    values.writeStored(AUTO_CHECK_ATTEMPTS_KEY, '-3');
    markAutoCheckSuccess(values, 5);
    expect(readSchedule(values)).toEqual({ last: 5, next: null, attempts: 0 });
  });

  it.each([
    ['2.1.0-beta.2', true],
    ['2.1.0-BETA', true],
    ['2.1.0-rc.1.beta3', true],
    ['2.1.0b1', true],
    ['2.1.0-b', true],
    ['2.1.0', false],
    ['2.1.0-alphabeta', false],
    ['2.1.0-rc.1', false],
    ['2.1.0+beta', false],
  ])('beta version %s: %s', (version, beta) => {
    expect(isBetaVersion(version)).toBe(beta);
  });

  it('falls back to production when the version cannot be read', async () => {
    expect(await resolveAutoUpdatePolicy(async () => '2.1.0-beta.1')).toBe(BETA_AUTO_UPDATE_POLICY);
    expect(await resolveAutoUpdatePolicy(() => Promise.reject(new Error('no')))).toBe(PROD);
  });
});

describe('failure classification', () => {
  const typeError = new TypeError('Failed to fetch');
  it.each([
    ['deadline has elapsed', 'timeout', 'timeout', null],
    [{ statusCode: 503 }, 'http_error', 'http_status', 503],
    [{ message: 'x', cause: { cause: { status: '404' } } }, 'http_error', 'http_status', 404],
    ['http status client error (404)', 'http_error', 'http_status', 404],
    [typeError, 'network_unreachable', 'fetch_failed', null],
    ['signature verification failed: the package does not match', 'signature_invalid', 'signature_verification', null],
    ['invalid encoding in minisign data', 'signature_invalid', 'signature_verification', null],
    ['error decoding response body: no JSON at line 1 column 14', 'invalid_feed', 'feed_shape', null],
    ['the platform `linux-x86_64` was not found in the response platforms object', 'no_release', 'platform_missing', null],
    ['the update endpoint must use a secure protocol (https)', 'config_error', 'insecure_endpoint', null],
    ['error sending request: connection refused', 'network_unreachable', 'transport', null],
    [{ weird: true }, 'unknown', 'unknown', null],
  ])('%j', (error, reason, detail, status) => {
    expect(classifyUpdateFailure(error)).toEqual({ reason, detail, status });
  });
});

describe('update check', () => {
  it('sends the access token and turns facility events into running progress, then restarts', async () => {
    const check = vi.fn(async () => ({
      version: '2.2.0',
      currentVersion: '2.1.0',
      body: 'notes',
      async downloadAndInstall(onEvent: (e: FacilityEvent) => void) {
        onEvent({ event: 'Started', data: { contentLength: 10 } });
        onEvent({ event: 'Progress', data: { chunkLength: 4 } });
        onEvent({ event: 'Progress', data: { chunkLength: 6 } });
        onEvent({ event: 'Finished' });
      },
      close: async () => undefined,
    }));
    const restart = vi.fn(async () => undefined);
    const update = await checkForAppUpdate({ check, restart }, async () => 'tok');
    expect(check).toHaveBeenCalledWith({ headers: { Authorization: 'Bearer tok' }, timeoutMs: 5000 });
    const events: unknown[] = [];
    await update!.downloadAndInstall((e) => events.push(e));
    expect(events).toEqual([
      { kind: 'started', total: 10 },
      { kind: 'progress', downloaded: 4, total: 10 },
      { kind: 'progress', downloaded: 10, total: 10 },
      { kind: 'finished' },
    ]);
    expect(restart).toHaveBeenCalledOnce();
  });

  it('checks without a token when the account client fails', async () => {
    const check = vi.fn(async () => null);
    expect(await checkForAppUpdate({ check, restart: async () => undefined }, () => Promise.reject(new Error('x')))).toBeNull();
    expect(check).toHaveBeenCalledWith({ headers: {}, timeoutMs: 5000 });
  });

  it('logs each answer once while it stays the same', async () => {
    const log = vi.fn();
    const answers = [null, null, fakeUpdate()];
    const logged = createLoggedCheck(async () => answers.shift() ?? null, log);
    await logged();
    await logged();
    await logged();
    expect(log.mock.calls).toEqual([
      ['info', 'update check: up to date'],
      ['info', 'update check: 2.2.0 available (current 2.1.0)'],
    ]);
  });
});

describe('install controller', () => {
  it('moves through downloading and installing and joins a second install', async () => {
    let finish!: () => void;
    const update = fakeUpdate('2.2.0', async (onProgress) => {
      onProgress({ kind: 'started', total: 100 });
      onProgress({ kind: 'progress', downloaded: 40, total: 100 });
      await new Promise<void>((resolve) => (finish = resolve));
    });
    const controller = createInstallController(vi.fn());
    const phases: string[] = [];
    controller.onAppUpdateInstallChanged((s) => phases.push(`${s.phase}:${s.downloaded}/${s.total}`));
    const first = controller.installAppUpdate(update);
    const second = controller.installAppUpdate(update);
    expect(second).toBe(first);
    await Promise.resolve();
    await Promise.resolve();
    expect(controller.isAppUpdateInstallInProgress()).toBe(true);
    await controller.closeAppUpdate(update); // refused while installing
    expect(update.closed).toBe(0);
    finish();
    await first;
    expect(phases).toEqual(['downloading:0/null', 'downloading:0/100', 'downloading:40/100', 'installing:0/null']);
    expect(controller.isAppUpdateInstallInProgress()).toBe(true);
    await controller.installAppUpdate(update); // installing: answers at once
  });

  it('fails for the update, logs, and lets another attempt start', async () => {
    const log = vi.fn();
    const controller = createInstallController(log);
    const update = fakeUpdate('2.2.0', async () => {
      throw new Error('signature verification failed');
    });
    await expect(controller.installAppUpdate(update)).rejects.toThrow('signature');
    expect(controller.getAppUpdateInstallSnapshot().phase).toBe('failed');
    expect(log).toHaveBeenCalledWith('error', 'app update installation failed: signature verification failed');
    expect(controller.isAppUpdateInstallInProgress()).toBe(false);
    await controller.closeAppUpdate(update);
    expect(update.closed).toBe(1);
    expect(controller.getAppUpdateInstallSnapshot()).toEqual({ phase: 'idle', update: null, downloaded: 0, total: null });
  });
});

describe('automatic check', () => {
  it('backs off after failures and resets on success', async () => {
    const values = memoryValues();
    const log = vi.fn();
    let fail = true;
    const checker = createAutoChecker({
      check: async () => {
        if (fail) throw new Error('operation timed out');
        return null;
      },
      values,
      log,
      resolvePolicy: async () => PROD,
      now: () => 0,
    });
    const notify = vi.fn(() => true);
    const attempts: Array<[number, number]> = [
      [1000, 60_000],
      [2000, 120_000],
      [3000, 240_000],
    ];
    for (const [now, wait] of attempts) {
      expect(await checker.runAutoUpdateCheck(notify, now, PROD)).toBe('failed');
      expect(readSchedule(values).next).toBe(now + wait);
    }
    expect(log).toHaveBeenCalledWith('warn', 'automatic update check failed: reason=timeout status=none detail=timeout');
    fail = false;
    expect(await checker.runAutoUpdateCheck(notify, 4000, PROD)).toBe('up-to-date');
    expect(readSchedule(values)).toEqual({ last: 4000, next: null, attempts: 0 });
  });

  it('closes the handle when the notice did not take it, and joins a running check', async () => {
    const update = fakeUpdate();
    let release!: (u: AppUpdate) => void;
    const checker = createAutoChecker({
      check: () => new Promise((resolve) => (release = resolve)),
      values: memoryValues(),
      log: vi.fn(),
      resolvePolicy: async () => PROD,
      now: () => 0,
    });
    const notify = vi.fn(() => {
      throw new Error('no notice host');
    });
    const a = checker.runAutoUpdateCheck(notify, 1, PROD);
    const b = checker.runAutoUpdateCheck(notify, 2, PROD);
    expect(b).toBe(a);
    release(update);
    expect(await a).toBe('available');
    expect(notify).toHaveBeenCalledOnce();
    expect(update.closed).toBe(1);
  });

  it('runs at most one activity check a minute', async () => {
    let now = 0;
    const check = vi.fn(async () => null);
    const checker = createAutoChecker({
      check,
      values: memoryValues(),
      log: vi.fn(),
      resolvePolicy: async () => BETA_AUTO_UPDATE_POLICY,
      now: () => now,
    });
    await checker.runActivityUpdateCheck(() => true);
    now = 59_999;
    await checker.runActivityUpdateCheck(() => true);
    now = 60_000;
    await checker.runActivityUpdateCheck(() => true);
    expect(check).toHaveBeenCalledTimes(2);
  });
});

it('dismissing a version suppresses only that version', () => {
  const values = memoryValues();
  markUpdateNoticeDismissed(values, '2.2.0');
  expect(readDismissedUpdateVersion(values)).toBe('2.2.0');
  expect(readDismissedUpdateVersion(values) === '2.2.1').toBe(false);
});

describe('updater facility', () => {
  it('follows the progress of its own handle and releases it once', async () => {
    const { createUpdaterFacility } = await import('./facility');
    let progress: ((p: import('../../bridge/operations').UpdaterProgress) => void) | null = null;
    const unlisten = vi.fn();
    const ops = {
      updaterCheck: vi.fn(async () => ({ handle: 4, version: '2.2.0', currentVersion: '2.1.0', date: null, body: 'n' })),
      updaterDownloadAndInstall: vi.fn(async () => {
        progress!({ handle: 9, event: 'Progress', data: { chunkLength: 99 } }); // another window's update
        progress!({ handle: 4, event: 'Started', data: { contentLength: 3 } });
        progress!({ handle: 4, event: 'Progress', data: { chunkLength: 3 } });
        progress!({ handle: 4, event: 'Finished', data: {} });
      }),
      updaterClose: vi.fn(async () => undefined),
      onUpdaterProgress: vi.fn(async (handler: typeof progress) => {
        progress = handler;
        return unlisten;
      }),
    };
    const restart = vi.fn(async () => undefined);
    const update = await checkForAppUpdate(createUpdaterFacility(ops, restart), async () => null);
    const events: unknown[] = [];
    await update!.downloadAndInstall((e) => events.push(e));
    expect(events).toEqual([
      { kind: 'started', total: 3 },
      { kind: 'progress', downloaded: 3, total: 3 },
      { kind: 'finished' },
    ]);
    expect(unlisten).toHaveBeenCalledOnce();
    expect(restart).toHaveBeenCalledOnce();
    await update!.close();
    await update!.close();
    expect(ops.updaterClose).toHaveBeenCalledTimes(1);
  });
});

describe('update notice', () => {
  const texts = () => ({
    updateAvailable: 'Update verfügbar: {version}',
    updateNow: 'Jetzt aktualisieren',
    updateInstallFailed: 'Das Update konnte nicht installiert werden.',
  });
  async function setup() {
    const { createUpdateNotice } = await import('./updateNotice');
    const shown: import('../../notices/store').Notice[] = [];
    const sink = { notify: (n: (typeof shown)[number]) => void shown.push(n), dismiss: vi.fn() };
    const controller = createInstallController(vi.fn());
    const values = memoryValues();
    return { shown, values, controller, notice: createUpdateNotice(sink, controller, values, texts) };
  }

  it('closing a version suppresses that version only, and releases the handle', async () => {
    const { shown, notice } = await setup();
    const first = fakeUpdate('2.2.0');
    expect(notice.notify({ version: '2.2.0', body: '', update: first })).toBe(true);
    expect(shown.at(-1)).toMatchObject({ key: 'update-auto', kind: 'info', text: 'Update verfügbar: 2.2.0', persistent: true });
    shown.at(-1)!.onClose!();
    expect(first.closed).toBe(1);
    const again = fakeUpdate('2.2.0');
    expect(notice.notify({ version: '2.2.0', body: '', update: again })).toBe(false);
    expect(notice.notify({ version: '2.2.1', body: '', update: fakeUpdate('2.2.1') })).toBe(true);
    expect(shown.at(-1)!.text).toBe('Update verfügbar: 2.2.1');
  });

  it('keeps one handle per version and follows the install to its failure', async () => {
    const { shown, notice } = await setup();
    let fail!: (e: Error) => void;
    const update = fakeUpdate('2.2.0', (onProgress) => {
      onProgress({ kind: 'started', total: 200 });
      onProgress({ kind: 'progress', downloaded: 50, total: 200 });
      return new Promise<void>((_, reject) => (fail = reject));
    });
    notice.notify({ version: '2.2.0', body: '', update });
    const duplicate = fakeUpdate('2.2.0');
    expect(notice.notify({ version: '2.2.0', body: '', update: duplicate })).toBe(false); // caller closes it
    shown.at(-1)!.action!.run();
    await Promise.resolve();
    await Promise.resolve();
    expect(shown.at(-1)).toMatchObject({ progress: 0.25, dismissible: false, action: { loading: true } });
    fail(new Error('signature verification failed'));
    await new Promise((r) => setTimeout(r, 0));
    expect(shown.at(-1)).toMatchObject({ kind: 'error', text: 'Das Update konnte nicht installiert werden.' });
    expect(shown.at(-1)!.action!.label).toBe('Jetzt aktualisieren');
    notice.dispose();
    expect(update.closed).toBe(1);
  });
});
