// End-to-end check of the dictation service watcher against the real program: the two service
// commands through each window's gate, the application window without a warning while the
// service state is "ok", and, in a network namespace of its own without a route (the program
// and Chromium both inside it, so the machine reports no connection), the "offline" warning in
// the banner slot, which stays while the watcher keeps polling and comes back after a focus
// recheck. The program runs as on a user's machine that is ready to dictate: signed in (a
// loopback vendor service refreshes the session, a keyring on a private session bus holds it)
// with a microphone (a simulated one), so that no set-up banner outranks the service's state.
// The application window also asks the service for its upload limits and keeps them stored.
// Screenshots go to ORVI_E2E_OUT. Prints "N passed, N failed".

import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import {
  armOverallTimeout,
  check,
  CHROMIUM,
  cleanups,
  expect,
  finish,
  invokeIn,
  launchBrowser,
  openWindowPage,
  report,
  results,
  RUN_TIMEOUT_MS,
  show,
  skipOnboarding,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { signIn, silentWav, startKeyring, startVendor, VENDOR_LIMITS, waitFor } from './desktop.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const shotsDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-service'));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const OFFLINE_PART = process.env.ORVI_E2E_SERVICE_PART === 'offline';

const OK = { state: 'ok', recheckInMs: null };
const OFFLINE = { state: 'offline', recheckInMs: null };
const gateError = (label, gate) => `Fenster-Gate: ${label} darf diesen Command nicht aufrufen (${gate})`;
const banner = '[data-banner-key^="service:"]';

async function startWithPages(tmp) {
  const vendor = await startVendor('');
  const bus = await startKeyring(tmp);
  const program = startProgram({
    bin: path.resolve(process.env.ORVI_BIN),
    webRoot: webRoot(),
    env: {
      ...(await makeXdgEnv(tmp)),
      ...bus,
      ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${vendor.port}/v1`,
      ORVI_SIMULATED_MICROPHONE: silentWav(path.join(tmp, 'microphone.wav')),
    },
    needLabels: ['main'],
    timeoutMs: STARTUP_TIMEOUT_MS,
  });
  cleanups.push(() => program.stop());
  const { windows, applicationWindow } = await program.ready;
  const context = await launchBrowser(path.join(tmp, 'chromium'));
  const app = await openWindowPage(context, applicationWindow);
  await signIn(app.page);
  await skipOnboarding(app.page);
  const main = await openWindowPage(context, windows.get('main'));
  // Created once the controller's page has sent the pill's appearance.
  const pill = await openWindowPage(context, await program.waitForWindow('pill', WAIT_MS));
  const label = await app.page.evaluate(() => window.__orvi_bridge.windowLabel());
  return { app: app.page, pill: pill.page, main: main.page, label, problems: app.problems, vendor };
}

async function onlineChecks(tmp) {
  const { app, pill, main, label, problems, vendor } = await startWithPages(tmp);

  await check('service limits: the application window asks the service for its upload limits and stores them', async () => {
    const asked = () =>
      vendor.seen.filter((r) => r.route === 'GET /v1/capabilities' && r.headers['x-orvi-app'] === 'typing' && r.headers.accept === 'application/json');
    await waitFor('the limits request of the front end', () => asked().length > 0);
    const base = `http://127.0.0.1:${vendor.port}/v1`;
    const stored = await waitFor('the stored limits', () =>
      app.evaluate(() => {
        const entry = localStorage.getItem('orvi-typing.service-limits.v1');
        return entry === null ? null : JSON.parse(entry);
      }),
    );
    const { limits } = stored;
    expect(stored.schema === 1 && limits.baseUrl === base, `stored ${show(stored)}`);
    expect(
      limits.maxFileBytes === VENDOR_LIMITS.max_file_bytes && limits.maxBodyBytes === VENDOR_LIMITS.max_body_bytes && Number.isFinite(limits.fetchedAt),
      `stored ${show(stored)}`,
    );
  });

  await check('service state "ok": the application window shows no service warning', async () => {
    const answer = await invokeIn(app, 'dictation_service_state');
    expect(answer.ok && show(answer.value) === show(OK), show(answer));
    await app.waitForTimeout(500);
    expect((await app.locator(banner).count()) === 0, 'a service banner is shown');
    // Signed in with a microphone, nothing else asks for the slot either.
    const shown = await app.evaluate(() => [...document.querySelectorAll('.credit-banner')].map((b) => b.dataset.bannerKey));
    expect(shown.length === 0, `banners shown: ${show(shown)}`);
  });

  await check('the service commands follow their window gates', async () => {
    const fromPill = await invokeIn(pill, 'dictation_service_state');
    expect(fromPill.ok && show(fromPill.value) === show(OK), `pill: ${show(fromPill)}`);
    const forgetFromPill = await invokeIn(pill, 'dictation_forget_service_failure');
    expect(!forgetFromPill.ok && show(forgetFromPill.error).includes(gateError('pill', 'AppOnly')), show(forgetFromPill));
    // The controller window counts as an application window for both gates.
    const fromMain = await invokeIn(main, 'dictation_forget_service_failure');
    expect(fromMain.ok && show(fromMain.value) === show(OK), `main: ${show(fromMain)}`);
    const forget = await invokeIn(app, 'dictation_forget_service_failure');
    expect(forget.ok && show(forget.value) === show(OK), `${label}: ${show(forget)}`);
  });

  await check('the application window loads without page errors', async () => {
    expect(problems.length === 0, problems.join(' | '));
  });
}

async function offlineChecks(tmp) {
  const { app } = await startWithPages(tmp);

  await check('offline: the command answers "offline" without a recheck hint', async () => {
    const answer = await invokeIn(app, 'dictation_service_state');
    expect(answer.ok && show(answer.value) === show(OFFLINE), show(answer));
  });

  await check('offline: the banner slot shows the warning "offline"', async () => {
    const shown = app.locator('[data-banner-key="service:offline"]');
    await shown.waitFor({ timeout: WAIT_MS });
    const kind = await shown.getAttribute('class');
    expect(kind.includes('is-warning'), `class ${show(kind)}`);
    expect((await shown.innerText()).trim() === 'offline', `text ${show(await shown.innerText())}`);
    await app.screenshot({ path: path.join(shotsDir, 'offline.png') });
  });

  await check('offline: the warning stays through the polls and a reload, and after a focus recheck', async () => {
    // First poll after 2 s, the next after 4 s more.
    await app.waitForTimeout(6_500);
    expect((await app.locator('[data-banner-key="service:offline"]').count()) === 1, 'warning gone while polling');
    await app.reload({ waitUntil: 'load' });
    await app.locator('[data-banner-key="service:offline"]').waitFor({ timeout: WAIT_MS });
    await app.evaluate(() => window.dispatchEvent(new Event('focus')));
    await app.waitForTimeout(500);
    expect((await app.locator('[data-banner-key="service:offline"]').count()) === 1, 'warning gone after the recheck');
  });
}

/** Runs this file again inside a new network namespace with only loopback; adds its counts. */
/** The unshare switches that give this user a network namespace here: as root plain, else with
 * a user namespace; null when the machine allows neither. */
function namespaceSwitches() {
  for (const switches of [['--net'], ['--net', '--map-root-user']]) {
    if (spawnSync('unshare', [...switches, 'true']).status === 0) return switches;
  }
  return null;
}

function runOfflinePart() {
  const switches = namespaceSwitches();
  if (!switches) {
    console.log('offline part not run: this machine allows no network namespace (unshare --net)');
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const child = spawn('unshare', [...switches, 'sh', '-c', 'ip link set lo up && exec "$0" "$1"', process.execPath, self], {
      env: { ...process.env, ORVI_E2E_SERVICE_PART: 'offline' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const tail = [];
    let counted = false;
    const take = (line) => {
      const m = /^(\d+) passed, (\d+) failed$/.exec(line.trim());
      if (m) {
        results.passed += Number(m[1]);
        results.failed += Number(m[2]);
        counted = true;
        return;
      }
      console.log(line);
    };
    readline.createInterface({ input: child.stdout }).on('line', take);
    readline.createInterface({ input: child.stderr }).on('line', (line) => tail.push(line) && tail.length > 20 && tail.shift());
    child.on('error', (error) => {
      report(false, 'offline part starts', error.message);
      resolve();
    });
    child.on('exit', (code) => {
      if (!counted) report(false, 'offline part reports its counts', `exit ${code}: ${tail.join(' | ')}`);
      resolve();
    });
  });
}

async function main() {
  armOverallTimeout(RUN_TIMEOUT_MS);
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  await mkdir(shotsDir, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), `orvi-e2e-service-${OFFLINE_PART ? 'offline' : 'online'}-`));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  try {
    if (OFFLINE_PART) {
      await offlineChecks(tmp);
    } else {
      await onlineChecks(tmp);
      await runOfflinePart();
    }
  } catch (error) {
    return finish({ name: 'program and pages start', detail: error instanceof Error ? error.message : String(error) });
  }
  return finish();
}

void main();
