// Desktop pieces the end-to-end runners share: the vendor's service on 127.0.0.1, Xvfb with a
// window manager (and a compositing manager as asked) and the X tools on it, a private session
// bus with an unlocked keyring (and the accessibility bus as asked), a user's home and the
// program started in it as a user's session starts it, the accessibility bus read as a screen
// reader reads it (desktop-peer.py), polling, file search and sqlite3.

import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readdirSync, writeFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { armOverallTimeout, cleanups, expect, finish, invokeIn, RUN_TIMEOUT_MS, show, STARTUP_TIMEOUT_MS, WAIT_MS } from './harness.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PYTHON = '/usr/bin/python3';
export const AT_SPI_BUS_LAUNCHER = '/usr/libexec/at-spi-bus-launcher';
const APP_ID = 'de.orvi.typing';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The built front end: ORVI_WEB_ROOT, or web/dist. */
export const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));

/** Where the runner `name` puts its screenshots and logs: ORVI_E2E_OUT, or web/e2e/.tmp/screenshots/<name>. */
export const shotsDirOf = (name) => path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', name));

/**
 * What keeps a desktop runner from starting (the program, the built pages, one of `tools`), as
 * the detail of its failed "setup"; null when nothing does.
 */
function setupProblem(tools) {
  if (!process.env.ORVI_BIN) return 'set ORVI_BIN to the program to test';
  if (!existsSync(path.join(webRoot(), 'index.html'))) return `${webRoot()} holds no built pages`;
  for (const tool of tools) {
    if (spawnSync('which', [tool]).status !== 0) return `${tool} is missing (scripts/setup.sh installs it)`;
  }
  return null;
}

/**
 * The frame of the desktop runner `name`: the run's overall time-out, the setup it needs (the
 * failed "setup" ends the run), its screenshot folder (shotsDirOf) and a folder of its own below
 * the system's temporary one, removed by the cleanups. Answers that folder.
 */
export async function beginDesktopRun(name, tools) {
  armOverallTimeout(RUN_TIMEOUT_MS);
  const problem = setupProblem(tools);
  if (problem) await finish({ name: 'setup', detail: problem });
  await mkdir(shotsDirOf(name), { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), `orvi-e2e-${name}-`));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  return tmp;
}

/** This process's environment without what a user's session does not set. */
export function userEnv() {
  const env = { ...process.env };
  delete env.NO_AT_BRIDGE;
  delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  return env;
}

const SANITIZER_REPORT = /runtime error|ERROR: (Address|Leak)Sanitizer/;
/** Fails when the program's standard error holds a sanitizer's report. */
export const expectNoSanitizerReport = (stderr) => expect(!SANITIZER_REPORT.test(stderr), stderr.slice(-2000));

export const jwt = (claims) => `e30.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.sig`;

/** The upload limits the loopback vendor service answers. */
export const VENDOR_LIMITS = { max_file_bytes: 20_971_520, max_body_bytes: 26_214_400 };

/** The vendor's service on 127.0.0.1: sign-in by email (a link is always sent; the code "GOOD-CODE" is exchanged for a session, any other refused), session refresh (`expiresIn` its tokens' lifetime, `refreshRejected` a 401 for a session it no longer accepts), capabilities with the upload limits, catalogue, streamed transcription of `answer` (or, with `failing`, its error event; `text` and `delayMs` change the result and hold it back), and text actions refused with the status `chat` or, with "offline", a dropped connection, or else streamed as `chatAnswer` when that is set (each request's body in `chats`). */
export function startVendor(answer) {
  const seen = [];
  const chats = [];
  const state = { failing: false, delayMs: 0, text: answer, expiresIn: 3600, refreshRejected: false, chat: null, chatAnswer: null };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('latin1');
      const route = `${req.method} ${req.url.split('?')[0]}`;
      seen.push({ route, headers: req.headers, size: body.length });
      if (route === 'POST /v1/chat/completions') chats.push(Buffer.concat(chunks).toString('utf8'));
      if (route === 'POST /v1/auth/refresh' && state.refreshRejected) {
        res.writeHead(401, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { code: 'session_expired' } }));
      } else if (route === 'POST /v1/auth/refresh') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ access_token: jwt({ email: 'ada@example.test', sub: 'u-1' }), expires_in: state.expiresIn }));
      } else if (route === 'POST /v1/auth/login') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ expires_in: 900 }));
      } else if (route === 'POST /v1/auth/exchange') {
        const good = /"code":"GOOD-CODE"/.test(body);
        res.writeHead(good ? 200 : 400, { 'content-type': 'application/json' });
        res.end(
          JSON.stringify(
            good
              ? { access_token: jwt({ email: 'ada@example.test', sub: 'u-1' }), refresh_token: 'r-1', expires_in: state.expiresIn }
              : { error: { code: 'code_invalid' } },
          ),
        );
      } else if (route === 'POST /v1/chat/completions' && state.chat === 'offline') {
        req.socket.destroy();
      } else if (route === 'POST /v1/chat/completions' && typeof state.chat === 'number') {
        res.writeHead(state.chat, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { code: `status_${state.chat}`, message: 'refused by the test service' } }));
      } else if (route === 'POST /v1/chat/completions' && typeof state.chatAnswer === 'string') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: state.chatAnswer } }] })}\n\n`);
        res.write(`data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: 'stop' }] })}\n\n`);
        res.end('data: [DONE]\n\n');
      } else if (route === 'GET /v1/capabilities') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(VENDOR_LIMITS));
      } else if (route === 'GET /v1/catalog') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(
          JSON.stringify({
            version: 3,
            providers: [{ id: 'orvi', name: 'Orvi', kind: 'managed' }],
            models: [{ id: 'dictation-direct-primary', provider: 'orvi', vendor: 'v', name: 'Direct', kind: 'asr' }],
            transcription: { idempotency: 1 },
          }),
        );
      } else if (route === 'POST /v1/transcribe') {
        const requestId = /"request_id":"([^"]+)"/.exec(body)?.[1] ?? '';
        if (typeof state.failing === 'number') {
          res.writeHead(state.failing, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ error: { message: 'refused by the test service' } }));
          return;
        }
        if (state.failing) {
          res.writeHead(200, { 'content-type': 'text/event-stream', 'x-orvi-transcription-idempotency': '1' });
          res.end(`event: error\ndata: ${JSON.stringify({ code: 'internal', message: 'upstream broke', retryable: false })}\n\n`);
          return;
        }
        const result = { text: state.text, recipe_id: 'r1', slot: 'transcription', credits_used: 1, total_ms: 90, stages: [], request_id: requestId };
        res.writeHead(200, { 'content-type': 'text/event-stream', 'x-orvi-transcription-idempotency': '1' });
        res.write(`event: stage\ndata: {"kind":"asr","ms":5}\n\n`);
        setTimeout(() => res.end(`event: result\ndata: ${JSON.stringify(result)}\n\n`), state.delayMs);
      } else {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{}');
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((r) => server.close(r)));
      resolve({ port: server.address().port, seen, chats, state });
    });
  });
}

/** Xvfb on a display it picks itself (two runners starting at once never share one). */
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  cleanups.push(() => xvfb.kill('SIGTERM'));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), WAIT_MS);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.on('exit', () => {
      clearTimeout(timer);
      reject(new Error('Xvfb ended before it gave its display'));
    });
  });
  return `:${number}`;
}

/** The address org.a11y.Bus gives on the session bus of `busEnv`, or null. */
export function accessibilityBusAddress(busEnv) {
  const reply = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus.GetAddress'], {
    env: { ...process.env, ...busEnv },
    encoding: 'utf8',
    timeout: 10_000,
  });
  return /string "([^"]+)"/.exec(reply.stdout ?? '')?.[1] ?? null;
}

/**
 * The X tools on `display`. Each call ends within WAIT_MS: a synchronous call that hangs would
 * also hold off the run's overall time-out.
 */
export function xOn(display) {
  const run = (cmd, args, input) => spawnSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', input, timeout: WAIT_MS });
  const xdotool = (...args) => run('xdotool', args);
  /** A window's place and size as xdotool tells them. */
  const geometry = (id) => {
    const g = xdotool('getwindowgeometry', '--shell', String(id)).stdout ?? '';
    const v = (k) => Number(new RegExp(`${k}=(\\d+)`).exec(g)?.[1]);
    return { x: v('X'), y: v('Y'), width: v('WIDTH'), height: v('HEIGHT') };
  };
  /** The visible windows of a process with their places and sizes (and, with `titles`, their titles). */
  const windowsOf = (pid, { titles = false } = {}) => {
    const found = xdotool('search', '--onlyvisible', '--pid', String(pid));
    if (found.status !== 0) return [];
    return (found.stdout ?? '')
      .split('\n')
      .filter(Boolean)
      .map((id) => ({ id, ...(titles ? { name: xdotool('getwindowname', id).stdout.trim() } : {}), ...geometry(id) }));
  };
  const activeWindow = () => (xdotool('getactivewindow').stdout ?? '').trim();
  return {
    display,
    run,
    xdotool,
    geometry,
    windowsOf,
    // The application window is 420 logical pixels wide or more; the full pill is 340 wide.
    appWindowOf: (pid) => windowsOf(pid).find((w) => w.width >= 420 && w.height >= 420),
    pillWindowOf: (pid) => windowsOf(pid).find((w) => w.width === 340),
    activeWindow,
    /** Brings the window `id` to the front; resolves once it is the active one, rejects after `ms`. */
    bringToFront: (id, what, ms) => {
      xdotool('windowactivate', '--sync', String(id));
      return waitFor(what, () => activeWindow() === String(id), ms);
    },
    /** A picture of the window `id` (the whole screen: 'root') in `file`; answers how `import` ended. */
    picture: (file, id = 'root') => run('import', ['-window', String(id), file]),
    /** A click in the middle of the box `b`. */
    click: (b) => xdotool('mousemove', String(b.x + Math.round(b.width / 2)), String(b.y + Math.round(b.height / 2)), 'click', '1'),
  };
}

/** openbox on the screen; answers once it manages it. */
async function startWindowManager(screen) {
  let log = '';
  let end = null;
  let starts = 0;
  const start = () => {
    starts += 1;
    end = null;
    const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: screen.display }, stdio: ['ignore', 'ignore', 'pipe'] });
    wm.stderr.on('data', (d) => (log = (log + d).slice(-2000)));
    wm.on('exit', (code, signal) => (end = { code, signal }));
    cleanups.push(() => wm.kill('SIGTERM'));
  };
  const managed = () => screen.run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']);
  start();
  // openbox now and then ends at once on a busy machine before it manages the screen; it is
  // started once more then.
  await waitFor('the window manager', () => {
    if ((managed().stdout ?? '').includes('window id')) return true;
    if (end && starts < 2) start();
    return false;
  }).catch((e) => {
    const xprop = managed();
    throw new Error(
      `${e.message}; openbox ${end ? `ended ${show(end)}` : 'still running'}${log ? `: ${log.trim()}` : ''}; xprop: ${show((xprop.stdout ?? '') + (xprop.stderr ?? ''))}`,
    );
  });
}

/**
 * A desktop as users have it on a display of its own: Xvfb, openbox and, with `compositor`,
 * a compositing manager (xcompmgr). Answers the X tools on it (xOn).
 */
export async function startScreen({ compositor = false } = {}) {
  const screen = xOn(await startXvfb());
  await startWindowManager(screen);
  if (compositor) {
    const cm = spawn('xcompmgr', [], { env: { ...process.env, DISPLAY: screen.display }, stdio: 'ignore' });
    cleanups.push(() => cm.kill('SIGTERM'));
    await sleep(500);
  }
  return screen;
}

// A session bus that cannot start services on demand: the accessibility bus is missing on it
// unless something owns org.a11y.Bus.
const BUS_WITHOUT_SERVICES = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

const nameOwned = (env, name) =>
  spawnSync(
    'dbus-send',
    ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`],
    { env, encoding: 'utf8', timeout: 10_000 },
  ).stdout?.includes('boolean true');

async function waitForName(env, name, what) {
  const until = Date.now() + WAIT_MS;
  while (!nameOwned(env, name)) {
    if (Date.now() > until) throw new Error(`${what} did not start within ${WAIT_MS} ms (no owner of ${name})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * A private session bus with gnome-keyring's secret service, unlocked with a throwaway password,
 * and the accessibility bus as `accessibility` asks:
 *   'desktop'  started the way a desktop session starts it (at-spi-bus-launcher
 *              --launch-immediately on `display`, which also names it on the root window);
 *   'missing'  a bus that cannot start org.a11y.Bus, and nothing owns it;
 *   'silent'   org.a11y.Bus owned by a process that never answers a call;
 *   undefined  left to the bus, which starts it when a client first asks.
 */
export async function startKeyring(root, { accessibility, display } = {}) {
  if (spawnSync('which', ['gnome-keyring-daemon']).status !== 0) throw new Error('gnome-keyring-daemon is missing (scripts/setup.sh installs it)');
  const home = path.join(root, 'keyring-home');
  await mkdir(home, { recursive: true });
  const busArgs = ['--nofork', '--print-address=1'];
  if (accessibility === 'missing' || accessibility === 'silent') {
    const config = path.join(home, 'bus.conf');
    writeFileSync(config, BUS_WITHOUT_SERVICES);
    busArgs.unshift(`--config-file=${config}`);
  } else {
    busArgs.unshift('--session');
  }
  const bus = spawn('dbus-daemon', busArgs, { stdio: ['ignore', 'pipe', 'ignore'] });
  cleanups.push(() => bus.kill('SIGTERM'));
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no session bus address')), WAIT_MS);
    bus.stdout.once('data', (d) => {
      clearTimeout(timer);
      resolve(String(d).trim());
    });
  });
  const env = { ...userEnv(), DBUS_SESSION_BUS_ADDRESS: address, HOME: home, XDG_DATA_HOME: path.join(home, 'data') };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('e2e-keyring-password');
  cleanups.push(() => keyring.kill('SIGTERM'));
  await waitForName(env, 'org.freedesktop.secrets', 'the secret service');
  if (accessibility === 'desktop') {
    if (!existsSync(AT_SPI_BUS_LAUNCHER)) throw new Error(`${AT_SPI_BUS_LAUNCHER} is missing (at-spi2-core; scripts/setup.sh installs it)`);
    const launcher = spawn(AT_SPI_BUS_LAUNCHER, ['--launch-immediately'], { env: { ...env, DISPLAY: display }, stdio: 'ignore' });
    cleanups.push(() => launcher.kill('SIGTERM'));
    await waitForName(env, 'org.a11y.Bus', 'the accessibility bus');
    await waitFor('the accessibility bus address', () => accessibilityBusAddress(env)?.startsWith('unix:'));
  } else if (accessibility === 'silent') {
    const silent = spawn(PYTHON, [path.join(here, 'desktop-peer.py'), 'silent-a11y-bus'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    cleanups.push(() => silent.kill('SIGTERM'));
    await waitForName(env, 'org.a11y.Bus', 'the silent accessibility bus');
  }
  return { DBUS_SESSION_BUS_ADDRESS: address };
}

export async function waitFor(what, test, ms = WAIT_MS) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function findFile(root, name) {
  for (const entry of readdirSync(root, { withFileTypes: true })) {
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    } else if (entry.name === name) {
      return full;
    }
  }
  return null;
}

export const sqlite = (db, sql) => spawnSync('sqlite3', [db, sql], { encoding: 'utf8' }).stdout.trim();

/** The session a user who signed in before left behind. */
const STORED_SESSION = { email: 'ada@example.test', refresh_token: 'r-1', sub: 'u-1' };

/** The settings of a user who came before: the introduction done, push-to-talk, automatic insertion, the clipboard given back. */
export const returningUserSettings = (language, general = {}) => ({
  version: 9,
  onboardingCompleted: true,
  general: { language, theme: 'light', ...general },
  recording: { mode: 'push-to-talk' },
  insert: { method: 'auto', alwaysCopyToClipboard: false, autoInsert: true },
});

/** The settings of a new user: the introduction due, toggle mode. */
export const newUserSettings = (language, theme = 'light') => ({
  version: 9,
  onboardingCompleted: false,
  general: { language, theme },
  recording: { mode: 'toggle' },
});

/**
 * A user's home in the folder `home`: its XDG folders, the program's stored `settings` and, with
 * `signedIn`, the session of an earlier version in the credential fallback file (which the start
 * moves into the keyring). `env` goes into the program's environment.
 */
export async function userHome(home, { settings, signedIn = false }) {
  const xdg = await makeXdgEnv(home);
  const folder = path.join(xdg.XDG_DATA_HOME, APP_ID);
  await mkdir(folder, { recursive: true });
  writeFileSync(path.join(folder, 'typing-settings.json'), JSON.stringify({ settings }));
  if (signedIn) writeFileSync(path.join(folder, 'credentials.fallback.json'), JSON.stringify({ 'auth:session': JSON.stringify(STORED_SESSION) }));
  return {
    home,
    xdg,
    folder,
    env: { ...xdg, HOME: home, XDG_CACHE_HOME: path.join(home, 'cache') },
    /** The program's log file. */
    diagnostics: path.join(xdg.XDG_STATE_HOME, APP_ID, 'diagnostics.ndjson'),
    /** The history's database once the program made it, else null. */
    db: () => findFile(xdg.XDG_DATA_HOME, 'orvi-typing.db'),
  };
}

/**
 * Spawns `bin` in its own process group, keeping its standard error (the last `keep` characters)
 * and its stdout lines; the cleanups kill the group if it still runs. `stop` ends the group:
 * SIGTERM, then SIGKILL after `graceMs`; it answers the exit.
 */
export function launch(bin, args, env, { keep = Infinity } = {}) {
  const child = spawn(path.resolve(bin), args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const state = { exit: null, stderr: '', lines: [] };
  child.stderr.on('data', (d) => {
    state.stderr += d;
    if (state.stderr.length > keep) state.stderr = state.stderr.slice(-Math.floor(keep / 2));
  });
  readline.createInterface({ input: child.stdout }).on('line', (l) => state.lines.push(l));
  const ended = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      state.exit = { code, signal };
      resolve(state.exit);
    }),
  );
  const kill = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {}
  };
  cleanups.push(() => state.exit === null && kill('SIGKILL'));
  const stop = async (graceMs = WAIT_MS) => {
    if (state.exit) return { ...state.exit, killed: false };
    kill('SIGTERM');
    const timer = setTimeout(() => kill('SIGKILL'), graceMs);
    const exit = await ended;
    clearTimeout(timer);
    return { ...exit, killed: exit.signal === 'SIGKILL' };
  };
  return {
    child,
    pid: child.pid,
    state,
    ended,
    stop,
    running: () => state.exit === null,
    stderr: () => state.stderr,
    /** Throws once the program has ended, with its last words. */
    alive: () => expect(state.exit === null, `the program ended (${show(state.exit)}): ${state.stderr.slice(-1500)}`),
  };
}

/**
 * The program (ORVI_BIN) as a user's session starts it on `screen` (GTK's accessibility bridge
 * loads, WebKit picks its own drawing) in the home `home` (userHome) with the session bus `bus`;
 * `env` adds to its environment. With `logs` ({dir, stderr, diagnostics}: file names) its
 * standard error and its log are kept there at the end. Besides launch's answer,
 * `appWindow(ms)` waits for its application window on the screen.
 */
export function startUserProgram({ screen, home, bus, env = {}, args = [], logs = null }) {
  const program = launch(process.env.ORVI_BIN, args, {
    ...userEnv(),
    ...home.env,
    ...bus,
    DISPLAY: screen.display,
    ORVI_WEB_ROOT: webRoot(),
    ...env,
  });
  if (logs !== null) {
    cleanups.push(() => {
      writeFileSync(path.join(logs.dir, logs.stderr), program.stderr());
      if (logs.diagnostics && existsSync(home.diagnostics)) copyFileSync(home.diagnostics, path.join(logs.dir, logs.diagnostics));
    });
  }
  program.appWindow = (ms = STARTUP_TIMEOUT_MS) =>
    waitFor(
      'the application window on the screen',
      () => {
        program.alive();
        return screen.appWindowOf(program.pid);
      },
      ms,
    );
  return program;
}

/** A second start of the program in the home of the running one, with `args`; answers spawnSync's result. */
export const startAgain = ({ screen, home, bus, args }) =>
  spawnSync(path.resolve(process.env.ORVI_BIN), args, {
    env: { ...userEnv(), ...home.env, ...bus, DISPLAY: screen.display, ORVI_WEB_ROOT: webRoot() },
    encoding: 'utf8',
    timeout: WAIT_MS,
  });

/** A closed loopback port: bound once, then let go, so a connection to it is refused. */
export function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** The `ORVI_SERVICE_BASE_URL` of the loopback vendor service (startVendor). */
export const serviceUrlOf = (vendor) => `http://127.0.0.1:${vendor.port}/v1`;

/** One JSON line from `desktop-peer.py <args>`, which reads the accessibility bus of the session `bus` on `display`. */
function peerRead(display, bus, ...args) {
  const read = spawnSync(PYTHON, [path.join(here, 'desktop-peer.py'), ...args], {
    env: { ...userEnv(), ...bus, DISPLAY: display },
    encoding: 'utf8',
    timeout: 30_000,
  });
  const line = read.stdout?.trim().split('\n').pop() ?? '';
  try {
    return JSON.parse(line);
  } catch {
    throw new Error(`desktop-peer.py ${args[0]}: ${show(read.error?.message ?? read.stderr?.slice(-500) ?? line)}`);
  }
}

/** Every node of the pages of the program `pid` with a box on the screen, as the accessibility bus reports them. */
export const boxesOf = (display, bus, pid) =>
  peerRead(display, bus, 'boxes', String(pid)).map(([role, name, text, x, y, width, height]) => ({ role, name, text, x, y, width, height }));

/**
 * The window titled `within` of the program `pid` as a screen reader reads it (null: every
 * window): its editable fields [name, text], its other texts and the names of its nodes.
 */
export const pageOf = (display, bus, pid, within = null) => peerRead(display, bus, 'page', String(pid), ...(within === null ? [] : [within]));

/** The buttons named `name` the program `pid` shows, in screen pixels. */
export const buttonsOf = (display, bus, pid, name) => peerRead(display, bus, 'buttons', String(pid), name).buttons;

/** The box `b` lies inside the box `w`. */
export const inside = (b, w) => b.x >= w.x && b.y >= w.y && b.x + b.width <= w.x + w.width && b.y + b.height <= w.y + w.height;

/** Waits until the pages of `program` ({pid, alive}) show `want(boxes)`; answers the boxes then. */
export const boxesWhen = (screen, bus, program, what, want, ms = 20_000) =>
  waitFor(
    what,
    () => {
      program.alive();
      const boxes = boxesOf(screen.display, bus, program.pid);
      return want(boxes) ? boxes : null;
    },
    ms,
  );

/** Opens the settings (the dialog `title`) by the gear at the left end of the title bar of `win`; answers the boxes then. */
export const openSettingsByGear = (screen, bus, program, win, title) =>
  waitFor(
    'the settings',
    async () => {
      program.alive();
      const boxes = boxesOf(screen.display, bus, program.pid);
      if (boxes.some((b) => b.role === 'dialog' && b.name === title)) return boxes;
      screen.xdotool('mousemove', String(win.x + 18), String(win.y + 18), 'click', '1');
      await sleep(800);
      return null;
    },
    30_000,
  );

/**
 * The program under Xvfb with the vendor's service answering `answer`, a keyring on a private
 * session bus and `microphone` as its simulated microphone; stopped by the cleanups. The status
 * window comes later (`program.waitForWindow('pill', ms)`), once the controller's page is open.
 */
export async function startDesktopProgram({ tmp, answer, microphone, webRoot }) {
  const display = await startXvfb();
  const vendor = await startVendor(answer);
  const bus = await startKeyring(tmp, { accessibility: 'desktop', display });
  const xdg = await makeXdgEnv(path.join(tmp, 'home'));
  const program = startProgram({
    bin: path.resolve(process.env.ORVI_BIN),
    webRoot,
    env: {
      ...xdg,
      ...bus,
      DISPLAY: display,
      HOME: path.join(tmp, 'home'),
      ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${vendor.port}/v1`,
      ORVI_SIMULATED_MICROPHONE: microphone,
    },
    needLabels: ['main'],
    timeoutMs: STARTUP_TIMEOUT_MS,
  });
  cleanups.push(() => program.stop());
  const { windows, applicationWindow } = await program.ready;
  return { display, vendor, xdg, windows, applicationWindow, program };
}

/** A WAV of `sentence` spoken by espeak-ng in German at a microphone's rate (48 kHz), in `dir`. */
export function speechWav(dir, sentence, speed = '150') {
  const spokenWav = path.join(dir, 'spoken.wav');
  const wav = path.join(dir, 'speech.wav');
  const spoken = spawnSync('espeak-ng', ['-v', 'de', '-s', speed, '-w', spokenWav, sentence]);
  if (spoken.status !== 0) throw new Error(`espeak-ng failed: ${spoken.stderr}`);
  const converted = spawnSync('sox', [spokenWav, '-r', '48000', wav]);
  if (converted.status !== 0) throw new Error(`sox failed: ${converted.stderr}`);
  return wav;
}

/** A second of silence at 48 kHz as a WAV file: a microphone for runners that never listen to it. */
export function silentWav(file) {
  const rate = 48_000;
  const data = rate * 2;
  const wav = Buffer.alloc(44 + data);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + data, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(data, 40);
  writeFileSync(file, wav);
  return file;
}

/**
 * Signs the program in as a user who signed in before: the session goes into the credential
 * store and its token is refreshed from the loopback vendor service (startVendor).
 */
export async function signIn(page) {
  const stored = await invokeIn(page, 'set_auth_session', { value: JSON.stringify(STORED_SESSION) });
  if (!stored.ok) throw new Error(`storing the session answered ${show(stored)}`);
  const refreshed = await invokeIn(page, 'auth_refresh', { force: true });
  if (!(refreshed.ok && refreshed.value?.ok === true)) throw new Error(`the session refresh answered ${show(refreshed)}`);
}

/**
 * Drags `file` from a GTK window of another program ("Orvi files", desktop-peer.py drag) to the
 * screen point `to()` answers once that window is up, in steps as a hand moves; `over()` runs
 * while the file is over the point, before the release. Resolves once the drop target took the
 * file's data.
 */
export async function dragFileOnto(screen, env, file, to, over = () => {}) {
  const source = spawn(PYTHON, [path.join(here, 'desktop-peer.py'), 'drag', file], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  cleanups.push(() => source.kill('SIGTERM'));
  const said = [];
  readline.createInterface({ input: source.stdout }).on('line', (l) => said.push(l));
  try {
    await waitFor('the file window', () => said.some((l) => l.startsWith('ready ')));
    const from = (screen.xdotool('search', '--onlyvisible', '--name', '^Orvi files$').stdout ?? '').split('\n').filter(Boolean)[0];
    expect(from, 'no file window');
    const g = screen.geometry(from);
    const at = await to();
    // prettier-ignore
    screen.xdotool(
      'mousemove', String(g.x + 100), String(g.y + 60), 'mousedown', '1', 'sleep', '0.3',
      'mousemove', String(at.x + 200), String(at.y - 100), 'sleep', '0.3',
      'mousemove', String(at.x + 5), String(at.y - 5), 'sleep', '0.4',
      'mousemove', String(at.x), String(at.y), 'sleep', '0.4',
    );
    await over();
    screen.xdotool('mouseup', '1');
    await waitFor('the drop target took the data', () => said.includes('dragged'), 5000);
  } finally {
    source.kill('SIGTERM');
  }
}
