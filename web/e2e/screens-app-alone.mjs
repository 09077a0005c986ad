// The headless shell as the README has a user open it: only the application window's address in
// a browser, no controller page and no status window page. A signed-in user's practice dictation
// in the onboarding records, is transcribed and shows its text, in both languages; the status
// window's updates go nowhere meanwhile. Prints "N passed, N failed".

import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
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
  RUN_TIMEOUT_MS,
  show,
  skipOnboarding,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { signIn, silentWav, speechWav, startKeyring, startVendor } from './desktop.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const outDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screens-app-alone'));
const shot = (page, name) => page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });
const SPOKEN = 'Hallo, das ist ein Versuch.';
const RESULTS = ['inserted', 'copied', 'recognized'];

async function saveSettings(page, change) {
  const loaded = await invokeIn(page, 'typing_settings_load');
  expect(loaded.ok, show(loaded));
  const saved = await invokeIn(page, 'typing_settings_save', { base: loaded.value, value: change(structuredClone(loaded.value)) });
  expect(saved.ok, `save answered ${show(saved)}`);
}

async function main() {
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  await mkdir(outDir, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-app-alone-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));

  const vendor = await startVendor('Hallo, das ist ein Versuch.');
  const microphone = spawnSync('which', ['espeak-ng', 'sox']).status === 0 ? speechWav(tmp, SPOKEN) : silentWav(path.join(tmp, 'silence.wav'));
  const home = path.join(tmp, 'home');
  const program = startProgram({
    bin: path.resolve(process.env.ORVI_BIN),
    webRoot: webRoot(),
    env: {
      ...(await makeXdgEnv(home)),
      HOME: home,
      ...(await startKeyring(tmp)),
      ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${vendor.port}/v1`,
      ORVI_SIMULATED_MICROPHONE: microphone,
    },
    needLabels: [],
    timeoutMs: STARTUP_TIMEOUT_MS,
  });
  cleanups.push(() => program.stop());
  let app;
  try {
    ({ applicationWindow: app } = await program.ready);
  } catch (error) {
    return finish({ name: 'program announces its application window', detail: error.message });
  }
  report(true, 'program announces its application window');
  const origin = new URL(app).origin;

  // One browser page: the application window's address, as the README says.
  const context = await launchBrowser(path.join(tmp, 'chromium'));
  const { page, problems } = await openWindowPage(context, app);
  await page.setViewportSize({ width: 420, height: 760 });
  try {
    await signIn(page);
    report(true, 'sign-in from the application window');
  } catch (error) {
    return finish({ name: 'sign-in from the application window', detail: error.message });
  }

  for (const lang of ['en', 'de']) {
    await check(`${lang}: the practice dictation records and shows its text with only the application window open`, async () => {
      await saveSettings(page, (s) => ({ ...s, onboardingCompleted: false, general: { ...s.general, language: lang } }));
      await page.goto(`${origin}/index.html?mode=onboarding`, { waitUntil: 'load' });
      const card = page.locator('.onboarding-overlay [data-step="practice"]');
      await card.waitFor({ timeout: WAIT_MS });
      const transcriptions = vendor.seen.filter((s) => s.route === 'POST /v1/transcribe').length;
      await card.locator('.record-controls .is-record').click();
      // Nobody opens the status window's page: the recording goes on without it.
      const started = await Promise.race([
        page
          .locator('.practice-stage[data-phase="recording"]')
          .waitFor({ timeout: WAIT_MS })
          .then(() => 'recording'),
        card
          .locator('.onboarding-error')
          .waitFor({ timeout: WAIT_MS })
          .then(async () => `failed: ${await card.locator('.onboarding-error').textContent()}`),
      ]);
      expect(started === 'recording', `the practice ${started}`);
      await new Promise((r) => setTimeout(r, 1500));
      await card.locator('.record-controls .is-record').click();
      await page.waitForFunction(
        (kinds) => {
          const outcome = document.querySelector('.onboarding-overlay [data-step="practice"]')?.getAttribute('data-outcome');
          return kinds.includes(outcome) || outcome === 'failed';
        },
        RESULTS,
        { timeout: WAIT_MS },
      );
      const outcome = await card.getAttribute('data-outcome');
      const error = (await card.locator('.onboarding-error').count()) ? await card.locator('.onboarding-error').textContent() : null;
      await shot(page, `practice-app-alone-${lang}`);
      expect(RESULTS.includes(outcome), `outcome ${show(outcome)}, error ${show(error)}`);
      const quote = (await card.locator('.practice-quote').first().textContent())?.trim();
      expect(quote === 'Hallo, das ist ein Versuch.', `quote ${show(quote)}`);
      expect(vendor.seen.filter((s) => s.route === 'POST /v1/transcribe').length === transcriptions + 1, 'no transcription request');
    });
  }

  // The window keeps its size at a larger interface scale: its controls stay on one line, so an
  // open card leaves the history below it in view.
  await check('at an interface scale of 125 % the open card keeps its chips on one line', async () => {
    await page.goto(`${origin}/index.html`, { waitUntil: 'load' });
    await skipOnboarding(page);
    await page.setViewportSize({ width: 420, height: 640 });
    await page.waitForSelector('[data-view="typing"] .typing-record', { timeout: WAIT_MS });
    for (let n = 0; n < 2; n++) {
      const before = await page.locator('.typing-row').count();
      await page.click('.typing-record');
      await page.waitForSelector('[data-live="recording"]', { timeout: WAIT_MS });
      await new Promise((r) => setTimeout(r, 1000));
      await page.click('.typing-record');
      await page.waitForFunction(
        (rows) => document.querySelector('[data-card="open"] textarea')?.value !== undefined && document.querySelectorAll('.typing-row').length >= rows,
        before + (n === 0 ? 0 : 1),
        { timeout: WAIT_MS },
      );
    }
    for (const scale of [100, 125]) {
      await saveSettings(page, (s) => ({ ...s, general: { ...s.general, language: 'en', interfaceScale: scale } }));
      await page.reload({ waitUntil: 'load' });
      await page.waitForSelector('[data-card="open"] .typing-chip', { timeout: WAIT_MS });
      await page.waitForFunction((s) => document.documentElement.getAttribute('data-scale') === String(s), scale, { timeout: WAIT_MS });
      await shot(page, `typing-card-scale-${scale}`);
      const tops = await page.locator('[data-card="open"] .typing-chip').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)));
      expect(tops.length > 1 && new Set(tops).size === 1, `${scale} %: chips at ${show(tops)}`);
    }
    await saveSettings(page, (s) => ({ ...s, general: { ...s.general, interfaceScale: 100 } }));
  });

  await check('no page errors in the application window', () => {
    const real = problems.filter((p) => !/Failed to load resource/.test(p));
    expect(real.length === 0, real.slice(0, 3).join(' | '));
  });
  return finish();
}

armOverallTimeout(RUN_TIMEOUT_MS);
main().catch((error) => finish({ name: 'runner', detail: error instanceof Error ? error.stack : String(error) }));
