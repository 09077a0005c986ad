// The status window against the real program: shortcut dictations from the simulated microphone
// (espeak-ng speech played as the microphone, the shortcut pressed with xdotool under Xvfb, a
// loopback vendor service that answers slowly or fails) shown by the pill page in headless
// Chromium in every phase — recording with its levels, working with its stage, delivered, the
// chip row, an error, an offer — in both themes, in German and English, in the full and the
// compact layout (its parts measured against their lengths, also at the largest size and at the
// bottom edge), with every control reachable by keyboard and named. openbox manages the display
// so that the offer has the insertion tests' GTK text field as its target; the field and the
// program share a session bus with the accessibility bus, and the field's GTK loads its bridge.
// Screenshots of each phase go to ORVI_E2E_OUT. Prints "N passed, N failed".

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
// The session bus with the keyring and the accessibility bus, shared by the program and the text field.
let bus;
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
  await waitFor('the pill appearance', async () =>
    test(
      await pill.evaluate(() => ({
        theme: document.documentElement.getAttribute('data-theme'),
        lang: document.documentElement.lang,
        layout: document.querySelector('[data-root="pill"]')?.getAttribute('data-layout'),
      })),
    ),
  );
}

/** Presses the shortcut until a new recording starts; answers its id. */
async function startByShortcut() {
  const before = (await eventsIn(main)).filter((e) => e.event === 'recording:started').length;
  const started = await waitFor('recording:started', async () => {
    key();
    const seen = await waitFor(
      'an answer to the shortcut',
      async () => (await eventsIn(main)).filter((e) => e.event === 'recording:started').length > before || null,
      3000,
    ).catch(() => null);
    if (!seen) return null;
    return (await eventsIn(main)).filter((e) => e.event === 'recording:started')[before] ?? null;
  });
  return started.payload.id;
}

/** Names of the focusable controls, in Tab order, from the pill page's first control on. */
async function tabNames(count) {
  // Tab walks on from a focused start placed before every control of the page.
  await pill.evaluate(() => {
    const start = document.createElement('button');
    start.id = 'tab-start';
    start.setAttribute('aria-hidden', 'true');
    document.body.prepend(start);
    start.focus();
  });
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
  await pill.evaluate(() => document.getElementById('tab-start')?.remove());
  return names;
}

const MINI_TEXTS = {
  en: {
    stop: 'Stop recording',
    cancelEsc: 'Cancel (Esc)',
    cancel: 'Cancel',
    retry: 'Retry',
    chips: 'Text actions',
    uploading: 'Uploading…',
    delivered: [
      'Inserted',
      'Copied to clipboard',
      'Sent – insert not confirmed',
      'Copy',
      'Input sent, not confirmed',
      'No target field was found. The text remains in Orvi; your existing clipboard was preserved.',
      'Copied to clipboard',
    ],
    chipLabels: ['Improve', 'Shorten', 'Professional'],
  },
  de: {
    stop: 'Aufnahme stoppen',
    cancelEsc: 'Abbrechen (Esc)',
    cancel: 'Abbrechen',
    retry: 'Wiederholen',
    chips: 'Textaktionen',
    uploading: 'Wird übertragen…',
    delivered: [
      'Eingefügt',
      'In die Zwischenablage kopiert',
      'Gesendet – Einfügen nicht bestätigt',
      'Kopieren',
      'Eingabe gesendet, nicht bestätigt',
      'Kein Zielfeld gefunden. Der Text bleibt in Orvi; deine vorhandene Zwischenablage wurde beibehalten.',
      'In Zwischenablage kopiert',
    ],
    chipLabels: ['Verbessern', 'Kürzen', 'Professionell'],
  },
};

/** The compact pill's parts in units of 0.05 rem, measured from the left edge of its 240-unit area. */
const measureMini = () =>
  pill.evaluate(() => {
    const unitPx = parseFloat(getComputedStyle(document.documentElement).fontSize) * 0.05;
    const area = document.querySelector('.mini').getBoundingClientRect();
    const box = (el) => {
      if (!el) return null;
      const r = el.getBoundingClientRect();
      const x = (r.left - area.left) / unitPx;
      const y = (r.top - area.top) / unitPx;
      return { x, y, w: r.width / unitPx, h: r.height / unitPx, cx: x + r.width / unitPx / 2, opacity: Number(getComputedStyle(el).opacity) };
    };
    return {
      unitPx,
      card: box(document.querySelector('.mini-card')),
      disc: box(document.querySelector('.mini-disc')),
      second: box(document.querySelector('.mini-second-disc')),
      bars: [...document.querySelectorAll('.mini-bars .pill-bar')].map(box),
      chips: [...document.querySelectorAll('.mini-chips .pill-chip')].map(box),
    };
  });

/** Measures until two looks 150 ms apart agree (the springs have settled). */
async function settledMini() {
  let before = await measureMini();
  for (let i = 0; i < 40; i++) {
    await sleep(150);
    const now = await measureMini();
    const still = (a, b) => JSON.stringify([a.card, a.disc, a.second]) === JSON.stringify([b.card, b.disc, b.second]);
    if (still(before, now)) return now;
    before = now;
  }
  return before;
}

const near = (a, b, tolerance = 0.6) => typeof a === 'number' && Math.abs(a - b) <= tolerance;

/** The measured layout against the lengths of the compact pill; every failure names its part. */
function expectLayout(m, want) {
  const wrong = [];
  const test = (name, got, value) => {
    if (value !== undefined && !near(got, value)) wrong.push(`${name} ${got?.toFixed?.(2)} for ${value}`);
  };
  test('card left', m.card?.x, want.cardX);
  test('card width', m.card?.w, want.cardW);
  test('card height', m.card?.h, want.cardH);
  test('anchor disc', m.disc?.w, want.disc);
  test('anchor disc left', m.disc?.x, want.disc === undefined ? undefined : 46);
  if (want.secondCentre !== undefined) {
    test('second button centre', m.second?.cx, want.secondCentre);
    test('second button size', m.second?.w, want.secondSize);
    if (!(m.second?.opacity > 0.99)) wrong.push(`second button opacity ${m.second?.opacity}`);
  } else if (m.second && m.second.opacity > 0.01) {
    wrong.push(`second button shown (${m.second.opacity})`);
  }
  if (want.bars !== undefined) {
    m.bars.forEach((b, j) => {
      test(`bar ${j} left`, b.x, want.bars + 7 * j);
      test(`bar ${j} width`, b.w, 4);
    });
  }
  measured.push({ want, card: m.card, disc: m.disc, second: m.second, firstBar: m.bars[0], chips: m.chips.length });
  expect(wrong.length === 0, wrong.join('; '));
}
const measured = [];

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
  // GTK's accessibility bridge loads, as in every GTK program a user types into.
  const env = { ...process.env, ...bus, DISPLAY: display, GDK_BACKEND: 'x11' };
  delete env.NO_AT_BRIDGE;
  const child = spawn('/usr/bin/python3', [script], { env, stdio: ['pipe', 'pipe', 'ignore'] });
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
    set: async (text) => {
      child.stdin.write(`set ${JSON.stringify(text)}\n`);
      expect((await next()) === 'ok', 'the text field did not take its text');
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
    bus = await startKeyring(tmp, { accessibility: 'desktop', display });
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
    const statusTitle = () =>
      pill
        .locator('.pill-status')
        .getAttribute('title', { timeout: 1000 })
        .catch(() => null);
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
    expect(
      names.every((n) => n !== '') && names.includes('Verbessern') && names.some((n) => n.startsWith('Schließen') || n === 'Schließen'),
      `tab ${show(names)}`,
    );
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

  await check('out of credits: the pill offers Top up and Retry in both languages, and the retry after topping up delivers', async () => {
    vendor.state.failing = 402;
    vendor.state.delayMs = 0;
    const actions = pill.locator('[data-action="error-action"]');
    const offered = async () => ({
      labels: await actions.evaluateAll((list) => list.map((b) => b.getAttribute('aria-label'))),
      intents: await actions.evaluateAll((list) => list.map((b) => b.dataset.intent)),
    });
    try {
      await startByShortcut();
      await phase('recording');
      await sleep(1200);
      key();
      await phase('error');
      const de = await offered();
      expect(show(de) === show({ labels: ['Aufladen', 'Wiederholen'], intents: ['openApp', 'retry'] }), `German ${show(de)}`);
      // The error text keeps its room beside the two buttons.
      const lines = await pill
        .locator('.pill-error-text')
        .evaluate((t) => Math.round(t.getBoundingClientRect().height / parseFloat(getComputedStyle(t).lineHeight)));
      expect(lines === 1, `the error text takes ${lines} lines`);
      await shot('full-no-credits-light-de');
      await saveSettings((s) => ({ ...s, general: { ...s.general, language: 'en' } }));
      await appearance((a) => a.lang === 'en');
      await waitFor('the English buttons', async () => show((await offered()).labels) === show(['Top up', 'Retry']));
      await shot('full-no-credits-light-en');
      await saveSettings((s) => ({ ...s, general: { ...s.general, language: 'de' } }));
      await appearance((a) => a.lang === 'de');
      // Topped up meanwhile: the retry goes up again and delivers.
      vendor.state.failing = false;
      const done = (await eventsIn(main)).filter((e) => e.event === 'transcribe:done').length;
      await pill.locator('[data-action="error-action"][data-intent="retry"]').click();
      await waitFor('the retried run', async () => (await eventsIn(main)).filter((e) => e.event === 'transcribe:done').length > done);
      await phase('done');
    } finally {
      vendor.state.failing = false;
      await pill.keyboard.press('Escape');
      await waitFor('asleep', async () => (await attr('data-asleep')) === '1').catch(() => {});
    }
  });

  await check(
    'offer: without automatic insertion nothing is inserted; the text waits in the pill, and its Insert button puts it into the focused field as the automatic insertion would',
    async () => {
      const field = await startTextField();
      // A sentence the user wrote before: the dictation follows it after a space.
      const before = 'Das hier soll bleiben.';
      await field.set(before);
      const icon = () =>
        pill
          .locator('.pill-status svg')
          .getAttribute('data-icon', { timeout: 1000 })
          .catch(() => null);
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
        // Told apart from a finished insertion: not the check mark.
        expect((await icon()) === 'insert', `offer glyph ${show(await icon())}`);
        expect((await field.text()) === before, 'the offered text was inserted');
        expect((await insert.textContent())?.trim() === 'Einfügen' && (await insert.getAttribute('title')) === 'Einfügen', 'insert button');
        const copy = pill.locator('button.pill-text');
        expect((await copy.getAttribute('title')) === 'Klicken zum Kopieren', `copy hint ${show(await copy.getAttribute('title'))}`);
        await shot('full-offer-light-de');
        // Pressed without moving the page's focus start: the later checks walk the controls with Tab.
        await insert.evaluate((button) => button.click());
        const expected = `${before} ${ANSWER}`;
        const got = await waitFor('the text in the field', async () => ((t) => (t !== before ? t : null))(await field.text())).catch(() => null);
        expect(got === expected, `field ${show(got)}, not ${show(expected)}`);
        // Read back over the accessibility bus and confirmed, as the automatic insertion is.
        const reported = () =>
          pill
            .locator('.pill-status')
            .getAttribute('data-status', { timeout: 1000 })
            .catch(() => null);
        const after = await waitFor('the pill reports the insertion', async () => ((k) => (k === 'success' ? k : null))(await reported())).catch(() => null);
        expect(after === 'success', `status after the insertion ${show(await reported())}, asleep ${show(await attr('data-asleep'))}`);
        expect((await icon()) === 'check', `inserted glyph ${show(await icon())}`);
        await shot('full-offer-inserted-light-de');
      } finally {
        await pill.keyboard.press('Escape');
        await waitFor('asleep', async () => (await attr('data-asleep')) === '1').catch(() => {});
        field.close();
        await saveSettings((s) => ({ ...s, insert: { ...s.insert, autoInsert: true } }));
      }
    },
  );

  await check("English and the dark theme: the pill follows the controller's appearance", async () => {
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

  // The compact pill, in the dark theme in English and in the light theme in German: every phase
  // drawn, named and measured against its lengths (units of 0.05 rem, 0.8 px at scale 100).
  const COMPACT = { width: 192 + 20, collapsed: 32 + 20, expanded: (chips) => Math.min(chips, 6) * 28 + 36 + 20 };
  await saveSettings((s) => ({ ...s, general: { ...s.general, pillStyle: 'mini' } }));
  await appearance((a) => a.layout === 'mini');
  for (const look of [
    { theme: 'dark', language: 'en', suffix: 'dark-en', t: MINI_TEXTS.en },
    { theme: 'light', language: 'de', suffix: 'light-de', t: MINI_TEXTS.de },
  ]) {
    const { t, suffix } = look;
    const anchor = pill.locator('.mini-anchor');
    const second = pill.locator('.mini-second');
    const away = () => pill.mouse.move(600, 300);
    await check(`the compact pill (${suffix}): recording with its levels, named and reachable by keyboard`, async () => {
      await saveSettings((s) => ({ ...s, general: { ...s.general, language: look.language, theme: look.theme } }));
      await appearance((a) => a.theme === look.theme && a.lang === look.language);
      await pill.setViewportSize({ width: COMPACT.width, height: COMPACT.collapsed });
      await away();
      vendor.state.delayMs = 2500;
      await startByShortcut();
      await phase('recording');
      await waitFor('moving level bars', barsMoving);
      expect(
        (await anchor.getAttribute('aria-label')) === t.stop && (await anchor.getAttribute('title')) === t.stop,
        `anchor ${show(await anchor.getAttribute('aria-label'))}`,
      );
      expect((await second.getAttribute('aria-label')) === t.cancelEsc, `second ${show(await second.getAttribute('aria-label'))}`);
      const names = await tabNames(4);
      expect(show(names) === show([t.stop, t.chips, t.cancelEsc]), `tab order ${show(names)}`);
      const m = await settledMini();
      expectLayout(m, { cardX: 46, cardW: 148, cardH: 40, disc: 40, secondCentre: 42 + 132, secondSize: 26, bars: 93.5 });
      expect(m.bars.filter((b) => b.opacity > 0.9).length === 8, `visible bars ${show(m.bars)}`);
      await shot(`mini-recording-${suffix}`);
    });

    await check(`the compact pill (${suffix}): working, then delivered with its text and title`, async () => {
      if (look.theme === 'dark') {
        // The anchor stops the recording; the pointer then leaves, so the chip row stays folded.
        await anchor.click();
        await away();
      } else {
        await sleep(800);
        key();
      }
      await phase('processing');
      expect((await second.getAttribute('aria-label')) === t.cancel, `second ${show(await second.getAttribute('aria-label'))}`);
      expect([t.chips, t.uploading].includes(await anchor.getAttribute('aria-label')), `anchor ${show(await anchor.getAttribute('aria-label'))}`);
      const m = await settledMini();
      expectLayout(m, { cardX: 46, cardW: 88, cardH: 40, disc: 40, secondCentre: 42 + 72, secondSize: 26 });
      expect(
        m.bars.every((b) => b.opacity < 0.05),
        'the wave is gone',
      );
      await shot(`mini-working-${suffix}`);
      await phase('done');
      await waitFor('the delivered anchor', async () => / — ./.test((await anchor.getAttribute('aria-label')) ?? ''));
      const name = (await anchor.getAttribute('aria-label')) ?? '';
      expect(
        t.delivered.some((d) => name.startsWith(`${d} — `)),
        `anchor ${show(name)}`,
      );
      expect((await second.getAttribute('aria-hidden')) === 'true', 'the second button is gone');
      const done = await settledMini();
      expectLayout(done, { cardX: 46, cardW: 40, cardH: 40, disc: 40 });
      await shot(`mini-delivered-${suffix}`);
    });

    await check(`the compact pill (${suffix}): the chip column asks for the taller window and unfolds`, async () => {
      await pill.setViewportSize({ width: COMPACT.width, height: COMPACT.expanded(4) });
      await away();
      await pill.locator('.mini').hover();
      const row = pill.getByRole('group', { name: 'Textaktionen' });
      await row.waitFor({ timeout: WAIT_MS });
      await waitFor(
        'the chips shown',
        async () =>
          Number(
            await row
              .getByRole('button')
              .last()
              .evaluate((b) => getComputedStyle(b).opacity),
          ) > 0.99,
      );
      expect(show(await row.getByRole('button').allTextContents()) === show(['Original', ...t.chipLabels]), 'chips');
      const m = await settledMini();
      // Four chips: 4 · 35 + 5 units more; each chip 28 units high, 35 apart.
      expectLayout(m, { cardX: 46, cardH: 40 + 4 * 35 + 5, disc: 40 });
      expect(m.chips.length === 4 && m.chips.every((c, i) => near(c.h, 28) && near(c.y - m.chips[0].y, 35 * i)), `chips ${show(m.chips)}`);
      expect(m.card.w >= 40 - 0.6 && m.card.w <= 194 + 0.6, `card ${show(m.card)}`);
      expect(m.card.y + m.card.h <= (COMPACT.expanded(4) - 20) / m.unitPx + 0.6, `the column fits the window: ${show(m.card)}`);
      await shot(`mini-chips-${suffix}`);
      await away();
      await waitFor('the column folded', async () => (await pill.locator('.mini-chips').count()) === 0);
      await pill.setViewportSize({ width: COMPACT.width, height: COMPACT.collapsed });
      await pill.keyboard.press('Escape');
      await waitFor('asleep', async () => (await attr('data-asleep')) === '1');
    });

    await check(`the compact pill (${suffix}): an error offers the retry`, async () => {
      vendor.state.failing = true;
      vendor.state.delayMs = 0;
      try {
        await startByShortcut();
        await phase('recording');
        await sleep(1000);
        key();
        await phase('error');
        const name = (await anchor.getAttribute('aria-label')) ?? '';
        expect(name !== '' && name === (await anchor.getAttribute('title')), `anchor ${show(name)}`);
        expect((await second.getAttribute('aria-label')) === t.retry, `second ${show(await second.getAttribute('aria-label'))}`);
        expect((await pill.locator('.mini').getAttribute('data-fail')) === 'danger', 'the danger tint');
        const m = await settledMini();
        expectLayout(m, { cardX: 46, cardW: 88, cardH: 40, disc: 40, secondCentre: 42 + 72, secondSize: 32 });
        await shot(`mini-error-${suffix}`);
        await pill.keyboard.press('Escape');
        await waitFor('asleep', async () => (await attr('data-asleep')) === '1');
      } finally {
        vendor.state.failing = false;
      }
    });

    await check(`the compact pill (${suffix}): without automatic insertion the text is offered, not inserted`, async () => {
      // The text field has the focus at the stop: the target the offer waits for.
      const field = await startTextField();
      await saveSettings((s) => ({ ...s, insert: { ...s.insert, autoInsert: false } }));
      try {
        vendor.state.delayMs = 0;
        await startByShortcut();
        await phase('recording');
        await sleep(1000);
        key();
        await phase('done');
        await waitFor('the offered anchor', async () => ((await anchor.getAttribute('aria-label')) ?? '') !== '');
        const name = (await anchor.getAttribute('aria-label')) ?? '';
        const owner = await invokeIn(app, 'get_owner_state');
        const state = owner.ok ? { delivery: owner.value?.delivery, insertedAt: owner.value?.insertedAt, notice: owner.value?.notice } : owner;
        expect(!t.delivered.some((d) => name.startsWith(d)), `offered, not delivered: ${show(name)} ${show(state)}`);
        const m = await settledMini();
        expectLayout(m, { cardX: 46, cardW: 40, cardH: 40, disc: 40 });
        expect((await field.text()) === '', 'the offered text was inserted');
        await shot(`mini-offer-${suffix}`);
      } finally {
        field.close();
        await pill.keyboard.press('Escape');
        await waitFor('asleep', async () => (await attr('data-asleep')) === '1').catch(() => {});
        await saveSettings((s) => ({ ...s, insert: { ...s.insert, autoInsert: true } }));
      }
    });
  }

  await check('the compact pill at the largest size and at the bottom: every length scales, the column unfolds above', async () => {
    // pillSize 100: scale 100 + 70 · 0.3 = 121; the window 192 · 1.21 + 20 wide, 32 · 1.21 + 20 high.
    const s = 1.21;
    const size = { width: Math.ceil(192 * s + 20), collapsed: Math.ceil(32 * s + 20), expanded: Math.ceil((4 * 28 + 36) * s + 20) };
    await saveSettings((v) => ({ ...v, general: { ...v.general, pillSize: 100, pillPosition: 'bottom' } }));
    await waitFor('the scaled page', async () => (await pill.evaluate(() => getComputedStyle(document.documentElement).fontSize)) === `${16 * s}px`);
    await pill.setViewportSize({ width: size.width, height: size.collapsed });
    await pill.mouse.move(600, 300);
    vendor.state.delayMs = 0;
    try {
      await startByShortcut();
      await phase('recording');
      await waitFor('moving level bars', barsMoving);
      const m = await settledMini();
      expect(near(m.unitPx, 0.8 * s, 0.001), `unit ${m.unitPx}`);
      expectLayout(m, { cardX: 46, cardW: 148, cardH: 40, disc: 40, secondCentre: 42 + 132, secondSize: 26, bars: 93.5 });
      const bottom = (size.collapsed - 20) / m.unitPx;
      expect(near(m.card.y + m.card.h, bottom), `the card sits on the bottom edge: ${show(m.card)} for ${bottom}`);
      await shot('mini-recording-scaled-bottom-light-de');
      await sleep(800);
      key();
      await phase('done');
      await pill.setViewportSize({ width: size.width, height: size.expanded });
      await pill.locator('.mini').hover();
      const row = pill.getByRole('group', { name: 'Textaktionen' });
      await row.waitFor({ timeout: WAIT_MS });
      await waitFor(
        'the chips shown',
        async () =>
          Number(
            await row
              .getByRole('button')
              .first()
              .evaluate((b) => getComputedStyle(b).opacity),
          ) > 0.99,
      );
      const open = await settledMini();
      expectLayout(open, { cardX: 46, cardH: 40 + 4 * 35 + 5, disc: 40 });
      const floor = (size.expanded - 20) / open.unitPx;
      expect(near(open.card.y + open.card.h, floor), `the card grows upwards from the bottom edge: ${show(open.card)}`);
      expect(near(open.disc.y, floor - 40), `the anchor stays at the bottom: ${show(open.disc)}`);
      expect(
        open.chips.every((c, i) => near(c.h, 28) && near(c.y - open.chips[0].y, 35 * i) && c.y + c.h < open.disc.y),
        `chips above the anchor ${show(open.chips)}`,
      );
      await shot('mini-chips-scaled-bottom-light-de');
    } finally {
      await pill.mouse.move(600, 300);
      await pill.keyboard.press('Escape');
      await waitFor('asleep', async () => (await attr('data-asleep')) === '1').catch(() => {});
      await saveSettings((v) => ({ ...v, general: { ...v.general, pillSize: 30, pillPosition: 'top' } }));
      await waitFor('the page at scale 100', async () => (await pill.evaluate(() => getComputedStyle(document.documentElement).fontSize)) === '16px');
    }
  });

  await check('the compact pill in click mode: hovering opens nothing, Enter on the centre does; with reduced motion at once', async () => {
    await saveSettings((v) => ({ ...v, general: { ...v.general, pillExpand: 'click' } }));
    await waitFor('click mode', async () => (await attr('data-expand')) === 'click');
    await pill.setViewportSize({ width: COMPACT.width, height: COMPACT.expanded(4) });
    await pill.emulateMedia({ reducedMotion: 'reduce' });
    vendor.state.delayMs = 0;
    try {
      await startByShortcut();
      await phase('recording');
      await pill.locator('.mini-centre').hover();
      await sleep(800);
      expect((await pill.locator('.mini-chips').count()) === 0, 'hovering opened the chips in click mode');
      const centre = pill.locator('.mini-centre');
      expect((await centre.getAttribute('aria-label')) === 'Textaktionen', `centre ${show(await centre.getAttribute('aria-label'))}`);
      await centre.focus();
      await pill.keyboard.press('Enter');
      const row = pill.getByRole('group', { name: 'Textaktionen' });
      await row.waitFor({ timeout: WAIT_MS });
      // Reduced motion: the column is drawn at once, every chip fully opaque.
      await waitFor(
        'the chips drawn',
        async () => (await row.getByRole('button').evaluateAll((bs) => bs.map((b) => getComputedStyle(b).opacity))).every((o) => o === '1'),
        3000,
      );
      // The card grows once the taller window is granted, which may come after the chips are drawn.
      let m = await measureMini();
      await waitFor('the card at the column height', async () => near((m = await measureMini()).card.h, 40 + 4 * 35 + 5), 3000).catch(() => {});
      expect(near(m.card.h, 40 + 4 * 35 + 5), `card ${show(m.card)}`);
      await shot('mini-chips-recording-click-light-de');
      await centre.focus();
      await pill.keyboard.press('Enter');
      await waitFor('the column folded', async () => (await pill.locator('.mini-chips').count()) === 0, 3000);
    } finally {
      await pill.emulateMedia({ reducedMotion: 'no-preference' });
      await pill.keyboard.press('Escape');
      await waitFor('asleep', async () => (await attr('data-asleep')) === '1').catch(() => {});
      await saveSettings((v) => ({ ...v, general: { ...v.general, pillExpand: 'hover' } }));
    }
  });

  console.log(`compact pill, measured in units (0.8 px each): ${show(measured)}`);
  const problems = (await eventsIn(main)).filter((e) => e.event === 'transcribe:failed').length;
  report(problems === 4, 'exactly the four failing runs failed', `${problems} failures`);
  return finish();
}

void main_();
