// Text actions on the desktop windows (GTK + WebKit), driven from outside like a user, on a
// desktop as users have it: Xvfb with openbox, a session bus with a keyring and the
// accessibility bus, so that GTK's accessibility bridge loads in the program and in the GTK
// entry typed into. A dictation by the recording shortcut goes into the entry and is confirmed
// there by the read-back; then the chips are clicked with the pointer where the accessibility
// bus says they are: on the application window's live card, on an older card opened from the
// list, and on the pill. Each click must reach the vendor's service (the loopback peer) with the
// dictation's text, log the action, and end with the answer as the dictation's text; the pill's
// "Click to copy" tooltip lies outside the pill, off its chips. Once in English and once in German
// (a new start with the German profile, the interface at 125 %: GDK_DPI_SCALE=1.25), where the
// dialog for a long file dropped on the window keeps its buttons inside the window. Screenshots go to ORVI_E2E_OUT. Prints "N passed, N failed".

import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { check, expect, finish, report, results, show, STARTUP_TIMEOUT_MS, WAIT_MS } from './harness.mjs';
import * as desktop from './desktop.mjs';
import { sleep, waitFor } from './desktop.mjs';
import { dictate, programLog, startField, startSelections } from './desktop-dictation.mjs';
import { checkTooltip } from './tooltips.mjs';

const shotsDir = desktop.shotsDirOf('screens-desktop-actions');
const SPOKEN = 'Hallo, dies ist ein Test der Diktierfunktion.';
const CHIPS = {
  en: { improve: 'Improve', shorten: 'Shorten', copyHint: 'Click to copy' },
  de: { improve: 'Verbessern', shorten: 'Kürzen', copyHint: 'Klicken zum Kopieren' },
};
// What else a user reads in each language; the German start has the interface at 125 %.
const WORDS = {
  en: {
    scale: 1,
    importTitle: 'Transcribe this file?',
    cancel: 'Cancel',
    start: 'Transcribe',
  },
  de: {
    scale: 1.25,
    importTitle: 'Datei transkribieren?',
    cancel: 'Abbrechen',
    start: 'Transkribieren',
  },
};

let screen;
const xdotool = (...args) => screen.xdotool(...args);
const shot = (name) => screen.picture(path.join(shotsDir, `${name}.png`));

/** One session of the program with its own profile in `language`, the entry and the selections. */
async function startSession(tmp, language, busEnv, vendor) {
  const home = await desktop.userHome(path.join(tmp, `home-${language}`), { settings: desktop.returningUserSettings(language), signedIn: true });
  const program = desktop.startUserProgram({
    screen,
    home,
    bus: busEnv,
    env: {
      ORVI_SERVICE_BASE_URL: desktop.serviceUrlOf(vendor),
      ORVI_SIMULATED_MICROPHONE: path.join(tmp, 'speech.wav'),
      GDK_DPI_SCALE: String(WORDS[language].scale),
    },
    logs: { dir: shotsDir, stderr: `program-stderr-${language}.log`, diagnostics: `program-diagnostics-${language}.ndjson` },
  });
  const app = await program.appWindow(STARTUP_TIMEOUT_MS);
  await waitFor('the session refresh', () => vendor.seen.some((r) => r.route === 'POST /v1/auth/refresh'));
  // The application window takes the focus once its page has drawn; the dictations come after.
  await waitFor('the application window active', () => screen.activeWindow() === app.id, 15_000).catch(() => null);
  await sleep(1500);
  return { ...program, log: programLog(home.diagnostics), db: home.db };
}

/**
 * Runs `work` (a dictation) with the pointer resting on the pill from its first showing on, as a
 * user reaching for its chips does: the pill stays on the screen while the pointer is over it,
 * however long a busy machine's read-back takes. The pointer stays there after `work`.
 */
async function withPointerOnPill(pid, work) {
  const hold = setInterval(() => {
    const pill = screen.pillWindowOf(pid);
    if (pill) xdotool('mousemove', String(pill.x + 170), String(pill.y + 20));
  }, 250);
  try {
    return await work();
  } finally {
    clearInterval(hold);
  }
}

/** The buttons named `name` the program shows, in screen pixels, as the accessibility bus tells. */
const buttonsOf = (pid, busEnv, name) => desktop.buttonsOf(screen.display, busEnv, pid, name);

/**
 * Clicks the middle of the first enabled button named `name` inside the window `win`; `before`
 * runs before each look (the pill unfolds its chips while the pointer is over it).
 */
async function clickButton(pid, busEnv, name, win, before = () => {}) {
  const button = await waitFor(
    `the button ${name}`,
    () => {
      before();
      return buttonsOf(pid, busEnv, name).find((b) => b.enabled && desktop.inside(b, win()));
    },
    20_000,
  );
  xdotool('mousemove', String(button.x + Math.round(button.width / 2)), String(button.y + Math.round(button.height / 2)));
  await sleep(150);
  xdotool('click', '1');
  return button;
}

async function main() {
  const tmp = await desktop.beginDesktopRun('screens-desktop-actions', ['Xvfb', 'openbox', 'xdotool', 'import', 'espeak-ng', 'sox', 'sqlite3', desktop.PYTHON]);

  let vendor;
  let busEnv;
  let entry;
  let selections;
  try {
    desktop.speechWav(tmp, SPOKEN, '150');
    screen = await desktop.startScreen();
    vendor = await desktop.startVendor(SPOKEN);
    busEnv = await desktop.startKeyring(tmp, { accessibility: 'desktop', display: screen.display });
    selections = await startSelections({ ...busEnv, DISPLAY: screen.display });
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
    entry = await startField('entry', { ...busEnv, DISPLAY: screen.display });
    report(true, `${language}: the program starts`, '');
    const pid = session.pid;
    const alive = session.running;
    const appWindow = () => screen.appWindowOf(pid);
    /** Brings the application window to the front; a busy X server may miss it in one search. */
    const activateApp = async () => {
      const win = await waitFor('the application window', appWindow, 15_000);
      xdotool('windowactivate', '--sync', win.id);
    };

    /** A dictation into the entry that the read-back confirms; answers its id and text. */
    const confirmedDictation = async (text) => {
      for (let attempt = 1; attempt <= 3; attempt++) {
        const record = await dictate({ display: screen.display, target: entry, text, vendor, log: session.log, db: session.db(), selections, alive });
        expect(record.problem === null && record.arrived, `${record.problem}: ${show(record)}`);
        if (record.outcome === 'inserted') {
          const id = desktop.sqlite(session.db(), 'SELECT id FROM dictations ORDER BY doc_id DESC LIMIT 1');
          return { id, text };
        }
      }
      throw new Error('no insertion was confirmed by the read-back in three dictations');
    };
    const storedText = (id) => desktop.sqlite(session.db(), `SELECT text FROM dictations WHERE id='${id}'`);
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

    const words = WORDS[language];
    const scaled = `${language} at ${Math.round(words.scale * 100)} %`;
    /** The nodes of the application window as the accessibility bus reports them, once `want` holds. */
    const appNodesWhen = (what, want) =>
      waitFor(what, () => {
        session.alive();
        const win = appWindow();
        const nodes = win ? desktop.boxesOf(screen.display, busEnv, pid).filter((b) => desktop.inside(b, { ...win, height: 10_000 })) : [];
        return want(nodes) ? { win, nodes } : null;
      });
    const outside = (nodes, win) =>
      nodes.filter((b) => !desktop.inside(b, win)).map((b) => `${b.name || b.text} ${b.width}×${b.height}+${b.x - win.x}+${b.y - win.y}`);

    await check(`${scaled}: the dialog for a long file dropped on the window keeps its buttons inside the window`, async () => {
      const long = path.join(tmp, `lang-${language}.wav`);
      const made = spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', long, 'synth', '301', 'sine', '440', 'vol', '0.02'], { encoding: 'utf8' });
      expect(made.status === 0, `sox: ${made.stderr}`);
      await desktop.dragFileOnto(screen, { ...desktop.userEnv(), ...busEnv, DISPLAY: screen.display }, long, () => {
        // Onto the record bar at the bottom of the typing view.
        const win = appWindow();
        return { x: win.x + Math.round(win.width / 2), y: win.y + win.height - 55 };
      });
      const { win, nodes } = await appNodesWhen('the import dialog', (n) => n.some((b) => b.role === 'dialog' && b.name === words.importTitle));
      await sleep(500);
      shot(`${language}-import-dialog`);
      const dialog = nodes.find((b) => b.role === 'dialog' && b.name === words.importTitle);
      const buttons = nodes.filter((b) => b.role === 'push button' && (b.name === words.cancel || b.name === words.start));
      expect(buttons.length === 2, `the dialog's buttons: ${show(buttons.map((b) => b.name))}`);
      const off = outside([dialog, ...buttons], win);
      expect(off.length === 0, `outside the window (${win.width}×${win.height}): ${show(off)}`);
      screen.click(buttons.find((b) => b.name === words.cancel));
      await appNodesWhen('the dialog closed', (n) => !n.some((b) => b.role === 'dialog' && b.name === words.importTitle));
    });

    await check(`${language}: "${chip.improve}" on the application window's live card reaches the service and is applied`, async () => {
      session.alive();
      expect(second, 'no confirmed dictation');
      await activateApp();
      await sleep(800);
      await actionReachesService('live-card', second.id, second.text, `Zweites Diktat ohne Fehler, ${language}.`, () =>
        clickButton(pid, busEnv, chip.improve, appWindow),
      );
    });

    await check(`${language}: "${chip.shorten}" on an older card opened from the list reaches the service and is applied`, async () => {
      session.alive();
      expect(first, 'no confirmed dictation');
      await activateApp();
      await clickButton(pid, busEnv, first.text, appWindow).catch(async () => {
        throw new Error(`no row of ${show(first.text)} to open`);
      });
      await sleep(800);
      await actionReachesService('opened-card', first.id, first.text, `Erstes Diktat, ${language}.`, () => clickButton(pid, busEnv, chip.shorten, appWindow));
    });

    await check(`${language}: "${chip.improve}" on the pill reaches the service and is applied`, async () => {
      session.alive();
      // On a busy machine the read-back can outlast the finished pill's time on the screen; a pill
      // that hid before its chip was reached is met again after the next dictation.
      const hid = new Error('the pill hid before its chip was clicked');
      for (let attempt = 1; ; attempt++) {
        const third = await withPointerOnPill(pid, () => confirmedDictation(`Drittes Diktat für die Kachel, ${language}.`));
        const pill = await waitFor('the pill', () => screen.pillWindowOf(pid), 5000).catch(() => null);
        try {
          if (pill === null) throw hid;
          await actionReachesService('pill', third.id, third.text, `Drittes Diktat für die schöne Kachel, ${language}.`, () =>
            clickButton(
              pid,
              busEnv,
              chip.improve,
              () => {
                const shown = screen.pillWindowOf(pid);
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

    await check(`${language}: the pill's tooltip "${chip.copyHint}" lies outside the pill, off its chips`, async () => {
      session.alive();
      // As for the chip: a pill that hid on a busy machine before its text was reached is met
      // again after the next dictation.
      for (let attempt = 1; ; attempt++) {
        await withPointerOnPill(pid, () => confirmedDictation(`Viertes Diktat für den Hinweis, ${language}.`));
        const pill = await waitFor('the pill', () => screen.pillWindowOf(pid), 10_000).catch(() => null);
        let seen = [];
        const controls =
          pill &&
          (await waitFor(
            "the pill's text and chips",
            () => {
              seen = desktop.boxesOf(screen.display, busEnv, pid).filter((b) => desktop.inside(b, pill));
              const shown = seen.filter((b) => b.role === 'push button' || b.role === 'toggle button');
              return shown.some((b) => b.name.endsWith(chip.copyHint)) && shown.some((b) => b.name === chip.improve) ? shown : null;
            },
            20_000,
          ).catch(() => null));
        if (controls) {
          const control = controls.find((b) => b.name.endsWith(chip.copyHint));
          await checkTooltip(screen.display, {
            control,
            text: chip.copyHint,
            clear: [pill, ...controls.filter((b) => b !== control)],
            picture: path.join(shotsDir, `${language}-pill-tooltip.png`),
          });
          return;
        }
        if (attempt === 3)
          throw new Error(`the pill ${show(pill)} showed no text and chips in three dictations: ${show(seen.map((b) => `${b.role}:${b.name}`))}`);
      }
    });

    await check(`${language}: the program is still running and ends on SIGTERM`, async () => {
      session.alive();
      process.kill(pid, 'SIGTERM');
      await waitFor('the program ended', () => !session.running(), WAIT_MS);
      desktop.expectNoSanitizerReport(session.stderr());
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
