// The local route end to end, driven as a user drives it: the program (headless windows in
// Chromium, its shortcuts and insertion on Xvfb with openbox, a keyring and the accessibility bus)
// with the cloud unreachable and nobody signed in. On the offline dictation card a tiny
// random-weight Whisper model is downloaded from a model hub on loopback, through one redirect
// (ORVI_E2E_HUB_REDIRECT=0 leaves it out), its catalogue entry supplied in the file that
// ORVI_TEST_MODEL_CATALOG names (honoured by builds with -DORVI_TEST_HOOKS=ON only); it becomes the active model; a
// dictation by the recording shortcut from the simulated microphone (espeak-ng speech) goes into
// a GTK entry of another process; the history holds the run with the local recipe; the model is
// unloaded once idle (after ORVI_TEST_IDLE_UNLOAD_MS, 20 s here, where a shipped program waits
// 180 s) and a second dictation loads it again. Random weights
// give arbitrary text: the checks are that the road works and that the field holds what the
// history holds. Screenshots go to ORVI_E2E_OUT. Needs the tiny model writer (ORVI_TINY_MODEL,
// by default tests/orvi-tiny-model beside ORVI_BIN). Prints "N passed, N failed".

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import {
  check,
  CHROMIUM,
  cleanups,
  eventsIn,
  expect,
  finish,
  invokeIn,
  launchBrowser,
  openWindowPage,
  recordEventsIn,
  report,
  show,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import * as desktop from './desktop.mjs';
import { sleep, waitFor } from './desktop.mjs';
import { startField } from './desktop-dictation.mjs';
import { startProgram } from './program.mjs';

const shotsDir = desktop.shotsDirOf('local-dictation');
const REDIRECT = process.env.ORVI_E2E_HUB_REDIRECT !== '0';
const SPOKEN = 'Hallo, dies ist ein Test der Diktierfunktion.';
// The catalogue row the test model takes the place of: a Whisper row, as the tiny model is one.
const MODEL = 'whisper-large-v3';
const MODEL_FILE = 'e2e-tiny-whisper.gguf';
// The model stays loaded this long after its last run (the test build's hook); the wait for the
// unload allows for a slow machine.
const IDLE_UNLOAD_MS = 20_000;
const IDLE_UNLOAD_WAIT_MS = IDLE_UNLOAD_MS + 2 * WAIT_MS;

/** The hub: the file under its download address, or (REDIRECT) a 302 from there to /files/<name>. */
function startHub(body) {
  const requests = [];
  const server = createServer((req, res) => {
    const url = req.url ?? '';
    requests.push({ url, range: req.headers.range ?? null });
    const name = decodeURIComponent(url.split('?')[0].split('/').pop() ?? '');
    if (name !== MODEL_FILE) return res.writeHead(404).end();
    if (REDIRECT && url.includes('/resolve/')) return res.writeHead(302, { Location: `/files/${MODEL_FILE}` }).end();
    if (REDIRECT && !url.startsWith('/files/')) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Length': String(body.length) }).end(body);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((r) => server.close(r)));
      resolve({ url: `http://127.0.0.1:${server.address().port}`, requests });
    }),
  );
}

async function snapshotWhen(page, test, what, ms = WAIT_MS) {
  const until = Date.now() + ms;
  let last = null;
  while (Date.now() < until) {
    last = await invokeIn(page, 'local_models_snapshot');
    if (last.ok && test(last.value)) return last.value;
    await sleep(200);
  }
  throw new Error(`${what}: the last snapshot was ${show(last)}`);
}
const packageOf = (snapshot) => snapshot.packages.find((p) => p.id === MODEL);

async function main() {
  const tmp = await desktop.beginDesktopRun('local-dictation', ['Xvfb', 'openbox', 'xdotool', 'espeak-ng', 'sox', 'sqlite3', CHROMIUM]);
  const tinyWriter = path.resolve(process.env.ORVI_TINY_MODEL ?? path.join(path.dirname(process.env.ORVI_BIN), 'tests', 'orvi-tiny-model'));
  if (!existsSync(tinyWriter)) return finish({ name: 'setup', detail: `${tinyWriter} is missing (build the target orvi-tiny-model)` });

  let screen;
  let busEnv;
  let hub;
  let home;
  let program;
  let app;
  let main;
  let entry;
  try {
    const modelPath = path.join(tmp, MODEL_FILE);
    const wrote = spawnSync(tinyWriter, [modelPath], { encoding: 'utf8', timeout: WAIT_MS });
    if (wrote.status !== 0) throw new Error(`${tinyWriter} failed: ${wrote.stderr}`);
    const body = readFileSync(modelPath);
    const sha256 = createHash('sha256').update(body).digest('hex');
    hub = await startHub(body);
    const wav = desktop.speechWav(tmp, SPOKEN, '150');
    screen = await desktop.startScreen();
    busEnv = await desktop.startKeyring(tmp, { accessibility: 'desktop', display: screen.display });
    // A user who finished the introduction, dictates by toggle and has text inserted.
    home = await desktop.userHome(path.join(tmp, 'home'), {
      settings: { version: 9, onboardingCompleted: true, general: { language: 'en', theme: 'light' }, insert: { method: 'auto', autoInsert: true } },
    });
    const catalog = path.join(tmp, 'test-catalog.json');
    writeFileSync(catalog, JSON.stringify([{ id: MODEL, file: MODEL_FILE, bytes: body.length, sha256 }]));
    program = startProgram({
      bin: path.resolve(process.env.ORVI_BIN),
      webRoot: desktop.webRoot(),
      env: {
        ...home.xdg,
        ...busEnv,
        DISPLAY: screen.display,
        HOME: home.home,
        ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${await desktop.closedPort()}/v1`,
        ORVI_MODEL_HUB_URL: hub.url,
        ORVI_TEST_MODEL_CATALOG: catalog,
        ORVI_TEST_IDLE_UNLOAD_MS: String(IDLE_UNLOAD_MS),
        ORVI_SIMULATED_MICROPHONE: wav,
      },
      needLabels: ['main'],
      timeoutMs: STARTUP_TIMEOUT_MS,
    });
    cleanups.push(() => program.stop());
    const { windows, applicationWindow } = await program.ready;
    const context = await launchBrowser(path.join(tmp, 'chromium'));
    ({ page: app } = await openWindowPage(context, applicationWindow));
    await app.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
    ({ page: main } = await openWindowPage(context, windows.get('main')));
    // The shortcut's recording shows the pill and waits for its page to be ready.
    await openWindowPage(context, await program.waitForWindow('pill', WAIT_MS));
    entry = await startField('entry', { ...busEnv, DISPLAY: screen.display });
  } catch (error) {
    return finish({ name: 'program, display, hub and field start', detail: error instanceof Error ? (error.stack ?? error.message) : String(error) });
  }
  report(true, 'program, display, hub and field start');
  await recordEventsIn(main, ['recording:started', 'recording:stopped', 'transcribe:done', 'transcribe:failed', 'recording:error']);
  const db = home.db;
  // The program's log records of its dictations and local models: what a failed run went through.
  const runLog = () => {
    const file = home.diagnostics;
    if (!existsSync(file)) return '(no log)';
    const lines = [];
    for (const line of readFileSync(file, 'utf8').split('\n')) {
      try {
        const record = JSON.parse(line);
        if (record.category !== 'dictation') continue;
        lines.push(`  ${record.timestamp} ${record.level} ${record.message} ${JSON.stringify(record.fields ?? {})}`);
      } catch {
        // a line still being written
      }
    }
    return lines.join('\n');
  };
  const xdotool = (...args) => screen.xdotool(...args);

  const offered = await invokeIn(app, 'local_models_snapshot');
  const testModel = offered.value?.catalog.find((m) => m.id === MODEL);
  if (testModel?.file !== MODEL_FILE) {
    return finish({
      name: 'the test model is in the catalogue',
      detail: `the program does not take ORVI_TEST_MODEL_CATALOG (a test build does): ${show(testModel?.file)}`,
    });
  }
  report(true, 'the test model is in the catalogue');

  await check('on the models page the model downloads through the redirect and becomes the active one', async () => {
    await app.click('[data-action="open-settings"]');
    await app.click('.st-nav-item[data-page="Advanced"]');
    await app.click('#settings-offline summary');
    const card = app.locator('[data-card="local-models"]');
    await card.locator('input[role="switch"]:not([disabled])').click();
    // The question names the recommended model; saying no lists the others to choose from.
    await app.locator('.st-dialog').getByRole('button', { name: 'Cancel' }).click();
    const row = card.locator(`[data-model="${MODEL}"]`);
    await row.getByRole('button', { name: 'Download' }).click();
    await row.getByRole('button', { name: 'Active' }).waitFor({ timeout: WAIT_MS });
    await app.screenshot({ path: path.join(shotsDir, 'model-active.png') });
    const snapshot = await snapshotWhen(app, (s) => s.enabled && s.selectedModelId === MODEL && packageOf(s).installed, 'not active');
    expect(packageOf(snapshot).error === null, show(packageOf(snapshot)));
    const routes = hub.requests.map((r) => r.url);
    expect(REDIRECT ? routes.length === 2 && routes[0].includes('/resolve/') && routes[1] === `/files/${MODEL_FILE}` : routes.length === 1, show(hub.requests));
  });

  /** One dictation by the shortcut into the entry; answers the history's row and the run. */
  const dictate = async (label) => {
    await entry.clear();
    await screen.bringToFront(entry.id, 'the entry in front', 10_000);
    const before = (await eventsIn(main)).length;
    const fresh = async (name) => (await eventsIn(main)).slice(before).find((e) => e.event === name);
    // The controller registers the shortcut once its settings are in. A press whose recording
    // started but whose event is late is not pressed again: the second press would stop it.
    const started = await waitFor('recording:started', async () => {
      xdotool('key', 'ctrl+space');
      const answer = await waitFor('an answer to the shortcut', () => fresh('recording:started'), 3000).catch(() => null);
      if (answer !== null) return answer;
      const owner = await invokeIn(app, 'get_owner_state');
      if (owner.value?.phase !== 'recording') return null;
      return waitFor('the late recording:started', () => fresh('recording:started'), WAIT_MS);
    });
    await sleep(3000);
    xdotool('key', 'ctrl+space');
    const id = started.payload.id;
    const outcome = await waitFor('the run to end', async () => (await fresh('transcribe:done')) ?? (await fresh('transcribe:failed')), 3 * WAIT_MS);
    expect(outcome.event === 'transcribe:done', `${label}: ${show(outcome)}; the program's log of its runs:\n${runLog()}`);
    const text = outcome.payload.response.text;
    expect(typeof text === 'string' && text.trim() !== '', `${label}: no text ${show(outcome.payload)}`);
    const inField = await waitFor('the text in the entry', async () => ((await entry.text()).includes(text.trim()) ? entry.text() : null), WAIT_MS).catch(
      () => null,
    );
    expect(inField !== null, `${label}: the entry holds ${show(await entry.text())}, the run said ${show(text)}`);
    const file = db();
    expect(file !== null, 'no history');
    const stored = desktop.sqlite(file, `SELECT text FROM dictations WHERE id='${id}'`);
    expect(stored.trim() === text.trim(), `${label}: the history holds ${show(stored)}`);
    // The dictation's chosen run is the local one, with the model's recipe and the text.
    const selected = desktop.sqlite(
      file,
      `SELECT r.recipe_id||'|'||r.recipe_name||'|'||r.recognition_source||'|'||IFNULL(r.error_code,'')||'|'||r.text FROM dictations d JOIN dictation_runs r ON r.id=d.selected_run_id WHERE d.id='${id}'`,
    );
    const runs = desktop.sqlite(
      file,
      `SELECT recipe_id||'|'||recipe_name||'|'||recognition_source||'|'||IFNULL(error_code,'') FROM dictation_runs WHERE dictation_id='${id}' ORDER BY doc_id`,
    );
    expect(selected === `local:${MODEL}|${MODEL}|local||${text}`, `${label}: the chosen run is ${show(selected)} among ${show(runs)}`);
    return { id, text };
  };

  let loaded = false;
  await check('a dictation by the shortcut with the cloud unreachable goes the local road into the field', async () => {
    await dictate('first');
    const snapshot = await snapshotWhen(app, (s) => packageOf(s).loaded, 'the model is not loaded after the run');
    expect(packageOf(snapshot).activeJobs === 0, show(packageOf(snapshot)));
    loaded = true;
  });

  await check('the model is unloaded once idle', async () => {
    expect(loaded, 'the model was never loaded');
    await snapshotWhen(app, (s) => !packageOf(s).loaded, 'still loaded', IDLE_UNLOAD_WAIT_MS);
  });

  await check('a second dictation loads it again', async () => {
    await dictate('second');
    await snapshotWhen(app, (s) => packageOf(s).loaded, 'the model is not loaded after the second run');
    const file = db();
    const runs = desktop.sqlite(file, `SELECT COUNT(*) FROM dictation_runs WHERE recognition_source='local'`);
    expect(runs === '2', `local runs in the history: ${runs}`);
  });

  await check('no run or recording failed', async () => {
    const failures = (await eventsIn(main)).filter((e) => e.event === 'transcribe:failed' || e.event === 'recording:error');
    expect(failures.length === 0, show(failures));
  });
  return finish();
}

main().catch((error) => finish({ name: 'run', detail: error?.stack ?? String(error) }));
