// The desktop windows' layout in the window's opening size (420 × 640), as a new user meets it on
// a desktop as users have it (Xvfb with openbox, a compositing manager unless
// ORVI_E2E_COMPOSITOR=0, GTK's accessibility bridge loaded, a fresh home), in English and German
// and at the interface scales 100 % and 125 % (GDK_DPI_SCALE=1.25 in the program's environment).
// The boxes of the page's elements are read over the accessibility bus, as a screen reader
// reads them, and the window is pictured at each step. For each language and scale: the practice
// card's buttons and legal links lie inside the window, its Stop button takes the place Record
// had (a second click on the same spot stops), the sign-in step's buttons lie inside the window;
// in the settings every switch stays beside its label, the theme, interface-scale and
// audio-while-recording choices are one row each (the last at 100 %); with the window in the
// screen's corner, the tooltips of the gear and of the way back lie on the screen and off every
// control. Screenshots go to ORVI_E2E_OUT. Prints "N passed, N failed".

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { check, expect, finish, report, show, STARTUP_TIMEOUT_MS } from './harness.mjs';
import * as desktop from './desktop.mjs';
import { sleep, waitFor } from './desktop.mjs';
import { checkTooltip } from './tooltips.mjs';

const shotsDir = desktop.shotsDirOf('screens-desktop-layout');
const COMPOSITED = process.env.ORVI_E2E_COMPOSITOR !== '0';

// What a user reads in each language.
const WORDS = {
  en: {
    intro: 'Introduction',
    record: 'Record',
    stop: 'Stop recording',
    toSignIn: 'Continue to sign-in',
    back: 'Back',
    backToApp: 'Back to app',
    later: 'Sign in later',
    legal: ['Terms', 'Privacy'],
    settings: 'Settings',
    appearance: 'Appearance',
    general: 'General',
    theme: ['System', 'Light', 'Dark'],
    audio: ['Normal', 'Mute', 'Pause'],
  },
  de: {
    intro: 'Einführung',
    record: 'Aufnehmen',
    stop: 'Aufnahme stoppen',
    toSignIn: 'Weiter zur Anmeldung',
    back: 'Zurück',
    backToApp: 'Zurück zur App',
    later: 'Später anmelden',
    legal: ['AGB', 'Datenschutz'],
    settings: 'Einstellungen',
    appearance: 'Darstellung',
    general: 'Allgemein',
    theme: ['System', 'Hell', 'Dunkel'],
    audio: ['Normal', 'Stummschalten', 'Pausieren'],
  },
};
const isScale = (name) => /^(90|100|110|125)\s?%$/u.test(name);

let screen;
const xdotool = (...args) => screen.xdotool(...args);
const boxesOf = (pid, busEnv) => desktop.boxesOf(screen.display, busEnv, pid);
const node = (boxes, role, name) => boxes.find((b) => b.role === role && b.name === name);
/** The node inside the application window (the pill has buttons of the same names). */
const nodeIn = (boxes, role, name, w) => boxes.find((b) => b.role === role && b.name === name && desktop.inside(b, { ...w, height: 10_000 }));
const showBox = (b) => (b ? `${b.name || b.text} ${b.width}×${b.height}+${b.x - (current?.x ?? 0)}+${b.y - (current?.y ?? 0)}` : 'missing');
const rows = (list) => new Set(list.map((b) => b.y)).size;
const CONTROL_ROLES = new Set(['push button', 'toggle button', 'link', 'radio button', 'check box', 'entry', 'combo box', 'page tab', 'slider']);
let current = null;

function shot(id, name) {
  const done = screen.picture(path.join(shotsDir, `${name}.png`), id);
  expect(done.status === 0, `import failed: ${done.stderr}`);
}
const click = (b) => screen.click(b);

async function startDesktop(tmp) {
  screen = await desktop.startScreen({ compositor: COMPOSITED });
  const vendor = await desktop.startVendor('Hallo Welt');
  const busEnv = await desktop.startKeyring(tmp, { accessibility: 'desktop', display: screen.display });
  return { vendor, busEnv };
}

/** The program for a new user in `language` at `scale`, signed out, with the introduction due. */
async function startProgram(root, { language, scale, vendor, busEnv, wav }) {
  const home = await desktop.userHome(path.join(root, 'home'), { settings: desktop.newUserSettings(language) });
  return desktop.startUserProgram({
    screen,
    home,
    bus: busEnv,
    env: { ORVI_SERVICE_BASE_URL: desktop.serviceUrlOf(vendor), ORVI_SIMULATED_MICROPHONE: wav, GDK_DPI_SCALE: String(scale) },
  });
}

async function runOne(tmp, peers, language, scale) {
  const words = WORDS[language];
  const tag = `${language}-${Math.round(scale * 100)}`;
  const root = path.join(tmp, tag);
  await mkdir(root, { recursive: true });
  const wav = desktop.speechWav(root, 'Hallo, dies ist ein langer Test der Diktierfunktion mit vielen Worten.', '90');
  const { vendor, busEnv } = peers;
  const program = await startProgram(root, { language, scale, vendor, busEnv, wav });
  const { pid, alive } = program;
  const boxesWhenShown = (what, want, ms) => desktop.boxesWhen(screen, busEnv, program, what, want, ms);
  let win = null;

  await check(`${tag}: the practice card's buttons and legal links lie inside the window`, async () => {
    win = await program.appWindow(STARTUP_TIMEOUT_MS);
    current = win;
    const boxes = await boxesWhenShown('the practice card', (b) => node(b, 'push button', words.record) && node(b, 'link', words.legal[1]), STARTUP_TIMEOUT_MS);
    await sleep(500);
    shot(win.id, `${tag}-practice`);
    const card = boxesOf(pid, busEnv);
    const dialog = node(card, 'dialog', words.intro);
    const controls = card.filter((b) => (b.role === 'push button' || b.role === 'link' || b.role === 'toggle button') && dialog && desktop.inside(b, dialog));
    const outside = controls.filter((b) => !desktop.inside(b, win));
    expect(boxes.length > 0 && controls.length >= 7, `the card's controls ${show(controls.map(showBox))}`);
    expect(outside.length === 0, `outside the window (${win.width}×${win.height}): ${show(outside.map(showBox))}`);
  });

  await check(`${tag}: Stop takes the place of Record, so a second click on the same spot stops`, async () => {
    const before = node(boxesOf(pid, busEnv), 'push button', words.record);
    expect(before, 'no record button');
    click(before);
    const during = await boxesWhenShown('the stop button', (b) => nodeIn(b, 'push button', words.stop, win));
    await sleep(800);
    shot(win.id, `${tag}-practice-recording`);
    const stop = nodeIn(during, 'push button', words.stop, win);
    const spot = { x: before.x + Math.round(before.width / 2), y: before.y + Math.round(before.height / 2) };
    const covers = spot.x >= stop.x && spot.x < stop.x + stop.width && spot.y >= stop.y && spot.y < stop.y + stop.height;
    expect(stop.y === before.y && covers, `record ${showBox(before)}, stop ${showBox(stop)}`);
    // A horizontal scroll bar shows when the card is wider than its window.
    const card = node(during, 'dialog', words.intro);
    const wide = during.filter((b) => b.role === 'push button' && card && desktop.inside(b, card) && (b.x < win.x || b.x + b.width > win.x + win.width));
    expect(wide.length === 0, `wider than the window: ${show(wide.map(showBox))}`);
    click(before);
  });

  await check(`${tag}: the sign-in step's buttons lie inside the window`, async () => {
    const failed = await boxesWhenShown('the way to the sign-in', (b) => node(b, 'push button', words.toSignIn), 30_000);
    shot(win.id, `${tag}-practice-failed`);
    const links = failed.filter((b) => b.role === 'link' && words.legal.includes(b.name));
    expect(
      links.length === 2 && links.every((b) => desktop.inside(b, win)),
      `legal links ${show(links.map(showBox))} in the window ${win.width}×${win.height}`,
    );
    click(node(failed, 'push button', words.toSignIn));
    const login = await boxesWhenShown('the sign-in step', (b) => node(b, 'push button', words.later));
    await sleep(400);
    shot(win.id, `${tag}-sign-in`);
    const buttons = [node(login, 'push button', words.back), node(login, 'push button', words.later)];
    expect(
      buttons.every((b) => b && desktop.inside(b, win)),
      `${show(buttons.map(showBox))} in the window ${win.width}×${win.height}`,
    );
    click(buttons[1]);
  });

  await check(`${tag}: in the settings every switch stays beside its label; the choices are one row each`, async () => {
    // The tour comes after the sign-in step: Escape ends it (once: on the typing view it would
    // close the window).
    await sleep(1200);
    xdotool('key', 'Escape');
    await sleep(600);
    const opened = await desktop.openSettingsByGear(screen, busEnv, program, win, words.settings);
    xdotool('mousemove', String(win.x + win.width - 10), String(win.y + win.height - 10));
    await sleep(500);
    shot(win.id, `${tag}-settings-general`);
    const general = boxesOf(pid, busEnv);
    const labels = general.filter((b) => b.role === 'label');
    const toggles = general.filter(
      (b) => b.role === 'toggle button' && b.name !== '' && labels.some((l) => l.text === b.name && l.y === b.y) && desktop.inside(b, win),
    );
    const below = toggles.filter((t) => t.height > labels.find((l) => l.text === t.name && l.y === t.y).height + 4);
    expect(opened && toggles.length >= 2, `switches ${show(toggles.map(showBox))}`);
    expect(
      below.length === 0,
      `switches below their labels: ${show(below.map((t) => `${showBox(t)} label ${showBox(labels.find((l) => l.text === t.name))}`))}`,
    );

    click(node(general, 'push button', words.appearance));
    const appearance = await boxesWhenShown('the appearance page', (b) => b.filter((n) => n.role === 'radio button' && isScale(n.name)).length === 4);
    shot(win.id, `${tag}-settings-appearance`);
    const theme = appearance.filter((b) => b.role === 'radio button' && words.theme.includes(b.name));
    const scales = appearance.filter((b) => b.role === 'radio button' && isScale(b.name));
    expect(theme.length === 3 && rows(theme) === 1, `the theme choice in ${rows(theme)} rows: ${show(theme.map(showBox))}`);
    expect(scales.length === 4 && rows(scales) === 1, `the interface scale choice in ${rows(scales)} rows: ${show(scales.map(showBox))}`);

    click(node(appearance, 'push button', words.general));
    await sleep(300);
    const recording = await waitFor('the audio choice in view', async () => {
      alive();
      const boxes = boxesOf(pid, busEnv);
      const audio = boxes.filter((b) => b.role === 'radio button' && words.audio.includes(b.name));
      if (audio.length === 3 && audio.every((b) => desktop.inside(b, win))) return boxes;
      // Scrolled into view as a user does, over the page.
      xdotool('mousemove', String(win.x + win.width - 60), String(win.y + Math.round(win.height / 2)), 'click', '5', 'click', '5');
      await sleep(300);
      return null;
    });
    shot(win.id, `${tag}-settings-audio`);
    const audio = recording.filter((b) => b.role === 'radio button' && words.audio.includes(b.name));
    // At 125 % the German words do not fit beside one another in the opening size.
    if (scale === 1) expect(rows(audio) === 1, `the audio-while-recording choice in ${rows(audio)} rows: ${show(audio.map(showBox))}`);
  });

  await check(`${tag}: tooltips stay on the screen and off the controls, the window in the screen's corner`, async () => {
    xdotool('windowmove', win.id, '0', '0');
    win = await waitFor('the window in the corner', () => {
      const w = screen.appWindowOf(pid);
      return w && w.x === 0 && w.y === 0 ? w : null;
    });
    current = win;
    const controlsOf = (boxes) => boxes.filter((b) => CONTROL_ROLES.has(b.role) && b.width > 0 && b.height > 0 && desktop.inside(b, win));
    /** The tooltip of the control `find` picks, checked against every other control of the window. */
    const tooltipOf = async (boxes, find, text) => {
      const controls = controlsOf(boxes);
      const control = controls.find(find);
      expect(control, `no control for the tooltip ${show(text)}`);
      const picture = path.join(shotsDir, `${tag}-tooltip-${text.replace(/[^\p{L}\p{N}]+/gu, '-')}.png`);
      await checkTooltip(screen.display, { control, text, clear: controls.filter((b) => b !== control && !desktop.inside(b, control)), picture });
      xdotool('mousemove', String(win.width - 10), String(win.height - 10));
      await sleep(300);
    };
    // The gear, in the title bar (the open settings leave it out of the accessibility tree).
    xdotool('key', 'Escape');
    const typing = await boxesWhenShown('the gear', (b) => controlsOf(b).some((n) => n.name === words.settings));
    await tooltipOf(typing, (b) => b.name === words.settings, words.settings);
    click(controlsOf(typing).find((b) => b.name === words.settings));
    const opened = await boxesWhenShown('the settings', (b) => node(b, 'dialog', words.settings));
    await tooltipOf(opened, (b) => b.role === 'push button' && b.name.endsWith(words.back), words.backToApp);
  });
  await program.stop();
}

async function main() {
  const tmp = await desktop.beginDesktopRun('screens-desktop-layout', ['Xvfb', 'openbox', 'xcompmgr', 'xdotool', 'import', 'espeak-ng', 'sox', desktop.PYTHON]);
  let peers;
  try {
    peers = await startDesktop(tmp);
  } catch (error) {
    return finish({ name: 'display and peers start', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'display and peers start');
  const only = process.env.ORVI_E2E_LAYOUT ? process.env.ORVI_E2E_LAYOUT.split(',') : null;
  for (const [language, scale] of [
    ['en', 1],
    ['de', 1],
    ['en', 1.25],
    ['de', 1.25],
  ]) {
    if (only && !only.includes(`${language}-${Math.round(scale * 100)}`)) continue;
    await runOne(tmp, peers, language, scale);
  }
  return finish();
}

void main();
