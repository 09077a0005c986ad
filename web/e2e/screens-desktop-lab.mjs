// What a user reads in the settings, at start and in the introduction, on a desktop as users have it: Xvfb
// with openbox, a session bus with a keyring and the accessibility bus, so that GTK's
// accessibility bridge loads in the program; every text is read over the accessibility bus as a
// screen reader reads it, and every click goes where that bus says the control is. Once in
// English and once in German:
//   - after one dictation by the recording shortcut, answered by the loopback vendor service with
//     a recipe that has no name, the Lab page heads its block "Online transcription · 1 run";
//   - with the model hub at a loopback port nobody listens on, a download started on the offline
//     dictation card says within seconds that it has no connection, not "Starting…";
//   - a session the service no longer accepts (its refresh answered 401) signs the application
//     window out at start, without any dictation: the sign-in banner ("Sign in to start
//     dictating.") and the notice "Session expired. Sign in again." show. The page's tree leaves
//     out the texts of these two, so they are known by their buttons ("Sign in", "Close") and
//     pictured when they first show;
//   - a new user's practice dictation fails signed out, "Continue to sign-in" leads to the
//     sign-in, a code from the email signs in there, and the practice card is offered again.
// Each start has a session bus and keyring of its own. ORVI_E2E_ONLY=lab, expired or practice
// runs those kinds of start. Screenshots go to ORVI_E2E_OUT. Prints "N passed, N failed".

import path from 'node:path';
import { check, cleanups, expect, finish, report, show, STARTUP_TIMEOUT_MS } from './harness.mjs';
import * as desktop from './desktop.mjs';
import { sleep, waitFor } from './desktop.mjs';
import { dictate, programLog, startField, startSelections } from './desktop-dictation.mjs';

const shotsDir = desktop.shotsDirOf('screens-desktop-lab');
const SPOKEN = 'Hallo, dies ist ein Test der Diktierfunktion.';

// What a user reads in each language (the tables' literal texts).
const WORDS = {
  en: {
    settings: 'Settings',
    lab: 'Lab',
    advanced: 'Advanced',
    recordingBlock: 'Transcription · 1 run',
    labBlock: 'Online transcription · 1 run',
    offline: 'Offline dictation',
    offlineSwitch: 'Use offline dictation',
    askAction: 'Download 740 MB',
    starting: 'Starting…',
    waiting: ['No connection to the download server. Trying again…', 'Waiting for a network connection…'],
    signedOut: 'Sign in to start dictating.',
    signIn: 'Sign in',
    intro: 'Introduction',
    record: 'Record',
    stop: 'Stop recording',
    toSignIn: 'Continue to sign-in',
    email: 'Email',
    sendLink: 'Send link',
    linkNotWorking: 'Link not working?',
    code: 'Code from the website',
    redeem: 'Confirm code',
    expired: 'Session expired. Sign in again.',
    close: 'Close',
  },
  de: {
    settings: 'Einstellungen',
    lab: 'Lab',
    advanced: 'Erweitert',
    recordingBlock: 'Transkription · 1 Lauf',
    labBlock: 'Online-Transkription · 1 Lauf',
    offline: 'Offline-Diktat',
    offlineSwitch: 'Offline diktieren',
    askAction: 'Download 740 MB',
    starting: 'Wird gestartet …',
    waiting: ['Keine Verbindung zum Downloadserver. Neuer Versuch …', 'Warte auf eine Netzwerkverbindung …'],
    signedOut: 'Melde dich an, um zu diktieren.',
    signIn: 'Anmelden',
    intro: 'Einführung',
    record: 'Aufnehmen',
    stop: 'Aufnahme stoppen',
    toSignIn: 'Weiter zur Anmeldung',
    email: 'E-Mail',
    sendLink: 'Link senden',
    linkNotWorking: 'Link funktioniert nicht?',
    code: 'Code von der Webseite',
    redeem: 'Code bestätigen',
    expired: 'Sitzung abgelaufen. Bitte erneut anmelden.',
    close: 'Schließen',
  },
};

let screen;
const xdotool = (...args) => screen.xdotool(...args);

function shot(id, name) {
  const done = screen.picture(path.join(shotsDir, `${name}.png`), id);
  expect(done.status === 0, `import failed: ${done.stderr}`);
}

const boxesOf = (pid, busEnv) => desktop.boxesOf(screen.display, busEnv, pid);
/** Every text the program's pages show, as a screen reader reads them (without the marks of embedded objects). */
const textsOf = (pid, busEnv) => {
  const page = desktop.pageOf(screen.display, busEnv, pid);
  return [...page.texts, ...page.names, ...page.fields.map(([, t]) => t)].map((t) => t.replace(/\ufffc/gu, '').trim()).filter(Boolean);
};
const nodeIn = (boxes, role, name, w) => boxes.find((b) => b.role === role && b.name === name && b.width > 0 && desktop.inside(b, w));
/** Scrolled by `steps` wheel clicks over the page, as a user does. */
function scrollDown(w, steps) {
  xdotool('mousemove', String(w.x + w.width - 60), String(w.y + Math.round(w.height / 2)));
  for (let i = 0; i < steps; i++) xdotool('click', '5');
}
const click = (b) => screen.click(b);

/** A start of the program with the profile `tag` in `language`, signed in as a user who signed in before. */
async function startSession(tmp, tag, language, { vendor, hubPort }, { newUser = false } = {}) {
  const dir = path.join(tmp, `home-${tag}`);
  // A session bus with a keyring of its own: a session ended in one start stays in its own keyring.
  const busEnv = await desktop.startKeyring(dir, { accessibility: 'desktop', display: screen.display });
  const home = await desktop.userHome(dir, {
    settings: newUser ? desktop.newUserSettings(language) : desktop.returningUserSettings(language, { showLab: true }),
    signedIn: !newUser,
  });
  const program = desktop.startUserProgram({
    screen,
    home,
    bus: busEnv,
    env: {
      ORVI_SERVICE_BASE_URL: desktop.serviceUrlOf(vendor),
      ORVI_MODEL_HUB_URL: `http://127.0.0.1:${hubPort}`,
      ORVI_SIMULATED_MICROPHONE: path.join(tmp, 'speech.wav'),
    },
    logs: { dir: shotsDir, stderr: `program-stderr-${tag}.log`, diagnostics: `program-diagnostics-${tag}.ndjson` },
  });
  // Ended before its logs are kept.
  cleanups.push(() => program.stop());
  const session = { ...program, busEnv, home };
  session.win = await program.appWindow(STARTUP_TIMEOUT_MS);
  session.log = programLog(home.diagnostics);
  session.db = home.db;
  return session;
}

/** Waits until the program's pages show `want(boxes)`; answers the boxes then. */
const boxesWhen = (what, session, busEnv, want, ms) => desktop.boxesWhen(screen, busEnv, session, what, want, ms);

/** Opens the settings by the gear at the title bar's left end; answers the boxes then. */
async function openSettings(session, busEnv, words) {
  xdotool('windowactivate', '--sync', session.win.id);
  return desktop.openSettingsByGear(screen, busEnv, session, session.win, words.settings);
}

/** The block titles of the Lab page's numbers ("<name> · <count> <runs>"), each once, in their order. */
const labTitles = (texts) => [...new Set(texts.filter((t) => / · \d+ \S+$/u.test(t)))];

const ONLY = process.env.ORVI_E2E_ONLY ? process.env.ORVI_E2E_ONLY.split(',') : null;
const wanted = (name) => ONLY === null || ONLY.includes(name);

/** One start with a dictation: the Lab page's numbers, then a download the hub never answers. */
async function labRound(tmp, peers, language) {
  const words = WORDS[language];
  const { vendor } = peers;
  let session;
  try {
    const refreshes = vendor.seen.filter((r) => r.route === 'POST /v1/auth/refresh').length;
    session = await startSession(tmp, `${language}-lab`, language, peers);
    await waitFor('the session refresh', () => vendor.seen.filter((r) => r.route === 'POST /v1/auth/refresh').length > refreshes);
    report(true, `${language}: the program starts signed in`);
  } catch (error) {
    report(false, `${language}: the program starts signed in`, error instanceof Error ? error.message : String(error));
    return;
  }
  const { busEnv } = session;
  const win = () => session.win;
  const env = { ...busEnv, DISPLAY: screen.display };
  const selections = await startSelections(env);
  const entry = await startField('entry', env);

  await check(`${language}: after one dictation the Lab page heads its block "${words.labBlock}"`, async () => {
    await sleep(1500);
    for (let attempt = 1; ; attempt++) {
      const record = await dictate({
        display: screen.display,
        target: entry,
        text: SPOKEN,
        vendor,
        log: session.log,
        db: session.db(),
        selections,
        alive: session.running,
      });
      if (record.arrived) break;
      if (attempt === 3) throw new Error(`no dictation in three tries: ${record.problem}: ${show(record)}`);
    }
    const boxes = await openSettings(session, busEnv, words);
    const lab = nodeIn(boxes, 'push button', words.lab, win());
    expect(lab, `no ${words.lab} in the settings' list: ${show(boxes.filter((b) => b.role === 'push button').map((b) => b.name))}`);
    click(lab);
    let titles = [];
    await waitFor(
      'the Lab page with its numbers',
      () => {
        session.alive();
        titles = labTitles(textsOf(session.pid, busEnv));
        return titles.length > 0;
      },
      20_000,
    ).catch(() => {
      shot(win().id, `${language}-lab-no-numbers`);
      throw new Error('the Lab page shows no numbers after the dictation');
    });
    // The numbers are at the page's foot.
    scrollDown(win(), 10);
    await sleep(600);
    shot(win().id, `${language}-lab`);
    // The stored recording is a run of its own (the default transcription), the service's answer the other.
    expect(show(titles) === show([words.recordingBlock, words.labBlock]), `the Lab page heads its blocks ${show(titles)}`);
  });

  await check(`${language}: with the model hub unreachable a download says so within seconds, not "${words.starting}"`, async () => {
    const boxes = await openSettings(session, busEnv, words);
    const advanced = nodeIn(boxes, 'push button', words.advanced, win());
    expect(advanced, `no ${words.advanced} in the settings' list`);
    click(advanced);
    const isSwitch = (n) => ['toggle button', 'check box', 'switch'].includes(n.role) && n.name === words.offlineSwitch && desktop.inside(n, win());
    // The offline dictation section opens by its heading; its switch asks before it downloads.
    const section = await boxesWhen('the offline dictation section', session, busEnv, (b) =>
      b.some((n) => n.name === words.offline && n.width > 0 && desktop.inside(n, win())),
    );
    if (!section.some(isSwitch)) click(section.find((n) => n.name === words.offline && n.width > 0 && desktop.inside(n, win())));
    const opened = await boxesWhen('the offline dictation switch', session, busEnv, (b) => b.some(isSwitch)).catch(() => {
      shot(win().id, `${language}-offline-no-switch`);
      throw new Error(`no switch: ${show(boxesOf(session.pid, busEnv).filter((n) => n.name.includes(words.offlineSwitch.slice(0, 7))))}`);
    });
    click(opened.find(isSwitch));
    const asked = await boxesWhen('the download question', session, busEnv, (b) => nodeIn(b, 'push button', words.askAction, win()));
    shot(win().id, `${language}-offline-asked`);
    click(nodeIn(asked, 'push button', words.askAction, win()));
    const clicked = Date.now();
    let seen = [];
    const said = await waitFor(
      'the card telling why nothing comes in',
      () => {
        session.alive();
        seen = [...new Set(textsOf(session.pid, busEnv).filter((t) => t.includes(' · ')))];
        return seen.find((t) => words.waiting.some((w) => t.endsWith(w)));
      },
      8_000,
    ).catch(() => {
      scrollDown(win(), 3);
      shot(win().id, `${language}-offline-download`);
      throw new Error(`${Date.now() - clicked} ms after Download the card reads ${show(seen)}`);
    });
    const after = Date.now() - clicked;
    scrollDown(win(), 3);
    await sleep(400);
    shot(win().id, `${language}-offline-download`);
    expect(!said.includes(words.starting), show(said));
    console.log(`     ${language}: ${after} ms after Download the card read ${show(said)}`);
  });

  await session.stop();
  await check(`${language}: the start with the dictation ran without a sanitizer's report`, async () => {
    desktop.expectNoSanitizerReport(session.stderr());
  });
}

/** A start with the session a user left behind, which the service no longer accepts. */
async function expiredRound(tmp, peers, language) {
  const words = WORDS[language];
  const { vendor } = peers;
  let session = null;
  vendor.state.refreshRejected = true;
  try {
    await check(`${language}: an expired session signs the window out at start, without a dictation: the sign-in banner and the notice show`, async () => {
      const refreshes = vendor.seen.filter((r) => r.route === 'POST /v1/auth/refresh').length;
      const sent = vendor.seen.filter((r) => r.route === 'POST /v1/transcribe').length;
      session = await startSession(tmp, `${language}-expired`, language, peers);
      // The banner is known by its text and its "Sign in", the notice by its text and its
      // "Close", each read over the accessibility bus as a screen reader reads them and pictured
      // when it first shows. The notice goes after some seconds, the banner stays.
      const seen = { banner: false, notice: false };
      let names = [];
      await waitFor(
        'the sign-in banner and the notice',
        () => {
          session.alive();
          const boxes = boxesOf(session.pid, session.busEnv);
          names = [...new Set(boxes.map((b) => b.name).filter(Boolean))];
          for (const [what, name, said] of [
            ['banner', words.signIn, words.signedOut],
            ['notice', words.close, words.expired],
          ]) {
            if (seen[what] || !nodeIn(boxes, 'push button', name, session.win)) continue;
            if (!boxes.some((b) => (b.text ?? '').includes(said) && desktop.inside(b, session.win))) continue;
            seen[what] = true;
            shot(session.win.id, `${language}-expired-${what}`);
          }
          return seen.banner && seen.notice;
        },
        45_000,
      ).catch(() => {
        shot(session.win.id, `${language}-expired`);
        const asked = vendor.seen.filter((r) => r.route === 'POST /v1/auth/refresh').length - refreshes;
        throw new Error(
          `after ${asked} refused refreshes, of the banner ${show(words.signedOut)} with ${show(words.signIn)} and the notice ${show(words.expired)} with ${show(words.close)} the window showed ${show(seen)}; its controls ${show(names)}`,
        );
      });
      shot(session.win.id, `${language}-expired`);
      expect(vendor.seen.filter((r) => r.route === 'POST /v1/transcribe').length === sent, 'a dictation was sent');
    });
  } finally {
    vendor.state.refreshRejected = false;
    await session?.stop();
  }
  if (session === null) return;
  await check(`${language}: the start with the expired session ran without a sanitizer's report`, async () => {
    desktop.expectNoSanitizerReport(session.stderr());
  });
}

/** A new user's practice fails signed out; signing in with a code from the email offers the practice again. */
async function practiceRound(tmp, peers, language) {
  const words = WORDS[language];
  let session = null;
  await check(`${language}: a practice failed signed out leads to the sign-in; a code signs in and the practice is offered again`, async () => {
    session = await startSession(tmp, `${language}-practice`, language, peers, { newUser: true });
    const { busEnv } = session;
    const win = () => session.win;
    // The introduction's card over the typing view, whose own Record button lies beneath it.
    const card = (boxes) => boxes.find((b) => b.role === 'dialog' && b.name === words.intro && b.width > 0);
    const button = (boxes, name) => {
      const within = card(boxes);
      return within ? nodeIn(boxes, 'push button', name, within) : undefined;
    };
    const when = (what, name, ms = 30_000) => boxesWhen(what, session, busEnv, (b) => button(b, name), ms).then((b) => button(b, name));
    const type = (field, value) => {
      click(field);
      xdotool('type', '--delay', '40', value);
    };
    click(await when('the practice card', words.record, STARTUP_TIMEOUT_MS));
    click(await when('the stop button', words.stop));
    click(await when('the way to the sign-in', words.toSignIn));
    const start = await boxesWhen('the email field', session, busEnv, (b) => nodeIn(b, 'entry', words.email, win()));
    shot(win().id, `${language}-practice-sign-in`);
    type(nodeIn(start, 'entry', words.email, win()), 'ada@example.test');
    click(await when('the send button', words.sendLink, 10_000));
    click(await when('the code offer', words.linkNotWorking));
    const code = await boxesWhen('the code field', session, busEnv, (b) => nodeIn(b, 'entry', words.code, win()));
    type(nodeIn(code, 'entry', words.code, win()), 'GOOD-CODE');
    click(await when('the confirm button', words.redeem, 10_000));
    await boxesWhen('the practice card again', session, busEnv, (b) => button(b, words.record) && !nodeIn(b, 'entry', words.email, win())).catch((error) => {
      shot(win().id, `${language}-practice-not-again`);
      throw error;
    });
    await sleep(400);
    shot(win().id, `${language}-practice-again`);
    expect(
      peers.vendor.seen.some((r) => r.route === 'POST /v1/auth/exchange'),
      'the code never reached the service',
    );
  });
  await session?.stop();
  if (session === null) return;
  await check(`${language}: the start for the practice ran without a sanitizer's report`, async () => {
    desktop.expectNoSanitizerReport(session.stderr());
  });
}

async function main() {
  const tmp = await desktop.beginDesktopRun('screens-desktop-lab', ['Xvfb', 'openbox', 'xdotool', 'import', 'espeak-ng', 'sox', desktop.PYTHON]);
  let peers;
  try {
    desktop.speechWav(tmp, SPOKEN, '150');
    screen = await desktop.startScreen();
    peers = { vendor: await desktop.startVendor(SPOKEN), hubPort: await desktop.closedPort() };
  } catch (error) {
    return finish({ name: 'display and peers start', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'display and peers start');
  for (const language of ['en', 'de']) {
    if (wanted('lab')) await labRound(tmp, peers, language);
    if (wanted('expired')) await expiredRound(tmp, peers, language);
    if (wanted('practice')) await practiceRound(tmp, peers, language);
  }
  return finish();
}

void main();
