// The offline hint on the desktop windows, in the window's opening size (420 × 640), as a user
// meets it after the first dictation that brought text: Xvfb with openbox, GTK's accessibility
// bridge loaded, a user who finished the introduction, is signed in and has no local model set
// up, in German and English at the interface scales 125 % and 100 % (GDK_DPI_SCALE in the
// program's environment). Each case is a start of its own, since the hint comes once: over the
// typing view, the dictation made by the window's record and stop buttons, and over the open
// settings, the dictation made by the held recording shortcut; the application window is in
// front both times. The hint is read over the accessibility bus, as a screen reader reads it,
// while its 7 s last. For each case: its text and both actions lie inside the window and the
// notices' area (no action cut at the window's edge), the actions below the text (a text
// squeezed beside them grows to many lines); over the typing view it stays above the title of
// the card the dictation opened, over the settings it leaves their rail free and the page's
// first heading below it. One picture of the window a case, taken with the boxes. Prints "N passed, N failed".

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { check, expect, finish, report, show, STARTUP_TIMEOUT_MS } from './harness.mjs';
import * as desktop from './desktop.mjs';
import { sleep, waitFor } from './desktop.mjs';
import { programLog, RECORDING_STARTED } from './desktop-dictation.mjs';

const shotsDir = desktop.shotsDirOf('screens-desktop-hint');
const SPOKEN = 'Hallo Welt, dies ist ein Test.';

// What a user reads in each language.
const WORDS = {
  en: {
    record: 'Record',
    stop: 'Stop recording',
    settings: 'Settings',
    hint: 'Orvi Daruza can also transcribe without a connection, with a local model.',
    setUp: 'Set up',
    later: 'Later',
  },
  de: {
    record: 'Aufnehmen',
    stop: 'Aufnahme stoppen',
    settings: 'Einstellungen',
    hint: 'Orvi Daruza kann auch ohne Verbindung transkribieren, mit einem lokalen Modell.',
    setUp: 'Einrichten',
    later: 'Später',
  },
};

let screen;

const bottom = (b) => b.y + b.height;
const right = (b) => b.x + b.width;
const overlap = (a, b) => a.x < right(b) && b.x < right(a) && a.y < bottom(b) && b.y < bottom(a);
/** The smallest box around `list`. */
const around = (list) => {
  const x = Math.min(...list.map((b) => b.x));
  const y = Math.min(...list.map((b) => b.y));
  return { x, y, width: Math.max(...list.map(right)) - x, height: Math.max(...list.map(bottom)) - y };
};

/**
 * A user who came before and has not met the hint: the introduction done, signed in, no local
 * model. A stored document with a version but without `introductionHintsShown` is one of an
 * earlier version, whose hints count as shown; this version writes the list.
 */
const settingsOf = (language) => ({ ...desktop.returningUserSettings(language), introductionHintsShown: [] });

async function runOne(tmp, peers, { language, scale, view }) {
  const words = WORDS[language];
  const tag = `${language}-${Math.round(scale * 100)}-${view}`;
  const root = path.join(tmp, tag);
  await mkdir(root, { recursive: true });
  const { vendor, busEnv, wav } = peers;
  const home = await desktop.userHome(path.join(root, 'home'), { settings: settingsOf(language), signedIn: true });
  const program = desktop.startUserProgram({
    screen,
    home,
    bus: busEnv,
    env: { ORVI_SERVICE_BASE_URL: desktop.serviceUrlOf(vendor), ORVI_SIMULATED_MICROPHONE: wav, GDK_DPI_SCALE: String(scale) },
    logs: { dir: shotsDir, stderr: `${tag}-program-stderr.log` },
  });
  const log = programLog(home.diagnostics);
  let win = null;
  // What shows over the window; a box cut at its edge counts too.
  const onWindow = (boxes) => boxes.filter((b) => overlap(b, win));
  const boxesWhen = (what, want, ms) => desktop.boxesWhen(screen, busEnv, program, what, (b) => want(onWindow(b)), ms).then(onWindow);
  const node = (boxes, role, name) => boxes.find((b) => b.role === role && b.name === name);
  const showBox = (b) => (b ? `${b.name || (b.text ?? 'the hint').slice(0, 24)} ${b.width}×${b.height}+${b.x - win.x}+${b.y - win.y}` : 'missing');
  const hintOf = (boxes) => {
    const text = boxes.find((b) => b.text === words.hint && overlap(b, win));
    const area = text && boxes.find((b) => b.role === 'status bar' && desktop.inside(text, b));
    // The notice's own actions: in its rows, wherever they were pushed to.
    const own = (name) => area && boxes.find((b) => b.role === 'push button' && b.name === name && b.y >= area.y && bottom(b) <= bottom(area));
    const [setUp, later] = [own(words.setUp), own(words.later)];
    if (!(text && setUp && later)) return null;
    const close = boxes.find((b) => b.role === 'push button' && desktop.inside(b, area) && b !== setUp && b !== later);
    return { text, setUp, later, area, close };
  };
  let boxes = [];
  let hint = null;

  await check(`${tag}: the first dictation with text brings the offline hint, read over the accessibility bus`, async () => {
    win = await program.appWindow(STARTUP_TIMEOUT_MS);
    await waitFor('the session refresh', () => vendor.seen.some((r) => r.route === 'POST /v1/auth/refresh'));
    const ready = await boxesWhen('the record button', (b) => node(b, 'push button', words.record), STARTUP_TIMEOUT_MS);
    await screen.bringToFront(win.id, 'the application window in front', 10_000);
    if (view === 'typing') {
      screen.click(node(ready, 'push button', words.record));
      const recording = await boxesWhen('the stop button', (b) => node(b, 'push button', words.stop));
      await sleep(1500);
      screen.click(node(recording, 'push button', words.stop));
    } else {
      await desktop.openSettingsByGear(screen, busEnv, program, win, words.settings);
      const started = log.count(RECORDING_STARTED);
      screen.xdotool('keydown', 'ctrl+space');
      const recorded = await waitFor('the recording', () => log.count(RECORDING_STARTED) > started, 20_000).catch(() => false);
      if (recorded) await sleep(1500);
      screen.xdotool('keyup', 'ctrl+space');
      expect(recorded, 'the recording shortcut started no recording');
    }
    // The notice lasts 7 s: it is read at once, and once more after its entry animation.
    // Read from every box, so that an action pushed off the window is reported as such.
    const first = await desktop
      .boxesWhen(screen, busEnv, program, 'the offline hint', (b) => hintOf(b) !== null, 20_000)
      .catch((error) => {
        screen.picture(path.join(shotsDir, `${tag}-no-hint.png`), win.id);
        throw error;
      });
    await sleep(300);
    const shot = screen.picture(path.join(shotsDir, `${tag}-offline-hint.png`), win.id);
    expect(shot.status === 0, `import failed: ${shot.stderr}`);
    // A busy machine may read the second time after the notice went: the first read holds then.
    const again = desktop.boxesOf(screen.display, busEnv, program.pid);
    boxes = hintOf(again) === null ? first : again;
    hint = hintOf(boxes);
  });

  await check(`${tag}: the hint's text and both actions lie inside the window and the notices' area, the actions below the text`, async () => {
    expect(hint, 'no hint read');
    const parts = [hint.text, hint.setUp, hint.later];
    const out = parts.filter((b) => !desktop.inside(b, win));
    expect(out.length === 0, `outside the window ${win.width}×${win.height}: ${show(out.map(showBox))}`);
    const cut = parts.filter((b) => !desktop.inside(b, hint.area));
    expect(cut.length === 0, `past the notices' area ${showBox(hint.area)}: ${show(cut.map(showBox))}`);
    // Beside the text, the actions squeeze it into a narrow column of many lines.
    const beside = [hint.setUp, hint.later].filter((b) => b.y < bottom(hint.text));
    expect(beside.length === 0, `beside the text ${showBox(hint.text)}: ${show(beside.map(showBox))}`);
    expect(!overlap(hint.setUp, hint.later), `the actions on each other: ${showBox(hint.setUp)}, ${showBox(hint.later)}`);
  });

  if (view === 'typing') {
    await check(`${tag}: the hint stays above the opened card's title, named in the window's language`, async () => {
      const shownBoxes = onWindow(boxes);
      const title = shownBoxes.find((b) => b.role === 'heading' && b.text !== '' && shownBoxes.some((c) => c.role === 'article' && desktop.inside(b, c)));
      expect(hint && title, `no hint or no card's title: ${show(boxes.filter((b) => b.role === 'heading' || b.role === 'article').map(showBox))}`);
      const shown = around([hint.text, hint.setUp, hint.later, ...(hint.close ? [hint.close] : [])]);
      expect(!overlap(shown, title), `the hint ${showBox(shown)} over the title ${showBox(title)}`);
      // A dictation without a title of the user's is named in the interface's language.
      const named = title.text || title.name;
      expect(language === 'en' || !named.includes('Untitled dictation'), `the card's title in German reads ${show(named)}`);
    });
  } else {
    await check(`${tag}: the hint leaves the settings' rail free`, async () => {
      const rail = onWindow(boxes).find((b) => b.role === 'landmark' && b.name === words.settings);
      expect(hint && rail, `no hint or no rail: ${show(boxes.filter((b) => b.role === 'landmark').map(showBox))}`);
      expect(!overlap(hint.area, rail), `the notices' area ${showBox(hint.area)} over the rail ${showBox(rail)}`);
    });
    await check(`${tag}: the settings page's first heading lies below the hint`, async () => {
      const rail = onWindow(boxes).find((b) => b.role === 'landmark' && b.name === words.settings);
      const headingOf = (bs) =>
        onWindow(bs)
          .filter((b) => b.role === 'heading' && (b.text || b.name) && rail && b.x >= right(rail))
          .sort((a, b) => a.y - b.y)[0];
      const clear = (bs) => {
        const shown = hintOf(bs);
        const heading = headingOf(bs);
        return shown !== null && heading !== undefined && !overlap(shown.area, heading);
      };
      // The page moves down as the notice opens: read again while it is still shown.
      const seen = clear(boxes) ? boxes : await boxesWhen('the page below the hint', clear, 3000).catch(() => boxes);
      const shown = hintOf(seen) ?? hint;
      const heading = headingOf(seen);
      expect(
        shown && heading,
        `no hint or no heading beside the rail: ${show(
          onWindow(seen)
            .filter((b) => b.role === 'heading')
            .map(showBox),
        )}`,
      );
      expect(!overlap(shown.area, heading), `the notices' area ${showBox(shown.area)} over the page's heading ${showBox(heading)}`);
    });
  }

  await check(`${tag}: the program ends on SIGTERM without a sanitizer's report`, async () => {
    program.alive();
    const exit = await program.stop();
    expect(!exit.killed, `killed after the grace time: ${show(exit)}`);
    desktop.expectNoSanitizerReport(program.stderr());
  });
}

async function main() {
  const tmp = await desktop.beginDesktopRun('screens-desktop-hint', ['Xvfb', 'openbox', 'xdotool', 'import', 'espeak-ng', 'sox', desktop.PYTHON]);
  let peers;
  try {
    screen = await desktop.startScreen();
    const vendor = await desktop.startVendor(SPOKEN);
    const busEnv = await desktop.startKeyring(tmp, { accessibility: 'desktop', display: screen.display });
    peers = { vendor, busEnv, wav: desktop.speechWav(tmp, SPOKEN, '150') };
  } catch (error) {
    return finish({ name: 'display and peers start', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'display and peers start');
  // ORVI_E2E_HINT picks cases by their tag, e.g. "de-125-settings".
  const only = process.env.ORVI_E2E_HINT ? process.env.ORVI_E2E_HINT.split(',') : null;
  for (const scale of [1.25, 1]) {
    for (const language of ['de', 'en']) {
      for (const view of ['typing', 'settings']) {
        if (only && !only.includes(`${language}-${Math.round(scale * 100)}-${view}`)) continue;
        await runOne(tmp, peers, { language, scale, view });
      }
    }
  }
  return finish();
}

void main();
