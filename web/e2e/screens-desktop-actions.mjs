// Text actions on the desktop windows (GTK + WebKit), driven from outside like a user, on a
// desktop as users have it: Xvfb with openbox, a session bus with a keyring and the
// accessibility bus, so that GTK's accessibility bridge loads in the program and in the GTK
// entry typed into. A dictation by the recording shortcut goes into the entry and is confirmed
// there by the read-back; then the chips are clicked with the pointer where the accessibility
// bus says they are: on the application window's live card, on an older card opened from the
// list, and on the pill. Each click must reach the vendor's service (the loopback peer) with the
// dictation's text, log the action, and end with the answer as the dictation's text. Once in
// English and once in German (a new start with the German profile). Screenshots go to ORVI_E2E_OUT. Prints "N passed, N failed".

import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, writeFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { armOverallTimeout, check, cleanups, expect, finish, report, results, RUN_TIMEOUT_MS, show, STARTUP_TIMEOUT_MS, WAIT_MS } from './harness.mjs';
import { findFile, speechWav, sqlite, startKeyring, startVendor, startXvfb, waitFor } from './desktop.mjs';
import { dictate, programLog, startField, startSelections } from './desktop-dictation.mjs';
import { makeXdgEnv } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shotsDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-desktop-actions'));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const PYTHON = '/usr/bin/python3';
const APP_ID = 'de.orvi.typing';
const SPOKEN = 'Hallo, dies ist ein Test der Diktierfunktion.';
const CHIPS = {
  en: { improve: 'Improve', shorten: 'Shorten' },
  de: { improve: 'Verbessern', shorten: 'Kürzen' },
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let display;
const x = (cmd, args) => spawnSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: WAIT_MS });
const xdotool = (...args) => x('xdotool', args);
const shot = (name) => x('import', ['-window', 'root', path.join(shotsDir, `${name}.png`)]);

function programWindows(pid) {
  const found = xdotool('search', '--onlyvisible', '--pid', String(pid));
  if (found.status !== 0) return [];
  return found.stdout
    .split('\n')
    .filter(Boolean)
    .map((id) => {
      const g = xdotool('getwindowgeometry', '--shell', id).stdout;
      const v = (k) => Number(new RegExp(`${k}=(\\d+)`).exec(g)?.[1]);
      return { id, x: v('X'), y: v('Y'), width: v('WIDTH'), height: v('HEIGHT') };
    });
}
const appWindowOf = (pid) => programWindows(pid).find((w) => w.width >= 420 && w.height >= 420);
const pillWindowOf = (pid) => programWindows(pid).find((w) => w.width === 340);

/** One session of the program with its own profile in `language`, the entry and the selections. */
async function startSession(tmp, language, busEnv, vendor) {
  const home = path.join(tmp, `home-${language}`);
  const xdg = await makeXdgEnv(home);
  const folder = path.join(xdg.XDG_DATA_HOME, APP_ID);
  await mkdir(folder, { recursive: true });
  writeFileSync(
    path.join(folder, 'typing-settings.json'),
    JSON.stringify({
      settings: {
        version: 9,
        onboardingCompleted: true,
        general: { language, theme: 'light' },
        recording: { mode: 'push-to-talk' },
        insert: { method: 'auto', alwaysCopyToClipboard: false, autoInsert: true },
      },
    }),
  );
  writeFileSync(
    path.join(folder, 'credentials.fallback.json'),
    JSON.stringify({ 'auth:session': JSON.stringify({ email: 'ada@example.test', refresh_token: 'r-1', sub: 'u-1' }) }),
  );
  const env = {
    ...process.env,
    ...xdg,
    ...busEnv,
    DISPLAY: display,
    HOME: home,
    XDG_CACHE_HOME: path.join(home, 'cache'),
    ORVI_WEB_ROOT: webRoot(),
    ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${vendor.port}/v1`,
    ORVI_SIMULATED_MICROPHONE: path.join(tmp, 'speech.wav'),
  };
  delete env.NO_AT_BRIDGE;
  delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  const child = spawn(path.resolve(process.env.ORVI_BIN), [], { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const session = { child, xdg, stderr: '', exited: null };
  child.stderr.on('data', (d) => (session.stderr += d));
  child.on('exit', (code, signal) => (session.exited = { code, signal }));
  cleanups.push(() => {
    writeFileSync(path.join(shotsDir, `program-stderr-${language}.log`), session.stderr);
    const logFile = path.join(xdg.XDG_STATE_HOME, APP_ID, 'diagnostics.ndjson');
    if (existsSync(logFile)) copyFileSync(logFile, path.join(shotsDir, `program-diagnostics-${language}.ndjson`));
    if (session.exited === null) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }
  });
  await waitFor(
    'the application window on the screen',
    () => {
      if (session.exited) throw new Error(`the program ended (${show(session.exited)}): ${session.stderr.slice(-1500)}`);
      return appWindowOf(child.pid) !== undefined;
    },
    STARTUP_TIMEOUT_MS,
  );
  await waitFor('the session refresh', () => vendor.seen.some((r) => r.route === 'POST /v1/auth/refresh'));
  // The application window takes the focus once its page has drawn; the dictations come after.
  const app = appWindowOf(child.pid);
  await waitFor('the application window active', () => xdotool('getactivewindow').stdout.trim() === app.id, 15_000).catch(() => null);
  await sleep(1500);
  session.log = programLog(path.join(xdg.XDG_STATE_HOME, APP_ID, 'diagnostics.ndjson'));
  session.db = () => findFile(xdg.XDG_DATA_HOME, 'orvi-typing.db');
  return session;
}

/** The buttons named `name` the program shows, in screen pixels, as the accessibility bus tells. */
function buttonsOf(pid, busEnv, name) {
  const read = spawnSync(PYTHON, [path.join(here, 'desktop-peer.py'), 'buttons', String(pid), name], {
    env: { ...process.env, ...busEnv, DISPLAY: display },
    encoding: 'utf8',
    timeout: 30_000,
  });
  try {
    return JSON.parse(read.stdout.trim().split('\n').pop()).buttons;
  } catch {
    throw new Error(`desktop-peer.py buttons: ${show(read.stderr?.slice(-500) ?? read.stdout)}`);
  }
}

const inside = (b, w) => b.x >= w.x && b.y >= w.y && b.x + b.width <= w.x + w.width && b.y + b.height <= w.y + w.height;

/**
 * Clicks the middle of the first enabled button named `name` inside the window `win`; `before`
 * runs before each look (the pill unfolds its chips while the pointer is over it).
 */
async function clickButton(pid, busEnv, name, win, before = () => {}) {
  const button = await waitFor(
    `the button ${name}`,
    () => {
      before();
      return buttonsOf(pid, busEnv, name).find((b) => b.enabled && inside(b, win()));
    },
    20_000,
  );
  xdotool('mousemove', String(button.x + Math.round(button.width / 2)), String(button.y + Math.round(button.height / 2)));
  await sleep(150);
  xdotool('click', '1');
  return button;
}

async function main() {
  armOverallTimeout(RUN_TIMEOUT_MS);
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  for (const tool of ['Xvfb', 'openbox', 'xdotool', 'import', 'espeak-ng', 'sox', 'sqlite3', PYTHON]) {
    if (spawnSync('which', [tool]).status !== 0) return finish({ name: 'setup', detail: `${tool} is missing (scripts/setup.sh installs it)` });
  }
  await mkdir(shotsDir, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-desktop-actions-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));

  let vendor;
  let busEnv;
  let entry;
  let selections;
  try {
    speechWav(tmp, SPOKEN, '150');
    display = await startXvfb();
    const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    cleanups.push(() => wm.kill('SIGTERM'));
    await waitFor('the window manager', () => x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).stdout.includes('window id'));
    vendor = await startVendor(SPOKEN);
    busEnv = await startKeyring(tmp, { accessibility: 'desktop', display });
    selections = await startSelections({ ...busEnv, DISPLAY: display });
  } catch (error) {
    return finish({ name: 'display and peers start', detail: error instanceof Error ? error.message : String(error) });
  }

  for (const language of ['en', 'de']) {
    const chip = CHIPS[language];
    let session;
    try {
      session = await startSession(tmp, language, busEnv, vendor);
    } catch (error) {
      report(false, `${language}: the program starts`, error instanceof Error ? error.message : String(error));
      continue;
    }
    // A new field for each start: the program's read-back follows the field from its start.
    entry = await startField('entry', { ...busEnv, DISPLAY: display });
    report(true, `${language}: the program starts`, '');
    const pid = session.child.pid;
    const alive = () => session.exited === null;
    const appWindow = () => appWindowOf(pid);

    /** A dictation into the entry that the read-back confirms; answers its id and text. */
    const confirmedDictation = async (text) => {
      for (let attempt = 1; attempt <= 3; attempt++) {
        const record = await dictate({ display, target: entry, text, vendor, log: session.log, db: session.db(), selections, alive });
        expect(record.problem === null && record.arrived, `${record.problem}: ${show(record)}`);
        if (record.outcome === 'inserted') {
          const id = sqlite(session.db(), 'SELECT id FROM dictations ORDER BY doc_id DESC LIMIT 1');
          return { id, text };
        }
      }
      throw new Error('no insertion was confirmed by the read-back in three dictations');
    };
    const storedText = (id) => sqlite(session.db(), `SELECT text FROM dictations WHERE id='${id}'`);
    /** A click that must reach the service with `source` and leave `answer` as the dictation's text. */
    const actionReachesService = async (what, id, source, answer, click) => {
      vendor.state.chatAnswer = answer;
      const asked = vendor.chats.length;
      const logged = session.log.count('text action finished');
      await click();
      await waitFor(`${what}: the request at the service`, () => vendor.chats.length > asked, 20_000).catch(() => {
        shot(`${language}-${what}-no-request`);
        throw new Error(
          `${what}: no request reached the service; the log: ${show(
            session.log
              .entries()
              .slice(-12)
              .map((m) => m.message),
          )}`,
        );
      });
      expect(vendor.chats[asked].includes(source), `${what}: the request does not carry the text: ${vendor.chats[asked].slice(0, 600)}`);
      await waitFor(`${what}: the action's end in the log`, () => session.log.count('text action finished') > logged, 20_000);
      await waitFor(`${what}: the answer stored`, () => storedText(id) === answer, 20_000).catch(() => {
        throw new Error(`${what}: the history holds ${show(storedText(id))}`);
      });
      shot(`${language}-${what}`);
    };

    let first;
    let second;
    await check(`${language}: a dictation goes into the GTK entry and is confirmed there`, async () => {
      first = await confirmedDictation(`Erstes Diktat auf Deutsch, ${language}.`);
      second = await confirmedDictation(`Zweites Diktat mit einem Fehler, ${language}.`);
    });

    await check(`${language}: "${chip.improve}" on the application window's live card reaches the service and is applied`, async () => {
      expect(alive(), `the program ended: ${session.stderr.slice(-1500)}`);
      expect(second, 'no confirmed dictation');
      xdotool('windowactivate', '--sync', appWindow().id);
      await sleep(800);
      await actionReachesService('live-card', second.id, second.text, `Zweites Diktat ohne Fehler, ${language}.`, () =>
        clickButton(pid, busEnv, chip.improve, appWindow),
      );
    });

    await check(`${language}: "${chip.shorten}" on an older card opened from the list reaches the service and is applied`, async () => {
      expect(alive(), `the program ended: ${session.stderr.slice(-1500)}`);
      expect(first, 'no confirmed dictation');
      xdotool('windowactivate', '--sync', appWindow().id);
      await clickButton(pid, busEnv, first.text, appWindow).catch(async () => {
        throw new Error(`no row of ${show(first.text)} to open`);
      });
      await sleep(800);
      await actionReachesService('opened-card', first.id, first.text, `Erstes Diktat, ${language}.`, () => clickButton(pid, busEnv, chip.shorten, appWindow));
    });

    await check(`${language}: "${chip.improve}" on the pill reaches the service and is applied`, async () => {
      expect(alive(), `the program ended: ${session.stderr.slice(-1500)}`);
      // On a busy machine the read-back can outlast the finished pill's time on the screen; a pill
      // that hid before its chip was reached is met again after the next dictation.
      const hid = new Error('the pill hid before its chip was clicked');
      for (let attempt = 1; ; attempt++) {
        const third = await confirmedDictation(`Drittes Diktat für die Kachel, ${language}.`);
        const pill = await waitFor('the pill', () => pillWindowOf(pid), 5000).catch(() => null);
        try {
          if (pill === null) throw hid;
          await actionReachesService('pill', third.id, third.text, `Drittes Diktat für die schöne Kachel, ${language}.`, () =>
            clickButton(
              pid,
              busEnv,
              chip.improve,
              () => {
                const shown = pillWindowOf(pid);
                if (!shown) throw hid;
                return shown;
              },
              () => xdotool('mousemove', String(pill.x + 170 + (Date.now() % 2)), String(pill.y + 20)),
            ).catch((error) => {
              shot(`${language}-pill-no-chip`);
              throw error;
            }),
          );
          return;
        } catch (error) {
          if (error !== hid || attempt === 3) throw error;
        }
      }
    });

    await check(`${language}: the program is still running and ends on SIGTERM`, async () => {
      expect(alive(), `the program ended: ${session.stderr.slice(-1500)}`);
      process.kill(pid, 'SIGTERM');
      await waitFor('the program ended', () => session.exited !== null, WAIT_MS);
      expect(!/runtime error|ERROR: (Address|Leak)Sanitizer/.test(session.stderr), session.stderr.slice(-2000));
    });
    if (results.failed > 0) {
      const entries = session.log.entries();
      console.log(
        `-- ${language}: its log, last records:\n${entries
          .slice(-30)
          .map((m) => `${m.level ?? ''}:${m.message}`)
          .join('\n')}`,
      );
    }
  }
  return finish();
}

void main();
