// The desktop windows on a full disk, driven from outside like a user: the user's home (data,
// cache, configuration and state folders) is a small tmpfs that this runner fills, on Xvfb with
// openbox and a compositing manager (so that WebKit draws with the GPU path and its shader
// cache), GTK's accessibility bridge loaded and a notification service on the session bus.
// The program starts with less than a megabyte left: its windows must show their pages (read
// over the accessibility bus), no web process may die, and the user gets one notice "Speicher
// voll" (the profile is German) naming the data folder. Room again and a second filling give one
// more notice, never one per reading. Needs root or a mount namespace for the tmpfs (it runs
// itself again under `unshare -rm` when mounting is refused); without either it says so and
// skips. Prints "N passed, N failed".

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { armOverallTimeout, check, cleanups, expect, finish, report, show, STARTUP_TIMEOUT_MS, WAIT_MS } from './harness.mjs';
import { startKeyring, startXvfb, waitFor } from './desktop.mjs';
import { makeXdgEnv } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const PYTHON = '/usr/bin/python3';
const APP_ID = 'de.orvi.typing';
const DISK_BYTES = 24 * 1024 * 1024;
// What the start has left: enough for the database and the settings, too little for the web
// engine's caches (the shader cache's index alone takes 1.3 MB).
const LEFT_AT_START = 900 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Mounts a tmpfs at `dir`; answers the failure's text, or null. */
function mountTmpfs(dir) {
  const done = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${DISK_BYTES},mode=0700`, 'tmpfs', dir], { encoding: 'utf8', timeout: WAIT_MS });
  return done.status === 0 ? null : (done.stderr || done.error?.message || `mount exited ${done.status}`).trim();
}

const freeBytes = (dir) => Number(spawnSync('df', ['--output=avail', '-B1', dir], { encoding: 'utf8' }).stdout.trim().split('\n').pop());

/** Leaves `left` bytes free on the disk of `dir` (a file `filler-<n>` takes the rest). */
function fill(dir, left, n) {
  const take = freeBytes(dir) - left;
  if (take <= 0) return;
  const done = spawnSync('fallocate', ['-l', String(take), path.join(dir, `filler-${n}`)], { encoding: 'utf8' });
  expect(done.status === 0, `fallocate failed: ${done.stderr}`);
}

async function main() {
  armOverallTimeout(10 * 60_000);
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  for (const tool of ['Xvfb', 'openbox', 'xcompmgr', 'xdotool', 'fallocate', 'mount', PYTHON]) {
    if (spawnSync('which', [tool]).status !== 0) return finish({ name: 'setup', detail: `${tool} is missing (scripts/setup.sh installs it)` });
  }
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-diskfull-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  const home = path.join(tmp, 'home');
  await mkdir(home, { recursive: true });
  const refused = mountTmpfs(home);
  if (refused !== null) {
    if (!process.env.ORVI_E2E_UNSHARED && spawnSync('unshare', ['-rm', 'true']).status === 0) {
      await rm(tmp, { recursive: true, force: true });
      cleanups.length = 0;
      // In a mount namespace of its own, as its root.
      const again = spawnSync('unshare', ['-rm', process.execPath, fileURLToPath(import.meta.url)], {
        env: { ...process.env, ORVI_E2E_UNSHARED: '1' },
        stdio: 'inherit',
      });
      process.exit(again.status ?? 1);
    }
    console.log(`skipped: no tmpfs can be mounted for the full disk (${refused}); run as root or where unshare -rm is allowed`);
    return finish();
  }
  cleanups.push(() => spawnSync('umount', ['-l', home]));

  let child;
  let stderr = '';
  let exited = null;
  const notices = [];
  let xdg;
  let busEnv;
  try {
    const display = await startXvfb();
    const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    cleanups.push(() => wm.kill('SIGTERM'));
    await waitFor('the window manager', () =>
      spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).stdout.includes('window id'),
    );
    const compositor = spawn('xcompmgr', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    cleanups.push(() => compositor.kill('SIGTERM'));
    busEnv = await startKeyring(tmp, { accessibility: 'desktop', display });
    const service = spawn(PYTHON, [path.join(here, 'desktop-peer.py'), 'notifications'], {
      env: { ...process.env, ...busEnv },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    cleanups.push(() => service.kill('SIGTERM'));
    const serviceReady = new Promise((resolve) => {
      readline.createInterface({ input: service.stdout }).on('line', (line) => {
        if (line.startsWith('ready')) resolve();
        else if (line.startsWith('{')) notices.push(JSON.parse(line));
      });
    });
    await waitFor('the notification service', () => Promise.race([serviceReady.then(() => true), sleep(100).then(() => false)]));

    xdg = await makeXdgEnv(home);
    const folder = path.join(xdg.XDG_DATA_HOME, APP_ID);
    await mkdir(folder, { recursive: true });
    writeFileSync(
      path.join(folder, 'typing-settings.json'),
      JSON.stringify({
        settings: { version: 9, onboardingCompleted: true, general: { language: 'de', theme: 'light' } },
      }),
    );
    fill(home, LEFT_AT_START, 1);
    const env = { ...process.env, ...xdg, ...busEnv, DISPLAY: display, HOME: home, XDG_CACHE_HOME: path.join(home, 'cache'), ORVI_WEB_ROOT: webRoot() };
    delete env.NO_AT_BRIDGE;
    delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
    delete env.MESA_SHADER_CACHE_DISABLE;
    // The runtime folder is not on the user's disk.
    env.XDG_RUNTIME_DIR = path.join(tmp, 'runtime');
    await mkdir(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    child = spawn(path.resolve(process.env.ORVI_BIN), [], { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    child.stderr.on('data', (d) => (stderr += d));
    child.on('exit', (code, signal) => (exited = { code, signal }));
    cleanups.push(() => {
      if (process.env.ORVI_E2E_OUT) {
        mkdirSync(process.env.ORVI_E2E_OUT, { recursive: true });
        writeFileSync(path.join(process.env.ORVI_E2E_OUT, 'diskfull-program-stderr.log'), stderr);
      }
      if (exited === null) {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {}
      }
    });
    await waitFor(
      'the application window on the screen',
      () => {
        if (exited) throw new Error(`the program ended (${show(exited)}): ${stderr.slice(-1500)}`);
        const found = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(child.pid)], {
          env: { ...process.env, DISPLAY: display },
          encoding: 'utf8',
        });
        return found.status === 0 && found.stdout.trim() !== '';
      },
      STARTUP_TIMEOUT_MS,
    );
  } catch (error) {
    return finish({ name: 'program, display and peers start on the nearly full disk', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'program, display and peers start on the nearly full disk', `${freeBytes(home)} bytes left`);

  const pageTexts = () => {
    const read = spawnSync(PYTHON, [path.join(here, 'desktop-peer.py'), 'page', String(child.pid)], {
      env: { ...process.env, ...busEnv },
      encoding: 'utf8',
      timeout: WAIT_MS,
    });
    try {
      return JSON.parse(read.stdout.trim().split('\n').pop()).texts;
    } catch {
      return [];
    }
  };

  await check('the windows show their pages and no web process dies', async () => {
    const texts = await waitFor(
      "the application window's page over the accessibility bus",
      () => {
        expect(exited === null, `the program ended (${show(exited)}): ${stderr.slice(-1500)}`);
        // The page's own title bar ("Orvi Daruza"), not the window's title ("Orvi").
        const t = pageTexts();
        return t.some((text) => text.includes('Daruza')) ? t : null;
      },
      30_000,
    ).catch((e) => {
      throw new Error(
        `${e.message}; the program said: ${stderr
          .split('\n')
          .filter((l) => l.includes('window '))
          .slice(-6)
          .join(' | ')}`,
      );
    });
    // The pages keep drawing for a while (the first frames compile their shaders).
    await sleep(3000);
    const ended = stderr.split('\n').filter((l) => l.includes('the web process of the window'));
    expect(ended.length === 0, `web processes ended: ${show(ended)}`);
    expect(
      pageTexts().some((text) => text.includes('Daruza')),
      `the page went blank after showing ${show(texts.slice(0, 5))}`,
    );
  });

  await check('one notice "Speicher voll" names the data folder and says what to do', async () => {
    await waitFor('the notice of the full disk', () => notices.length > 0, 20_000);
    await sleep(4500); // two more readings of the disk
    expect(notices.length === 1, `notices: ${show(notices)}`);
    const [notice] = notices;
    expect(notice.summary === 'Speicher voll', `summary: ${show(notice.summary)}`);
    expect(notice.body.includes(path.join(xdg.XDG_DATA_HOME, APP_ID)), `the body does not name the data folder: ${show(notice.body)}`);
    expect(notice.body.includes('Schaffe dort Platz') && notice.body.includes('bleibt erhalten'), `the body: ${show(notice.body)}`);
  });

  await check('room again and a second filling give one more notice', async () => {
    expect(notices.length === 1, `not one notice before the room came back: ${show(notices)}`);
    spawnSync('sh', ['-c', `rm -f '${home}'/filler-*`]);
    await sleep(4500);
    expect(notices.length === 1, `a notice came while there was room: ${show(notices)}`);
    fill(home, 0, 2);
    await waitFor('the second notice', () => notices.length === 2, 20_000);
    await sleep(2500);
    expect(notices.length === 2, `notices: ${show(notices.map((n) => n.summary))}`);
  });

  return finish();
}

main().catch((error) => finish({ name: 'run', detail: error instanceof Error ? error.stack : String(error) }));
