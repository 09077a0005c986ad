// End-to-end check of the shell's screens against the real program: the window chrome, the
// onboarding (practice, shortcut recorder, sign-in step, tour), the maintenance cards with the
// factory reset, and the updater against a loopback release peer: up to date, a failed check,
// an unsigned and a tampered package refused by the core, the automatic check (whose notice
// waits beneath the sign-in banner of this signed-out first start), and a signed
// package that replaces the program's file and restarts it. The program runs from a copy, so
// the update replaces only that copy. Screenshots go to ORVI_E2E_OUT.

import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import http from 'node:http';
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
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shotsDir = process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-chrome');

// --- Release peer ------------------------------------------------------------------------------

/**
 * A minisign key of this run, and signatures in the manifest's form. The trusted comment is
 * minisign's tab-separated fields with the release's version, which the updater checks.
 */
function makeSigner() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const keyId = randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const keyFile = `untrusted comment: minisign public key e2e\n${Buffer.concat([Buffer.from('Ed'), keyId, raw]).toString('base64')}\n`;
  return {
    publicKeySetting: Buffer.from(keyFile).toString('base64'),
    sign(data, version) {
      const digest = createHash('blake2b512').update(data).digest();
      const signature = sign(null, digest, privateKey);
      const comment = `timestamp:1767225600\tfile:orvi-daruza\tversion:${version}`;
      const global = sign(null, Buffer.concat([signature, Buffer.from(comment)]), privateKey);
      const file =
        `untrusted comment: signature from e2e key\n${Buffer.concat([Buffer.from('ED'), keyId, signature]).toString('base64')}\n` +
        `trusted comment: ${comment}\n${global.toString('base64')}\n`;
      return Buffer.from(file).toString('base64');
    },
  };
}

/** The new "program": writes its arguments to a marker file and waits to be stopped. */
function newProgram() {
  const script = '#!/bin/sh\necho "restarted $*" > "$ORVI_E2E_RESTART_MARKER"\nexec sleep 60\n';
  return Buffer.concat([Buffer.from(script), Buffer.from(`# ${'x'.repeat(60_000)}\n`)]);
}

function startReleasePeer() {
  // `held`, when set, is a promise the next manifest answer waits for.
  const state = { manifest: null, status: 200, packages: new Map(), requests: [], held: null };
  const server = http.createServer(async (req, res) => {
    state.requests.push({ url: req.url, authorization: req.headers.authorization ?? null });
    if (req.url === '/latest.json') {
      if (state.held !== null) {
        const held = state.held;
        state.held = null;
        await held;
      }
      if (state.status !== 200) {
        res.writeHead(state.status).end('unavailable');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(state.manifest));
      return;
    }
    const body = state.packages.get(req.url);
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    // Sent in parts, so the download's progress can be seen.
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    const parts = 8;
    for (let i = 0; i < parts; i++) {
      res.write(body.subarray(Math.floor((i * body.length) / parts), Math.floor(((i + 1) * body.length) / parts)));
      await new Promise((r) => setTimeout(r, 150));
    }
    res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      cleanups.push(() => new Promise((r) => server.close(r)));
      resolve({ base, state });
    });
  });
}

const manifest = (base, version, pkg, signature) => ({
  version,
  notes: 'Fixes',
  pub_date: '2026-12-01T00:00:00Z',
  platforms: { 'linux-x86_64': { url: `${base}${pkg}`, signature } },
});

// --- Page helpers ------------------------------------------------------------------------------

async function shot(page, name) {
  await mkdir(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

const waitFor = (page, selector, options = {}) => page.waitForSelector(selector, { timeout: WAIT_MS, ...options });
const textOf = (page, selector) => page.locator(selector).first().innerText();

async function noticeWith(page, needle) {
  await page.waitForFunction((n) => document.body.innerText.includes(n), needle, { timeout: WAIT_MS });
}

/** The selectors whose element is not the one hit at its own centre (something covers it). */
async function coveredAtCentre(page, selectors) {
  return page.evaluate(
    (list) =>
      list.filter((selector) => {
        const el = document.querySelector(selector);
        if (el === null) return true;
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return hit === null || hit.closest('button') !== el;
      }),
    selectors,
  );
}

/** Waits until every shown notice has finished its entry animation. */
async function noticesSettled(page) {
  await waitFor(page, '.notice-host .notice');
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('.notice-host .notice')].every((n) =>
        n.getAnimations().every((a) => a.animationName !== 'notice-in' || a.playState === 'finished'),
      ),
    null,
    { timeout: WAIT_MS },
  );
}

/** The shown notices' boxes, and the window's width; a closed notice still collapsing is not shown. */
const noticeBoxes = (page) =>
  page.evaluate(() => ({
    width: window.innerWidth,
    boxes: [...document.querySelectorAll('.notice-host .notice-slot:not(.is-leaving) .notice')].map((n) => n.getBoundingClientRect().toJSON()),
  }));

/** Closes the notices the locator finds, one at a time, until none is left. */
async function closeNotices(page, notices) {
  for (let tries = 0; tries < 50 && (await notices.count()) > 0; tries++) {
    await notices
      .first()
      .locator('.notice-close')
      .click({ timeout: 500 })
      .catch(() => {});
    await page.waitForTimeout(100);
  }
}

/** Waits for a shown notice (not one collapsing after its close) that holds the text. */
async function shownNoticeWith(page, needle) {
  await page.waitForFunction(
    (n) => [...document.querySelectorAll('.notice-host .notice-slot:not(.is-leaving) .notice-text')].some((t) => t.textContent.includes(n)),
    needle,
    { timeout: WAIT_MS },
  );
}

/**
 * The program's settings folder (the one holding settings.json) made immutable while `run`
 * runs: nothing can be created in it, so the colours' store write fails as on a read-only disk.
 */
async function withUnwritableConfig(root, run) {
  // The roaming application data, as the program maps it: below XDG_DATA_HOME.
  const dataRoot = path.join(root, 'data');
  const folder = readdirSync(dataRoot)
    .map((name) => path.join(dataRoot, name))
    .find((dir) => existsSync(path.join(dir, 'settings.json')));
  expect(folder !== undefined, `no settings.json below ${dataRoot}`);
  const locked = spawnSync('chattr', ['+i', folder], { encoding: 'utf8' });
  expect(locked.status === 0, `chattr +i: ${show(locked.stderr || locked.error?.message)}`);
  try {
    await run();
  } finally {
    spawnSync('chattr', ['-i', folder]);
  }
}

/** A reload whose colour store write fails shows the notice with both sentences. */
async function colourSaveFails(page, root, want, name) {
  await withUnwritableConfig(root, async () => {
    await page.reload({ waitUntil: 'load' });
    const notice = page.locator('.notice[data-notice-key="system-colors-cache-failed"]');
    await notice.waitFor({ timeout: WAIT_MS });
    const said = (await notice.locator('.notice-text').innerText()).trim();
    expect(said === want, `notice ${show(said)}`);
    await noticesSettled(page);
    await shot(page, name);
  });
  await page.reload({ waitUntil: 'load' });
}

async function loadSettings(page) {
  const r = await invokeIn(page, 'typing_settings_load');
  expect(r.ok, `typing_settings_load answered ${show(r)}`);
  return r.value;
}

async function settingsSoon(page, predicate, what) {
  const until = Date.now() + WAIT_MS;
  let last;
  while (Date.now() < until) {
    last = await loadSettings(page);
    if (predicate(last)) return last;
    await new Promise((r) => setTimeout(r, 150));
  }
  throw new Error(`${what}: settings are ${show(last)}`);
}

/** Tab presses from the focused element; answers the texts or labels that got the focus. */
async function tabWalk(page, presses, shift = false) {
  const seen = [];
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
    seen.push(
      await page.evaluate(() => {
        const el = document.activeElement;
        return el?.getAttribute('aria-label') || el?.textContent?.trim() || el?.tagName || '';
      }),
    );
  }
  return seen;
}

// --- Run ---------------------------------------------------------------------------------------

async function main() {
  const bin = process.env.ORVI_BIN;
  if (!bin) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  const webRoot = path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
  if (!existsSync(path.join(webRoot, 'index.html'))) return finish({ name: 'setup', detail: `${webRoot} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });

  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-chrome-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  // The update replaces the program's own file: run a copy.
  const programCopy = path.join(tmp, 'bin', 'orvi-daruza');
  await mkdir(path.dirname(programCopy), { recursive: true });
  await copyFile(path.resolve(bin), programCopy);
  await chmod(programCopy, 0o755);
  const original = await readFile(programCopy);

  const signer = makeSigner();
  const peer = await startReleasePeer();
  const pkg = newProgram();
  const tampered = Buffer.from(pkg);
  tampered[20] ^= 1;
  peer.state.packages.set('/pkg', pkg);
  peer.state.packages.set('/pkg-tampered', tampered);
  peer.state.manifest = manifest(peer.base, '2.1.0', '/pkg', signer.sign(pkg, '2.1.0'));
  const marker = path.join(tmp, 'restarted.txt');

  const program = startProgram({
    bin: programCopy,
    webRoot,
    env: {
      ...(await makeXdgEnv(tmp)),
      ORVI_UPDATE_ENDPOINT: `${peer.base}/latest.json`,
      ORVI_UPDATE_PUBKEY: signer.publicKeySetting,
      ORVI_E2E_RESTART_MARKER: marker,
    },
    needLabels: ['main'],
    timeoutMs: STARTUP_TIMEOUT_MS,
  });
  cleanups.push(() => program.stop());
  let app;
  let windows;
  try {
    ({ applicationWindow: app, windows } = await program.ready);
  } catch (error) {
    console.log(program.output().join('\n'));
    return finish({ name: 'program announces its windows', detail: error.message });
  }
  report(true, 'program announces its windows');

  const context = await launchBrowser(path.join(tmp, 'chromium'));
  const { page, problems } = await openWindowPage(context, app);
  await page.setViewportSize({ width: 420, height: 640 });
  page.on('pageerror', (error) => console.log(`page error: ${error.stack}`));
  // A first start has no settings document yet: write the defaults, as the settings client does.
  // The members the checks change hold the values the page's defaults give them.
  const seeded = await invokeIn(page, 'typing_settings_reset', {
    value: {
      version: 9,
      onboardingCompleted: false,
      general: { language: 'en' },
      recording: { accelerator: 'CmdOrCtrl+Space', mode: 'toggle', microphone: '' },
      shortcuts: { showWindow: { accelerator: 'Alt+5', enabled: true } },
      advanced: { logLevel: 'debug', autoCheckUpdates: true },
    },
  });
  if (!seeded.ok) return finish({ name: 'settings document', detail: show(seeded) });
  await page.reload({ waitUntil: 'load' });

  // --- Chrome and onboarding ---
  await check('title bar: settings, product name, minimise and hide with their titles', async () => {
    await waitFor(page, '.titlebar');
    const titles = await page.locator('.titlebar button').evaluateAll((list) => list.map((b) => b.getAttribute('title')));
    expect(show(titles) === show(['Settings', 'Minimize', 'Hide (Esc). Orvi Daruza keeps running.']), `titles ${show(titles)}`);
    expect((await textOf(page, '.titlebar-name')).replace(/\s+/g, ' ').trim() === 'Orvi Daruza', 'product name');
    // Each handle carries its edge's class, and the stylesheet lays it on that edge or corner.
    const handles = await page.locator('.resize-handles-host > .resize-handle').evaluateAll((list) =>
      list.map((h) => {
        const box = h.getBoundingClientRect();
        const host = h.parentElement.getBoundingClientRect();
        const edges = [
          box.top - host.top < 1 ? 'n' : '',
          host.bottom - box.bottom < 1 ? 's' : '',
          box.left - host.left < 1 ? 'w' : '',
          host.right - box.right < 1 ? 'e' : '',
        ].join('');
        return [h.dataset.direction, [...h.classList].join(' '), edges, getComputedStyle(h).cursor];
      }),
    );
    const want = [
      ['North', 'resize-handle resize-handle-n', 'n', 'ns-resize'],
      ['South', 'resize-handle resize-handle-s', 's', 'ns-resize'],
      ['West', 'resize-handle resize-handle-w', 'w', 'ew-resize'],
      ['East', 'resize-handle resize-handle-e', 'e', 'ew-resize'],
      ['NorthWest', 'resize-handle resize-handle-nw', 'nw', 'nwse-resize'],
      ['NorthEast', 'resize-handle resize-handle-ne', 'ne', 'nesw-resize'],
      ['SouthWest', 'resize-handle resize-handle-sw', 'sw', 'nesw-resize'],
      ['SouthEast', 'resize-handle resize-handle-se', 'se', 'nwse-resize'],
    ];
    expect(show(handles) === show(want), `handles ${show(handles)}`);
  });

  await check('system colours: a failed store write says the previous colours stay in use', async () => {
    await colourSaveFails(page, tmp, 'The system colours could not be saved for the next start. The previous colours remain in use.', 'colours-save-failed-en');
  });

  await check('drag rule: presses on controls, chat text and code never move the window', async () => {
    const preview = await context.newPage();
    try {
      await preview.goto(`${new URL(app).origin}/index.html?preview=1`, { waitUntil: 'load' });
      await preview.waitForFunction(() => window.__orvi_preview?.startsWindowDrag !== undefined, null, { timeout: WAIT_MS });
      const answers = await preview.evaluate(() => {
        const host = document.createElement('div');
        host.innerHTML = `<div id="empty"></div>
          <div class="user-bubble"><span id="bubble">text</span></div>
          <div class="md"><p id="markdown">text</p></div>
          <pre><code id="code">x</code></pre>
          <button><span id="glyph">x</span></button>
          <a href="#"><b id="link">x</b></a>
          <label><span id="label">x</span></label>
          <div role="menuitem" id="menuitem">x</div>
          <div contenteditable="true"><span id="editable">x</span></div>
          <div data-no-drag><p id="nodrag">x</p></div>
          <div class="resize-handle" id="handle"></div>
          <div class="settings-window"><p id="settings">x</p></div>`;
        document.querySelector('.app-shell').appendChild(host);
        const ids = ['empty', 'bubble', 'markdown', 'code', 'glyph', 'link', 'label', 'menuitem', 'editable', 'nodrag', 'handle', 'settings'];
        return Object.fromEntries(ids.map((id) => [id, window.__orvi_preview.startsWindowDrag(`#${id}`)]));
      });
      const moving = Object.entries(answers)
        .filter(([, v]) => v)
        .map(([k]) => k);
      expect(show(moving) === show(['empty']), `presses that move the window: ${show(moving)}`);
    } finally {
      await preview.close();
    }
  });

  await check('onboarding: a first start skips the permissions step and shows the practice', async () => {
    await waitFor(page, '.onboarding-overlay [data-step="practice"]');
    const label = await page.locator('.onboarding-overlay').getAttribute('aria-label');
    expect(label === 'Introduction', `dialog label ${show(label)}`);
    const instruction = await textOf(page, '.onboarding-instruction');
    expect(instruction.includes('Click the microphone') && instruction.includes('Global shortcuts are not available'), `instruction ${show(instruction)}`);
    const focused = await page.evaluate(() => document.activeElement?.tagName);
    expect(focused === 'TEXTAREA', `focus on ${focused}`);
    await shot(page, 'onboarding-practice');
  });

  await check('onboarding: recording needs the dictation run, its refusal is shown and opens the microphone bar', async () => {
    await page.locator('.button.is-record').click();
    await waitFor(page, '.onboarding-error');
    const error = await textOf(page, '.onboarding-error');
    // This session has no microphone: the recording's own refusal, never the core's "command … not found".
    expect(
      ['No microphone is available.', 'The recording could not be started. Try again.', 'The microphones could not be listed.'].includes(error),
      `error ${show(error)}`,
    );
    await waitFor(page, '.microphone-bar select');
    const options = await page.locator('.microphone-bar option').allInnerTexts();
    expect(options[0] === 'System default microphone', `options ${show(options)}`);
    await shot(page, 'onboarding-practice-unavailable');
  });

  await check('shortcut recorder: Shift+A is refused with the notice, Escape leaves the shortcut as it was', async () => {
    await page.locator('.shortcut-recorder').click();
    await waitFor(page, '.shortcut-recorder.is-recording');
    // This session has no system-wide keyboard hook: the page records the keys it sees and
    // says nothing about the refused capture.
    await page.keyboard.press('Shift+A');
    await noticeWith(page, 'Use Ctrl, Alt or Super together with a key, or a function key like F1. Shift alone types a character.');
    await shot(page, 'shortcut-recorder-refused');
    await page.keyboard.press('Escape');
    await waitFor(page, '.shortcut-recorder:not(.is-recording)');
    await page.waitForFunction(() => !document.body.innerText.includes('Shift alone types a character'), null, { timeout: WAIT_MS });
    expect((await page.locator('.onboarding-overlay').count()) === 1, 'Escape left the onboarding');
    const value = await page.locator('.shortcut-recorder').getAttribute('data-shortcut');
    expect(value === 'CmdOrCtrl+Space', `shortcut ${show(value)}`);
  });

  await check('shortcut recorder: Ctrl+Alt+R is stored as CmdOrCtrl+Alt+R', async () => {
    await page.locator('.shortcut-recorder').click();
    await waitFor(page, '.shortcut-recorder.is-recording');
    await page.keyboard.press('Control+Alt+KeyR');
    await waitFor(page, '.shortcut-recorder[data-shortcut="CmdOrCtrl+Alt+R"]:not(.is-recording)');
    const shown = await textOf(page, '.shortcut-recorder');
    expect(shown === 'Ctrl+Alt+R', `shown ${show(shown)}`);
    await settingsSoon(page, (s) => s?.recording?.accelerator === 'CmdOrCtrl+Alt+R', 'saved accelerator');
  });

  await check('shortcut recorder: the show-window combination is taken', async () => {
    await page.locator('.shortcut-recorder').click();
    await waitFor(page, '.shortcut-recorder.is-recording');
    await page.keyboard.press('Alt+Digit5');
    await noticeWith(page, 'Already used by Show window.');
    await page.keyboard.press('Escape');
    await waitFor(page, '.shortcut-recorder:not(.is-recording)');
  });

  await check('onboarding: Tab wraps inside the card, Skip moves to the sign-in step', async () => {
    await page.locator('.onboarding-card textarea').focus();
    const forward = await tabWalk(page, 12);
    expect(forward.includes('Skip') && forward.includes('Change shortcut for Record shortcut'), `walk ${show(forward)}`);
    const inside = await page.evaluate(() => document.querySelector('.onboarding-window')?.contains(document.activeElement));
    expect(inside, 'focus left the card');
    await page.getByRole('button', { name: 'Skip' }).press('Enter');
    await waitFor(page, '.onboarding-card[data-step="login"]');
    const buttons = await page.locator('[data-step="login"] button').allInnerTexts();
    expect(buttons.includes('Back') && buttons.includes('Sign in later'), `buttons ${show(buttons)}`);
    // The step holds the sign-in form of the account page.
    await waitFor(page, '[data-step="login"] .signin input[type="email"]');
    expect((await page.locator('[data-step="login"] .signin').getByRole('button', { name: 'Send link', exact: true }).count()) === 1, 'no send button');
    expect(!(await page.evaluate(() => document.body.innerText.includes('Shortcut recording failed'))), 'capture failure shown');
    await shot(page, 'onboarding-login');
  });

  await check('onboarding: Back returns to the practice, the tour highlights marked targets', async () => {
    await page.getByRole('button', { name: 'Back' }).click();
    await waitFor(page, '[data-step="practice"]');
    await page.getByRole('button', { name: 'Skip' }).click();
    await waitFor(page, '[data-step="login"]');
    // The typing view behind the onboarding marks the tour's three targets.
    await page.getByRole('button', { name: 'Sign in later' }).click();
    await waitFor(page, '.tour-root[data-tour-step="import"] .tour-bubble');
    const dots = await page.locator('.tour-dot').count();
    expect(dots === 3, `${dots} dots: import, chips and handoff`);
    expect((await textOf(page, '.tour-title')) === 'Import audio', 'first step title');
    await shot(page, 'tour-import');
    const walk = await tabWalk(page, 3);
    expect(show(walk) === show(['Next', 'Skip', 'Next']), `tab walk ${show(walk)}`);
    await page.keyboard.press('Enter');
    await waitFor(page, '.tour-root[data-tour-step="chips"]');
    await page.locator('.tour-bubble .button.is-primary').click();
    await waitFor(page, '.tour-root[data-tour-step="handoff"]');
    const last = await page.locator('.tour-bubble .button.is-primary').innerText();
    expect(last === 'Done', `last button ${show(last)}`);
    await shot(page, 'tour-handoff');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.tour-root', { state: 'detached', timeout: WAIT_MS });
    await settingsSoon(page, (s) => s?.onboardingCompleted === true, 'onboarding completed');
    expect((await page.locator('.onboarding-overlay').count()) === 0, 'overlay still shown');
    expect((await page.locator('.typing-view').count()) === 1, 'the window shows the typing view');
  });

  // --- Maintenance: updates ---
  // The maintenance cards live on the settings panel's Advanced page, in collapsible cards.
  const openSettings = async () => {
    if ((await page.locator('.st-panel').count()) === 0) await page.locator('.titlebar-lead button').click();
    await page.click('.st-nav-item[data-page="Advanced"]');
    await waitFor(page, '.st-page[data-page="Advanced"]');
    await page.evaluate(() => document.querySelectorAll('details.st-advanced').forEach((d) => d.setAttribute('open', '')));
    await waitFor(page, '.st-page[data-page="Advanced"] [data-card="updates"]');
  };
  const checkNow = () => page.locator('[data-card="updates"] .card-row .button').first().click();
  // A check that finds an update: the manifest's answer waits until the card shows the check
  // under way, so the available update seen afterwards is this check's answer.
  const checkFound = async () => {
    let release;
    peer.state.held = new Promise((r) => (release = r));
    try {
      await checkNow();
      await waitFor(page, '[data-card="updates"][data-phase="checking"]');
    } finally {
      peer.state.held = null;
      release();
    }
    await waitFor(page, '[data-card="updates"][data-phase="available"]');
  };

  await check('updates: up to date, with the access token header left out when signed out', async () => {
    await openSettings();
    await shot(page, 'maintenance');
    peer.state.requests.length = 0;
    await checkNow();
    await noticeWith(page, 'Orvi Daruza is up to date.');
    const asked = peer.state.requests.filter((r) => r.url === '/latest.json');
    expect(asked.length === 1 && asked[0].authorization === null, `requests ${show(asked)}`);
  });

  // Notices at the window's opening and smallest size never cover the chrome's buttons.
  const titleButtons = ['.titlebar-lead button', '.titlebar button[title="Minimize"]', '.titlebar button.is-close'];
  // A notice told again keeps its timer, and a closed one collapses a moment with its text: the
  // last case's notices are closed and gone first, so the one measured is this check's, for 7 s.
  const showUpToDate = async () => {
    await closeNotices(page, page.locator('.notice-host .notice'));
    await waitFor(page, '.notice-host .notice-slot', { state: 'detached' });
    await openSettings();
    await checkNow();
    await shownNoticeWith(page, 'Orvi Daruza is up to date.');
    await noticesSettled(page);
  };
  const noticeLeavesChromeFree = async (name) => {
    await showUpToDate();
    const covered = await coveredAtCentre(page, ['.st-back', ...titleButtons]);
    expect(covered.length === 0, `covered by the notice: ${show(covered)}`);
    const rail = await page.locator('.st-nav').evaluate((n) => n.getBoundingClientRect().right);
    const { width, boxes } = await noticeBoxes(page);
    expect(
      boxes.every((b) => b.left >= rail && b.right <= width),
      `notices ${show(boxes)} beside a rail ending at ${rail}`,
    );
    await shot(page, `notice-${name}`);
    // Back is reachable with the notice shown; over the typing view the notice spans the width.
    await page.locator('.st-back').click();
    await page.waitForSelector('.st-panel', { state: 'detached', timeout: WAIT_MS });
    await waitFor(page, '.notice-host .notice');
    const coveredTyping = await coveredAtCentre(page, titleButtons);
    expect(coveredTyping.length === 0, `covered over the typing view: ${show(coveredTyping)}`);
    const typing = await noticeBoxes(page);
    expect(
      typing.boxes.every((b) => b.left >= 8 && b.left <= 16 && typing.width - b.right <= 16),
      `notices ${show(typing.boxes)}`,
    );
    await shot(page, `notice-${name}-typing`);
    await page.locator('.notice-close').first().click();
  };
  await check('420 × 640: a notice leaves the Back button and the title bar buttons clickable', async () => {
    await noticeLeavesChromeFree('420x640');
  });
  await check('420 × 420: a notice leaves the Back button and the title bar buttons clickable', async () => {
    await page.setViewportSize({ width: 420, height: 420 });
    try {
      await noticeLeavesChromeFree('420x420');
    } finally {
      await page.setViewportSize({ width: 420, height: 640 });
    }
  });
  await check('wide window: the notices keep their place at the top right', async () => {
    await page.setViewportSize({ width: 1000, height: 640 });
    try {
      await showUpToDate();
      const { width, boxes } = await noticeBoxes(page);
      expect(boxes.length > 0 && boxes.every((b) => Math.round(b.width) === 352 && width - b.right <= 16), `notices ${show(boxes)}`);
      await shot(page, 'notice-wide');
      await page.locator('.notice-close').first().click();
    } finally {
      await page.setViewportSize({ width: 420, height: 640 });
    }
  });

  await check('updates: a failed check says so', async () => {
    peer.state.status = 503;
    await checkNow();
    await noticeWith(page, 'Could not check for updates.');
    peer.state.status = 200;
    await shot(page, 'updates-check-failed');
  });

  const refusedCase = async (name, pkgPath, signature) => {
    // The last case's failure notice keeps its timer when the same failure is told again, so it
    // could go out right after this case's failure: closed first, as a user reading it would.
    const failedNotice = page.locator('.notice-host .notice', { hasText: 'The update could not be installed.' });
    await closeNotices(page, failedNotice);
    peer.state.manifest = manifest(peer.base, '2.2.0', pkgPath, signature);
    await checkFound();
    expect((await textOf(page, '[data-card="updates"] .card-status')).includes('Update available: 2.2.0'), 'status line');
    await page.locator('[data-card="updates"] .button.is-primary').click();
    await waitFor(page, '[data-card="updates"][data-install="downloading"]');
    await waitFor(page, '[data-card="updates"][data-install="failed"][data-phase="available"]');
    await noticeWith(page, 'The update could not be installed.');
    const now = await readFile(programCopy);
    expect(now.equals(original), 'the program file changed');
    await shot(page, `updates-refused-${name}`);
  };
  await check('updates: a package whose signature is not ours is refused and nothing changes', async () => {
    const otherKey = makeSigner();
    await refusedCase('unsigned', '/pkg', otherKey.sign(pkg, '2.2.0'));
  });
  await check('updates: a tampered package is refused and nothing changes', async () => {
    await refusedCase('tampered', '/pkg-tampered', signer.sign(pkg, '2.2.0'));
  });
  await check('updates: a package signed as an older version than the manifest claims is refused and nothing changes', async () => {
    await refusedCase('older', '/pkg', signer.sign(pkg, '1.0.0'));
  });

  // This first start is signed out (and has no microphone): the typing view's banner asks for the
  // sign-in, and the update notice, a dismissible one, waits beneath it until nothing of the
  // window's own outranks it.
  await check('updates: the automatic check runs; signed out, the sign-in banner keeps the slot above the update notice', async () => {
    peer.state.manifest = manifest(peer.base, '2.2.0', '/pkg', signer.sign(pkg, '2.2.0'));
    // A fresh schedule: the check of an earlier timer (perhaps during the failed check) is forgotten.
    await page.evaluate(() => {
      for (const key of ['last-auto-check', 'next-auto-check', 'auto-check-attempts']) localStorage.removeItem(`orvi.updates.${key}`);
    });
    peer.state.requests.length = 0;
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelector('[data-root="app-window"][data-ready="1"]') !== null, null, { timeout: WAIT_MS });
    // The window listens for the focus once its checks are set up after the start: focus it
    // until the manifest was asked for.
    const until = Date.now() + WAIT_MS;
    while (!peer.state.requests.some((r) => r.url === '/latest.json') && Date.now() < until) {
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await new Promise((r) => setTimeout(r, 500));
    }
    expect(
      peer.state.requests.some((r) => r.url === '/latest.json'),
      'the automatic check asked for no manifest',
    );
    const banner = page.locator('.typing-view .credit-banner');
    await banner.waitFor({ timeout: WAIT_MS });
    // The answer has been handled once the automatic schedule is stored again.
    await page.waitForFunction(() => localStorage.getItem('orvi.updates.last-auto-check') !== null, null, { timeout: WAIT_MS });
    const keys = await page.evaluate(() => [...document.querySelectorAll('.credit-banner')].map((b) => b.dataset.bannerKey));
    expect(show(keys) === show(['readiness:signed_out']), `banners ${show(keys)}`);
    expect((await banner.locator('.credit-banner-action').innerText()) === 'Sign in', 'banner action');
    expect(!(await page.evaluate(() => document.body.innerText.includes('Update available: 2.2.0'))), 'the update notice took the slot');
    await shot(page, 'update-notice-beneath-sign-in');
    await banner.locator('.credit-banner-action').click();
    await waitFor(page, '.st-panel[data-page="Account"]');
    await page.locator('.st-back').click();
    await page.waitForSelector('.st-panel', { state: 'detached', timeout: WAIT_MS });
  });

  // --- Maintenance: factory reset ---
  await check('factory reset: the confirmation cancels with Escape', async () => {
    await openSettings();
    await page.getByRole('button', { name: 'Reset all data' }).click();
    await waitFor(page, '.dialog[role="alertdialog"]');
    const title = await textOf(page, '.dialog-title');
    expect(title === 'Reset Orvi Daruza completely?', `title ${show(title)}`);
    await shot(page, 'factory-reset-confirm');
    const walk = await tabWalk(page, 2);
    expect(show(walk) === show(['Delete everything', 'Cancel']), `tab walk ${show(walk)}`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dialog', { state: 'detached', timeout: WAIT_MS });
  });

  await check('factory reset: a failing step stops it with the notice, the button is usable again and nothing reloads', async () => {
    // Without a keyring the sign-out already fails here; with one, the history deletion (not
    // part of this build yet) does. Either way the reset must stop before settings and windows.
    await page.evaluate(() => {
      localStorage.setItem('orvi-typing.e2e', 'kept');
      window.__e2e_not_reloaded = true;
    });
    await page.getByRole('button', { name: 'Reset all data' }).click();
    await page.getByRole('button', { name: 'Delete everything' }).click();
    await noticeWith(page, 'Not all data could be deleted. The app has not restarted. Try again.');
    const button = page.getByRole('button', { name: 'Reset all data' });
    expect(await button.isEnabled(), 'button not usable again');
    const state = await page.evaluate(() => ({ kept: localStorage.getItem('orvi-typing.e2e'), same: window.__e2e_not_reloaded === true }));
    expect(state.kept === 'kept' && state.same, `stored data or page changed: ${show(state)}`);
    const settings = await loadSettings(page);
    expect(settings.onboardingCompleted === true, 'settings were reset before the failing step');
    await shot(page, 'factory-reset-failed');
  });

  // Runs the onboarding from the practice to its end: no tour targets, so the tour ends at once.
  const skipThroughOnboarding = async () => {
    await waitFor(page, '.onboarding-overlay [data-step="practice"]');
    await page.getByRole('button', { name: 'Skip' }).click();
    await page.getByRole('button', { name: 'Sign in later' }).click();
    // The typing view's targets are there, so the tour starts; Escape ends it.
    await waitFor(page, '.tour-root .tour-bubble');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.onboarding-overlay, .tour-root', { state: 'detached', timeout: WAIT_MS });
  };

  await check('onboarding: "Show again" and a window opened in onboarding mode start it anew', async () => {
    await openSettings();
    await page.getByRole('button', { name: 'Show again' }).click();
    expect((await page.locator('.st-panel').count()) === 0, 'settings stayed open');
    await skipThroughOnboarding();
    const origin = new URL(app).origin;
    await page.goto(`${origin}/index.html?mode=onboarding`, { waitUntil: 'load' });
    await skipThroughOnboarding();
    const search = await page.evaluate(() => location.search);
    expect(search === '', `address keeps ${show(search)}`);
  });

  await check("factory reset: a window that follows another window's reset reloads without the onboarding", async () => {
    const doc = await loadSettings(page);
    const saved = await invokeIn(page, 'typing_settings_save', { base: doc, value: { ...doc, onboardingCompleted: false } });
    expect(saved.ok, `save answered ${show(saved)}`);
    await page.evaluate(() => {
      window.__e2e_not_reloaded = true;
    });
    const { page: controller } = await openWindowPage(context, windows.get('main'));
    await controller.evaluate(() => window.__orvi_bridge.emit('factory-reset', null));
    await page.waitForFunction(() => window.__e2e_not_reloaded === undefined, null, { timeout: WAIT_MS });
    await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
    await new Promise((r) => setTimeout(r, 500));
    expect((await page.locator('.onboarding-overlay').count()) === 0, 'the follower shows the onboarding');
    await controller.close();
  });

  await check('factory reset: the next ordinary start of that window shows the onboarding again', async () => {
    await page.reload({ waitUntil: 'load' });
    await skipThroughOnboarding();
    await settingsSoon(page, (s) => s?.onboardingCompleted === true, 'onboarding completed');
  });

  // --- German texts ---
  await check('German interface: title bar, cards and the reset confirmation', async () => {
    const doc = await loadSettings(page);
    const saved = await invokeIn(page, 'typing_settings_save', { base: doc, value: { ...doc, general: { ...doc.general, language: 'de' } } });
    expect(saved.ok, `save answered ${show(saved)}`);
    await page.reload({ waitUntil: 'load' });
    await waitFor(page, '.titlebar button[title="Einstellungen"]');
    const hide = await page.locator('.titlebar-button.is-close').getAttribute('title');
    expect(hide === 'Ausblenden (Esc). Orvi Daruza läuft weiter.', `hide title ${show(hide)}`);
    await openSettings();
    const body = await page.locator('.st-page[data-page="Advanced"]').innerText();
    for (const t of ['Nach Updates suchen', 'Täglich automatisch nach Updates suchen', 'App zurücksetzen', 'Alle Daten zurücksetzen']) {
      expect(body.includes(t), `missing ${show(t)} in ${show(body)}`);
    }
    await page.getByRole('button', { name: 'Alle Daten zurücksetzen' }).click();
    expect((await textOf(page, '.dialog-title')) === 'Orvi Daruza komplett zurücksetzen?', 'German title');
    expect((await textOf(page, '.dialog .button.is-danger')) === 'Alles löschen', 'German action');
    await shot(page, 'factory-reset-confirm-de');
    await page.keyboard.press('Escape');
    await shot(page, 'maintenance-de');
  });

  await check('German interface: a failed colour store write says the previous colours stay in use', async () => {
    await colourSaveFails(
      page,
      tmp,
      'Die Systemfarben konnten nicht für den nächsten Start gespeichert werden. Die bisherigen Farben bleiben erhalten.',
      'colours-save-failed-de',
    );
  });

  await check("German interface: the onboarding's legal notice and the shortcut checks", async () => {
    await page.goto(`${new URL(app).origin}/index.html?mode=onboarding`, { waitUntil: 'load' });
    await waitFor(page, '.onboarding-overlay [data-step="practice"]');
    const legal = await textOf(page, '.onboarding-legal p');
    expect(legal === 'Bei Online-Erkennung erhält der gewählte KI-Anbieter deine Aufnahme. KI kann Fehler machen.', `legal ${show(legal)}`);
    expect((await page.locator('.onboarding-overlay').getAttribute('aria-label')) === 'Einführung', 'dialog label');
    // Without the shortcut service no combination is reported as held by another program.
    expect((await page.locator('.shortcut-warning').count()) === 0, 'occupied warning shown without a shortcut service');
    await page.locator('.shortcut-recorder').click();
    await page.keyboard.press('Shift+A');
    await noticeWith(page, 'Strg, Alt oder Super zusammen mit einer Taste verwenden, oder eine Funktionstaste wie F1. Shift allein tippt ein Zeichen.');
    await page.keyboard.press('Alt+Digit5');
    await noticeWith(page, 'Bereits für „Fenster zeigen" verwendet.');
    await page.keyboard.press('Escape');
    expect((await textOf(page, '.shortcut-recorder')) === 'Strg+Alt+R', 'German display of the shortcut');
    await shot(page, 'onboarding-practice-de');
    await page.getByRole('button', { name: 'Überspringen' }).click();
    await page.getByRole('button', { name: 'Später anmelden' }).click();
    await waitFor(page, '.tour-root[aria-label="Rundgang durch die Diktieransicht"] .tour-bubble');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.onboarding-overlay, .tour-root', { state: 'detached', timeout: WAIT_MS });
  });

  // --- Signed update: last, it ends the program ---
  await check('updates: a signed package downloads with progress', async () => {
    await openSettings();
    peer.state.manifest = manifest(peer.base, '2.2.0', '/pkg', signer.sign(pkg, '2.2.0'));
    await checkFound();
    await shot(page, 'update-found');
    const install = page.locator('[data-card="updates"] .button.is-primary');
    expect((await install.innerText()) === 'Jetzt aktualisieren', 'German action');
    await install.click();
    await waitFor(page, '[data-card="updates"][data-install="downloading"] progress');
    await page.waitForFunction(() => /Update wird geladen … \d+%/.test(document.querySelector('[data-card="updates"] .card-status')?.textContent ?? ''), null, {
      timeout: WAIT_MS,
    });
    await shot(page, 'update-downloading');
  });

  await check('updates: the signed package replaces the program file and the program starts again', async () => {
    const until = Date.now() + WAIT_MS;
    while (!existsSync(marker) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    expect(existsSync(marker), `the program did not start again; its last lines: ${program.output().slice(-6).join(' / ')}`);
    const replaced = await readFile(programCopy);
    expect(replaced.equals(pkg), 'the program file is not the signed package');
    const line = (await readFile(marker, 'utf8')).trim();
    // The new program starts with the arguments of the old one (the runners choose the headless shell).
    expect(line === 'restarted --headless', `restarted with ${show(line)}`);
  });

  await check('no page errors', async () => {
    const real = problems.filter((p) => !/WebSocket|ERR_CONNECTION|net::|Failed to load resource/.test(p));
    expect(real.length === 0, real.join('; '));
  });
  await finish();
}

armOverallTimeout(RUN_TIMEOUT_MS);
main().catch((error) => finish({ name: 'runner', detail: error instanceof Error ? error.stack : String(error) }));
