// End-to-end check of dictionary learning and of the language-model work around a dictation in
// Chromium against the real program, with a loopback OpenAI-compatible peer as the own-key
// provider for transcription and chat: the lab section of Settings › Dictionary (its listings,
// the run buttons and their refusals, the overview checks carried out by the controller window);
// then the whole loop: learning switched on in the settings, dictations recorded from the
// simulated microphone get their model titles from the peer in the typing view, corrections made
// in the open card become candidates, "Review now" turns them into a learned term with every
// model request reserved (a pair whose three attempts are spent costs none), a whole-dictation
// review proposes a spelling the user accepts, and the next dictations' transcription requests
// carry the accepted term and, once it was used, the learned one; the text-action chips show in
// the card and one of them rewrites the text through the peer. Screenshots go to ORVI_E2E_OUT.
// Prints one line per check and "N passed, N failed".

import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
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
  report,
  RUN_TIMEOUT_MS,
  show,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { speechWav, sqlite, startKeyring, startXvfb, waitFor } from './desktop.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const outDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-learning'));

const shot = (page, name) => page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });

// What the peer hears for each recording, in order, and the titles and rewrite it answers.
const SPOKEN = [
  'Dravey bringt morgen die neuen Unterlagen ins Büro',
  'Drawej und das Team von Orvi Daruza treffen sich heute um drei Uhr',
  'Drawej schickt die Zusammenfassung am Abend an alle',
];
const TITLES = ['Unterlagen von Dravey', 'Treffen mit dem Team', 'Zusammenfassung am Abend'];
// A second dictation with the same misspelling, corrected through the editor's commands.
const SECOND = 'Am Freitag ruft Dravey wegen des Vertrags noch einmal an';
const SHORTENED = 'Drawej trifft das Team um drei.';
const OVERVIEW_TEXT = 'Das Projekt Orvi Taiping startet morgen früh mit allen';

const kindOf = (system) => {
  if (system.startsWith('Task\nReview complete dictations')) return 'overview';
  if (system.startsWith('Task\nReview completed before/after')) return 'review';
  if (system.startsWith('Name what this transcription is about')) return 'title';
  return 'action';
};

/** The review the peer gives: each observation reviewed, Dravey → Drawej where the pair shows it. */
function reviewAnswer(body) {
  const input = JSON.parse(body.messages.at(-1).content);
  return {
    reviews: input.observations.map((o) => ({
      observation_id: o.observation_id,
      status: 'reviewed',
      reason: 'Name',
      changes:
        o.before.includes('Dravey') && o.after.includes('Drawej')
          ? [{ before: 'Dravey', after: 'Drawej', kind: 'spelling', dictionary: true, term: 'Drawej', reason: 'Personal name' }]
          : [],
    })),
  };
}

/** The overview the peer gives: "Orvi Taiping" becomes "Orvi Daruza", quoting the version that holds it. */
function overviewAnswer(body) {
  const input = JSON.parse(body.messages.at(-1).content);
  for (const dictation of input.dictations ?? []) {
    for (const version of dictation.versions ?? []) {
      if (typeof version.text === 'string' && version.text.includes('Orvi Taiping')) {
        const evidence = [{ reference: version.reference, quote: version.text, variant: 'Orvi Taiping' }];
        return { suggestions: [{ term: 'Orvi Daruza', variants: ['Orvi Taiping'], reason: 'Product name', evidence }] };
      }
    }
  }
  return { suggestions: [] };
}

/**
 * An OpenAI-compatible peer on loopback: audio transcriptions answer the next spoken text, chat
 * completions stream the answer of their kind (review, overview, title, text action).
 */
async function startPeer() {
  const requests = [];
  let spoken = 0;
  let titled = 0;
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks);
      if (req.url.endsWith('/audio/transcriptions')) {
        requests.push({ kind: 'transcription', text: raw.toString('latin1') });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ text: SPOKEN[Math.min(spoken++, SPOKEN.length - 1)] }));
        return;
      }
      let body = {};
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch {}
      const kind = kindOf(body.messages?.[0]?.content ?? '');
      requests.push({ kind, body });
      let text;
      if (kind === 'review') text = JSON.stringify(reviewAnswer(body));
      else if (kind === 'overview') text = JSON.stringify(overviewAnswer(body));
      else if (kind === 'title') text = TITLES[Math.min(titled++, TITLES.length - 1)];
      else text = SHORTENED;
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`);
      res.write(`data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: 'stop' }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  const count = (kind) => requests.filter((r) => r.kind === kind).length;
  return { port: server.address().port, requests, count };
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
  for (const tool of ['Xvfb', 'espeak-ng', 'sox', 'sqlite3']) {
    if (spawnSync('which', [tool]).status !== 0) return finish({ name: 'setup', detail: `${tool} is missing` });
  }
  armOverallTimeout(RUN_TIMEOUT_MS);
  await mkdir(outDir, { recursive: true });
  const started = Date.now();

  const peer = await startPeer();
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-learning-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  let page;
  let problems;
  let controller;
  let db;
  try {
    const display = await startXvfb();
    const bus = await startKeyring(tmp);
    const microphone = speechWav(tmp, 'Guten Morgen, das ist ein kurzer Test.', '150');
    const env = { ...(await makeXdgEnv(tmp)), ...bus, HOME: tmp, DISPLAY: display, ORVI_SIMULATED_MICROPHONE: microphone };
    const folder = path.join(env.XDG_DATA_HOME, 'de.orvi.typing');
    await mkdir(folder, { recursive: true });
    const seeded = {
      version: 9,
      onboardingCompleted: true,
      general: { showLab: true, language: 'en' },
      dictionary: { learningEnabled: false },
      modelSource: 'byok',
      byokSlots: { text: { provider: 'loop', model: 'loop-model' }, transcription: { provider: 'loop', model: 'loop-asr' } },
      providers: [{ id: 'loop', preset: 'custom', name: 'Loop', baseUrl: `http://127.0.0.1:${peer.port}/v1`, enabled: true, keyPresent: false }],
    };
    await writeFile(path.join(folder, 'settings.json'), JSON.stringify({ settings: seeded }));

    const program = startProgram({ bin: path.resolve(process.env.ORVI_BIN), webRoot: webRoot(), env, needLabels: ['main'], timeoutMs: STARTUP_TIMEOUT_MS });
    cleanups.push(() => program.stop());
    const { windows, applicationWindow } = await program.ready;
    const context = await launchBrowser(path.join(tmp, 'chromium'));
    // The hidden controller window runs the rounds, the titles and the labs' overview checks.
    controller = await openWindowPage(context, windows.get('main'));
    await controller.page.waitForSelector('[data-root="controller"]', { state: 'attached', timeout: WAIT_MS });
    ({ page, problems } = await openWindowPage(context, applicationWindow));
    await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
    // Recordings show the status window and wait for its page.
    await openWindowPage(context, await program.waitForWindow('pill', WAIT_MS));
    await page.setViewportSize({ width: 900, height: 900 });

    db = await findFile(tmp, 'orvi-typing.db');
    execFileSync('sqlite3', [
      db,
      "PRAGMA busy_timeout=5000; INSERT INTO dict_candidates(term_key,display_term,target_term,target_source,dictation_count,first_seen_at,last_seen_at,state,proposed_at,reviewed_at) VALUES" +
        "('kubernetes','kubernetis','Kubernetes','user',3,'2026-12-01T00:00:00Z','2026-12-01T00:00:00Z','proposed','2026-12-01T00:00:00Z','2026-12-01T00:00:00Z')," +
        "('flurbo','flurbo',NULL,NULL,1,'2026-12-01T00:00:00Z','2026-11-30T00:00:00Z','watching',NULL,NULL);",
    ]);
  } catch (error) {
    return finish({ name: 'program, display, keyring and pages start', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'program, display, keyring and pages start');

  const settingsButton = page.locator('[data-action="open-settings"]');
  const openDictionarySettings = async () => {
    if ((await settingsButton.getAttribute('aria-pressed')) !== 'true') await settingsButton.click();
    await page.waitForSelector('.st-panel', { timeout: WAIT_MS });
    await page.click('.st-nav-item[data-page="Dictionary"]');
  };
  const closeSettings = async () => {
    if ((await settingsButton.getAttribute('aria-pressed')) === 'true') await settingsButton.click();
    await page.waitForSelector('.typing-record', { timeout: WAIT_MS });
  };
  const card = page.locator('[data-card="open"]');
  const area = card.locator('textarea');

  /** Records from the simulated microphone until the open card shows the peer's text; answers the dictation id. */
  const record = async (text) => {
    await page.click('.typing-record');
    await page.waitForSelector('[data-live="recording"]', { timeout: WAIT_MS });
    await waitFor('elapsed time', () => page.evaluate(() => Number(document.querySelector('[data-live="recording"] .typing-elapsed')?.getAttribute('data-elapsed') ?? 0) > 1200));
    await page.click('.typing-record');
    await page.waitForFunction((t) => document.querySelector('[data-card="open"] textarea')?.value === t, text, { timeout: WAIT_MS }).catch(async (error) => {
      const state = await invokeIn(page, 'get_owner_state');
      throw new Error(`${error.message.split('\n')[0]}; the card shows ${show(await area.inputValue().catch(() => null))}; peer ${show(peer.requests.map((r) => r.kind))}; ${show(state).slice(0, 800)}`);
    });
    const id = await card.getAttribute('data-dictation');
    expect(typeof id === 'string' && id !== '', 'the open card names no dictation');
    return id;
  };
  /** The user's correction in the open card; leaving the field finishes the edit. */
  const correct = async (id, text) => {
    await area.click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(text);
    await page.locator('.typing-search-input').focus();
    const work = () => sqlite(db, `SELECT revision, editing_window, correction_json FROM dict_learning_work WHERE dictation_id='${id}'`);
    await waitFor('the finished correction', () => /^\d+\|\|.*Drawej/.test(work())).catch((error) => {
      throw new Error(`${error.message}: ${work() || 'no work item'} / ${sqlite(db, `SELECT text FROM dictations WHERE id='${id}'`)}`);
    });
  };
  const modelTitleOf = (id) => sqlite(db, `SELECT title FROM dictations WHERE id='${id}' AND title_kind='model'`);

  await openDictionarySettings();
  const lab = page.locator('#dictionary-lab');

  await check('the lab card shows at the end of Settings › Dictionary while the lab is on', async () => {
    await lab.getByText('Lab: Dictionary learning').waitFor({ timeout: WAIT_MS });
    for (const name of ['Analyze', 'History', 'Review now', 'Whole-dictation review', 'Review failed runs again']) {
      await lab.getByRole('button', { name }).waitFor({ timeout: WAIT_MS });
    }
    await shot(page, 'lab-start');
  });

  await check('the lab lists the candidates, the proposal first', async () => {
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
    const asked = Date.now();
    await lab.getByRole('button', { name: 'Review failed runs again' }).click();
    await lab.locator('.lab-error, [data-report="retries"]').first().waitFor({ timeout: WAIT_MS });
    expect(Date.now() - asked < 15_000, `answered after ${Date.now() - asked} ms`);
    await shot(page, 'lab-retries');
  });

  await check('the learning commands refuse the application window itself', async () => {
    const refused = await invokeIn(page, 'dict_begin_pass', { at: new Date().toISOString(), manual: true });
    expect(!refused.ok && refused.error === 'Dictionary work belongs to the controller.', show(refused));
  });

  await check('learning switched on in Settings › Dictionary reaches the controller window', async () => {
    await page.getByRole('switch', { name: 'Learn words automatically' }).check();
    await answerWhen(page, 'typing_settings_load', {}, (s) => s?.dictionary?.learningEnabled === true, 'stored switch');
    // The controller's scheduler starts with the switch: "Analyze" now ends in a stored collection.
    await lab.getByRole('button', { name: 'Analyze' }).click();
    await answerWhen(page, 'dict_state_times', {}, (t) => typeof t?.lastCollectedAt === 'string', 'collection');
    const refusals = await lab.locator('.lab-error').allTextContents();
    expect(refusals.length === 0, show(refusals));
  });

  const recorded = [];
  await check('a dictation gets its model title from the peer, shown in the open card', async () => {
    await closeSettings();
    const id = await record(SPOKEN[0]);
    recorded.push(id);
    await waitFor('the model title', () => modelTitleOf(id) === TITLES[0]);
    await page.waitForFunction((t) => document.querySelector('[data-card="open"] .typing-card-title')?.textContent?.trim() === t, TITLES[0], { timeout: WAIT_MS });
    const title = peer.requests.find((r) => r.kind === 'title');
    expect(title?.body?.model === 'loop-model' && title.body.messages.at(-1).content === SPOKEN[0], show(title?.body).slice(0, 300));
    await shot(page, 'typing-model-title');
  });

  await check('corrections become learning work once the edit is finished: in the open card and through the editor’s commands', async () => {
    await correct(recorded[0], SPOKEN[0].replace('Dravey', 'Drawej'));
    const made = await invokeIn(page, 'save_dictation', { dictation: dictationRecord('rec-second', SECOND) });
    expect(made.ok, show(made));
    const edited = await invokeIn(page, 'update_dictation_text', { id: 'rec-second', text: SECOND.replace('Dravey', 'Drawej'), source: 'inapp' });
    expect(edited.ok, show(edited));
    // Until the edit is finished the work stays with the window that edits it.
    expect(sqlite(db, "SELECT editing_window FROM dict_learning_work WHERE dictation_id='rec-second'") !== '', 'no editing claim');
    const finished = await invokeIn(page, 'finish_dictation_edit', { id: 'rec-second' });
    expect(finished.ok, show(finished));
    recorded.push('rec-second');
    const stored = JSON.parse(sqlite(db, "SELECT correction_json FROM dict_learning_work WHERE dictation_id='rec-second' AND editing_window IS NULL"));
    expect(stored.source === 'inapp' && stored.original === SECOND, show(stored));
  });

  await check('"Review now" turns both corrections into a learned term, each model request reserved', async () => {
    await openDictionarySettings();
    await lab.getByRole('button', { name: 'Review now' }).click();
    await answerWhen(page, 'dict_list_terms', { includeArchived: true }, (terms) => terms.some((t) => t.term === 'Drawej'), 'learned term');
    const times = await answerWhen(page, 'dict_state_times', {}, (v) => v?.lastOutcome != null && JSON.parse(v.lastOutcome).status !== 'running', 'outcome');
    const outcome = JSON.parse(times.lastOutcome);
    expect(outcome.status === 'complete' && outcome.learned === 1, times.lastOutcome);
    const reviews = peer.count('review');
    expect(reviews >= 1, 'no review request reached the peer');
    // One reservation per pair and request, counted against the three each pair and revision has.
    const attempts = sqlite(db, `SELECT group_concat(attempts) FROM dict_review_attempts WHERE dictation_id IN ('${recorded.join("','")}')`);
    expect(attempts === [reviews, reviews].join(','), `attempts ${attempts} for ${reviews} requests`);
    await lab.locator('[data-candidate="drawej"]').getByText('In dictionary').waitFor({ timeout: WAIT_MS });
    await shot(page, 'lab-learned');
  });

  await check('a whole-dictation review proposes a spelling, and accepting it puts the term in the dictionary', async () => {
    const made = await invokeIn(page, 'save_dictation', { dictation: dictationRecord('rec-overview', OVERVIEW_TEXT) });
    expect(made.ok, show(made));
    await lab.getByRole('button', { name: 'Whole-dictation review' }).click();
    const times = await answerWhen(page, 'dict_state_times', {}, (v) => v?.lastOverview?.status && v.lastOverview.status !== 'running', 'overview finished');
    expect(peer.count('overview') === 1, `${peer.count('overview')} overview requests`);
    expect(times.lastOverview.proposed === 1, show(times.lastOverview));
    const progress = sqlite(db, "SELECT attempts FROM dict_overview_progress WHERE dictation_id='rec-overview'");
    expect(progress === '1', `overview attempts ${progress}`);
    await lab.locator('.lab-overview summary').waitFor({ timeout: WAIT_MS });
    const pill = page.locator('.dictionary-pill-list li', { hasText: 'Orvi Daruza' });
    await pill.waitFor({ timeout: WAIT_MS });
    await shot(page, 'lab-overview');
    await pill.getByRole('button', { name: 'Add to dictionary' }).click();
    await answerWhen(page, 'dict_list_terms', { includeArchived: false }, (terms) => terms.some((t) => t.term === 'Orvi Daruza'), 'accepted term');
  });

  await check('a pair that has used its three attempts rests: "Review now" sends nothing for it', async () => {
    const before = 'Heute ruft Kestin wegen der Rechnung an';
    const after = before.replace('Kestin', 'Kerstin');
    expect((await invokeIn(page, 'save_dictation', { dictation: dictationRecord('rec-rest', before) })).ok, 'save');
    expect((await invokeIn(page, 'update_dictation_text', { id: 'rec-rest', text: after, source: 'inapp' })).ok, 'edit');
    expect((await invokeIn(page, 'finish_dictation_edit', { id: 'rec-rest' })).ok, 'finish');
    // Three attempts already spent on this pair at this revision.
    const key = createHash('sha256').update(JSON.stringify([before, after])).digest('hex');
    execFileSync('sqlite3', [db, `PRAGMA busy_timeout=5000; INSERT INTO dict_review_attempts(dictation_id,pair_key,attempts) VALUES('rec-rest','${key}',3);`]);
    const reviews = peer.count('review');
    await lab.getByRole('button', { name: 'Review now' }).click();
    await answerWhen(page, 'dict_state_times', {}, (v) => v?.exhaustedReviewCount === 1, 'exhausted count');
    await lab.getByText('Resting · request limit reached').waitFor({ timeout: WAIT_MS });
    await lab.getByRole('button', { name: 'Review now' }).and(page.locator(':enabled')).waitFor({ timeout: WAIT_MS });
    expect(peer.count('review') === reviews, `${peer.count('review') - reviews} review requests for a resting pair`);
    expect(sqlite(db, "SELECT attempts FROM dict_review_attempts WHERE dictation_id='rec-rest'") === '3', 'the attempts changed');
  });

  const transcriptionPrompt = (index) => {
    const sent = peer.requests.filter((r) => r.kind === 'transcription')[index];
    expect(sent !== undefined, `no transcription request ${index}`);
    return /name="prompt"\r\n\r\n([\s\S]*?)\r\n--/.exec(sent.text)?.[1] ?? '';
  };
  await check('the next dictations’ transcription requests carry the accepted term, and the learned one once it was used', async () => {
    await closeSettings();
    const id = await record(SPOKEN[1]);
    recorded.push(id);
    // A learned term joins the vocabulary once a dictation used it; an accepted one at once.
    const first = transcriptionPrompt(1);
    expect(first.includes('Orvi Daruza') && !first.includes('Drawej'), show(first));
    await waitFor('the counted use', () => sqlite(db, "SELECT use_count FROM dict_terms WHERE term_key='drawej'") === '1');
    await waitFor('the second model title', () => modelTitleOf(id) === TITLES[1]);
    // The first dictation has moved from the open card into the feed, under its model title.
    await page.locator(`.typing-row[data-dictation="${recorded[0]}"] .typing-row-title`, { hasText: TITLES[0] }).waitFor({ timeout: WAIT_MS });
    await shot(page, 'typing-feed-titles');
  });

  await check('the text-action chips show in the open card and one rewrites the text through the peer', async () => {
    const chips = await card.locator('.typing-chip[data-action]').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    expect(show(chips) === show(['Improve', 'Shorten', 'Professional']), show(chips));
    await card.locator('.typing-chip[data-action="shorten"]').click();
    await page.waitForFunction((t) => document.querySelector('[data-card="open"] textarea')?.value === t, SHORTENED, { timeout: WAIT_MS }).catch(async (error) => {
      const state = await invokeIn(page, 'get_owner_state');
      throw new Error(`${error.message.split('\n')[0]}; the card shows ${show(await area.inputValue().catch(() => null))}; ${peer.count('action')} action requests; ${show(state).slice(0, 600)}`);
    });
    await page.waitForSelector('[data-card="open"] .typing-chip[data-action="shorten"][aria-pressed="true"]', { timeout: WAIT_MS });
    const action = peer.requests.find((r) => r.kind === 'action');
    expect(action?.body?.model === 'loop-model' && action.body.messages.at(-1).content.includes('Orvi Daruza'), show(action?.body).slice(0, 300));
    await shot(page, 'typing-chip-applied');
  });

  await check('after its use the learned term is in the next transcription request', async () => {
    await record(SPOKEN[2]);
    const prompt = transcriptionPrompt(2);
    expect(prompt.includes('Drawej') && prompt.includes('Orvi Daruza'), show(prompt));
  });

  await check('the pages raised no errors', async () => {
    const real = [...problems, ...controller.problems].filter((p) => !/Failed to load resource/.test(p));
    expect(real.length === 0, real.slice(0, 3).join(' | '));
  });
  console.log(`runner time: ${Math.round((Date.now() - started) / 1000)} s`);
  await finish();
}

main().catch((error) => finish({ name: 'run', detail: error?.stack ?? String(error) }));
