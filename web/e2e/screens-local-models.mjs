// End-to-end check of the offline dictation card against the real program and a model hub on
// loopback, in English and then in German: switching offline dictation on first asks, with the
// model's name and size, and saying no fetches nothing and lists the models to choose from;
// saying yes starts the download, whose bar,
// bytes, speed and time left reach the card through `local-models-changed`; cancelling keeps the
// partial file and the row stays reachable while switched off; a connection that drops shows a
// failure in the interface's language (never the core's text) with Retry, which resumes with a
// byte range; a file that fails verification is deleted and offered again; in a build with test
// hooks (-DORVI_TEST_HOOKS=ON, which honours ORVI_TEST_MODEL_CATALOG) a small file in place of
// Canary 180M Flash downloads completely and becomes the active model. Screenshots of every state go to ORVI_E2E_OUT (asked, running, cancelled, failed,
// resumed, failed-verification, done, each with -en and -de). ORVI_E2E_HUB_REDIRECT=1 has the hub
// answer every download with a redirect to the file's real place first. Prints one line per check
// and "N passed, N failed".

import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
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
  skipOnboarding,
  RUN_TIMEOUT_MS,
  show,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const shotsDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-local-models'));
const REDIRECT = process.env.ORVI_E2E_HUB_REDIRECT === '1';
const MODEL = 'parakeet-tdt-0.6b-v3';
const MODEL_FILE = 'parakeet-tdt-0.6b-v3-Q8_0.gguf';
const MODEL_PATH = `/orvi-models/parakeet-tdt-0.6b-v3-gguf/resolve/85ac09ea12fc4b1112fa76810059364bc6adc9de/${MODEL_FILE}`;
const SIZES = {
  'canary-180m-flash-Q8_0.gguf': 218447552,
  [MODEL_FILE]: 739508576,
  'whisper-large-v3-Q5_K_M.gguf': 1161143008,
};
const MIB = 1024 * 1024;
const FILLER = Buffer.alloc(4 * MIB, 7);

// The small file of the test catalogue in place of Canary's: 3 MiB whose SHA-256 the entry names.
const TEST_MODEL = 'canary-180m-flash';
const TEST_FILE = 'e2e-test-model.gguf';
const TEST_BODY = Buffer.alloc(3 * MIB, 3);
const TEST_SHA = createHash('sha256').update(TEST_BODY).digest('hex');

// The card's texts as the user must read them (the tables' literal texts).
const TEXTS = {
  en: {
    askTitle: 'Download Parakeet TDT 0.6B v3?',
    askAction: 'Download 740 MB',
    cancelDialog: 'Cancel',
    cancel: 'Cancel',
    resume: 'Resume',
    retry: 'Retry',
    download: 'Download',
    of: 'of 740 MB',
    resuming: 'Resuming…',
    network: 'The download was interrupted. Check your internet connection; Retry continues where it stopped.',
    verification: 'The downloaded file was not the expected model and has been deleted. Download it again.',
    generic: 'The download failed. Try again.',
    largeSize: '1,161 MB',
    active: 'Active',
  },
  de: {
    askTitle: 'Parakeet TDT 0.6B v3 herunterladen?',
    askAction: 'Download 740 MB',
    cancelDialog: 'Abbrechen',
    cancel: 'Stopp',
    resume: 'Fortsetzen',
    retry: 'Erneut versuchen',
    download: 'Download',
    of: 'von 740 MB',
    resuming: 'Wird fortgesetzt …',
    network: 'Der Download wurde unterbrochen. Prüfe deine Internetverbindung; „Erneut versuchen“ macht dort weiter, wo er stehen blieb.',
    verification: 'Die heruntergeladene Datei war nicht das erwartete Modell und wurde gelöscht. Lade es erneut herunter.',
    generic: 'Der Download ist fehlgeschlagen. Versuche es erneut.',
    largeSize: '1.161 MB',
    active: 'Aktiv',
  },
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Resolves when the response can take more, or is closed. */
const drained = (res) =>
  new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });

/**
 * A hub whose behaviour the run switches: "trickle" sends 1 MiB every 100 ms, "fast" sends the
 * rest at once (filler bytes, so the catalogue's SHA-256 does not match), "drop" cuts every
 * connection, "hold" keeps a new request waiting until the mode changes. Byte ranges are
 * answered with 206. With REDIRECT, a download address first answers 302 to /files/<name>.
 */
function startHub() {
  const requests = [];
  const open = new Set();
  const hub = { mode: 'trickle', requests };
  const server = createServer(async (req, res) => {
    const url = req.url ?? '';
    requests.push({ url, range: req.headers.range ?? null });
    const file = decodeURIComponent(url.split('?')[0].split('/').pop() ?? '');
    if (REDIRECT && url.includes('/resolve/')) {
      res.writeHead(302, { Location: `/files/${encodeURIComponent(file)}?from=resolve` }).end();
      return;
    }
    const testFile = file === TEST_FILE;
    const size = testFile ? TEST_BODY.length : SIZES[file];
    if (!size) {
      res.writeHead(404).end();
      return;
    }
    open.add(res);
    res.on('close', () => open.delete(res));
    while (hub.mode === 'hold' && !res.destroyed) await sleep(20);
    const m = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    const offset = m ? Number(m[1]) : 0;
    if (offset > 0) res.writeHead(206, { 'Content-Length': String(size - offset), 'Content-Range': `bytes ${offset}-${size - 1}/${size}` });
    else res.writeHead(200, { 'Content-Length': String(size) });
    if (testFile) {
      res.end(TEST_BODY.subarray(offset));
      return;
    }
    let sent = offset;
    while (!res.destroyed && sent < size) {
      const mode = hub.mode;
      if (mode === 'drop') {
        res.destroy();
        break;
      }
      if (mode === 'trickle' || mode === 'fast') {
        const n = Math.min(mode === 'fast' ? FILLER.length : MIB, size - sent);
        sent += n;
        if (!res.write(FILLER.subarray(0, n))) await drained(res);
        if (mode === 'trickle') await sleep(100);
        continue;
      }
      await sleep(20);
    }
    if (!res.destroyed) res.end();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve(
        Object.assign(hub, {
          url: `http://127.0.0.1:${server.address().port}`,
          close: () => {
            for (const res of open) res.destroy();
            server.close();
          },
        }),
      ),
    ),
  );
}

/** Waits until `test` holds for the snapshot; returns it. */
async function snapshotWhen(page, test, what) {
  const until = Date.now() + WAIT_MS;
  let last = null;
  while (Date.now() < until) {
    last = await invokeIn(page, 'local_models_snapshot');
    if (last.ok && test(last.value)) return last.value;
    await sleep(50);
  }
  throw new Error(`${what}: the last snapshot was ${show(last)}`);
}
const packageOf = (snapshot, id = MODEL) => snapshot.packages.find((p) => p.id === id);

async function waitForRequests(hub, count) {
  const until = Date.now() + WAIT_MS;
  while (hub.requests.length < count && Date.now() < until) await sleep(20);
  if (hub.requests.length < count) throw new Error(`the hub saw ${hub.requests.length} requests, not ${count}: ${show(hub.requests)}`);
}

/** The requests since `from` are one download with this range, through the redirect when it is asked for. */
function expectDownloadRequest(hub, from, range) {
  const seen = hub.requests.slice(from);
  expect(seen[0]?.url === MODEL_PATH && seen[0].range === range, show(seen));
  if (REDIRECT) expect(seen[1]?.url === `/files/${MODEL_FILE}?from=resolve` && seen[1].range === range, show(seen));
}

async function openCard(page) {
  await page.click('[data-action="open-settings"]');
  await page.waitForSelector('.st-panel', { timeout: WAIT_MS });
  await page.click('.st-nav-item[data-page="Advanced"]');
  const details = page.locator('#settings-offline');
  if ((await details.getAttribute('open')) === null) await page.click('#settings-offline summary');
  const card = page.locator('[data-card="local-models"]');
  await card.locator('input[role="switch"]:not([disabled])').waitFor({ timeout: WAIT_MS });
  return card;
}

async function shot(page, card, name) {
  await card.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

async function setLanguage(page, language) {
  const stored = await invokeIn(page, 'typing_settings_load');
  const saved = await invokeIn(page, 'typing_settings_save', {
    base: stored.value,
    value: { ...stored.value, general: { ...stored.value.general, language } },
  });
  if (!saved.ok) throw new Error(`saving the language answered ${show(saved)}`);
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
}

async function round(page, hub, lang, withTestModel) {
  const t = TEXTS[lang];
  const card = await openCard(page);
  const row = card.locator(`[data-model="${MODEL}"]`);
  const dialog = page.locator('.st-dialog[role="alertdialog"]');
  const toggle = card.locator('input[role="switch"]');

  await check(`${lang}: switching on asks first, and no fetches nothing`, async () => {
    const before = hub.requests.length;
    expect(!(await toggle.isChecked()), 'the switch is on');
    await toggle.click();
    await dialog.waitFor({ timeout: WAIT_MS });
    const title = await dialog.locator('.st-dialog-title').textContent();
    const body = await dialog.locator('.st-dialog-body').textContent();
    expect(title === t.askTitle, show(title));
    expect(body.includes('740 MB'), show(body));
    expect((await dialog.getByRole('button', { name: t.askAction }).count()) === 1, 'no download button in the question');
    const asked = (await dialog.getByRole('button', { name: t.askAction }).textContent()).trim();
    await shot(page, card, `asked-${lang}`);
    await dialog.getByRole('button', { name: t.cancelDialog }).click();
    await dialog.waitFor({ state: 'detached', timeout: WAIT_MS });
    await sleep(300);
    expect(hub.requests.length === before, `the hub was asked: ${show(hub.requests.slice(before))}`);
    expect(!(await toggle.isChecked()), 'the switch turned on');
    const snapshot = await invokeIn(page, 'local_models_snapshot');
    expect(!packageOf(snapshot.value).downloading && snapshot.value.enabled === false, show(packageOf(snapshot.value)));
    // Saying no lists the catalogue, each model with its own button, to choose another.
    const rows = await card.locator('.lm-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-model')));
    expect(show(rows) === show(snapshot.value.catalog.map((m) => m.id)), show(rows));
    expect(
      (await card.locator('[data-model="canary-180m-flash"]').getByRole('button', { name: t.download }).count()) === 1,
      'no download button for another model',
    );
    // The question's button and the rows' buttons say the same word.
    const word = (await card.locator('[data-model="canary-180m-flash"] .lm-download').textContent()).trim();
    expect(asked.startsWith(`${word} `), `the question says ${show(asked)}, the rows ${show(word)}`);
  });

  await check(`${lang}: saying yes downloads, with a bar, bytes of the total, speed and time left`, async () => {
    hub.mode = 'trickle';
    const before = hub.requests.length;
    await toggle.click();
    await dialog.getByRole('button', { name: t.askAction }).click();
    await row.locator('[role="progressbar"]').waitFor({ timeout: WAIT_MS });
    await page.waitForFunction(
      ([id, of]) => {
        const line = document.querySelector(`[data-model="${id}"] .lm-progress-text`)?.textContent ?? '';
        return /[1-9]\d* MB/.test(line.split('·')[1] ?? '') && line.includes(of);
      },
      [MODEL, t.of],
      { timeout: WAIT_MS },
    );
    // Some progress first, so that the picture shows a bar under way.
    const snapshot = await snapshotWhen(
      page,
      (s) => packageOf(s).downloadedBytes >= 40 * MIB && ((packageOf(s).bytesPerSecond ?? 0) > 0 || !('bytesPerSecond' in packageOf(s))),
      'no progress or no rate',
    );
    if ('bytesPerSecond' in packageOf(snapshot)) {
      await page.waitForFunction((id) => /\/s · /.test(document.querySelector(`[data-model="${id}"] .lm-progress-text`)?.textContent ?? ''), MODEL, {
        timeout: WAIT_MS,
      });
    }
    expect(await toggle.isChecked(), 'the switch shows off during an activating download');
    expect((await row.getByRole('button', { name: t.cancel }).count()) === 1, 'no cancel button');
    expect((await card.textContent()).includes(`Whisper Large v3 · ${t.largeSize}`), 'sizes are not grouped as the language writes them');
    await waitForRequests(hub, before + (REDIRECT ? 2 : 1));
    expectDownloadRequest(hub, before, null);
    await shot(page, card, `running-${lang}`);
  });

  await check(`${lang}: cancelling keeps the part, and the row stays while switched off`, async () => {
    await row.getByRole('button', { name: t.cancel }).click();
    await card.locator('input[role="switch"]:not(:checked)').waitFor({ timeout: WAIT_MS });
    const snapshot = await snapshotWhen(page, (s) => !packageOf(s).downloading, 'still downloading');
    const pkg = packageOf(snapshot);
    expect(!pkg.installed && pkg.partialBytes >= MIB && pkg.error === null, show(pkg));
    expect(snapshot.enabled === false && snapshot.selectedModelId === null, show(snapshot));
    await row.getByRole('button', { name: t.resume }).waitFor({ timeout: WAIT_MS });
    // The switch is off again, yet the user was choosing: every model stays listed.
    const rows = await card.locator('.lm-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-model')));
    expect(show(rows) === show(snapshot.catalog.map((m) => m.id)), `listed after the stop: ${show(rows)}`);
    await shot(page, card, `cancelled-${lang}`);
  });

  let partial = 0;
  await check(`${lang}: a dropped connection fails in the interface language, with Retry`, async () => {
    hub.mode = 'drop';
    await row.getByRole('button', { name: t.resume }).click();
    const snapshot = await snapshotWhen(page, (s) => !packageOf(s).downloading && packageOf(s).error !== null, 'no failure recorded');
    const pkg = packageOf(snapshot);
    partial = pkg.partialBytes;
    expect(partial >= MIB, show(pkg));
    if ('errorKind' in pkg) expect(pkg.errorKind === 'network', show(pkg));
    const expected = 'errorKind' in pkg ? t.network : t.generic;
    await row.locator('.lm-error', { hasText: expected }).waitFor({ timeout: WAIT_MS });
    const rowText = await row.textContent();
    expect(!rowText.includes(pkg.error) && !/Modelldownload|error/i.test(rowText), show(rowText));
    await row.getByRole('button', { name: t.retry }).waitFor({ timeout: WAIT_MS });
    const notices = await page.locator('.notice-text').allTextContents();
    expect(!notices.some((n) => n.includes(pkg.error)), show(notices));
    const rows = await card.locator('.lm-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-model')));
    expect(show(rows) === show(snapshot.catalog.map((m) => m.id)), `listed after the failure: ${show(rows)}`);
    await shot(page, card, `failed-${lang}`);
  });

  await check(`${lang}: Retry resumes where the download stopped`, async () => {
    hub.mode = 'hold';
    const before = hub.requests.length;
    await row.getByRole('button', { name: t.retry }).click();
    await waitForRequests(hub, before + (REDIRECT ? 2 : 1));
    await row.locator('.lm-progress-text', { hasText: t.resuming }).waitFor({ timeout: WAIT_MS });
    expectDownloadRequest(hub, before, `bytes=${partial}-`);
    await shot(page, card, `resumed-${lang}`);
    hub.mode = 'trickle';
    await snapshotWhen(page, (s) => packageOf(s).downloadedBytes > partial, 'the resumed download made no progress');
    expect((await row.locator('.lm-error').count()) === 0, 'the failure is still shown');
  });

  await check(`${lang}: a file that fails verification is deleted and offered again`, async () => {
    hub.mode = 'fast';
    const snapshot = await snapshotWhen(page, (s) => !packageOf(s).downloading && packageOf(s).error !== null, 'no verification failure');
    const pkg = packageOf(snapshot);
    expect(pkg.partialBytes === 0 && !pkg.installed, show(pkg));
    if ('errorKind' in pkg) expect(pkg.errorKind === 'verification', show(pkg));
    await row.locator('.lm-error', { hasText: 'errorKind' in pkg ? t.verification : t.generic }).waitFor({ timeout: WAIT_MS });
    await row.getByRole('button', { name: 'errorKind' in pkg ? t.download : t.retry }).waitFor({ timeout: WAIT_MS });
    await shot(page, card, `failed-verification-${lang}`);
    hub.mode = 'trickle';
  });

  if (withTestModel) {
    await check(`${lang}: the test model downloads completely and becomes active`, async () => {
      const testRow = card.locator(`[data-model="${TEST_MODEL}"]`);
      // The switch asks for the recommended model; saying no lists the others, each with its button.
      await toggle.click();
      await dialog.getByRole('button', { name: t.cancelDialog }).click();
      await testRow.getByRole('button', { name: t.download }).click();
      await testRow.getByRole('button', { name: t.active }).waitFor({ timeout: WAIT_MS });
      const snapshot = await snapshotWhen(page, (s) => s.enabled && s.selectedModelId === TEST_MODEL, 'not active');
      expect(packageOf(snapshot, TEST_MODEL).installed && packageOf(snapshot, TEST_MODEL).error === null, show(snapshot));
      expect(await toggle.isChecked(), 'the switch shows off with an active model');
      // The remove button draws its own icon: no glyph that a font without emoji shows as a box.
      const remove = await testRow.locator('.lm-remove').evaluate((b) => ({ text: b.textContent.trim(), paths: b.querySelectorAll('svg path').length }));
      expect(remove.text === '' && remove.paths > 0, `remove button ${show(remove)}`);
      await shot(page, card, `done-${lang}`);
      const removed = await invokeIn(page, 'local_models_remove', { modelId: TEST_MODEL });
      expect(removed.ok, show(removed));
    });
  }
  const disabled = await invokeIn(page, 'local_models_disable');
  expect(disabled.ok, show(disabled));
}

async function main() {
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  armOverallTimeout(RUN_TIMEOUT_MS);
  await mkdir(shotsDir, { recursive: true });

  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-local-models-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  const hub = await startHub();
  cleanups.push(() => hub.close());
  // The test catalogue puts the small test file in place of Canary's (builds with test hooks only).
  const testCatalog = path.join(tmp, 'test-catalog.json');
  await writeFile(testCatalog, JSON.stringify([{ id: TEST_MODEL, file: TEST_FILE, bytes: TEST_BODY.length, sha256: TEST_SHA }]));
  const env = { ...(await makeXdgEnv(tmp)), HOME: tmp, ORVI_MODEL_HUB_URL: hub.url, ORVI_TEST_MODEL_CATALOG: testCatalog };
  const program = startProgram({ bin: path.resolve(process.env.ORVI_BIN), webRoot: webRoot(), env, needLabels: ['main'], timeoutMs: STARTUP_TIMEOUT_MS });
  cleanups.push(() => program.stop());
  const { applicationWindow } = await program.ready;
  const context = await launchBrowser(path.join(tmp, 'chromium'));
  const { page, problems } = await openWindowPage(context, applicationWindow);
  await skipOnboarding(page);

  const first = await invokeIn(page, 'local_models_snapshot');
  const withTestModel = first.ok && first.value.catalog.some((m) => m.id === TEST_MODEL && m.file === TEST_FILE);
  await check('the card lists every offered model of the catalogue', async () => {
    expect(first.ok && first.value.enabled === false, show(first));
    const ids = first.value.catalog.map((m) => m.id);
    expect(show(ids) === show(['canary-180m-flash', MODEL, 'whisper-large-v3']), show(ids));
  });

  await setLanguage(page, 'en');
  await round(page, hub, 'en', withTestModel);
  await setLanguage(page, 'de');
  await round(page, hub, 'de', withTestModel);
  if (!withTestModel) console.log('note: a build without test hooks ignores ORVI_TEST_MODEL_CATALOG, so the completed download was not pictured');

  await check('the page raised no errors', async () => {
    expect(problems.length === 0, problems.join('\n'));
  });
  await finish();
}

main().catch((error) => finish({ name: 'run', detail: error?.stack ?? String(error) }));
