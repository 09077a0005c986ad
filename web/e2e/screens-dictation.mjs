// End-to-end run of one dictation against the real program: espeak-ng speaks a sentence into a
// WAV file that the program plays as its microphone, the recording shortcut is pressed with
// xdotool under Xvfb to start and again to stop, the recording becomes a dictation with its
// Ogg/Opus audio and a cloud run answered by a loopback vendor service, `transcribe:done`
// reaches the controller and the application window, and the history file passes sqlite3's
// integrity check; a session the service rejects during a dictation signs every window out, and
// the pill's sign-in opens the Account page. A private session bus with an unlocked keyring holds
// the session. Prints "N passed, N failed".

import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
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
  WAIT_MS,
} from './harness.mjs';
import { findFile, speechWav, sqlite, startDesktopProgram, waitFor } from './desktop.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shotsDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-dictation'));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const SPOKEN = 'Hallo, dies ist ein Test der Diktierfunktion.';
const ANSWER = 'Hallo, dies ist ein Test der Diktierfunktion';

async function main() {
  armOverallTimeout(RUN_TIMEOUT_MS);
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  for (const tool of ['Xvfb', 'xdotool', 'espeak-ng', 'sox', 'sqlite3']) {
    if (spawnSync('which', [tool]).status !== 0) return finish({ name: 'setup', detail: `${tool} is missing` });
  }
  await mkdir(shotsDir, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-dictation-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));

  let app;
  let main;
  let display;
  let xdg;
  let vendor;
  try {
    const wav = speechWav(tmp, SPOKEN, '150');
    let windows;
    let applicationWindow;
    let program;
    ({ display, vendor, xdg, windows, applicationWindow, program } = await startDesktopProgram({ tmp, answer: ANSWER, microphone: wav, webRoot: webRoot() }));
    const context = await launchBrowser(path.join(tmp, 'chromium'));
    ({ page: app } = await openWindowPage(context, applicationWindow));
    await skipOnboarding(app);
    ({ page: main } = await openWindowPage(context, windows.get('main')));
    // The shortcut's recording shows the pill and waits for its page to be ready.
    await openWindowPage(context, await program.waitForWindow('pill', WAIT_MS));
  } catch (error) {
    return finish({ name: 'program, display and pages start', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'program, display and pages start');

  const names = ['recording:started', 'recording:stopped', 'transcribe:done', 'recording:error', 'transcribe:failed'];
  await recordEventsIn(main, names);
  await recordEventsIn(app, ['transcribe:done']);
  const key = () => spawnSync('xdotool', ['key', 'ctrl+space'], { env: { ...process.env, DISPLAY: display } });

  await check('signed in: the session is stored and its token refreshed from the service', async () => {
    // Stored through the controller window: the application window hears of it as of any sign-in
    // made in another window, and is ready to dictate from then on.
    const stored = await invokeIn(main, 'set_auth_session', {
      value: JSON.stringify({ email: 'ada@example.test', refresh_token: 'r-1', sub: 'u-1' }),
    });
    expect(stored.ok, show(stored));
    const refreshed = await invokeIn(app, 'auth_refresh', { force: true });
    expect(refreshed.ok && refreshed.value?.ok === true, show(refreshed));
    await app.waitForFunction(() => document.querySelector('.credit-banner[data-banner-key="readiness:signed_out"]') === null, null, { timeout: WAIT_MS });
  });

  let dictationId = null;
  await check('the shortcut starts a recording from the simulated microphone', async () => {
    // The controller registers the shortcut once its settings are in.
    const started = await waitFor('recording:started', async () => {
      key();
      const seen = await waitFor('an answer to the shortcut', async () => (await eventsIn(main)).length > 0 || null, 2000).catch(() => null);
      if (!seen) return null;
      return (await eventsIn(main)).find((e) => e.event === 'recording:started') ?? null;
    });
    dictationId = started.payload.id;
    expect(/^recording-\d+-\d+$/.test(dictationId), `id ${show(dictationId)}`);
    expect(started.payload.slot === 'transcription' && started.payload.audioSampleRate === 48000, show(started.payload));
  });

  await check('the second press stops it; the run commits the service text and transcribe:done reaches the windows', async () => {
    expect(dictationId !== null, 'no recording started');
    await new Promise((r) => setTimeout(r, 2500));
    key();
    const stopped = await waitFor('recording:stopped', async () => (await eventsIn(main)).find((e) => e.event === 'recording:stopped'));
    expect(stopped.payload.id === dictationId && stopped.payload.durationMsRaw > 1000, show(stopped.payload));
    expect(typeof stopped.payload.audioPath === 'string' && stopped.payload.audioPath.endsWith('.ogg'), show(stopped.payload));
    const done = await waitFor('transcribe:done', async () => (await eventsIn(main)).find((e) => e.event === 'transcribe:done'));
    expect(done.payload.dictationId === dictationId && done.payload.response.text === ANSWER, show(done.payload));
    const inApp = await waitFor('transcribe:done in the application window', async () => (await eventsIn(app)).find((e) => e.event === 'transcribe:done'));
    expect(inApp.payload.dictationId === dictationId, show(inApp.payload));
    const problems = (await eventsIn(main)).filter((e) => e.event === 'recording:error' || e.event === 'transcribe:failed');
    expect(problems.length === 0, show(problems));
    const upload = vendor.seen.find((r) => r.route === 'POST /v1/transcribe');
    expect(upload && upload.headers.authorization?.startsWith('Bearer e30.'), show(vendor.seen.map((r) => r.route)));
  });

  await check('the history holds the dictation with its Ogg/Opus audio and one cloud run, and passes the integrity check', async () => {
    const db = findFile(xdg.XDG_DATA_HOME, 'orvi-typing.db');
    expect(db !== null, 'no history file');
    expect(sqlite(db, 'PRAGMA integrity_check') === 'ok', 'integrity check failed');
    const row = sqlite(db, `SELECT text||'|'||audio_path FROM dictations WHERE id='${dictationId}'`);
    const [text, audioPath] = row.split('|');
    expect(text === ANSWER, `row ${show(row)}`);
    const audio = readFileSync(path.join(path.dirname(db), audioPath));
    expect(audio.subarray(0, 4).toString('latin1') === 'OggS' && audio.includes(Buffer.from('OpusHead')), 'the audio is not Ogg/Opus');
    expect(sqlite(db, `SELECT COUNT(*) FROM dictation_runs WHERE dictation_id='${dictationId}' AND recognition_source='cloud'`) === '1', 'no cloud run');
  });

  await check('a failing service: the run fails, the application window warns "service_down" until the failure is forgotten', async () => {
    vendor.state.failing = true;
    const started = await invokeIn(app, 'start_recording', { request: { slot: 'transcription' } });
    expect(started.ok, show(started));
    await new Promise((r) => setTimeout(r, 1500));
    const stopped = await invokeIn(app, 'stop_recording', { recordingId: started.value.id });
    expect(stopped.ok && stopped.value.id === started.value.id, show(stopped));
    const failed = await waitFor('transcribe:failed', async () => (await eventsIn(main)).find((e) => e.event === 'transcribe:failed'));
    expect(failed.payload.dictationId === started.value.id && failed.payload.error.code === 'internal', show(failed.payload));
    const state = await invokeIn(app, 'dictation_service_state');
    expect(state.ok && state.value.state === 'service_down' && state.value.recheckInMs > 170_000, show(state));
    // The watcher refreshes on the published run end.
    const warning = app.locator('[data-banner-key="service:service_down"]');
    await warning.waitFor({ timeout: WAIT_MS });
    await app.screenshot({ path: path.join(shotsDir, 'service-down.png') });
    const forgot = await invokeIn(app, 'dictation_forget_service_failure');
    expect(forgot.ok && forgot.value.state === 'ok' && forgot.value.recheckInMs === null, show(forgot));
    await warning.waitFor({ state: 'detached', timeout: WAIT_MS });
    vendor.state.failing = false;
  });

  await check('a second start while one records is refused', async () => {
    const started = await invokeIn(app, 'start_recording', { request: { slot: 'transcription' } });
    expect(started.ok, show(started));
    const again = await invokeIn(app, 'start_recording', { request: { slot: 'transcription' } });
    expect(!again.ok && show(again.error).includes('A recording is already active.'), show(again));
    const cancelled = await invokeIn(app, 'cancel_recording', { recordingId: started.value.id });
    expect(cancelled.ok, show(cancelled));
  });

  // The core's own refresh (for a dictation) is the one the service rejects: the windows must not
  // go on showing the account, and the pill's sign-in must lead to it.
  await check('a session the service rejects during a dictation: every window signs out, the pill asks to sign in and its button opens the Account page', async () => {
    let pill = null;
    for (const p of app.context().pages()) if (p.url().includes('pill.html')) pill = p;
    expect(pill !== null, 'no pill page');
    // A short-lived token, in the core's cache as well as in the window, then a lapse of it.
    vendor.state.expiresIn = 60;
    const stored = await invokeIn(main, 'set_auth_session', { value: JSON.stringify({ email: 'ada@example.test', refresh_token: 'r-1', sub: 'u-1' }) });
    expect(stored.ok, show(stored));
    const refreshed = await invokeIn(app, 'auth_refresh', { force: true });
    expect(refreshed.ok && refreshed.value?.expiresIn === 60, show(refreshed));
    await app.waitForFunction(() => document.querySelector('.credit-banner[data-banner-key="readiness:signed_out"]') === null, null, { timeout: WAIT_MS });
    // The core hands the cached token out until 30 s before its end.
    await new Promise((r) => setTimeout(r, 31_000));
    vendor.state.refreshRejected = true;
    const before = (await eventsIn(main)).length;
    key();
    await waitFor('recording:started', async () => (await eventsIn(main)).slice(before).find((e) => e.event === 'recording:started'));
    await new Promise((r) => setTimeout(r, 1500));
    key();
    await waitFor('transcribe:failed', async () => (await eventsIn(main)).slice(before).find((e) => e.event === 'transcribe:failed' || e.event === 'recording:error'));
    const session = await invokeIn(app, 'get_auth_session');
    expect(session.ok && session.value === null, `stored session ${show(session)}`);
    await app.locator('.credit-banner[data-banner-key="readiness:signed_out"]').waitFor({ timeout: WAIT_MS });
    const signIn = pill.getByRole('button', { name: /^(Sign in|Anmelden)$/ });
    await signIn.waitFor({ timeout: WAIT_MS });
    await pill.screenshot({ path: path.join(shotsDir, 'session-rejected-pill.png') });
    await signIn.click();
    await app.locator('.st-panel[data-page="Account"] .signin').waitFor({ timeout: WAIT_MS });
    expect((await app.getByTestId('account-email').count()) === 0, 'the Account page still shows an account');
    await app.screenshot({ path: path.join(shotsDir, 'session-rejected-account.png') });
    vendor.state.refreshRejected = false;
    vendor.state.expiresIn = 3600;
  });

  return finish();
}

void main();
