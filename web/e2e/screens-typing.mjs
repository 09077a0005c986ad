// End-to-end run of the application window's typing view against the real program, as a new
// user meets it: the onboarding's practice dictation from the simulated microphone and the
// tour over the typing view; then recordings from the record bar (levels, stage, the opened
// card, the history feed), an edit, the audio player on the stored Ogg/Opus file with its tempo
// tag, a dropped WAV and a dropped MP3, keyboard use and accessible names, the offline hint
// after the first dictation, text actions the service refuses (each cause in its notice), both
// languages and both themes, and the feed with 100,000 dictations measured in Chromium's performance
// timeline. Screenshots go to ORVI_E2E_OUT. Prints "N passed, N failed".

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
  WAIT_MS,
} from './harness.mjs';
import { findFile, signIn, sqlite, startDesktopProgram, waitFor } from './desktop.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shotsDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-typing'));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const SPOKEN = 'Guten Morgen, das ist ein kurzer Test der Diktieransicht.';
const ANSWER = 'Guten Morgen, das ist ein kurzer Test der Diktieransicht';
const BULK = 100_000;

const shot = (page, name) => page.screenshot({ path: path.join(shotsDir, `${name}.png`) });

async function settingsOf(page) {
  const loaded = await invokeIn(page, 'typing_settings_load');
  expect(loaded.ok && loaded.value?.version !== undefined, `settings ${show(loaded)}`);
  return loaded.value;
}

/** Saves a changed settings document and reloads the page so that it starts from it. */
async function changeSettings(page, change) {
  const stored = await settingsOf(page);
  const saved = await invokeIn(page, 'typing_settings_save', { base: stored, value: change(stored) });
  expect(saved.ok, `saving ${show(saved)}`);
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
}

const ownerState = (page) => invokeIn(page, 'get_owner_state').then((r) => r.value ?? {});

/** Every control of the typing view has an accessible name. */
function unnamedControls(page) {
  return page.evaluate(() => {
    const view = document.querySelector('[data-view="typing"]');
    const out = [];
    for (const el of view?.querySelectorAll('button, [role="button"], input, textarea, select') ?? []) {
      const label = el.getAttribute('aria-label') ?? '';
      const labelled = el.id !== '' && document.querySelector(`label[for="${el.id}"]`) !== null;
      const wrapped = el.closest('label') !== null;
      const own = (el.textContent ?? '').trim();
      if (label.trim() === '' && own === '' && !labelled && !wrapped && (el.getAttribute('title') ?? '') === '') out.push(el.outerHTML.slice(0, 120));
    }
    return out;
  });
}

async function main() {
  armOverallTimeout(RUN_TIMEOUT_MS);
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  for (const tool of ['Xvfb', 'espeak-ng', 'sox', 'sqlite3', 'ffmpeg']) {
    if (spawnSync('which', [tool]).status !== 0) return finish({ name: 'setup', detail: `${tool} is missing` });
  }
  await mkdir(shotsDir, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-typing-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));

  const spokenWav = path.join(tmp, 'spoken.wav');
  const micWav = path.join(tmp, 'microphone.wav');
  const dropWav = path.join(tmp, 'Besprechung.wav');
  const dropMp3 = path.join(tmp, 'Notiz.MP3');
  let app;
  let xdg;
  let vendor;
  let db;
  try {
    const spoken = spawnSync('espeak-ng', ['-v', 'de', '-s', '150', '-w', spokenWav, SPOKEN]);
    if (spoken.status !== 0) throw new Error(`espeak-ng failed: ${spoken.stderr}`);
    for (const [args, what] of [
      [[spokenWav, '-r', '48000', micWav], 'microphone'],
      [[spokenWav, '-r', '16000', dropWav], 'WAV'],
    ]) {
      const made = spawnSync('sox', args);
      if (made.status !== 0) throw new Error(`sox (${what}) failed: ${made.stderr}`);
    }
    const mp3 = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', spokenWav, '-codec:a', 'libmp3lame', '-q:a', '5', '-f', 'mp3', dropMp3]);
    if (mp3.status !== 0) throw new Error(`ffmpeg failed: ${mp3.stderr}`);
    let applicationWindow;
    let windows;
    let program;
    ({ vendor, xdg, applicationWindow, windows, program } = await startDesktopProgram({ tmp, answer: ANSWER, microphone: micWav, webRoot: webRoot() }));
    const context = await launchBrowser(path.join(tmp, 'chromium'));
    ({ page: app } = await openWindowPage(context, applicationWindow));
    // The controller's page creates the status window, whose page every recording waits for.
    await openWindowPage(context, windows.get('main'));
    await openWindowPage(context, await program.waitForWindow('pill', WAIT_MS));
    // Each window of the program is a top-level view of its own; here they are tabs of one
    // browser, and a tab behind others gets an animation frame about once a second.
    await app.bringToFront();
    await app.setViewportSize({ width: 900, height: 760 });
    const stored = await invokeIn(app, 'set_auth_session', { value: JSON.stringify({ email: 'ada@example.test', refresh_token: 'r-1', sub: 'u-1' }) });
    expect(stored.ok, show(stored));
    const refreshed = await invokeIn(app, 'auth_refresh', { force: true });
    expect(refreshed.ok && refreshed.value?.ok === true, show(refreshed));
    await waitFor('the first settings document', async () => (await invokeIn(app, 'typing_settings_load')).value?.version !== undefined);
    await changeSettings(app, (s) => ({ ...s, general: { ...s.general, language: 'en', theme: 'light' } }));
  } catch (error) {
    return finish({ name: 'program, display and page start', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'program, display and page start');

  await check('onboarding: the practice dictation records from the simulated microphone with levels and shows the recognised words', async () => {
    await app.waitForSelector('.onboarding-card[data-step="practice"]', { timeout: WAIT_MS });
    await app.click('.practice-stage .button.is-record');
    await app.waitForSelector('.practice-stage .recording-indicator [data-meter="levels"]', { timeout: WAIT_MS });
    await waitFor('levels from the microphone', () =>
      app.evaluate(() => Number(document.querySelector('.practice-stage .typing-elapsed')?.getAttribute('data-elapsed') ?? 0) > 1500),
    );
    const bars = await app.evaluate(() => [...document.querySelectorAll('.practice-stage .typing-meter-bar')].map((b) => b.style.transform));
    expect(bars.length === 16 && bars.some((t) => t !== 'scaleY(0.06)'), `bars ${show(bars)}`);
    await shot(app, 'onboarding-practice-recording');
    await app.click('.practice-stage .button.is-record');
    await app.waitForSelector(
      '.onboarding-card[data-outcome="recognized"], .onboarding-card[data-outcome="copied"], .onboarding-card[data-outcome="inserted"]',
      { timeout: WAIT_MS },
    );
    const quote = await app.textContent('.practice-outcome');
    expect(quote.includes(ANSWER), `outcome ${show(quote)}`);
    await shot(app, 'onboarding-practice-recognised');
  });

  await check('onboarding: the tour finds its three targets on the typing view, then the window shows the typing view', async () => {
    await app.click('.onboarding-actions .button.is-primary');
    const seen = [];
    for (let i = 0; i < 3; i++) {
      const step = await app.waitForSelector('.tour-root[data-tour-step]', { timeout: WAIT_MS });
      const id = await step.getAttribute('data-tour-step');
      seen.push(id);
      await app.waitForSelector('.tour-bubble', { timeout: WAIT_MS });
      await shot(app, `tour-${id}`);
      await app.click('.tour-bubble .button.is-primary');
      await app.waitForFunction((before) => document.querySelector('.tour-root')?.getAttribute('data-tour-step') !== before, id, { timeout: WAIT_MS });
    }
    expect(show(seen) === show(['import', 'chips', 'handoff']), `tour steps ${show(seen)}`);
    await app.waitForSelector('.onboarding-overlay', { state: 'detached', timeout: WAIT_MS });
    await app.waitForSelector('[data-view="typing"] .typing-record', { timeout: WAIT_MS });
    await waitFor('the onboarding marked completed', async () => (await settingsOf(app)).onboardingCompleted === true, 10_000);
    await shot(app, 'typing-after-onboarding');
  });

  let recorded = null;
  await check('a recording from the record bar shows levels, the stage, then the opened card and the feed row', async () => {
    await changeSettings(app, (s) => ({ ...s, recording: { ...s.recording, speedFactor: 1.25 }, history: { ...s.history, saveAudio: true } }));
    await app.click('.typing-record');
    await app.waitForSelector('[data-live="recording"]', { timeout: WAIT_MS });
    await waitFor('elapsed time', () =>
      app.evaluate(() => Number(document.querySelector('[data-live="recording"] .typing-elapsed')?.getAttribute('data-elapsed') ?? 0) > 2000),
    );
    await shot(app, 'typing-recording-light');
    expect((await app.getAttribute('.typing-record', 'aria-label')) === 'Stop recording', 'stop label');
    await app.click('.typing-record');
    // The working stage may be over before it is seen: wait for it or for the result.
    const first = await app.waitForFunction(
      (answer) =>
        document.querySelector('[data-live="working"] .typing-stage')
          ? 'working'
          : document.querySelector('[data-card="open"] textarea')?.value === answer && 'done',
      ANSWER,
      { timeout: WAIT_MS },
    );
    if ((await first.jsonValue()) === 'working') await shot(app, 'typing-working-light');
    await app.waitForFunction((answer) => document.querySelector('[data-card="open"] textarea')?.value === answer, ANSWER, { timeout: WAIT_MS });
    recorded = (await ownerState(app)).dictationId;
    expect(typeof recorded === 'string', 'no dictation in the owner state');
    await app.waitForSelector(`[data-card="open"][data-dictation="${recorded}"]`, { timeout: WAIT_MS });
    const rows = await app.locator('.typing-row').count();
    expect(rows >= 1, `the practice dictation is not in the feed (${rows} rows)`);
    await shot(app, 'typing-card-light');
  });

  const offlineHint = app.locator('[data-notice-key="typing-offline-hint"]');
  await check('the first dictation after the onboarding offers offline dictation once; "Later" closes the hint', async () => {
    await offlineHint.waitFor({ timeout: WAIT_MS });
    const [hint, actions] = [await offlineHint.locator('.notice-text').innerText(), await offlineHint.locator('.notice-action').allInnerTexts()];
    expect(
      hint === 'Orvi Daruza can also transcribe without a connection, with a local model.' && show(actions) === show(['Set up', 'Later']),
      `${show(hint)} ${show(actions)}`,
    );
    await shot(app, 'typing-offline-hint-en');
    await waitFor('the hint noted as given', async () => (await settingsOf(app)).introductionHintsShown?.includes('offline'));
    await offlineHint.getByRole('button', { name: 'Later', exact: true }).click();
    await offlineHint.waitFor({ state: 'detached', timeout: WAIT_MS });
  });

  await check('editing the card saves the text and leaving the field finishes the edit', async () => {
    db = findFile(xdg.XDG_DATA_HOME, 'orvi-typing.db');
    expect(db !== null, 'no history file');
    const area = app.locator('[data-card="open"] textarea');
    await area.click();
    await app.keyboard.press('End');
    await app.keyboard.type(' Ende.');
    await app.locator('.typing-search-input').focus();
    await waitFor('the edit in the history', () => sqlite(db, `SELECT text FROM dictations WHERE id='${recorded}'`) === `${ANSWER} Ende.`).catch(
      async (error) => {
        const shown = await area.inputValue().catch(() => null);
        throw new Error(
          `${error.message}; the card shows ${show(shown)}, the history ${show(sqlite(db, `SELECT text FROM dictations WHERE id='${recorded}'`))}`,
        );
      },
    );
    const pending = await invokeIn(app, 'pending_dictation_edits');
    expect(pending.ok && Object.keys(pending.value ?? {}).length === 0, `pending ${show(pending)}`);
    const reset = await app.getAttribute('[data-card="open"] .typing-tool[title="Undo edits and restore the transcribed text"]', 'disabled');
    expect(reset === null, 'reset stays disabled after an edit');
  });

  await check('select_dictation_run refuses a stale revision and an unknown run', async () => {
    const stale = await invokeIn(app, 'select_dictation_run', { id: recorded, runId: 'no-such-run', expectedRevision: -5 });
    expect(stale.ok && stale.value === false, show(stale));
    const bad = await invokeIn(app, 'select_dictation_run', { id: '../x', runId: 'r' });
    expect(!bad.ok, show(bad));
  });

  await check('the player plays the stored Ogg/Opus file slower by its tempo tag (1.25): rate 0.8 and the stored duration', async () => {
    const raw = Number(sqlite(db, `SELECT duration_ms_raw FROM dictations WHERE id='${recorded}'`));
    const audioPath = sqlite(db, `SELECT audio_path FROM dictations WHERE id='${recorded}'`);
    expect(audioPath.endsWith('.ogg') && raw > 1500, `audio ${audioPath} ${raw}`);
    await app.click('[data-card="open"] .typing-card-title', { button: 'right' });
    await app.click('.typing-menu [role="menuitem"]:has-text("Play audio")');
    await app.waitForSelector('.typing-player[data-playing="1"]', { timeout: WAIT_MS });
    const first = await app.evaluate(() => {
      const a = document.querySelector('.typing-audio');
      return { rate: a.playbackRate, duration: a.duration, time: a.currentTime, at: performance.now() };
    });
    await new Promise((r) => setTimeout(r, 1000));
    const second = await app.evaluate(() => {
      const a = document.querySelector('.typing-audio');
      return { time: a.currentTime, at: performance.now(), total: Number(document.querySelector('.typing-player-clock')?.getAttribute('data-total')) };
    });
    const speed = (second.time - first.time) / ((second.at - first.at) / 1000);
    expect(Math.abs(first.rate - 0.8) < 1e-6, `rate ${first.rate}`);
    expect(Math.abs(first.duration * 1.25 - raw / 1000) < 0.35, `element ${first.duration} s × 1.25 against ${raw} ms stored`);
    expect(Math.abs(second.total - raw / 1000) < 0.35, `shown total ${second.total} against ${raw} ms`);
    expect(speed > 0.6 && speed < 0.95, `media time advanced ${speed.toFixed(2)} s a second`);
    console.log(`player: rate ${first.rate}, element ${first.duration.toFixed(3)} s, stored ${raw} ms, media time ${speed.toFixed(3)} s/s`);
    await shot(app, 'typing-player-light');
    await app.keyboard.press('Space');
    await app.waitForSelector('.typing-player[data-playing="0"]', { timeout: WAIT_MS });
  });

  const watchNotices = () =>
    app.evaluate(() => {
      window.__e2e_notices = [];
      new MutationObserver(() => {
        for (const n of document.querySelectorAll('.notice-text')) if (!window.__e2e_notices.includes(n.textContent)) window.__e2e_notices.push(n.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  const importDone = async (file) => {
    const name = path.basename(file);
    const stored = () => sqlite(db, `SELECT id FROM dictations WHERE source_file LIKE '%${name}' AND text='${ANSWER}'`) || null;
    // An import that asks for confirmation shows its dialog before the dictation exists.
    const first = await waitFor(
      `the import dialog or a dictation from ${name}`,
      async () => ((await app.$('.typing-dialog')) !== null ? 'dialog' : stored() && 'stored'),
      WAIT_MS,
    ).catch(() => null);
    if (first === 'dialog') {
      await shot(app, `typing-import-dialog-${path.extname(file).slice(1).toLowerCase()}`);
      await app.click('.typing-dialog .button.is-primary');
    }
    const id = await waitFor(`a dictation from ${name}`, stored, WAIT_MS).catch(async (error) => {
      const notices = await app.evaluate(() => window.__e2e_notices ?? []);
      const rows = sqlite(db, 'SELECT id, source_file, error_code, substr(text, 1, 30) FROM dictations ORDER BY created_at DESC LIMIT 3');
      throw new Error(`${error.message}; notices ${show(notices)}; newest rows ${show(rows)}`);
    });
    await app.waitForFunction((answer) => document.querySelector('[data-card="open"] textarea')?.value === answer, ANSWER, { timeout: WAIT_MS });
    return id;
  };

  /** Drags files over the composer and drops them there, the files named by file URIs. */
  const dropFiles = (files, { shotName = null } = {}) =>
    app.evaluate(
      async ([list, hint]) => {
        const composer = document.querySelector('[data-composer="drop"]').getBoundingClientRect();
        const at = { clientX: composer.left + composer.width / 2, clientY: composer.top + composer.height / 2, bubbles: true };
        const data = new DataTransfer();
        data.setData('text/uri-list', list.map((f) => `file://${f}`).join('\r\n'));
        window.dispatchEvent(new DragEvent('dragenter', { ...at, dataTransfer: data }));
        window.dispatchEvent(new DragEvent('dragover', { ...at, dataTransfer: data }));
        if (hint) return;
        window.dispatchEvent(new DragEvent('drop', { ...at, dataTransfer: data }));
      },
      [files, shotName !== null],
    );

  await check('a WAV dropped on the composer becomes a dictation', async () => {
    await app.waitForFunction(() => document.querySelector('.typing-view')?.getAttribute('data-phase') === 'ready');
    await watchNotices();
    await dropFiles([dropWav], { shotName: 'hint' });
    await app.waitForSelector('.typing-drop-hint', { timeout: WAIT_MS });
    await shot(app, 'typing-drop-hint-light');
    await dropFiles([dropWav]);
    const id = await importDone(dropWav);
    expect(sqlite(db, `SELECT COUNT(*) FROM dictations WHERE id='${id}'`) === '1', 'WAV import missing');
  });

  await check('a text file is refused; a text file dropped with an MP3 imports the MP3', async () => {
    await app.waitForFunction(() => document.querySelector('.typing-view')?.getAttribute('data-phase') === 'ready');
    await new Promise((r) => setTimeout(r, 600));
    await dropFiles(['/tmp/readme.txt']);
    await app.waitForSelector('.notice-text:has-text("That file type cannot be transcribed.")', { timeout: WAIT_MS });
    await new Promise((r) => setTimeout(r, 600));
    await dropFiles(['/tmp/readme.txt', dropMp3]);
    const id = await importDone(dropMp3);
    expect(sqlite(db, `SELECT COUNT(*) FROM dictations WHERE id='${id}'`) === '1', 'MP3 import missing');
  });

  const openedCard = () => app.evaluate(() => document.querySelector('[data-card="open"]')?.getAttribute('data-dictation') ?? null);

  await check('keyboard: arrows move through the history, Enter opens a row; every control has an accessible name', async () => {
    await app.locator('.typing-search-input').focus();
    await app.evaluate(() => document.activeElement.blur());
    const before = await openedCard();
    await app.keyboard.press('ArrowDown');
    await waitFor('the next dictation', async () => (await openedCard()) !== before);
    const next = await openedCard();
    await app.keyboard.press('ArrowUp');
    await waitFor('the previous dictation', async () => (await openedCard()) === before);
    const row = app.locator(`.typing-row[data-dictation="${next}"]`);
    await row.focus();
    await app.keyboard.press('Enter');
    await waitFor('the row opened with Enter', async () => (await openedCard()) === next);
    const unnamed = await unnamedControls(app);
    expect(unnamed.length === 0, `controls without a name: ${show(unnamed)}`);
  });

  // A text action the service refuses: the notice says why, in the interface's language, and the
  // text stays as it was.
  const ACTION_FAILURES = {
    en: [
      [402, 'Your credits are used up. Top up your balance, then try the chip again. Your text is unchanged.'],
      [429, 'Too many requests right now. Wait a moment, then try the chip again. Your text is unchanged.'],
      [503, 'The text could not be edited. Your text is unchanged.'],
      ['offline', 'Offline. Text actions require a connection to the server. Your text is unchanged.'],
      [401, 'You are signed out. Sign in again to edit text. Your text is unchanged.'],
      ['signed out', 'You are signed out. Sign in again to edit text. Your text is unchanged.'],
    ],
    de: [
      [402, 'Dein Guthaben ist aufgebraucht. Lade auf und tippe den Chip dann erneut. Dein Text bleibt unverändert.'],
      [429, 'Gerade zu viele Anfragen. Warte kurz und tippe den Chip dann erneut. Dein Text bleibt unverändert.'],
      [503, 'Der Text konnte nicht bearbeitet werden. Dein Text bleibt unverändert.'],
      ['offline', 'Offline. Textaktionen brauchen eine Verbindung zum Server. Dein Text bleibt unverändert.'],
      [401, 'Du bist abgemeldet. Melde dich erneut an, um Text zu bearbeiten. Dein Text bleibt unverändert.'],
      ['signed out', 'Du bist abgemeldet. Melde dich erneut an, um Text zu bearbeiten. Dein Text bleibt unverändert.'],
    ],
  };
  for (const lang of ['en', 'de']) {
    await check(`${lang}: a failed text action names its cause (no credits, too many requests, service failure, offline, signed out)`, async () => {
      await changeSettings(app, (s) => ({ ...s, general: { ...s.general, language: lang } }));
      const chip = '[data-card="open"] [data-tour="chips"] button[data-action]';
      await app.waitForSelector(chip, { timeout: WAIT_MS });
      await watchNotices();
      const id = await openedCard();
      const before = await app.locator('[data-card="open"] textarea').inputValue();
      const notice = app.locator(`[data-notice-key="typing-action-failed-${id}"] .notice-text`);
      try {
        for (const [answer, want] of ACTION_FAILURES[lang]) {
          // A 401 that a fresh token does not cure; "signed out": no session at all.
          vendor.state.chat = typeof answer === 'number' || answer === 'offline' ? answer : null;
          if (answer === 'signed out') expect((await invokeIn(app, 'auth_logout')).ok, 'sign-out refused');
          if ((await notice.count()) > 0) {
            await app.locator(`[data-notice-key="typing-action-failed-${id}"] .notice-close`).click();
            await notice.waitFor({ state: 'detached', timeout: WAIT_MS });
          }
          await app.waitForSelector(`${chip}:not([disabled]):not([aria-busy="true"])`, { timeout: WAIT_MS });
          await app.locator(chip).first().click();
          await waitFor(`the notice of ${answer}`, async () => (await notice.count()) === 1 && (await notice.innerText()) === want).catch(async (error) => {
            throw new Error(`${error.message}; notices seen ${show(await app.evaluate(() => window.__e2e_notices ?? []))}`);
          });
          await shot(app, `typing-action-failed-${String(answer).replace(' ', '-')}-${lang}`);
          expect((await app.locator('[data-card="open"] textarea').inputValue()) === before, `${answer}: the text changed`);
        }
      } finally {
        vendor.state.chat = null;
        await signIn(app);
      }
    });
  }

  await check('German and English texts of the typing view; both themes', async () => {
    for (const [lang, theme] of [
      ['de', 'dark'],
      ['en', 'dark'],
      ['de', 'light'],
    ]) {
      await changeSettings(app, (s) => ({ ...s, general: { ...s.general, language: lang, theme } }));
      await app.waitForSelector('[data-card="open"]', { timeout: WAIT_MS }).catch(async (error) => {
        const phase = await app.getAttribute('.typing-view', 'data-phase').catch(() => null);
        throw new Error(
          `${lang}/${theme}: no opened card (${error.message.split('\n')[0]}); the view's phase ${show(phase)}, the owner state ${show(await ownerState(app)).slice(0, 2000)}`,
        );
      });
      const texts = await app.evaluate(() => ({
        record: document.querySelector('.typing-record')?.getAttribute('aria-label'),
        attach: document.querySelector('[data-tour="import"]')?.getAttribute('aria-label'),
        search: document.querySelector('.typing-search-input')?.getAttribute('placeholder'),
        chips: document.querySelector('.typing-chips')?.getAttribute('aria-label'),
        text: document.querySelector('[data-card="open"] textarea')?.getAttribute('aria-label'),
      }));
      const want =
        lang === 'de'
          ? { record: 'Aufnehmen', attach: 'Audiodatei hinzufügen', search: 'Diktate durchsuchen …', chips: 'Textaktionen', text: 'Transkription' }
          : { record: 'Record', attach: 'Add audio file', search: 'Search dictations…', chips: 'Text actions', text: 'Transcription' };
      expect(show(texts) === show(want), `${lang}: ${show(texts)}`);
      await shot(app, `typing-card-${theme}-${lang}`);
      if (theme === 'dark' && lang === 'de') {
        await app.click('.typing-record');
        await app.waitForSelector('[data-live="recording"]', { timeout: WAIT_MS });
        await new Promise((r) => setTimeout(r, 1200));
        await shot(app, 'typing-recording-dark-de');
        await app.click('[data-view="typing"] .typing-recordbar-side .typing-round');
        await app.waitForFunction(() => document.querySelector('.typing-view')?.getAttribute('data-phase') === 'ready', null, { timeout: WAIT_MS });
      }
    }
  });

  await check('a dictation saved without text is untitled in the interface language', async () => {
    const id = 'untitled-e2e';
    // As the core stores it: its placeholder title, no text. A day old, it is a row of the feed
    // (the newest dictation is the opened card).
    const inserted = spawnSync('sqlite3', [
      '-cmd',
      '.timeout 5000',
      db,
      `INSERT INTO dictations (id, title, created_at, updated_at, last_activity_at, text, text_original, slot, recipe_id, recipe_name, language, duration_ms_raw)
       VALUES ('${id}', 'Untitled dictation', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 day'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 day'), 0, '', '', 'transcription', 'offline-transcription', 'Transkription', 'de', 1000);`,
    ]);
    expect(inserted.status === 0, `sqlite3: ${inserted.stderr}`);
    for (const [lang, want] of [
      ['de', 'Unbenanntes Diktat'],
      ['en', 'Untitled dictation'],
    ]) {
      await changeSettings(app, (s) => ({ ...s, general: { ...s.general, language: lang } }));
      const title = app.locator(`.typing-row[data-dictation="${id}"] .typing-row-title`);
      await title.waitFor({ timeout: WAIT_MS }).catch(async (error) => {
        const rows = await app.evaluate(() => [...document.querySelectorAll('[data-dictation]')].map((e) => e.getAttribute('data-dictation')));
        throw new Error(`${lang}: no row (${error.message.split('\n')[0]}); the view lists ${show(rows)}`);
      });
      const shown = await title.innerText();
      expect(shown === want, `${lang}: ${show(shown)}`);
    }
    expect(sqlite(db, `DELETE FROM dictations WHERE id='${id}'; SELECT changes();`) === '1', 'the row stays removable');
  });

  await check('German: the offline hint of the next dictation opens the offline dictation card', async () => {
    await changeSettings(app, (s) => ({ ...s, introductionHintsShown: [], general: { ...s.general, language: 'de' } }));
    await app.waitForFunction(() => document.querySelector('.typing-view')?.getAttribute('data-phase') === 'ready', null, { timeout: WAIT_MS });
    await dropFiles([dropWav]);
    await importDone(dropWav);
    await offlineHint.waitFor({ timeout: WAIT_MS });
    const [hint, actions] = [await offlineHint.locator('.notice-text').innerText(), await offlineHint.locator('.notice-action').allInnerTexts()];
    expect(
      hint === 'Orvi Daruza kann auch ohne Verbindung transkribieren, mit einem lokalen Modell.' && show(actions) === show(['Einrichten', 'Später']),
      `${show(hint)} ${show(actions)}`,
    );
    await shot(app, 'typing-offline-hint-de');
    await offlineHint.getByRole('button', { name: 'Einrichten', exact: true }).click();
    await app.waitForSelector('.st-panel[data-page="Advanced"] #settings-offline[open]', { timeout: WAIT_MS });
    await offlineHint.waitFor({ state: 'detached', timeout: WAIT_MS });
    await shot(app, 'typing-offline-hint-setup-de');
  });

  // The measurement of the feed on a large history (a figure, not a pass/fail check of the
  // runner): ORVI_E2E_FEED_BENCH=1 runs it.
  if (process.env.ORVI_E2E_FEED_BENCH === '1') {
    await check(`the feed with ${BULK.toLocaleString('en-US')} dictations: first paint and a scroll to the end in the performance timeline`, async () => {
      const started = Date.now();
      const inserted = spawnSync('sqlite3', [
        db,
        `BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ${BULK})
         INSERT INTO dictations (id, created_at, updated_at, last_activity_at, text, text_original, slot, recipe_id, recipe_name, language, duration_ms_raw)
         SELECT 'bulk-' || i, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * 7) || ' minutes'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 0,
                'Diktat Nummer ' || i || ' mit etwas Text, damit die Zeile eine Vorschau hat.', '', 'transcription', 'r1', 'Cloud', 'de', 4000 FROM n; COMMIT;`,
      ]);
      expect(inserted.status === 0, `sqlite3: ${inserted.stderr}`);
      const count = Number(sqlite(db, 'SELECT COUNT(*) FROM dictations'));
      expect(count >= BULK, `only ${count} rows`);
      console.log(`feed: ${BULK} rows inserted in ${Date.now() - started} ms`);
      await app.bringToFront();
      await app.reload({ waitUntil: 'load' });
      await app.waitForSelector('.typing-row', { timeout: WAIT_MS });
      const paint = await app.evaluate(async () => {
        for (let i = 0; i < 100 && performance.getEntriesByName('typing-feed-first-paint').length === 0; i++) await new Promise((r) => setTimeout(r, 50));
        const mark = performance.getEntriesByName('typing-feed-first-paint')[0];
        const fcp = performance.getEntriesByName('first-contentful-paint')[0];
        return { feed: mark?.startTime ?? null, fcp: fcp?.startTime ?? null };
      });
      expect(paint.feed !== null, 'no first-paint mark');
      // Load pages until 3,000 entries are in the list, then measure a scroll from the top to the end.
      const loadUntil = Date.now() + 90_000;
      for (;;) {
        const shown = await app.evaluate(() => Number(document.querySelector('.typing-list')?.getAttribute('data-count') ?? 0));
        if (shown >= 3000 || Date.now() > loadUntil) break;
        await app.click('.typing-more:not([disabled])');
        await app.waitForFunction((before) => Number(document.querySelector('.typing-list')?.getAttribute('data-count') ?? 0) > before, shown, {
          timeout: WAIT_MS,
        });
      }
      const scroll = await app.evaluate(async () => {
        const feed = document.querySelector('[data-feed="history"]');
        const longTasks = [];
        const observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
        try {
          observer.observe({ type: 'longtask', buffered: false });
        } catch {
          // Long tasks unsupported: frame gaps alone.
        }
        feed.scrollTop = 0;
        await new Promise((r) => requestAnimationFrame(() => r()));
        performance.mark('typing-scroll-start');
        const frames = [];
        let last = performance.now();
        const steps = 120;
        for (let i = 1; i <= steps; i++) {
          feed.scrollTop = ((feed.scrollHeight - feed.clientHeight) * i) / steps;
          await new Promise((r) => requestAnimationFrame(() => r()));
          const now = performance.now();
          frames.push(now - last);
          last = now;
        }
        performance.mark('typing-scroll-end');
        const measure = performance.measure('typing-scroll-to-end', 'typing-scroll-start', 'typing-scroll-end');
        observer.disconnect();
        frames.sort((a, b) => a - b);
        return {
          entries: Number(document.querySelector('.typing-list')?.getAttribute('data-count')),
          rendered: document.querySelectorAll('.typing-list-item').length,
          ms: measure.duration,
          medianFrame: frames[Math.floor(frames.length / 2)],
          worstFrame: frames[frames.length - 1],
          longTasks: longTasks.length,
          atEnd: feed.scrollHeight - feed.scrollTop - feed.clientHeight <= 20,
        };
      });
      console.log(
        `feed figures: first contentful paint ${paint.fcp?.toFixed(0)} ms, feed first paint ${paint.feed.toFixed(0)} ms after navigation; scroll to the end over ${scroll.entries} loaded entries: ${scroll.ms.toFixed(0)} ms for 120 frames, median frame ${scroll.medianFrame.toFixed(1)} ms, worst ${scroll.worstFrame.toFixed(1)} ms, ${scroll.longTasks} long tasks, ${scroll.rendered} rows in the document`,
      );
      expect(scroll.atEnd, 'the scroll did not reach the end');
      expect(scroll.entries >= 3000, `only ${scroll.entries} entries loaded`);
      expect(scroll.rendered < 200, `${scroll.rendered} rows drawn: the list is not virtualised`);
      await shot(app, 'typing-feed-100k-end');
      console.log(`feed: the measurement took ${((Date.now() - started) / 1000).toFixed(1)} s with the rows' insertion`);
    });
  }

  return finish();
}

void main();
