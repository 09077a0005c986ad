// The main road on the desktop windows (GTK + WebKit), driven only from outside like a user, on
// a desktop as users have it: Xvfb with openbox, a compositing manager (xcompmgr;
// ORVI_E2E_COMPOSITOR=0 leaves it out), a notification area (trayer), and a session bus with a
// keyring and the accessibility bus started as a desktop session starts it, so that GTK's
// accessibility bridge loads in the program and in every GTK program typed into. The program
// starts with its application window, the tray icon opens its menu, the recording shortcut is
// held with xdotool while the simulated microphone plays espeak-ng speech and released, the pill
// is pictured in each of its states (recording, working, delivered, failed) and must show more
// than an empty bar, a loopback vendor service answers, the text arrives in a GTK entry of another
// process by paste, the user's clipboard (every target, byte for byte) and PRIMARY selection are
// back afterwards, the history holds the dictation, a WAV dragged from another program onto the
// typing view becomes a dictation that is offered in the window (not typed anywhere), then
// ORVI_E2E_DICTATIONS (50) dictations in a row go by the shortcut into a GTK entry, a GTK text
// view and an xterm that has an old PRIMARY selection, each read back from its target with the
// selections checked after it; the program's web processes are ended as a crash ends them, and
// while the pages come back the program typed in keeps the focus, the application window its
// place, and the window closed to the tray stays there; a second start opens the settings, a
// third the introduction over the GTK entry, whose practice dictation, started and stopped with the card's button, goes into
// the practice field (read back over the accessibility bus with the card's success line) and
// not into the entry, and a fourth start the introduction again, whose practice dictation is made
// by the held recording shortcut, with the card's success line and its move on; a fifth start
// opens it once more and the web processes are ended under it: the introductions that moved on
// come back on their tour, the one in front on its practice card, whose dictation by the shortcut
// goes into its field; the tray's Quit ends the program cleanly. The profile is one a user left behind: signed in once (the session waits in
// the credential fallback file of an earlier version), the introduction done, push-to-talk, the
// automatic insertion method and the clipboard given back. Last, a new user's first start,
// signed out, in German and toggle mode: the shortcut pressed twice makes the practice dictation,
// whose card says why it failed and leads to the sign-in, while the pill promises no recording the
// practice discards. Last, started without a microphone, the shortcut opens the pill on "No
// microphone" with "Open settings". Screenshots of every step go to
// ORVI_E2E_OUT. Prints "N passed, N failed".

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { check, cleanups, expect, finish, report, results, show, STARTUP_TIMEOUT_MS, WAIT_MS } from './harness.mjs';
import * as desktop from './desktop.mjs';
import { sleep, waitFor } from './desktop.mjs';
import {
  DELIVERED,
  dictate,
  programLog,
  readSelection,
  RECORDING_STARTED,
  selectionDifferences,
  STALE_PRIMARY,
  startField,
  startSelections,
  startTerminal,
  summarise,
  threadDump,
  USER_CLIPBOARD,
} from './desktop-dictation.mjs';

const shotsDir = desktop.shotsDirOf('screens-desktop');
const SPOKEN = 'Hallo, dies ist ein Test der Diktierfunktion.';
const ANSWER = 'Hallo, dies ist ein Test der Diktierfunktion';
const COMPOSITED = process.env.ORVI_E2E_COMPOSITOR !== '0';
const DICTATIONS = Number(process.env.ORVI_E2E_DICTATIONS ?? 50);
const PRACTICE = 'Das ist meine erste Übung.';
const PRACTICE_SHORTCUT = 'Und jetzt mit dem Kürzel.';
const INTRODUCTION = 'Introduction';
const TOUR = 'Tour of the typing view';
// The field's accessible name: its label, then its placeholder or content.
const PRACTICE_FIELD = 'Practice field';
const PRACTICE_INSERTED = 'It works: your words were typed into the field.';

let screen;
const x = (cmd, args) => screen.run(cmd, args);
const xdotool = (...args) => screen.xdotool(...args);
const shot = (name) => {
  const done = screen.picture(path.join(shotsDir, `${name}.png`));
  expect(done.status === 0, `import failed: ${done.stderr}`);
};
/**
 * A picture of the screen once it has stopped changing (two pictures 400 ms apart alike, for at
 * most 15 s): a window that is still painting, or switching its theme, is no background to tell
 * the pill's margin from.
 */
const settledShot = async (name) => {
  const file = path.join(shotsDir, `${name}.png`);
  const whole = { x: 0, y: 0, width: 1280, height: 800 };
  shot(name);
  for (let i = 0; i < 37; i++) {
    const before = regionPixels(file, whole);
    await sleep(400);
    shot(name);
    if (before.length > 0 && before.equals(regionPixels(file, whole))) return;
  }
};
// Without a window id `import` would wait for a click on the screen.
const windowShot = (id, name) => {
  expect(Number.isFinite(Number(id)), `no window to take a picture of (${show(id)})`);
  return screen.picture(path.join(shotsDir, `${name}.png`), id);
};

/** The visible windows of a process with their titles and sizes. */
const programWindows = (pid) => screen.windowsOf(pid, { titles: true });
const appWindowOf = (pid) => screen.appWindowOf(pid);
const pillWindowOf = (pid) => screen.pillWindowOf(pid);

/** The share of a PNG's pixels within 25 % of `color`. */
function colorShare(file, color) {
  const out = spawnSync(
    'convert',
    [file, '-alpha', 'off', '-fuzz', '25%', '-fill', 'black', '+opaque', color, '-fill', 'white', '-opaque', color, '-format', '%[fx:mean]', 'info:'],
    { encoding: 'utf8' },
  );
  return Number(out.stdout.trim());
}

/** Two PNGs differ in more than a few pixels. */
function differ(a, b) {
  const out = spawnSync('compare', ['-metric', 'AE', a, b, 'null:'], { encoding: 'utf8' });
  return Number(out.stderr.trim().split(' ')[0]) > 50;
}

/**
 * How much the pill's picture shows inside its bar (clear of the rounded ends and edges): the
 * distinct colours and the share of pixels away from the bar's own colour. An empty bar has one
 * colour and no such pixels.
 */
function pillInk(file) {
  const raw = spawnSync('convert', [file, '-alpha', 'off', '-crop', '300x22+20+12', '+repage', '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 24 }).stdout;
  if (!raw || raw.length < 3) return { colours: 0, ink: 0 };
  const counts = new Map();
  for (let i = 0; i + 2 < raw.length; i += 3) {
    const key = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const [background] = [...counts.entries()].sort((p, q) => q[1] - p[1])[0];
  const bg = [(background >> 16) & 255, (background >> 8) & 255, background & 255];
  let away = 0;
  for (let i = 0; i + 2 < raw.length; i += 3) {
    if (Math.max(Math.abs(raw[i] - bg[0]), Math.abs(raw[i + 1] - bg[1]), Math.abs(raw[i + 2] - bg[2])) > 40) away++;
  }
  return { colours: counts.size, ink: away / (raw.length / 3) };
}
const drawn = (ink) => ink.colours >= 8 && ink.ink >= 0.01;
const showInk = (ink) => `${ink.colours} colours, ${(ink.ink * 100).toFixed(1)} % of the bar drawn on`;

/** The RGB bytes of a region of a PNG. */
const regionPixels = (file, { x: left, y: top, width, height }) =>
  spawnSync('convert', [file, '-alpha', 'off', '-crop', `${width}x${height}+${left}+${top}`, '+repage', '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 24 }).stdout;

/**
 * The pill window's margin against the desktop as it was before the pill showed: the share of
 * the pixels of the window's outer `band` (on every side) that differ from the picture of the
 * root window taken before by more than `tolerance` in a channel, and the bounds of all changed
 * pixels within the window. A window that draws its margin (a box around the bar) changes its
 * whole edge; so does a shadow the window's edge cuts off, faint as it is (9 levels in the dark
 * theme), while one that fades out inside the window leaves the edge as the desktop was.
 */
function pillMargin(before, after, rect, band = 1, tolerance = 3) {
  const a = regionPixels(before, rect);
  const b = regionPixels(after, rect);
  let edge = 0;
  let changed = 0;
  const box = { left: rect.width, top: rect.height, right: -1, bottom: -1 };
  for (let y = 0; y < rect.height; y++) {
    for (let x = 0; x < rect.width; x++) {
      const i = 3 * (y * rect.width + x);
      const differs = Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2])) > tolerance;
      const inBand = x < band || y < band || x >= rect.width - band || y >= rect.height - band;
      if (inBand) edge++;
      if (!differs) continue;
      if (inBand) changed++;
      box.left = Math.min(box.left, x);
      box.top = Math.min(box.top, y);
      box.right = Math.max(box.right, x);
      box.bottom = Math.max(box.bottom, y);
    }
  }
  return { share: a.length === b.length && a.length > 0 ? changed / edge : 1, box };
}
const showMargin = (m, rect) =>
  `${(m.share * 100).toFixed(1)} % of the window's edge is not the desktop; changed ${m.box.right < 0 ? 'nothing' : `${m.box.left},${m.box.top}..${m.box.right},${m.box.bottom}`} in a window ${rect.width}x${rect.height}`;

/** The process ids on the accessibility bus (the one org.a11y.Bus names on the session bus). */
function accessibilityBusPids(busEnv) {
  const address = desktop.accessibilityBusAddress(busEnv);
  if (!address) return { address: null, pids: [] };
  const call = (method, ...args) =>
    spawnSync(
      'dbus-send',
      [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', `org.freedesktop.DBus.${method}`, ...args],
      { encoding: 'utf8', timeout: 10_000 },
    ).stdout ?? '';
  const names = [...call('ListNames').matchAll(/string "(:[^"]+)"/g)].map((m) => m[1]);
  const pids = names.map((n) => Number(/uint32 (\d+)/.exec(call('GetConnectionUnixProcessID', `string:${n}`))?.[1])).filter(Number.isFinite);
  return { address, pids };
}
/** The process group of a process, from /proc. */
const groupOf = (pid) => {
  try {
    return Number(
      readFileSync(`/proc/${pid}/stat`, 'utf8')
        .replace(/^.*\) /s, '')
        .split(' ')[2],
    );
  } catch {
    return NaN;
  }
};

/** What the notification area printed, and how it ended. */
let trayLog = '';
/** The tray icon's middle: the notification area sits in the top right corner, icons at its right end. */
function trayIconPoint() {
  const found = xdotool('search', '--onlyvisible', '--class', 'trayer');
  const id = found.stdout.split('\n').filter(Boolean)[0];
  if (!id) {
    // What became of it: each trayer window, mapped or not, and where.
    const all = xdotool('search', '--class', 'trayer').stdout.split('\n').filter(Boolean);
    const states = all.map((w) => {
      const info = x('xwininfo', ['-id', w]).stdout;
      return `${w}: ${/Map State: (\w+)/.exec(info)?.[1] ?? '?'} ${/-geometry (\S+)/.exec(info)?.[1] ?? ''}`;
    });
    expect(
      false,
      `no notification area (xdotool ${found.error ? found.error.message : `exit ${found.status}`}); trayer windows: ${show(states)}${trayLog ? `; trayer: ${trayLog.trim()}` : ''}`,
    );
  }
  const g = screen.geometry(id);
  return { x: g.x + g.width - Math.round(g.height / 2), y: g.y + Math.round(g.height / 2) };
}

/**
 * The width of the filled button in a region of a PNG (the accent colour of the light theme),
 * 0 when there is none. The card's delivery button reads "Insert" or "Inserted"; at scale 1 in
 * this font the first is 48 pixels wide, the second 61.
 */
function accentButtonWidth(file, region) {
  const out = spawnSync(
    'convert',
    [
      file,
      '-crop',
      region,
      '+repage',
      '-fuzz',
      '12%',
      '-fill',
      'black',
      '+opaque',
      'srgb(0,138,254)',
      '-fill',
      'white',
      '-opaque',
      'srgb(0,138,254)',
      '-format',
      '%@',
      'info:',
    ],
    { encoding: 'utf8' },
  );
  const width = Number(/^(\d+)x/.exec(out.stdout.trim())?.[1] ?? 0);
  return width > 1 ? width : 0;
}

/** The share of the largest `_NET_WM_ICON` image's pixels near `rgb`; 0 without an icon. */
function windowIconShare(id, [r, g, b]) {
  const out = x('xprop', ['-id', String(id), '-notype', '32c', '_NET_WM_ICON']).stdout;
  const values = (/=\s*(.*)$/s.exec(out)?.[1] ?? '')
    .split(',')
    .map((v) => Number(v.trim()))
    .filter(Number.isFinite);
  let best = null;
  for (let at = 0; at + 2 <= values.length;) {
    const [w, h] = [values[at], values[at + 1]];
    if (!(w > 0 && h > 0) || at + 2 + w * h > values.length) break;
    if (!best || w > best.w) best = { w, pixels: values.slice(at + 2, at + 2 + w * h) };
    at += 2 + w * h;
  }
  if (!best) return 0;
  const near = best.pixels.filter((p) => {
    const [pr, pg, pb] = [(p >>> 16) & 255, (p >>> 8) & 255, p & 255];
    return p >>> 24 > 200 && Math.abs(pr - r) < 40 && Math.abs(pg - g) < 40 && Math.abs(pb - b) < 40;
  });
  return near.length / best.pixels.length;
}
const ICON_BLUE = [26, 115, 232];

/**
 * The introduction of the program's window as a screen reader reads it over the accessibility
 * bus: its editable fields [name, text], its other texts and the names of its nodes. `within`
 * null reads every window of the program.
 */
const introductionOf = (pid, busEnv, within = INTRODUCTION) => desktop.pageOf(screen.display, busEnv, pid, within);

/** How many windows of the program are mapped (a popup menu adds one). */
const mappedWindowsOf = (pid) => programWindows(pid).length;

/** Ends the web processes of the program `parent` as a crash in one would; answers how many. */
function killWebProcesses(parent) {
  let killed = 0;
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let stat = '';
    try {
      stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      continue;
    }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (ppid !== parent || !name.startsWith('WebKitWebProces')) continue;
    try {
      process.kill(Number(pid), 'SIGKILL');
      killed += 1;
    } catch {}
  }
  return killed;
}

async function main() {
  const tmp = await desktop.beginDesktopRun('screens-desktop', [
    'Xvfb',
    'openbox',
    'xcompmgr',
    'trayer',
    'xdotool',
    'xclip',
    'xwininfo',
    'import',
    'convert',
    'compare',
    'espeak-ng',
    'sox',
    'sqlite3',
    desktop.PYTHON,
  ]);

  let vendor;
  let home;
  let busEnv;
  let program;
  let startMs = 0;
  try {
    const wav = desktop.speechWav(tmp, SPOKEN, '150');
    // A compositing manager, as most desktops have: the pill's page draws on a transparent
    // window. ORVI_E2E_COMPOSITOR=0 runs without one, where the pill window takes its shape.
    screen = await desktop.startScreen({ compositor: COMPOSITED });
    const display = screen.display;
    vendor = await desktop.startVendor(ANSWER);
    busEnv = await desktop.startKeyring(tmp, { accessibility: 'desktop', display });
    // On the session's bus, as a desktop's panel is: without one its accessibility bridge would
    // start a bus of its own through X11 first.
    const tray = spawn(
      'trayer',
      [
        '--edge',
        'top',
        '--align',
        'right',
        '--widthtype',
        'pixel',
        '--width',
        '120',
        '--heighttype',
        'pixel',
        '--height',
        '28',
        '--transparent',
        'false',
        '--SetDockType',
        'true',
      ],
      { env: { ...process.env, ...busEnv, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] },
    );
    tray.stderr.on('data', (d) => {
      trayLog = (trayLog + d).slice(-2000);
    });
    tray.on('exit', (code, signal) => {
      trayLog += `\n[trayer ended: ${signal ?? `exit ${code}`}]`;
    });
    cleanups.push(() => tray.kill('SIGTERM'));
    await waitFor('the notification area', () => xdotool('search', '--onlyvisible', '--class', 'trayer').status === 0);
    // What a user left behind: the settings of an earlier run, and a session of an earlier
    // version in the credential fallback file, which the start moves into the keyring.
    home = await desktop.userHome(path.join(tmp, 'home'), { settings: desktop.returningUserSettings('en'), signedIn: true });
    const started = Date.now();
    // The program's whole stderr and its log are kept beside the screenshots.
    program = desktop.startUserProgram({
      screen,
      home,
      bus: busEnv,
      env: { ORVI_SERVICE_BASE_URL: desktop.serviceUrlOf(vendor), ORVI_SIMULATED_MICROPHONE: wav },
      logs: { dir: shotsDir, stderr: 'program-stderr.log', diagnostics: 'program-diagnostics.ndjson' },
    });
    await program.appWindow(STARTUP_TIMEOUT_MS);
    startMs = Date.now() - started;
  } catch (error) {
    return finish({ name: 'program, display and peers start', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'program, display and peers start', `application window shown after ${startMs} ms`);
  const pid = program.pid;
  const alive = program.alive;
  const display = screen.display;
  const appWindow = () => appWindowOf(pid)?.id;

  await check('the application window opens on the typing view, signed in with the stored session', async () => {
    // The front end refreshes the session once it runs: the page is up.
    await waitFor('the session refresh', () => vendor.seen.some((r) => r.route === 'POST /v1/auth/refresh'));
    const id = appWindow();
    const title = xdotool('getwindowname', id).stdout.trim();
    expect(title === 'Orvi', `title ${show(title)} among ${show(programWindows(pid))}`);
    // The page draws its own title bar; the window manager adds no frame.
    const frame = x('xprop', ['-id', id, '_NET_FRAME_EXTENTS']).stdout;
    expect(!/= [1-9]/.test(frame), `frame ${frame.trim()}`);
    // The window carries the program's own icon (a blue disc), not a theme's.
    const iconShare = windowIconShare(id, ICON_BLUE);
    expect(iconShare > 0.3, `_NET_WM_ICON: ${iconShare.toFixed(3)} of the icon is the program's blue`);
    await sleep(1500);
    alive();
    shot('app-typing-view');
    windowShot(id, 'app-typing-view-window');
    // The keyring holds the session now; the fallback file gave it up.
    const fallbackFile = path.join(home.folder, 'credentials.fallback.json');
    const fallback = existsSync(fallbackFile) ? JSON.parse(readFileSync(fallbackFile, 'utf8')) : {};
    expect(!('auth:session' in fallback), `fallback still holds ${show(Object.keys(fallback))}`);
  });

  await check('the tray icon opens its menu; Escape closes it', async () => {
    const before = mappedWindowsOf(pid);
    const at = trayIconPoint();
    xdotool('mousemove', String(at.x), String(at.y), 'click', '1');
    await waitFor('the tray menu', () => mappedWindowsOf(pid) > before, 5000);
    await sleep(400);
    shot('tray-menu');
    // The notification area shows the program's icon.
    const trayShot = path.join(shotsDir, 'tray-icon.png');
    x('import', ['-window', 'root', '-crop', `28x28+${at.x - 14}+${at.y - 14}`, '+repage', trayShot]);
    expect(colorShare(trayShot, '#1a73e8') > 0.2, `the tray icon is not the program's (${colorShare(trayShot, '#1a73e8').toFixed(3)} blue)`);
    xdotool('key', 'Escape');
    await waitFor('the tray menu closed', () => mappedWindowsOf(pid) === before, 5000);
    xdotool('mousemove', '640', '790');
  });

  const peerEnv = { ...busEnv, DISPLAY: display };
  let entry;
  let view;
  let terminal;
  let selections;
  const userSelectionsBack = () => [
    ...selectionDifferences(USER_CLIPBOARD, readSelection(display, 'clipboard', USER_CLIPBOARD)).map((d) => `CLIPBOARD ${d}`),
    ...selectionDifferences(STALE_PRIMARY, readSelection(display, 'primary', STALE_PRIMARY)).map((d) => `PRIMARY ${d}`),
  ];
  await check(
    "other programs: a GTK entry, a GTK text view and an xterm; the user's clipboard (six targets) and an old PRIMARY selection owned by another",
    async () => {
      [entry, view, terminal, selections] = await Promise.all([
        startField('entry', peerEnv),
        startField('view', peerEnv),
        startTerminal(peerEnv, tmp),
        startSelections(peerEnv),
      ]);
      await selections.own();
      const wrong = userSelectionsBack();
      expect(wrong.length === 0, `as another program offers them: ${wrong.join('; ')}`);
    },
  );

  await check('the program and the GTK programs typed into are on the accessibility bus', async () => {
    // GTK's bridge registers each program once its first window is up.
    const want = { program: groupOf(pid), entry: entry.pid, view: view.pid };
    const on = await waitFor(
      'the programs on the accessibility bus',
      () => {
        const { pids } = accessibilityBusPids(busEnv);
        const groups = new Set(pids.map(groupOf));
        const here = { program: groups.has(want.program), entry: pids.includes(want.entry), view: pids.includes(want.view) };
        return Object.values(here).every(Boolean) ? here : null;
      },
      WAIT_MS,
    ).catch(() => null);
    expect(on !== null, `on the bus ${show(accessibilityBusPids(busEnv))}, wanted ${show(want)}`);
  });

  let entryWindow;
  await check('the GTK entry has the focus', async () => {
    entryWindow = entry.id;
    await entry.clear();
    await screen.bringToFront(entryWindow, 'the entry window active', 5000);
  });

  let pillId;
  const pillShots = {};
  /** Pictures the pill until `test(file, ink)` holds; answers the picture's ink. */
  const pillPicture = async (name, test, ms = 10_000) => {
    const file = path.join(shotsDir, `${name}.png`);
    let ink = { colours: 0, ink: 0 };
    const ok = await waitFor(
      `the pill ${name}`,
      () => {
        if (pillWindowOf(pid)?.id !== pillId) return false;
        if (windowShot(pillId, name).status !== 0) return false;
        ink = pillInk(file);
        return test(file, ink);
      },
      ms,
    ).catch(() => false);
    pillShots[name] = file;
    return { ok, ink, file };
  };
  vendor.state.delayMs = 2500;
  await check('holding the shortcut records: the pill shows the recording over the other program', async () => {
    alive();
    // The desktop where the pill will show, to tell its margin from it.
    await settledShot('pill-desktop-before');
    // The controller registers the shortcut once its settings are in, which on a loaded machine
    // can take its page a while: pressed again until it answers.
    const shown = await waitFor(
      'the pill on the screen',
      async () => {
        xdotool('keydown', 'ctrl+space');
        const pill = await waitFor('the pill', () => pillWindowOf(pid), 5000).catch(() => null);
        if (!pill) xdotool('keyup', 'ctrl+space');
        return pill;
      },
      2 * WAIT_MS,
    ).catch((e) => {
      throw new Error(`${e.message}; threads: ${(threadDump(pid, path.join(shotsDir, 'threads-no-pill.txt')) ?? []).join(' | ')}`);
    });
    pillId = shown.id;
    const pillTitle = xdotool('getwindowname', pillId).stdout.trim();
    expect(pillTitle === 'Orvi Daruza', `pill title ${show(pillTitle)}`);
    // The timer, the level bars and the red stop button are drawn; an empty bar is not the pill.
    const { ok, ink } = await pillPicture('pill-recording-window', (file, i) => drawn(i) && colorShare(file, '#d32f2f') > 0.005);
    shot('pill-recording');
    expect(ok, `the recording pill: ${showInk(ink)}, ${colorShare(pillShots['pill-recording-window'], '#d32f2f').toFixed(4)} of it the stop button's red`);
    expect(screen.activeWindow() === String(entryWindow), 'the pill took the focus');
    // Around the bar the desktop shows through: no box of the window's own.
    const rect = pillWindowOf(pid);
    const margin = pillMargin(path.join(shotsDir, 'pill-desktop-before.png'), path.join(shotsDir, 'pill-recording.png'), rect);
    expect(margin.share < 0.02, `the pill's margin (light theme): ${showMargin(margin, rect)}`);
    // Without compositing the window takes the rounded bar's shape: no opaque box around it.
    if (!COMPOSITED) {
      // Against the window's height as it is now: the pill may still have been growing when found.
      const info = x('xwininfo', ['-shape', '-id', String(pillId)]).stdout;
      const extents = /Window shape extents:\s*(\d+)x(\d+)/.exec(info);
      const height = Number(/Height:\s*(\d+)/.exec(info)?.[1] ?? shown.height);
      expect(extents && Number(extents[2]) < height - 20, `the pill window's shape: ${show(extents?.[0] ?? info.slice(-300))} in a window ${height} high`);
    }
  });

  await check('releasing it stops: the pill shows the work while the service answers', async () => {
    xdotool('keyup', 'ctrl+space');
    // The stop button gives way to the stage of the work once the recording has ended.
    const { ok, ink } = await pillPicture('pill-working-window', (file, i) => colorShare(file, '#d32f2f') < 0.001 && drawn(i));
    shot('pill-working');
    expect(ok, `the working pill: ${showInk(ink)}${ok ? '' : `; threads: ${(threadDump(pid, path.join(shotsDir, 'threads-no-stop.txt')) ?? []).join(' | ')}`}`);
    expect(differ(pillShots['pill-recording-window'], pillShots['pill-working-window']), 'the pill did not change after the release');
    // Shown while the service still holds its answer back: nothing has arrived yet.
    expect((await entry.text()) === '', 'the text arrived before the work was shown');
  });

  await check('the text arrives in the GTK entry of the other program by paste; the pill shows it delivered', async () => {
    const text = await waitFor('the entry text', async () => {
      const got = await entry.text();
      return got === ANSWER ? got : null;
    });
    expect(text === ANSWER, show(text));
    const upload = vendor.seen.find((r) => r.route === 'POST /v1/transcribe');
    expect(upload && upload.headers.authorization?.startsWith('Bearer e30.'), show(vendor.seen.map((r) => r.route)));
    const { ok, ink } = await pillPicture('pill-delivered-window', (file, i) => drawn(i) && differ(file, pillShots['pill-working-window']));
    shot('pill-delivered');
    expect(ok, `the delivered pill: ${showInk(ink)}`);
  });

  await check("the user's clipboard is back, every target byte for byte, and so is PRIMARY", async () => {
    let wrong = [];
    await waitFor('the selections given back', () => (wrong = userSelectionsBack()).length === 0, 10_000).catch(() => null);
    expect(wrong.length === 0, wrong.join('; '));
  });

  await check('the history holds the dictation with its audio; the typing view lists it', async () => {
    const db = home.db();
    expect(db !== null, 'no history file');
    const rows = desktop.sqlite(db, "SELECT text||'|'||audio_path FROM dictations").split('\n').filter(Boolean);
    expect(rows.length === 1, `rows ${show(rows)}`);
    const [text, audioPath] = rows[0].split('|');
    expect(text === ANSWER, `row ${show(rows[0])}`);
    const audio = readFileSync(path.join(path.dirname(db), audioPath));
    expect(audio.subarray(0, 4).toString('latin1') === 'OggS', 'the audio is not Ogg');
    xdotool('windowactivate', '--sync', appWindow());
    await sleep(1200);
    shot('app-typing-view-after');
  });

  await check('a WAV dragged from another program onto the typing view becomes a dictation', async () => {
    const wav = path.join(tmp, 'Notiz vom Morgen.wav');
    writeFileSync(wav, readFileSync(path.join(tmp, 'speech.wav')));
    let app = null;
    await desktop.dragFileOnto(
      screen,
      { ...desktop.userEnv(), ...peerEnv },
      wav,
      async () => {
        // The file window has just taken the screen; the application window is listed again shortly.
        app = await waitFor('the application window', () => appWindowOf(pid), 10_000);
        // Onto the record bar at the bottom of the typing view.
        return { x: app.x + Math.round(app.width / 2), y: app.y + app.height - 55 };
      },
      () => shot('file-drag-over-typing-view'),
    );
    const db = home.db();
    await waitFor('the dropped file in the history', () => desktop.sqlite(db, `SELECT COUNT(*) FROM dictations WHERE text='${ANSWER}'`) === '2');
    await sleep(1000);
    shot('file-dropped-typing-view');
    // A file from the application window is offered there: its card's button reads "Insert",
    // not "Inserted", and nothing was typed into another window.
    const card = `210x40+${app.x + 210}+${app.y + 128}`;
    const width = accentButtonWidth(path.join(shotsDir, 'file-dropped-typing-view.png'), card);
    expect(width > 30 && width < 55, `the card's delivery button is ${width} pixels wide (48 reads "Insert", 61 "Inserted")`);
    expect(desktop.sqlite(db, "SELECT insert_result FROM dictations WHERE id LIKE 'file-%'") === 'none', 'the file was delivered');
    expect((await entry.text()) === ANSWER, 'the entry changed');
    xdotool('mousemove', '640', '790');
  });

  const db = home.db;
  const log = programLog(home.diagnostics);
  const running = program.running;

  await check('a dictation the service fails: the pill shows the error, nothing is typed, the selections stay', async () => {
    alive();
    vendor.state.failing = true;
    let pictured = null;
    const onOutcome = async () => {
      pictured = await pillPicture('pill-error-window', (file, i) => drawn(i) && differ(file, pillShots['pill-working-window']));
      shot('pill-error');
    };
    const record = await dictate({
      display,
      target: entry,
      text: 'nie geliefert',
      vendor,
      log,
      db: db(),
      selections,
      alive: running,
      onOutcome,
      pid,
      dumpFile: path.join(shotsDir, 'threads-failed-dictation.txt'),
    });
    vendor.state.failing = false;
    expect(record.problem === null, `${record.problem}: ${show(record)}`);
    expect(record.errorCode !== null && record.outcome !== 'inserted' && record.outcome !== 'dispatched', `stored ${show(record)}`);
    expect(pictured?.ok, `the failed pill: ${pictured ? showInk(pictured.ink) : 'not pictured'}`);
    expect(record.got === '', `the entry holds ${show(record.got)}`);
    const wrong = [...record.clipboard.map((d) => `CLIPBOARD ${d}`), ...record.primary.map((d) => `PRIMARY ${d}`)];
    expect(wrong.length === 0, wrong.join('; '));
  });

  // Many dictations in one run, by the shortcut, into each kind of target in turn; every one read
  // back. A step that does not come within its limit three times in a row ends the row early.
  vendor.state.delayMs = 0;
  const records = [];
  const loopStarted = Date.now();
  const targets = [entry, view, terminal];
  for (let n = 1; n <= DICTATIONS && entry && view && terminal && selections; n++) {
    if (!running()) break;
    const target = targets[(n - 1) % targets.length];
    const text = `Diktat ${n} für ${target.kind}: Grüße aus Köln, Nummer ${n}.`;
    const record = await dictate({
      display,
      target,
      text,
      vendor,
      log,
      db: db(),
      selections,
      limitMs: 30_000,
      alive: running,
      pid,
      dumpFile: path.join(shotsDir, `threads-dictation-${n}.txt`),
    });
    records.push({ n, ...record });
    if (records.length >= 3 && records.slice(-3).every((r) => r.problem !== null)) break;
  }
  const loopMs = Date.now() - loopStarted;
  const slowest = records.reduce((m, r) => Math.max(m, r.ms), 0);
  const by = summarise(records);
  const faults = (pick) =>
    records
      .filter(pick)
      .slice(0, 4)
      .map(
        (r) =>
          `#${r.n} ${r.target}: ${show({ problem: r.problem, outcome: r.outcome, error: r.errorCode, got: r.got?.slice(0, 80), clipboard: r.clipboard.slice(0, 2), primary: r.primary.slice(0, 2), ...(r.log ? { log: r.log, rows: r.rows, requests: r.requests, threads: r.threads } : {}) })}`,
      )
      .join(' | ');
  const perTarget = Object.entries(by)
    .map(([t, c]) => `${t} ${c.arrived}/${c.dictations} arrived, ${c.inserted} confirmed`)
    .join('; ');
  report(
    records.length === DICTATIONS && records.every((r) => r.arrived && r.problem === null) && running(),
    `${DICTATIONS} dictations in a row by the shortcut: each text arrives, exactly, in its GTK entry, GTK text view or xterm with an old PRIMARY selection`,
    `${records.length} run in ${Math.round(loopMs / 1000)} s (slowest ${slowest} ms); ${perTarget}${running() ? '' : `; the program ended (${show(program.state.exit)}): ${program.stderr().slice(-1500)}`}${records.some((r) => !r.arrived || r.problem) ? `; first faults ${faults((r) => !r.arrived || r.problem)}` : ''}`,
  );
  report(
    records.length > 0 && records.every((r) => r.clipboard.length === 0 && r.primary.length === 0),
    "after each of them the user's clipboard (every target) and PRIMARY are back byte for byte",
    records.some((r) => r.clipboard.length || r.primary.length)
      ? `${records.filter((r) => r.clipboard.length || r.primary.length).length} of ${records.length} wrong; first ${faults((r) => r.clipboard.length || r.primary.length)}`
      : `${records.length} checked`,
  );
  // Into the GTK fields the read-back confirms insertions ("inserted"), over the bridge each of
  // them loaded; xterm offers nothing to read, so its insertions are sent unconfirmed
  // ("dispatched"). Nothing else may be stored. How many are confirmed depends on the machine's
  // load; none at all in a kind of field means the read-back does not work there.
  const outcomes = records.map((r) => r.outcome);
  const confirmedIn = (kind) => records.some((r) => r.target === kind && r.outcome === 'inserted');
  report(
    records.length > 0 && outcomes.every((o) => o === 'inserted' || o === 'dispatched') && confirmedIn('entry') && confirmedIn('view'),
    'each of them has its outcome in the history: inserted (some confirmed in each GTK field), or sent unconfirmed',
    `${outcomes.filter((o) => o === 'inserted').length} inserted, ${outcomes.filter((o) => o === 'dispatched').length} dispatched, others ${show(outcomes.filter((o) => o !== 'inserted' && o !== 'dispatched'))}; log lines: ${log.count(RECORDING_STARTED)} recordings, ${log.count(DELIVERED)} delivered`,
  );

  // A web process that ends (here killed; on users' machines a graphics driver's fault in it)
  // takes nothing from the user: the pages come back, the program typed in keeps the focus, the
  // application window keeps its place, and a window closed to the tray stays there.
  const CAPABILITIES = 'platform capabilities';
  const reloadMessages = () =>
    log
      .entries()
      .map((m) => m.message ?? '')
      .filter((m) => m.includes('its page is loaded again at'));
  const reloads = () => reloadMessages().length;
  // The program loads the pages again after at most two ends of its web process within a
  // minute. A fault of the graphics driver's own between the test's two ends (seen here: the
  // software rasteriser in WebKit's compositor) would make three, so each end waits it out.
  let lastKill = 0;
  const waitOutLastKill = () => sleep(Math.max(0, lastKill + 61000 - Date.now()));
  await check('a web process that ends leaves the focus where it was and a hidden window hidden', async () => {
    alive();
    const focusEntry = async () => {
      await screen.bringToFront(entryWindow, 'the entry window active', 5000);
    };
    const before = appWindowOf(pid);
    expect(before !== undefined, `no application window among ${show(programWindows(pid))}`);
    // Read from the window itself: a search of the program's windows can miss while WebKit
    // makes and ends windows of its own.
    const placeOf = (id) => {
      const info = x('xwininfo', ['-id', String(id)]).stdout;
      const at = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)?.[1]);
      return { viewable: /Map State:\s+IsViewable/.test(info), x: at('Absolute upper-left X'), y: at('Absolute upper-left Y') };
    };
    const placed = placeOf(before.id);
    for (const round of ['shown', 'closed to the tray']) {
      if (round !== 'shown') {
        // The title bar's last button closes the window to the tray.
        xdotool('mousemove', String(before.x + before.width - 23), String(before.y + 14), 'click', '1');
        await waitFor('the application window hidden', () => appWindow() === undefined, 5000);
      }
      if (lastKill > 0) await waitOutLastKill();
      await focusEntry();
      const seen = reloads();
      const asked = log.count(CAPABILITIES);
      const killed = killWebProcesses(pid);
      lastKill = Date.now();
      expect(killed > 0, 'the program has no web process');
      // Both pages of index.html (the controller's and this window's) ask for them as they start.
      try {
        await waitFor('the pages loaded again and started', () => reloads() > seen && log.count(CAPABILITIES) >= asked + 2);
      } catch (error) {
        // The window log of the run tells an end of the process other than ours.
        const windows = log
          .entries()
          .filter((m) => m.category === 'window' || m.message === CAPABILITIES)
          .map((m) => `${m.timestamp?.slice(11, 23)} ${m.label ?? ''} ${m.level}:${m.message}`);
        throw new Error(`${round}: ${error.message} (web processes the test ended: ${killed}; the window log: ${show(windows.slice(-16))})`, {
          cause: error,
        });
      }
      // A page revealed its window 1–2 s after it loaded: watched a while longer.
      const until = Date.now() + 6000;
      while (Date.now() < until) {
        alive();
        const active = screen.activeWindow();
        expect(active === String(entryWindow), `${round}: the active window became ${show(xdotool('getwindowname', active).stdout.trim())}`);
        const now = placeOf(before.id);
        if (round === 'shown') expect(now.viewable && now.x === placed.x && now.y === placed.y, `the window moved: ${show(placed)} → ${show(now)}`);
        else expect(!now.viewable, `the hidden window came back: ${show(now)}`);
        await sleep(200);
      }
    }
  });

  await check('a second start with --settings opens the settings in the running program', async () => {
    const second = desktop.startAgain({ screen, home, bus: busEnv, args: ['--settings'] });
    expect(second.status === 0, `second start ${second.status}: ${second.stdout} ${second.stderr?.slice(-800)}`);
    expect(second.stdout.includes('already running'), show(second.stdout));
    // The running program shows its window again; on a loaded machine that takes a moment.
    await waitFor('the application window with the settings', () => {
      alive();
      if (appWindow() === undefined) return false;
      shot('app-settings');
      return differ(path.join(shotsDir, 'app-typing-view-after.png'), path.join(shotsDir, 'app-settings.png'));
    });
    windowShot(appWindow(), 'app-settings-window');
  });

  /**
   * The practice dictation `spoken` went into the practice field with the card's success line,
   * the history stores it as inserted, and the other program's entry stays empty.
   */
  const practiceInserted = async (intro, spoken, docBefore, shotName) => {
    let page = { fields: [], texts: [] };
    const seen = await waitFor(
      'the practice text and the success line',
      () => {
        page = introductionOf(pid, busEnv);
        const text = page.fields.find(([name]) => name.startsWith(PRACTICE_FIELD))?.[1];
        return text === spoken && page.texts.some((t) => t.includes(PRACTICE_INSERTED));
      },
      20_000,
    ).catch(() => false);
    windowShot(intro, shotName);
    const outcome = desktop.sqlite(db(), `SELECT insert_result FROM dictations WHERE doc_id > ${docBefore} ORDER BY doc_id DESC LIMIT 1`);
    const other = await entry.text();
    expect(
      seen,
      `outcome ${show(outcome)}; the other program's entry ${show(other)}; the introduction's fields ${show(page.fields)}, texts ${show(page.texts.filter((t) => t.length < 200).slice(0, 20))}`,
    );
    expect(outcome === 'inserted' || outcome === 'dispatched', `stored outcome ${show(outcome)}`);
    expect(other === '', `the other program's entry holds ${show(other)}`);
  };

  let introductionsOpened = 0;
  /** Opens the introduction in a new window over the GTK entry, as a second start does; answers the window once its practice field has the focus. */
  const openIntroduction = async () => {
    alive();
    introductionsOpened += 1;
    await entry.clear();
    // Asked again while it does not come: the window manager may still be busy with the settings.
    await waitFor(
      'the entry window active',
      async () => {
        if (screen.activeWindow() === String(entryWindow)) return true;
        xdotool('windowactivate', String(entryWindow));
        await sleep(300);
        return false;
      },
      15_000,
    );
    const before = new Set(programWindows(pid).map((w) => w.id));
    const second = desktop.startAgain({ screen, home, bus: busEnv, args: ['--onboarding'] });
    expect(second.status === 0 && second.stdout.includes('already running'), `second start ${second.status}: ${second.stdout} ${second.stderr?.slice(-800)}`);
    const intro = await waitFor('the introduction window in front', () => {
      alive();
      const active = screen.activeWindow();
      return !before.has(active) && programWindows(pid).some((w) => w.id === active) ? active : null;
    });
    // The practice field has the focus once the page has drawn the card.
    await waitFor('the practice field', () => introductionOf(pid, busEnv).fields.some(([name]) => name.startsWith(PRACTICE_FIELD)));
    return intro;
  };

  /** The practice dictation `spoken` made by holding the recording shortcut goes into the practice field. */
  const practiceByShortcut = async (intro, spoken, shotName) => {
    vendor.state.text = spoken;
    const docBefore = Number(desktop.sqlite(db(), 'SELECT IFNULL(MAX(doc_id),0) FROM dictations') || 0);
    const startedBefore = log.count(RECORDING_STARTED);
    xdotool('keydown', 'ctrl+space');
    await waitFor('the practice recording', () => log.count(RECORDING_STARTED) > startedBefore, 20_000).catch((e) => {
      xdotool('keyup', 'ctrl+space');
      throw e;
    });
    await sleep(1500);
    windowShot(intro, `${shotName}-recording-window`);
    xdotool('keyup', 'ctrl+space');
    await practiceInserted(intro, spoken, docBefore, `${shotName}-done-window`);
  };
  const practiceShown = () => introductionOf(pid, busEnv).fields.some(([name]) => name.startsWith(PRACTICE_FIELD));

  // The introduction's practice dictation goes into the practice field, the program's own text
  // field, not into the window the user had in front before; the card's buttons move the focus
  // off the field and must give it back.
  await check('the introduction opened over another program: its practice dictation goes into the practice field', async () => {
    const intro = await openIntroduction();
    windowShot(intro, 'practice-start-window');
    vendor.state.text = PRACTICE;
    const docBefore = Number(desktop.sqlite(db(), 'SELECT IFNULL(MAX(doc_id),0) FROM dictations') || 0);
    const startedBefore = log.count(RECORDING_STARTED);
    // The card's record button, reached from the field as a keyboard user does: pressed to
    // start, and again (now "Stop recording", with pause and cancel enabled between it and the
    // field) once the microphone has played a while.
    xdotool('key', 'shift+Tab', 'Return');
    await waitFor('the practice recording', () => log.count(RECORDING_STARTED) > startedBefore, 20_000);
    await sleep(900);
    windowShot(intro, 'practice-recording-window');
    xdotool('key', 'shift+Tab', 'shift+Tab', 'shift+Tab', 'Return');
    // Read as it comes: three seconds after the success the card moves on by itself.
    await practiceInserted(intro, PRACTICE, docBefore, 'practice-done-window');
  });

  // The card says "Hold your shortcut…": the recording shortcut, held while the card is in
  // front, makes the practice dictation as the card's button does; the card tells the outcome
  // and moves on by itself.
  await check('the introduction again: the held recording shortcut makes the practice dictation, the card says it worked and moves on', async () => {
    // The card before moves on three seconds after its success.
    await waitFor('the first introduction moved on', () => !practiceShown(), 20_000);
    const intro = await openIntroduction();
    await practiceByShortcut(intro, PRACTICE_SHORTCUT, 'practice-shortcut');
    const movedOn = await waitFor('the card moved on', () => !practiceShown(), 20_000).catch(() => false);
    windowShot(intro, 'practice-shortcut-moved-on-window');
    expect(movedOn, 'the card did not move on after its success');
  });

  // A web process that ends under the introductions (a fault in WebKit's own code was seen here
  // as a second introduction window opened) leaves each where it was: those that moved on come
  // back on their tour, not on a practice card that follows the run made in another window, and
  // the one in front on its practice card, whose dictation goes into its field.
  await check('a web process that ends under the introductions: each comes back at its step, the practice goes into the field in front', async () => {
    const intro = await openIntroduction();
    await waitOutLastKill();
    const seen = reloadMessages().length;
    const asked = log.count(CAPABILITIES);
    expect(killWebProcesses(pid) > 0, 'the program has no web process');
    lastKill = Date.now();
    // Every page of index.html asks for the platform capabilities as it starts.
    const indexPages = () =>
      reloadMessages()
        .slice(seen)
        .filter((m) => m.includes('/index.html')).length;
    await waitFor('the pages loaded again and started', () => indexPages() > 0 && log.count(CAPABILITIES) >= asked + indexPages());
    let page = { names: [] };
    const named = (name) => page.names.filter((n) => n === name).length;
    await waitFor(`the ${introductionsOpened} introductions drawn again`, () => {
      page = desktop.pageOf(screen.display, busEnv, pid);
      return named(INTRODUCTION) + named(TOUR) >= introductionsOpened;
    });
    expect(named(INTRODUCTION) === 1, `${named(INTRODUCTION)} practice cards and ${named(TOUR)} tours after the pages loaded again`);
    await waitFor('the practice field', practiceShown);
    await practiceByShortcut(intro, PRACTICE, 'practice-after-crash');
  });

  await check('Quit in the tray menu ends the program cleanly', async () => {
    alive();
    const at = trayIconPoint();
    const before = mappedWindowsOf(pid);
    xdotool('mousemove', String(at.x), String(at.y), 'click', '1');
    await waitFor('the tray menu', () => mappedWindowsOf(pid) > before, 5000);
    await sleep(300);
    // The last entry of the menu is Quit.
    xdotool('key', 'Up');
    await sleep(200);
    xdotool('key', 'Return');
    await waitFor('the program ended', () => !program.running(), WAIT_MS);
    expect(program.state.exit.code === 0, `exit ${show(program.state.exit)}: ${program.stderr().slice(-1500)}`);
    desktop.expectNoSanitizerReport(program.stderr());
  });

  await check('the program printed no GLib or GTK criticals', async () => {
    const criticals = program
      .stderr()
      .split('\n')
      .filter((l) => /-CRITICAL \*\*/.test(l));
    expect(criticals.length === 0, criticals.slice(0, 5).join(' | '));
  });

  let endSignedOut = async () => {};
  // A new user's first start, signed out, in German, in toggle mode: the shortcut pressed and
  // pressed again makes the practice dictation, which can only fail for want of the sign-in; the
  // card says so and leads to the sign-in, the pill promises no recording the practice discards,
  // and nothing reaches the other program.
  await check(
    'signed out, German: the shortcut, pressed twice, makes the practice dictation; the card says why it failed and leads to the sign-in',
    async () => {
      expect(!program.running(), 'the first program still runs');
      const root = path.join(tmp, 'signed-out');
      await mkdir(root, { recursive: true });
      const bus = await desktop.startKeyring(root, { accessibility: 'desktop', display });
      const newHome = await desktop.userHome(path.join(root, 'home'), { settings: desktop.newUserSettings('de', 'dark') });
      const first = desktop.startUserProgram({
        screen,
        home: newHome,
        bus,
        env: { ORVI_SERVICE_BASE_URL: desktop.serviceUrlOf(vendor), ORVI_SIMULATED_MICROPHONE: desktop.speechWav(root, SPOKEN, '150') },
        logs: { dir: shotsDir, stderr: 'signed-out-stderr.log' },
      });
      endSignedOut = () => first.stop();
      const running = first.alive;
      const started = programLog(newHome.diagnostics);
      const page = (within = 'Einführung') => introductionOf(first.pid, bus, within);
      const FIELD = 'Übungsfeld';
      await waitFor(
        'the introduction on the first start',
        () => {
          running();
          return page().fields.some(([name]) => name.startsWith(FIELD));
        },
        STARTUP_TIMEOUT_MS,
      );
      await entry.clear();
      const window = appWindowOf(first.pid)?.id;
      windowShot(window, 'practice-signed-out-start-window');
      await settledShot('pill-dark-desktop-before');
      // The controller registers the shortcut once its settings are in: pressed again while no
      // recording starts.
      await waitFor(
        'the practice recording',
        async () => {
          running();
          xdotool('key', 'ctrl+space');
          return waitFor('the recording', () => started.count(RECORDING_STARTED) > 0, 5000).catch(() => false);
        },
        2 * WAIT_MS,
      );
      await sleep(1500);
      // The dark pill, too, shows the desktop around its bar.
      const pillRect = pillWindowOf(first.pid);
      shot('pill-dark-recording');
      const margin = pillRect
        ? pillMargin(path.join(shotsDir, 'pill-dark-desktop-before.png'), path.join(shotsDir, 'pill-dark-recording.png'), pillRect)
        : null;
      xdotool('key', 'ctrl+space');
      let seen = { fields: [], texts: [], names: [] };
      const failed = await waitFor(
        'the reason and the way to the sign-in',
        () => {
          seen = page();
          return (
            seen.texts.some((t) => t.includes('Du bist nicht angemeldet.')) && [...seen.texts, ...seen.names].some((t) => t.includes('Weiter zur Anmeldung'))
          );
        },
        20_000,
      ).catch(() => false);
      windowShot(window, 'practice-signed-out-done-window');
      expect(failed, `the introduction's texts ${show(seen.texts.filter((t) => t.length < 200).slice(0, 20))}, names ${show(seen.names.slice(0, 30))}`);
      // The pill's reading of the failure: what is true of a practice, and one full stop.
      const everything = page(null);
      const pill = everything.names.filter((n) => n.startsWith('Du bist nicht angemeldet.'));
      expect(pill.length > 0, `no pill text among ${show(everything.names.slice(0, 40))}`);
      expect(!pill.some((n) => n.includes('Aufnahme') || n.includes('..')), `the pill reads ${show(pill)}`);
      expect((await entry.text()) === '', `the other program's entry holds ${show(await entry.text())}`);
      expect(margin !== null && margin.share < 0.02, `the pill's margin (dark theme): ${margin ? showMargin(margin, pillRect) : 'no pill window'}`);
      process.kill(first.pid, 'SIGTERM');
      await waitFor('the program ended', () => !first.running(), WAIT_MS);
      expect(first.state.exit.code === 0, `exit ${show(first.state.exit)}: ${first.stderr().slice(-1500)}`);
    },
  );

  // A start on a machine without a microphone (none simulated, and the sound system finds none):
  // the shortcut's failure shows in the pill ("No microphone" in the error's red) with the way to
  // the settings (the "Open settings" button), also once the pill has closed by itself.
  await check('without a microphone the shortcut shows "No microphone" in the pill with "Open settings"', async () => {
    // A check before that failed may have left its program running, holding the shortcut.
    await endSignedOut();
    const bare = desktop.startUserProgram({ screen, home, bus: busEnv, env: { ORVI_SERVICE_BASE_URL: desktop.serviceUrlOf(vendor) } });
    cleanups.push(() => bare.stop());
    const running = bare.alive;
    await bare.appWindow(STARTUP_TIMEOUT_MS);
    // The failure in the error's red, and its action, "Open settings", as the pill's blue button.
    const failureShown = (look) => look.red > 0.003 && look.blue > 0.04;
    const lookOf = (id, name) => {
      if (windowShot(id, name).status !== 0) return { red: 0, blue: 0 };
      const file = path.join(shotsDir, `${name}.png`);
      return { red: colorShare(file, '#cc3f3c'), blue: colorShare(file, '#008afe') };
    };
    /** Presses the shortcut until the pill opens (it is taken once the controller's page runs); answers how the pill looks. */
    const pressAndLook = async (name) => {
      let look = { red: 0, blue: 0 };
      await waitFor(
        'the pill',
        async () => {
          running();
          xdotool('keydown', 'ctrl+space');
          try {
            const pill = await waitFor('the pill', () => pillWindowOf(bare.pid), 5000).catch(() => null);
            if (!pill) return false;
            // Pictured until it draws the failure, for as long as it stays open.
            for (let i = 0; i < 20 && !failureShown(look) && pillWindowOf(bare.pid); i++) {
              look = lookOf(pill.id, name);
              await sleep(100);
            }
            return true;
          } finally {
            xdotool('keyup', 'ctrl+space');
          }
        },
        WAIT_MS,
      );
      return look;
    };
    const first = await pressAndLook('pill-no-microphone-window');
    shot('pill-no-microphone');
    expect(failureShown(first), `the pill: ${show(first)} of it red and blue`);
    // The pill closes by itself, hidden with no dictation; the next press shows the failure again.
    await waitFor('the pill closed', () => pillWindowOf(bare.pid) === undefined, WAIT_MS);
    const again = await pressAndLook('pill-no-microphone-again-window');
    shot('pill-no-microphone-again');
    expect(failureShown(again), `after a hide the pill: ${show(again)} of it red and blue`);
    await bare.stop();
    desktop.expectNoSanitizerReport(bare.stderr());
  });

  // What the program printed and logged last, to tell why a check failed.
  if (results.failed > 0) {
    const printed = program
      .stderr()
      .split('\n')
      .filter((l) => !/^(ALSA lib|Cannot connect to server|jack server|JackShm)/.test(l))
      .join('\n');
    console.log(`-- the program's standard error (without the sound system's probing), last part:\n${printed.slice(-4000)}`);
    const line = (m) => `${m.level ?? ''}:${m.message}${m.name ? ` (${m.name})` : ''}`;
    const entries = log.entries();
    console.log(`-- its log, first ${Math.min(entries.length, 80)} records:\n${entries.slice(0, 80).map(line).join('\n')}`);
    console.log(`-- its log, last ${Math.min(entries.length, 40)} records:\n${entries.slice(-40).map(line).join('\n')}`);
  }
  return finish();
}

void main();
