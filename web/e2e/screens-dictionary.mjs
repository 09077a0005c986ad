// End-to-end check of Settings › Dictionary against the real program in Chromium: the stored
// vocabulary folds into the dictionary at start, terms are added, searched, edited, removed
// and restored, a proposal is accepted after correction and another dismissed and allowed
// again, and the core's refusals reach the page as the change notice. The program runs ready to
// dictate (signed in through a loopback vendor service, a keyring holding the session, a
// simulated microphone), so the typing view's banner offers the day's proposal, once a day.
// Screenshots go to ORVI_E2E_OUT. Prints one line per check and "N passed, N failed".

import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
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
import { signIn, silentWav, startKeyring, startVendor } from './desktop.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const outDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-dictionary'));

const shot = (page, name) => page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });



const termsOf = (page) => answerWhen(page, 'dict_list_terms', { includeArchived: true }, () => true, 'terms');
const pillTexts = (page) => page.locator('.st-page[data-page="Dictionary"] ul[aria-label="Dictionary terms"] .dictionary-pill-text').allTextContents();

async function waitPills(page, want, what) {
  const until = Date.now() + WAIT_MS;
  let seen = [];
  while (Date.now() < until) {
    seen = await pillTexts(page);
    if (JSON.stringify(seen) === JSON.stringify(want)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: pills ${show(seen)}, wanted ${show(want)}`);
}

async function main() {
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  armOverallTimeout(RUN_TIMEOUT_MS);
  await mkdir(outDir, { recursive: true });

  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-dictionary-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  const vendor = await startVendor('');
  const env = {
    ...(await makeXdgEnv(tmp)),
    ...(await startKeyring(tmp)),
    HOME: tmp,
    ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${vendor.port}/v1`,
    ORVI_SIMULATED_MICROPHONE: silentWav(path.join(tmp, 'microphone.wav')),
  };
  // The stored settings carry a vocabulary and learned terms, which the first window folds in.
  const folder = path.join(env.XDG_DATA_HOME, 'de.orvi.typing');
  await mkdir(folder, { recursive: true });
  const seeded = { version: 9, onboardingCompleted: true, text: { vocabulary: 'Florbin\r\n  Orvi Daruza \n' }, dictionary: { learnedTerms: ['orvi daruza', 'Zetaflux'] } };
  await writeFile(path.join(folder, 'settings.json'), JSON.stringify({ settings: seeded }));

  const program = startProgram({ bin: path.resolve(process.env.ORVI_BIN), webRoot: webRoot(), env, needLabels: ['main'], timeoutMs: STARTUP_TIMEOUT_MS });
  cleanups.push(() => program.stop());
  const { applicationWindow } = await program.ready;
  const context = await launchBrowser(path.join(tmp, 'chromium'));
  const { page, problems } = await openWindowPage(context, applicationWindow);
  await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
  await signIn(page);

  await check('the stored vocabulary and learned terms are folded into the dictionary at start', async () => {
    const terms = await answerWhen(page, 'dict_list_terms', { includeArchived: true }, (v) => v.length === 3, 'import');
    expect(show(terms.map((t) => [t.term, t.origin])) === show([['Florbin', 'manual'], ['Orvi Daruza', 'manual'], ['Zetaflux', 'suggested']]), show(terms));
    await answerWhen(page, 'typing_settings_load', {}, (v) => v?.text?.vocabulary === 'Florbin\nOrvi Daruza\nZetaflux', 'vocabulary text');
  });

  const db = await findFile(tmp, 'orvi-typing.db');
  const banners = () => page.evaluate(() => [...document.querySelectorAll('.typing-view .credit-banner')].map((b) => b.dataset.bannerKey));
  await check('the typing view\'s banner offers a proposal once a day; "No thanks" rejects it', async () => {
    execFileSync('sqlite3', [
      db,
      "PRAGMA busy_timeout=5000; INSERT INTO dict_candidates(term_key,display_term,target_term,target_source,dictation_count,first_seen_at,last_seen_at,state,proposed_at,reviewed_at) VALUES" +
        "('zorblat','zorblatt','Zorblat','user',2,'2026-12-01T00:00:00Z','2026-12-01T00:00:00Z','proposed','2026-12-01T00:00:00Z','2026-12-01T00:00:00Z');",
    ]);
    await page.reload({ waitUntil: 'load' });
    const banner = page.locator('.typing-view .credit-banner[data-banner-key="dictionary:zorblat"]');
    await banner.waitFor({ timeout: WAIT_MS });
    expect(show(await banners()) === show(['dictionary:zorblat']), `banners ${show(await banners())}`);
    expect((await banner.locator('.credit-banner-term').textContent()) === 'Zorblat', 'the term is not highlighted');
    const actions = await banner.locator('.credit-banner-action').allInnerTexts();
    expect(show(actions) === show(['Add', 'No thanks']), `actions ${show(actions)}`);
    await shot(page, 'dictionary-banner');
    // Showing it stamped the day's notice.
    const times = await answerWhen(page, 'dict_state_times', {}, (v) => typeof v?.lastNoticeAt === 'string', 'notice time');
    expect(new Date(times.lastNoticeAt).toDateString() === new Date().toDateString(), `notice time ${show(times.lastNoticeAt)}`);
    await banner.getByRole('button', { name: 'No thanks', exact: true }).click();
    await banner.waitFor({ state: 'detached', timeout: WAIT_MS });
    await answerWhen(page, 'dict_list_rejected', {}, (v) => Array.isArray(v) && v.includes('zorblat'), 'rejected');
    // The rest of this run starts without it.
    execFileSync('sqlite3', [db, "PRAGMA busy_timeout=5000; DELETE FROM dict_rejected WHERE term_key='zorblat'; DELETE FROM dict_candidates WHERE term_key='zorblat';"]);
  });

  // Two proposals of the learning pipeline, written where it keeps them.

  execFileSync('sqlite3', [
    db,
    "PRAGMA busy_timeout=5000; INSERT INTO dict_candidates(term_key,display_term,target_term,target_source,dictation_count,first_seen_at,last_seen_at,state,proposed_at,reviewed_at) VALUES" +
      "('kubernetes','kubernetis','Kubernetes','user',3,'2026-12-01T00:00:00Z','2026-12-01T00:00:00Z','proposed','2026-12-01T00:00:00Z','2026-12-01T00:00:00Z')," +
      "('flurbo','flurbo',NULL,NULL,1,'2026-12-01T00:00:00Z','2026-11-30T00:00:00Z','proposed','2026-12-01T00:00:00Z','2026-12-01T00:00:00Z');",
  ]);

  await check('on the same day the next proposal waits for tomorrow', async () => {
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
    // The status is loaded once the learning notices ran; the banner would be there by then.
    await page.waitForTimeout(3000);
    expect(show(await banners()) === show([]), `banners ${show(await banners())}`);
  });

  await page.click('[data-action="open-settings"]');
  await page.waitForSelector('.st-panel', { timeout: WAIT_MS });
  await page.click('.st-nav-item[data-page="Dictionary"]');
  const scope = page.locator('.st-page[data-page="Dictionary"]');

  await check('the page lists the terms and the suggestions', async () => {
    await waitPills(page, ['Florbin', 'Orvi Daruza', 'Zetaflux'], 'first list');
    await scope.locator('.dictionary-proposal-entry').nth(1).waitFor({ timeout: WAIT_MS });
    expect((await scope.locator('[data-term-key="zetaflux"]').getAttribute('data-accepted')) === 'true', 'suggested term not marked');
    // The proposal without a target spelling opens for editing.
    expect(await scope.locator('[data-suggestion="flurbo"] input').isVisible(), 'unproven suggestion not in edit mode');
    expect((await scope.locator('[data-suggestion="kubernetes"] .dictionary-pill').getAttribute('title')) === '“Kubernetes” was spelled differently 3 times. Double-click to edit.', 'tooltip');
    await shot(page, 'dictionary-start');
  });

  const input = scope.getByRole('textbox', { name: 'Add term' });
  await check('adding a term with surrounding blanks stores it trimmed and clears the input after the reload', async () => {
    await input.fill('   ');
    await input.press('Enter');
    await input.fill('  Grafana  ');
    await input.press('Enter');
    await waitPills(page, ['Florbin', 'Grafana', 'Orvi Daruza', 'Zetaflux'], 'after add');
    expect((await input.inputValue()) === '', 'input kept its text');
    const terms = await termsOf(page);
    expect(terms.some((t) => t.termKey === 'grafana' && t.term === 'Grafana'), show(terms));
  });

  await check('editing a term replaces it in one step; letter case alone changes nothing', async () => {
    await scope.locator('[data-term-key="orvi daruza"] .dictionary-pill-text').dblclick();
    const edit = scope.getByRole('textbox', { name: 'Edit term Orvi Daruza' });
    await edit.fill('ORVI DARUZA');
    await edit.press('Enter');
    await waitPills(page, ['Florbin', 'Grafana', 'Orvi Daruza', 'Zetaflux'], 'case edit');
    await scope.locator('[data-term-key="zetaflux"] .dictionary-pill-text').dblclick();
    await scope.getByRole('textbox', { name: 'Edit term Zetaflux' }).fill('Zetaflux Pro');
    await scope.getByRole('textbox', { name: 'Edit term Zetaflux' }).press('Enter');
    await waitPills(page, ['Florbin', 'Grafana', 'Orvi Daruza', 'Zetaflux Pro'], 'edit');
    const edited = (await termsOf(page)).find((t) => t.term === 'Zetaflux Pro');
    expect(edited?.origin === 'manual', show(edited));
  });

  await check('an edit the core refuses keeps the old term and shows the change notice', async () => {
    // A rejected key whose removal the database refuses makes the add fail inside its transaction.
    execFileSync('sqlite3', [db, "PRAGMA busy_timeout=5000; INSERT INTO dict_rejected VALUES('grafana labs','t'); CREATE TRIGGER e2e_refuse BEFORE DELETE ON dict_rejected WHEN OLD.term_key='grafana labs' BEGIN SELECT RAISE(ABORT,'refused'); END;"]);
    await scope.locator('[data-term-key="grafana"] .dictionary-pill-text').dblclick();
    await scope.getByRole('textbox', { name: 'Edit term Grafana' }).fill('Grafana Labs');
    await scope.getByRole('textbox', { name: 'Edit term Grafana' }).press('Enter');
    await page.getByText('The dictionary could not be saved. Your change was not applied.').waitFor({ timeout: WAIT_MS });
    await waitPills(page, ['Florbin', 'Grafana', 'Orvi Daruza', 'Zetaflux Pro'], 'after refused edit');
    expect((await termsOf(page)).some((t) => t.term === 'Grafana'), 'old term lost');
    await shot(page, 'dictionary-change-failed');
    await page.locator('.notice-close').first().click();
    await page.locator('.notice-text', { hasText: 'The dictionary could not be saved.' }).waitFor({ state: 'detached', timeout: WAIT_MS });
    execFileSync('sqlite3', [db, "PRAGMA busy_timeout=5000; DROP TRIGGER e2e_refuse; DELETE FROM dict_rejected WHERE term_key='grafana labs';"]);
  });

  await check('removing a term and restoring a retired one', async () => {
    await scope.getByRole('button', { name: 'Remove Florbin' }).click();
    await waitPills(page, ['Grafana', 'Orvi Daruza', 'Zetaflux Pro'], 'after remove');
    const archived = await invokeIn(page, 'dict_archive_term', { termKey: ' GRAFANA ' });
    expect(archived.ok && archived.value === true, show(archived));
    await waitPills(page, ['Orvi Daruza', 'Zetaflux Pro'], 'after archive');
    await scope.getByRole('button', { name: 'Retired (1)' }).click();
    await shot(page, 'dictionary-retired');
    await scope.getByRole('button', { name: 'Restore Grafana' }).click();
    await waitPills(page, ['Grafana', 'Orvi Daruza', 'Zetaflux Pro'], 'after restore');
    expect((await termsOf(page)).find((t) => t.termKey === 'grafana')?.origin === 'suggested', 'restored origin');
  });

  await check('a suggestion accepted after correction becomes a term; a dismissed one is rejected and allowed again', async () => {
    await scope.locator('[data-suggestion="kubernetes"] .dictionary-pill-text').dblclick();
    const edit = scope.locator('[data-suggestion="kubernetes"] input');
    await edit.fill(' Kubernetes K8s ');
    await scope.locator('[data-suggestion="kubernetes"]').getByRole('button', { name: 'Add to dictionary' }).click();
    await waitPills(page, ['Grafana', 'Kubernetes K8s', 'Orvi Daruza', 'Zetaflux Pro'], 'after accept');
    await scope.locator('[data-suggestion="flurbo"] input').fill('');
    await scope.locator('[data-suggestion="flurbo"] input').press('Enter');
    await scope.getByText('No suggestions right now.').waitFor({ timeout: WAIT_MS });
    await scope.getByRole('button', { name: 'Restore flurbo' }).waitFor({ timeout: WAIT_MS });
    const rejected = await invokeIn(page, 'dict_list_rejected');
    expect(rejected.ok && show(rejected.value) === show(['flurbo']), show(rejected));
    await shot(page, 'dictionary-decided');
    await scope.getByRole('button', { name: 'Restore flurbo' }).click();
    await scope.locator('[data-suggestion="flurbo"]').waitFor({ timeout: WAIT_MS });
    expect((await scope.getByRole('button', { name: 'Restore flurbo' }).count()) === 0, 'still rejected');
  });

  await check('with fifteen terms the add input searches', async () => {
    const active = (await termsOf(page)).filter((t) => t.archivedAt === null).length;
    for (let i = 1; i <= 15 - active; i++) {
      const added = await invokeIn(page, 'dict_add_term', { term: `Term ${String(i).padStart(2, '0')}`, origin: 'manual' });
      expect(added.ok, show(added));
    }
    await scope.getByPlaceholder('Search or add a term…').waitFor({ timeout: WAIT_MS });
    await input.fill('term 0');
    await waitPills(page, Array.from({ length: Math.min(9, 15 - active) }, (_, i) => `Term 0${i + 1}`), 'search');
    await input.fill('nichts');
    await scope.getByText('No term matches “nichts”. Press Enter to add it.').waitFor({ timeout: WAIT_MS });
    await shot(page, 'dictionary-search');
    await input.fill('');
  });

  await check('the learning switches write the settings; the post-read switch shows only while learning is on', async () => {
    const learn = scope.getByRole('switch', { name: 'Learn words automatically' });
    const postRead = scope.getByRole('switch', { name: 'Read corrections after inserting' });
    if (await learn.isChecked()) {
      await learn.click();
      await answerWhen(page, 'typing_settings_load', {}, (v) => v?.dictionary?.learningEnabled === false, 'learning off');
    }
    expect((await postRead.count()) === 0, 'post-read switch shown while learning is off');
    await learn.click();
    await answerWhen(page, 'typing_settings_load', {}, (v) => v?.dictionary?.learningEnabled === true, 'learning on');
    await postRead.waitFor({ timeout: WAIT_MS });
    await shot(page, 'dictionary-learning');
  });

  await check('a failed read keeps the old suggestions, updates the rest and shows the read warning', async () => {
    execFileSync('sqlite3', [db, 'PRAGMA busy_timeout=5000; ALTER TABLE dict_candidates RENAME TO e2e_candidates_off;']);
    const added = await invokeIn(page, 'dict_add_term', { term: 'Warnwort', origin: 'manual' });
    expect(added.ok, show(added));
    await scope.getByText('The dictionary could not be read. The displayed entries may be outdated.').waitFor({ timeout: WAIT_MS });
    await scope.locator('[data-term-key="warnwort"]').waitFor({ timeout: WAIT_MS });
    expect((await scope.locator('[data-suggestion="flurbo"]').count()) === 1, 'the old suggestion is gone');
    await shot(page, 'dictionary-read-warning');
    execFileSync('sqlite3', [db, 'PRAGMA busy_timeout=5000; ALTER TABLE e2e_candidates_off RENAME TO dict_candidates;']);
    await invokeIn(page, 'dict_remove_term', { termKey: 'warnwort' });
    await scope.getByText('The dictionary could not be read. The displayed entries may be outdated.').waitFor({ state: 'detached', timeout: WAIT_MS });
  });

  await check('the controller-only learning queue refuses the application window', async () => {
    const refused = await invokeIn(page, 'dict_learning_pending');
    expect(!refused.ok && refused.error === 'Dictionary work belongs to the controller.', show(refused));
  });

  await check('the German page', async () => {
    const stored = await answerWhen(page, 'typing_settings_load', {}, () => true, 'settings');
    const saved = await invokeIn(page, 'typing_settings_save', { base: stored, value: { ...stored, general: { ...stored.general, language: 'de' } } });
    expect(saved.ok, show(saved));
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
    await page.click('[data-action="open-settings"]');
    await page.click('.st-nav-item[data-page="Dictionary"]');
    await scope.getByRole('textbox', { name: 'Begriff hinzufügen' }).waitFor({ timeout: WAIT_MS });
    await scope.getByText('Automatisches Wörterbuch').waitFor({ timeout: WAIT_MS });
    await shot(page, 'dictionary-de');
  });

  await check('no other change failed on the way', async () => {
    expect((await page.locator('.notice-text', { hasText: 'The dictionary could not be saved.' }).count()) === 0, 'a change-failed notice is shown');
  });

  await check('the page raised no errors', async () => {
    const real = problems.filter((p) => !/Failed to load resource/.test(p));
    expect(real.length === 0, real.slice(0, 3).join(' | '));
  });
  await finish();
}

main().catch((error) => finish({ name: 'run', detail: error?.stack ?? String(error) }));
