// End-to-end check of the offline dictation card against the real program and a model hub on
// loopback: switching offline dictation on downloads the recommended model, its progress reaches
// the card through `local-models-changed`, cancelling keeps the partial file, which the next
// download resumes with a byte range, and a cancelled download never counts as a model. Prints one line
// per check and "N passed, N failed".

import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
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
const SIZES = {
  'canary-180m-flash-Q8_0.gguf': 218447552,
  'parakeet-tdt-0.6b-v3-Q8_0.gguf': 739508576,
  'whisper-large-v3-Q5_K_M.gguf': 1161143008,
};
const SENT_BEFORE_STALL = 12 * 1024 * 1024;  // 1.7 % of the recommended model


/** A hub that answers with the catalogue size, sends 12 MiB and then waits (until closed). */
function startHub() {
  const requests = [];
  const open = new Set();
  const server = createServer((req, res) => {
    requests.push({ url: req.url, range: req.headers.range ?? null });
    const file = decodeURIComponent(req.url.split('/').pop() ?? '');
    const size = SIZES[file];
    if (!size) {
      res.writeHead(404).end();
      return;
    }
    open.add(res);
    res.on('close', () => open.delete(res));
    res.writeHead(200, { 'Content-Length': String(size) });
    res.write(Buffer.alloc(SENT_BEFORE_STALL, 7));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        requests,
        close: () => {
          for (const res of open) res.destroy();
          server.close();
        },
      }),
    ),
  );
}

async function main() {
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  armOverallTimeout(RUN_TIMEOUT_MS);

  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-local-models-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  const hub = await startHub();
  cleanups.push(() => hub.close());
  const env = { ...(await makeXdgEnv(tmp)), HOME: tmp, ORVI_MODEL_HUB_URL: hub.url };
  const program = startProgram({ bin: path.resolve(process.env.ORVI_BIN), webRoot: webRoot(), env, needLabels: ['main'], timeoutMs: STARTUP_TIMEOUT_MS });
  cleanups.push(() => program.stop());
  const { applicationWindow } = await program.ready;
  const context = await launchBrowser(path.join(tmp, 'chromium'));
  const { page, problems } = await openWindowPage(context, applicationWindow);
  await skipOnboarding(page);
  await page.click('[data-action="open-settings"]');
  await page.waitForSelector('.st-panel', { timeout: WAIT_MS });
  await page.click('.st-nav-item[data-page="Advanced"]');
  await page.click('#settings-offline summary');
  const card = page.locator('[data-card="local-models"]');

  await check('the card shows the switch off with nothing installed', async () => {
    const snapshot = await invokeIn(page, 'local_models_snapshot');
    expect(snapshot.ok && snapshot.value.enabled === false && snapshot.value.catalog.length === 3, show(snapshot));
    await card.locator('input[role="switch"]:not([disabled])').waitFor({ timeout: WAIT_MS });
    expect(!(await card.locator('input[role="switch"]').isChecked()), 'the switch is on');
  });

  await check('switching on downloads the recommended model and its progress reaches the card', async () => {
    await card.locator('input[role="switch"]').click();
    const progress = card.locator('[data-model="parakeet-tdt-0.6b-v3"] .lm-progress');
    await progress.waitFor({ timeout: WAIT_MS });
    await page.waitForFunction(
      () => /^[1-9]\d*% · Cancel$/.test(document.querySelector('[data-model="parakeet-tdt-0.6b-v3"] .lm-progress')?.textContent ?? ''),
      null,
      { timeout: WAIT_MS },
    );
    expect((await progress.textContent()).endsWith('Cancel'), await progress.textContent());
    expect(await card.locator('input[role="switch"]').isChecked(), 'the switch shows off during an activating download');
    expect(hub.requests.length === 1 && hub.requests[0].url.endsWith('/resolve/85ac09ea12fc4b1112fa76810059364bc6adc9de/parakeet-tdt-0.6b-v3-Q8_0.gguf'), show(hub.requests));
  });

  await check('cancel keeps the partial file and nothing is installed or selected', async () => {
    await card.locator('[data-model="parakeet-tdt-0.6b-v3"] .lm-progress').click();
    await card.locator('input[role="switch"]:not(:checked)').waitFor({ timeout: WAIT_MS });
    const snapshot = await invokeIn(page, 'local_models_snapshot');
    const pkg = snapshot.value.packages.find((p) => p.id === 'parakeet-tdt-0.6b-v3');
    expect(!pkg.downloading && !pkg.installed && pkg.partialBytes >= 1024 * 1024 && pkg.error === null, show(pkg));
    expect(snapshot.value.enabled === false && snapshot.value.selectedModelId === null, show(snapshot.value));
    const select = await invokeIn(page, 'local_models_select', { modelId: 'parakeet-tdt-0.6b-v3' });
    expect(!select.ok && select.error === 'Das Modell muss zuerst vollständig heruntergeladen werden', show(select));
  });

  await check('switching on again resumes from the partial file with a byte range', async () => {
    await card.locator('input[role="switch"]').click();
    await card.locator('[data-model="parakeet-tdt-0.6b-v3"] .lm-progress').waitFor({ timeout: WAIT_MS });
    const until = Date.now() + WAIT_MS;
    while (hub.requests.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    expect(hub.requests[1]?.range?.startsWith('bytes=') === true && hub.requests[1].range !== 'bytes=0-', show(hub.requests));
    await card.locator('[data-model="parakeet-tdt-0.6b-v3"] .lm-progress').click();
    await card.locator('input[role="switch"]:not(:checked)').waitFor({ timeout: WAIT_MS });
  });

  await check('the page raised no errors', async () => {
    expect(problems.length === 0, problems.join('\n'));
  });
  await finish();
}

main().catch((error) => finish({ name: 'run', detail: error?.stack ?? String(error) }));
