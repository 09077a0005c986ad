// The status window against the real program: shortcut dictations from the simulated microphone
// (espeak-ng speech played as the microphone, the shortcut pressed with xdotool under Xvfb, a
// loopback vendor service that answers slowly or fails) shown by the pill page in headless
// Chromium in every phase — recording with its levels, working with its stage, delivered, the
// chip row, an error, an offer — in both themes, in German and English, in the full and the
// compact layout, with every control reachable by keyboard and named. openbox manages the display
// so that the offer has the insertion tests' GTK text field as its target. Screenshots of each
// phase go to ORVI_E2E_OUT. Prints "N passed, N failed".

import { spawn, spawnSync } from 'node:child_process';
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
  eventsIn,
  expect,
  finish,
  invokeIn,
  launchBrowser,
  openWindowPage,
  recordEventsIn,
  report,
  RUN_TIMEOUT_MS,
  show,
  skipOnboarding,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { speechWav, startKeyring, startVendor, startXvfb, waitFor } from './desktop.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shotsDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-pill'));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const SPOKEN = 'Heute teste ich das kleine Statusfenster mit einem langen Satz.';
const ANSWER = 'Heute teste ich das kleine Statusfenster mit einem langen Satz.';

let pill;
let app;
let main;
let display;
const root = () => pill.locator('[data-root="pill"]');
const attr = (name) => root().getAttribute(name);
const shot = (name) => pill.screenshot({ path: path.join(shotsDir, `${name}.png`) });
const key = () => spawnSync('xdotool', ['key', 'ctrl+space'], { env: { ...process.env, DISPLAY: display } });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function phase(want, ms = WAIT_MS) {
  await waitFor(`the pill in phase ${want}`, async () => (await attr('data-phase')) === want && (await attr('data-asleep')) === null, ms);
}

async function saveSettings(change) {
  const loaded = await invokeIn(app, 'typing_settings_load');
  expect(loaded.ok, show(loaded));
  const saved = await invokeIn(app, 'typing_settings_save', { base: loaded.value, value: change(structuredClone(loaded.value)) });
  expect(saved.ok, `save answered ${show(saved)}`);
  // As the settings screens do after a save: the other windows follow the stored document.
  const told = await invokeIn(app, 'emit_settings_changed', { payload: saved.value });
  expect(told.ok, show(told));
}

/** Until the appearance the controller pushed has reached the pill page. */
async function appearance(test) {
  await waitFor('the pill appearance', async () => test(await pill.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    lang: document.documentElement.lang,
    layout: document.querySelector('[data-root="pill"]')?.getAttribute('data-layout'),
  }))));
}

/** Presses the shortcut until a new recording starts; answers its id. */
async function startByShortcut() {
  const before = (await eventsIn(main)).filter((e) => e.event === 'recording:started').length;
  const started = await waitFor('recording:started', async () => {
    key();
    const seen = await waitFor('an answer to the shortcut', async () => (await eventsIn(main)).filter((e) => e.event === 'recording:started').length > before || null, 3000).catch(() => null);
    if (!seen) return null;
    return (await eventsIn(main)).filter((e) => e.event === 'recording:started')[before] ?? null;
  });
  return started.payload.id;
}

/** Names of the focusable controls, in Tab order, from the pill page's first control on. */
async function tabNames(count) {
  await pill.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  const names = [];
  for (let i = 0; i < count; i++) {
    await pill.keyboard.press('Tab');
    const name = await pill.evaluate(() => {
      const el = document.activeElement;
      if (!(el instanceof HTMLElement) || el === document.body) return null;
      return el.getAttribute('aria-label') || el.textContent?.trim() || el.getAttribute('title') || '';
    });
    if (name === null) break;
    names.push(name);
  }
  return names;
}

const barsMoving = () =>
  pill.evaluate(() =>
    [...document.querySelectorAll('.pill-bar')].some((b) => {
      const m = /scaleY\(([\d.]+)\)/.exec(b.style.transform);
      return m !== null && Number(m[1]) > 0.12;
    }),
  );

/** openbox on the display, as on a desktop: it keeps `_NET_ACTIVE_WINDOW`, which names the window a dictation goes to. */
async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  cleanups.push(() => wm.kill('SIGTERM'));
  await waitFor('openbox on the display', () =>
    /window id/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).stdout ?? ''),
  );
}

/**
 * The insertion tests' GTK text field as the application the user dictates into: it takes the
 * focus when shown, answers its text to "text" and empties itself on "clear"; `close()` ends it.
 */
async function startTextField() {
  const script = path.resolve(here, '..', '..', 'tests', 'insertion_x11', 'gtk_field.py');
  const child = spawn('/usr/bin/python3', [script], { env: { ...process.env, DISPLAY: display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' }, stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = [];
  let buffer = '';
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
      lines.push(buffer.slice(0, end));
      buffer = buffer.slice(end + 1);
    }
  });
  const close = () => child.kill('SIGTERM');
  cleanups.push(close);
  const next = () => waitFor('an answer of the text field', () => (lines.length > 0 ? lines.shift() : null));
  expect((await next()) === 'ready', 'the text field did not come up');
  return {
    text: async () => {
      child.stdin.write('text\n');
      return JSON.parse(await next());
    },
    close,
  };
}

async function main_() {
  armOverallTimeout(RUN_TIMEOUT_MS);
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'pill.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  for (const tool of ['Xvfb', 'xdotool', 'espeak-ng', 'sox', 'openbox', 'xprop']) {
    if (spawnSync('which', [tool]).status !== 0) return finish({ name: 'setup', detail: `${tool} is missing` });
  }
  await mkdir(shotsDir, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-pill-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));

  let vendor;
  try {
    const wav = speechWav(tmp, SPOKEN, '140');
    display = await startXvfb();
    await startWindowManager();
    vendor = await startVendor(ANSWER);
    const bus = await startKeyring(tmp);
    const xdg = await makeXdgEnv(path.join(tmp, 'home'));
    const program = startProgram({
      bin: path.resolve(process.env.ORVI_BIN),
      webRoot: webRoot(),
      env: {
        ...xdg,
        ...bus,
        DISPLAY: display,
        HOME: path.join(tmp, 'home'),
        ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${vendor.port}/v1`,
        ORVI_SIMULATED_MICROPHONE: wav,
      },
      needLabels: ['main'],
      timeoutMs: STARTUP_TIMEOUT_MS,
    });
    cleanups.push(() => program.stop());
    const { windows, applicationWindow } = await program.ready;
    const context = await launchBrowser(path.join(tmp, 'chromium'));
    ({ page: app } = await openWindowPage(context, applicationWindow));
    await skipOnboarding(app);
    ({ page: main } = await openWindowPage(context, windows.get('main')));
    ({ page: pill } = await openWindowPage(context, await program.waitForWindow('pill', WAIT_MS)));
    // The full pill's window: 340 logical pixels wide, 94 with its chip row.
    await pill.setViewportSize({ width: 340, height: 94 });
  } catch (error) {
    return finish({ name: 'program, display and pages start', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'program, display and pages start');
  await recordEventsIn(main, ['recording:started', 'transcribe:done', 'transcribe:failed']);

  await check('signed in, German, light theme, the full pill', async () => {
    const stored = await invokeIn(app, 'set_auth_session', { value: JSON.stringify({ email: 'ada@example.test', refresh_token: 'r-1', sub: 'u-1' }) });
    expect(stored.ok, show(stored));
    const refreshed = await invokeIn(app, 'auth_refresh', { force: true });
    expect(refreshed.ok && refreshed.value?.ok === true, show(refreshed));
    await saveSettings((s) => ({ ...s, general: { ...s.general, language: 'de', theme: 'light', pillStyle: 'normal', pillExpand: 'hover' } }));
    await appearance((a) => a.theme === 'light' && a.lang === 'de' && a.layout === 'full');
  });

  vendor.state.delayMs = 2500;
  await check('recording: the timer runs, the level bars move, the controls are named in German', async () => {
    await startByShortcut();
    await phase('recording');
    await waitFor('moving level bars', barsMoving);
    await waitFor('the timer past 0:00', async () => (await pill.locator('.pill-timer').textContent()) !== '0:00');
    await shot('full-recording-light-de');
    const names = await tabNames(6);
    expect(show(names) === show(['Aufnahme pausieren', 'Aufnahme stoppen', 'Abbrechen (Esc)']), `tab order ${show(names)}`);
    expect((await pill.locator('[data-action="stop"]').getAttribute('title')) === 'Aufnahme stoppen', 'stop tooltip');
  });

  await check('the pause button pauses the recording and flattens the wave; Enter resumes it', async () => {
    await pill.locator('[data-action="pause"]').click();
    await waitFor('paused', async () => (await pill.locator('[data-action="pause"]').getAttribute('aria-label')) === 'Aufnahme fortsetzen');
    await waitFor('flat bars', async () => !(await barsMoving()));
    await pill.locator('[data-action="pause"]').focus();
    await pill.keyboard.press('Enter');
    await waitFor('resumed', async () => (await pill.locator('[data-action="pause"]').getAttribute('aria-label')) === 'Aufnahme pausieren');
  });

  await check('working: the stop button ends the recording and the pill names the stage', async () => {
    await sleep(1500);
    await pill.locator('[data-action="stop"]').click();
    await phase('processing');
    await sleep(400);
    const label = (await pill.locator('.pill-working').textContent())?.trim();
    expect(['Vorbereiten', 'Pausen kürzen', 'Übertragen', 'Transkribieren', 'Wird übertragen…'].includes(label), `stage ${show(label)}`);
    await shot('full-working-light-de');
    expect((await pill.locator('[data-action="close"]').getAttribute('aria-label')) === 'Abbrechen', 'close in processing');
  });

  await check('delivered: the status and the title of the text', async () => {
    await phase('done');
    // The controller's title, or the first six words of the text.
    await waitFor('the title', async () => ((await pill.locator('.pill-title').textContent()) ?? '').trim() !== '');
    const statusTitle = () => pill.locator('.pill-status').getAttribute('title', { timeout: 1000 }).catch(() => null);
    const known = [
      'Eingefügt',
      'In die Zwischenablage kopiert',
      'Gesendet – Einfügen nicht bestätigt',
      'Nicht eingefügt – der Text liegt in Orvi Daruza',
      'Kein Zielfeld gefunden. Der Text bleibt in Orvi; deine vorhandene Zwischenablage wurde beibehalten.',
      'Dieses Feld kann nicht sicher bearbeitet werden. Dein Text bleibt in Daruza; füge ihn über Kopieren selbst ein.',
    ];
    // The delivery's outcome follows the result once the insertion has been tried.
    const status = await waitFor('a delivery status', async () => ((t) => (known.includes(t) ? t : null))(await statusTitle())).catch(() => null);
    expect(status !== null, `status ${show(await statusTitle())}`);
    await shot('full-delivered-light-de');
  });

  await check('chips: hovering opens the text actions, each chip is a named button', async () => {
    await pill.mouse.move(600, 300);
    await pill.locator('.pill-surface').hover();
    const row = pill.getByRole('group', { name: 'Textaktionen' });
    await row.waitFor({ timeout: WAIT_MS });
    const chips = await row.getByRole('button').allTextContents();
    expect(show(chips) === show(['Original', 'Verbessern', 'Kürzen', 'Professionell']), `chips ${show(chips)}`);
    expect((await row.getByRole('button', { name: 'Original' }).getAttribute('aria-pressed')) === 'true', 'Original is the shown text');
    await shot('full-chips-light-de');
    const names = await tabNames(10);
    expect(names.every((n) => n !== '') && names.includes('Verbessern') && names.some((n) => n.startsWith('Schließen') || n === 'Schließen'), `tab ${show(names)}`);
  });

  await check('Escape dismisses the finished dictation: the pill hides and its page sleeps', async () => {
    await pill.mouse.move(600, 300);
    await pill.keyboard.press('Escape');
    await waitFor('asleep', async () => (await attr('data-asleep')) === '1');
  });

  await check('error: a failing service shows the error and what to do', async () => {
    vendor.state.failing = true;
    vendor.state.delayMs = 0;
    await startByShortcut();
    await phase('recording');
    await sleep(1200);
    key();
    await phase('error');
    const text = (await pill.locator('.pill-error-text').textContent())?.trim();
    expect(text !== undefined && text !== '', 'no error text');
    const action = pill.locator('[data-action="error-action"]');
    expect(['Wiederholen', 'Öffnen', 'Anmelden', 'Aufladen'].includes((await action.textContent())?.trim()), 'error action');
    await shot('full-error-light-de');
    await pill.keyboard.press('Escape');
    await waitFor('asleep', async () => (await attr('data-asleep')) === '1');
    vendor.state.failing = false;
  });

  await check('offer: without automatic insertion nothing is inserted; the text waits in the pill, and its Insert button puts it into the focused field', async () => {
    const field = await startTextField();
    try {
      await saveSettings((s) => ({ ...s, insert: { ...s.insert, autoInsert: false } }));
      await startByShortcut();
      await phase('recording');
      await sleep(1200);
      key();
      await phase('done');
      const insert = pill.locator('[data-action="insert"]');
      await insert.waitFor({ timeout: WAIT_MS });
      // Offered: the field had the focus at the stop and nothing went to it or to the clipboard.
      const status = await pill.locator('.pill-status').getAttribute('data-status');
      expect(status === 'none', `not offered: ${show(status)}`);
      expect((await field.text()) === '', 'the offered text was inserted');
      expect((await insert.textContent())?.trim() === 'Einfügen' && (await insert.getAttribute('title')) === 'Einfügen', 'insert button');
      const copy = pill.locator('button.pill-text');
      expect((await copy.getAttribute('title')) === 'Klicken zum Kopieren', `copy hint ${show(await copy.getAttribute('title'))}`);
      await shot('full-offer-light-de');
      // Pressed without moving the page's focus start: the later checks walk the controls with Tab.
      await insert.evaluate((button) => button.click());
      await waitFor('the text in the field', async () => (await field.text()) === ANSWER);
      // The field cannot be read back here (it is not on the accessibility bus), so the paste
      // counts as sent, or as copied where the clipboard keeps the text.
      const reported = () => pill.locator('.pill-status').getAttribute('data-status', { timeout: 1000 }).catch(() => null);
      const after = await waitFor('the pill reports the insertion', async () => ((k) => (['success', 'sent', 'copy'].includes(k) ? k : null))(await reported())).catch(() => null);
      expect(after !== null, `status after the insertion ${show(await reported())}, asleep ${show(await attr('data-asleep'))}`);
      await shot('full-offer-inserted-light-de');
    } finally {
      await pill.keyboard.press('Escape');
      await waitFor('asleep', async () => (await attr('data-asleep')) === '1').catch(() => {});
      field.close();
      await saveSettings((s) => ({ ...s, insert: { ...s.insert, autoInsert: true } }));
    }
  });

  await check('English and the dark theme: the pill follows the controller\'s appearance', async () => {
    await saveSettings((s) => ({ ...s, general: { ...s.general, language: 'en', theme: 'dark' } }));
    await appearance((a) => a.theme === 'dark' && a.lang === 'en');
    vendor.state.delayMs = 2000;
    await startByShortcut();
    await phase('recording');
    await waitFor('moving level bars', barsMoving);
    const names = await tabNames(6);
    expect(show(names) === show(['Pause recording', 'Stop recording', 'Cancel (Esc)']), `tab order ${show(names)}`);
    await shot('full-recording-dark-en');
    await sleep(800);
    key();
    await phase('processing');
    await sleep(400);
    await shot('full-working-dark-en');
    await phase('done');
    await pill.mouse.move(600, 300);
    await pill.locator('.pill-surface').hover();
    const row = pill.getByRole('group', { name: 'Textaktionen' });
    await row.waitFor({ timeout: WAIT_MS });
    const chips = await row.getByRole('button').allTextContents();
    expect(show(chips) === show(['Original', 'Improve', 'Shorten', 'Professional']), `chips ${show(chips)}`);
    await shot('full-chips-dark-en');
    await pill.mouse.move(600, 300);
    await shot('full-delivered-dark-en');
    await pill.keyboard.press('Escape');
    await waitFor('asleep', async () => (await attr('data-asleep')) === '1');
  });

  await check('the compact pill: anchor, wave and second button, named and reachable by keyboard', async () => {
    await saveSettings((s) => ({ ...s, general: { ...s.general, pillStyle: 'mini' } }));
    await appearance((a) => a.layout === 'mini');
    // The compact window: 192 + 20 wide, 32 + 20 high, taller with its chip column.
    await pill.setViewportSize({ width: 212, height: 52 });
    await startByShortcut();
    await phase('recording');
    await waitFor('moving level bars', barsMoving);
    const anchor = pill.locator('.mini-anchor');
    expect((await anchor.getAttribute('aria-label')) === 'Stop recording', 'anchor name');
    expect((await pill.locator('.mini-second').getAttribute('aria-label')) === 'Cancel (Esc)', 'second button name');
    const names = await tabNames(4);
    expect(names.length >= 2 && names.every((n) => n !== ''), `tab ${show(names)}`);
    await shot('mini-recording-dark-en');
    await anchor.click();
    await phase('processing');
    await shot('mini-working-dark-en');
    await phase('done');
    // Once delivered: the delivery text and the title.
    await waitFor('the delivered anchor', async () => / — ./.test((await anchor.getAttribute('aria-label')) ?? ''));
    await shot('mini-delivered-dark-en');
  });

  await check('the compact pill\'s chip column asks for the taller window and unfolds', async () => {
    await pill.setViewportSize({ width: 212, height: 52 + 4 * 28 });
    await pill.mouse.move(600, 300);
    await pill.locator('.mini').hover();
    const row = pill.getByRole('group', { name: 'Textaktionen' });
    await row.waitFor({ timeout: WAIT_MS });
    await waitFor('the chips shown', async () => Number(await row.getByRole('button').last().evaluate((b) => getComputedStyle(b).opacity)) > 0.9);
    expect(show(await row.getByRole('button').allTextContents()) === show(['Original', 'Improve', 'Shorten', 'Professional']), 'chips');
    await shot('mini-chips-dark-en');
    await pill.mouse.move(0, 0);
    await pill.keyboard.press('Escape');
    await waitFor('asleep', async () => (await attr('data-asleep')) === '1');
  });

  await check('the compact pill in the light theme', async () => {
    await saveSettings((s) => ({ ...s, general: { ...s.general, theme: 'light' } }));
    await appearance((a) => a.theme === 'light');
    await pill.setViewportSize({ width: 212, height: 52 });
    vendor.state.delayMs = 1500;
    await startByShortcut();
    await phase('recording');
    await waitFor('moving level bars', barsMoving);
    await shot('mini-recording-light-en');
    await sleep(800);
    key();
    await phase('done');
    await shot('mini-delivered-light-en');
  });

  const problems = (await eventsIn(main)).filter((e) => e.event === 'transcribe:failed').length;
  report(problems === 1, 'exactly the one failing run failed', `${problems} failures`);
  return finish();
}

void main_();
