// End-to-end check of dictionary learning in Chromium against the real program: the lab section
// of Settings › Dictionary (its listings, the run buttons and their refusals, the overview checks
// carried out by the controller window), and, with ORVI_E2E_LEARNING_LOOP=1, the whole loop
// against a loopback chat-completions peer: an in-app correction becomes a candidate, a review
// pass turns it into a term, an overview round proposes a spelling, each model request reserved.
// The loop needs the core's learning-pipeline commands; until they are answered it stays off.
// Screenshots go to ORVI_E2E_OUT. Prints one line per check and "N passed, N failed".

import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  answerWhen,
  armOverallTimeout,
  check,
  CHROMIUM,
  cleanups,
  expect,
  findFile,
  finish,
  invokeIn,
  launchBrowser,
  openWindowPage,
  RUN_TIMEOUT_MS,
  show,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const outDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-learning'));
const LOOP = process.env.ORVI_E2E_LEARNING_LOOP === '1';

const shot = (page, name) => page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });



/** A chat-completions peer on loopback: review requests get `review`, overview requests `overview`. */
async function chatPeer(answers) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      let parsed = {};
      try {
        parsed = JSON.parse(body);
      } catch {}
      const system = parsed.messages?.[0]?.content ?? '';
      const kind = system.startsWith('Task\nReview complete dictations') ? 'overview' : 'review';
      requests.push({ kind, body: parsed });
      const text = answers[kind](parsed);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`);
      res.write(`data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: 'stop' }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  return { port: server.address().port, requests };
}

const dictationRecord = (id, text) => ({
  id, created_at: '2026-12-01T10:00:00+00:00', updated_at: '2026-12-01T10:00:00+00:00', text, text_original: text, slot: 'transcription',
  recipe_id: 'direct', recipe_name: 'D', language: 'de', duration_ms_raw: 2000, duration_ms_sent: 1500, credits_used: 1, total_ms: 300,
  stages_json: '[]', audio_sample_rate: 16000, cut_ranges_json: '[]', insert_result: 'none',
});

async function main() {
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  armOverallTimeout(RUN_TIMEOUT_MS);
  await mkdir(outDir, { recursive: true });

  const peer = await chatPeer({
    review: () =>
      JSON.stringify({ reviews: [{ observation_id: 1, status: 'reviewed', reason: 'Name', changes: [{ before: 'Dravey', after: 'Drawej', kind: 'spelling', dictionary: true, term: 'Drawej', reason: 'Name' }] }] }),
    overview: () => JSON.stringify({ suggestions: [] }),
  });

  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-learning-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  const env = { ...(await makeXdgEnv(tmp)), HOME: tmp };
  const folder = path.join(env.XDG_DATA_HOME, 'de.orvi.typing');
  await mkdir(folder, { recursive: true });
  const seeded = {
    version: 9,
    onboardingCompleted: true,
    general: { showLab: true },
    dictionary: { learningEnabled: false },
    modelSource: 'byok',
    byokSlots: { text: { provider: 'loop', model: 'loop-model' } },
    providers: [{ id: 'loop', preset: 'custom', name: 'Loop', baseUrl: `http://127.0.0.1:${peer.port}/v1`, enabled: true, keyPresent: false }],
  };
  await writeFile(path.join(folder, 'settings.json'), JSON.stringify({ settings: seeded }));

  const program = startProgram({ bin: path.resolve(process.env.ORVI_BIN), webRoot: webRoot(), env, needLabels: ['main'], timeoutMs: STARTUP_TIMEOUT_MS });
  cleanups.push(() => program.stop());
  const { windows, applicationWindow } = await program.ready;
  const context = await launchBrowser(path.join(tmp, 'chromium'));
  // The hidden controller window runs the rounds and answers the lab's overview checks.
  const controller = await openWindowPage(context, windows.get('main'));
  await controller.page.waitForSelector('[data-root="controller"]', { state: 'attached', timeout: WAIT_MS });
  const { page, problems } = await openWindowPage(context, applicationWindow);
  await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });

  const db = await findFile(tmp, 'orvi-typing.db');
  execFileSync('sqlite3', [
    db,
    "PRAGMA busy_timeout=5000; INSERT INTO dict_candidates(term_key,display_term,target_term,target_source,dictation_count,first_seen_at,last_seen_at,state,proposed_at,reviewed_at) VALUES" +
      "('kubernetes','kubernetis','Kubernetes','user',3,'2026-12-01T00:00:00Z','2026-12-01T00:00:00Z','proposed','2026-12-01T00:00:00Z','2026-12-01T00:00:00Z')," +
      "('flurbo','flurbo',NULL,NULL,1,'2026-12-01T00:00:00Z','2026-11-30T00:00:00Z','watching',NULL,NULL);",
  ]);

  await page.click('[data-action="open-settings"]');
  await page.waitForSelector('.st-panel', { timeout: WAIT_MS });
  await page.click('.st-nav-item[data-page="Dictionary"]');
  const lab = page.locator('#dictionary-lab');
  const stateTimes = await invokeIn(page, 'dict_state_times');
  const stateLanded = stateTimes.ok || !/unknown command|not found/i.test(String(stateTimes.error));

  await check('the lab card shows at the end of Settings › Dictionary while the lab is on', async () => {
    await lab.getByText('Lab: Dictionary learning').waitFor({ timeout: WAIT_MS });
    for (const name of ['Analyze', 'History', 'Review now', 'Whole-dictation review', 'Review failed runs again']) {
      await lab.getByRole('button', { name }).waitFor({ timeout: WAIT_MS });
    }
    await shot(page, 'lab-start');
  });

  await check(stateTimes.ok ? 'the lab lists the candidates, the proposal first' : 'without the schedule the lab says its data could not be loaded', async () => {
    if (!stateTimes.ok) {
      await lab.getByText('Learning data could not be loaded.').waitFor({ timeout: WAIT_MS });
      return;
    }
    await lab.locator('[data-candidate="kubernetes"]').waitFor({ timeout: WAIT_MS });
    const order = await lab.locator('[data-candidate]').evaluateAll((els) => els.map((e) => e.getAttribute('data-candidate')));
    expect(show(order) === show(['kubernetes', 'flurbo']), show(order));
    expect((await lab.locator('[data-candidate="kubernetes"]').textContent()).includes('Suggested'), 'state badge');
    await shot(page, 'lab-candidates');
  });

  await check('with learning off a run button ends in the error line with the core’s refusal', async () => {
    await lab.getByRole('button', { name: 'Analyze' }).click();
    await lab.getByText('Analysis could not start: Dictionary learning is disabled.').waitFor({ timeout: WAIT_MS });
    expect(await lab.getByRole('button', { name: 'Analyze' }).isEnabled(), 'button left disabled');
  });

  await check('the failed-runs check is answered by the controller window, not left to time out', async () => {
    const started = Date.now();
    await lab.getByRole('button', { name: 'Review failed runs again' }).click();
    await lab.locator('.lab-error, [data-report="retries"]').first().waitFor({ timeout: WAIT_MS });
    expect(Date.now() - started < 15_000, `answered after ${Date.now() - started} ms`);
    await shot(page, 'lab-retries');
  });

  await check('the learning commands refuse the application window itself', async () => {
    const refused = await invokeIn(page, 'dict_begin_pass', { at: new Date().toISOString(), manual: true });
    expect(!refused.ok && refused.error === 'Dictionary work belongs to the controller.', show(refused));
  });

  if (LOOP && stateLanded) {
    await check('learning on: an in-app correction becomes a learned term through a review pass on the loopback peer', async () => {
      const stored = await answerWhen(page, 'typing_settings_load', {}, () => true, 'settings');
      const saved = await invokeIn(page, 'typing_settings_save', { base: stored, value: { ...stored, dictionary: { ...stored.dictionary, learningEnabled: true } } });
      expect(saved.ok, show(saved));
      for (const [id, before] of [['rec-1', 'Dravey kommt morgen'], ['rec-2', 'Morgen kommt Dravey']]) {
        const made = await invokeIn(page, 'save_dictation', { dictation: dictationRecord(id, before) });
        expect(made.ok, show(made));
        const edited = await invokeIn(page, 'update_dictation_text', { id, text: before.replace('Dravey', 'Drawej'), source: 'inapp' });
        expect(edited.ok, show(edited));
      }
      await lab.getByRole('button', { name: 'Review now' }).click();
      await answerWhen(page, 'dict_list_terms', { includeArchived: true }, (terms) => terms.some((t) => t.term === 'Drawej'), 'learned term');
      expect(peer.requests.filter((r) => r.kind === 'review').length >= 1, 'no review request reached the peer');
      const times = await answerWhen(page, 'dict_state_times', {}, (v) => v?.lastOutcome != null, 'outcome');
      expect(JSON.parse(times.lastOutcome).status === 'complete', times.lastOutcome);
      await shot(page, 'lab-learned');
    });

    await check('an overview round runs on the peer and the lab shows its summary', async () => {
      await lab.getByRole('button', { name: 'Whole-dictation review' }).click();
      await answerWhen(page, 'dict_state_times', {}, (v) => v?.lastOverview?.status && v.lastOverview.status !== 'running', 'overview finished');
      expect(peer.requests.some((r) => r.kind === 'overview'), 'no overview request reached the peer');
      await lab.locator('.lab-overview summary').waitFor({ timeout: WAIT_MS });
      await shot(page, 'lab-overview');
    });
  }

  await check('the pages raised no errors', async () => {
    const real = [...problems, ...controller.problems].filter((p) => !/Failed to load resource/.test(p));
    expect(real.length === 0, real.slice(0, 3).join(' | '));
  });
  await finish();
}

main().catch((error) => finish({ name: 'run', detail: error?.stack ?? String(error) }));
