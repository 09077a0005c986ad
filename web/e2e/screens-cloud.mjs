// The account and the cloud against the real program: dictations from the simulated microphone
// (espeak-ng speech) go up to a loopback vendor service that refuses them the way the real one
// does, and the application window's dictation card and banner say why, in English and German.
// A 401 on the upload makes the program check the session at once: rejected, every window signs
// out and the card asks to sign in (also for the next dictation, never as a lack of credits);
// accepted, the card offers a retry that goes up at once with the new token. A 402 shows the
// no-credits text with Top up, which opens the Account page, and Retry, which fails again while
// the credits are used up and transcribes once they are topped up; a 500 or 503 names a problem of the
// service (not "offline") in the card and the banner; a 429 with Retry-After is sent again no
// sooner than asked; a text action whose stream stalls ends with its own notice. A private
// session bus with an unlocked keyring holds the session. Screenshots go to ORVI_E2E_OUT.
// Prints "N passed, N failed".

import http from 'node:http';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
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
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { jwt, signIn, speechWav, startKeyring, VENDOR_LIMITS, waitFor } from './desktop.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shotsDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-cloud'));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
const SPOKEN = 'Das ist ein kurzer Test der Verbindung zum Dienst.';
const ANSWER = 'Das ist ein kurzer Test der Verbindung zum Dienst';
const shot = (page, name) => page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The vendor service: refresh (accepted with a new token each time, or rejected), limits,
 * catalogue, the upload (answered from `state.uploads`, a queue of refusals, else the result)
 * and the chat stream of the text actions (`state.chat` "stall": one piece, then nothing).
 */
function startService() {
  const seen = [];
  const state = { refreshRejected: false, refreshes: 0, uploads: [], chat: null, stalls: [] };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('latin1');
      const route = `${req.method} ${req.url.split('?')[0]}`;
      const entry = { route, at: Date.now(), authorization: req.headers.authorization ?? '' };
      seen.push(entry);
      const json = (status, value, headers = {}) => {
        res.writeHead(status, { 'content-type': 'application/json', ...headers });
        res.end(JSON.stringify(value));
        entry.answeredAt = Date.now();
      };
      if (route === 'POST /v1/auth/refresh') {
        if (state.refreshRejected) return json(401, { error: { code: 'session_expired' } });
        state.refreshes += 1;
        return json(200, { access_token: jwt({ email: 'ada@example.test', sub: 'u-1', n: state.refreshes }), expires_in: 3600 });
      }
      if (route === 'GET /v1/capabilities') return json(200, VENDOR_LIMITS);
      if (route === 'GET /v1/catalog') {
        return json(200, {
          version: 3,
          providers: [{ id: 'orvi', name: 'Orvi', kind: 'managed' }],
          models: [{ id: 'dictation-direct-primary', provider: 'orvi', vendor: 'v', name: 'Direct', kind: 'asr' }],
          transcription: { idempotency: 1 },
        });
      }
      if (route === 'POST /v1/transcribe') {
        const refusal = state.uploads.shift();
        if (refusal !== undefined) return json(refusal.status, refusal.body ?? {}, refusal.headers ?? {});
        const requestId = /"request_id":"([^"]+)"/.exec(body)?.[1] ?? '';
        const result = { text: ANSWER, recipe_id: 'r1', slot: 'transcription', credits_used: 1, total_ms: 90, stages: [], request_id: requestId };
        res.writeHead(200, { 'content-type': 'text/event-stream', 'x-orvi-transcription-idempotency': '1' });
        res.end(`event: stage\ndata: {"kind":"asr","ms":5}\n\nevent: result\ndata: ${JSON.stringify(result)}\n\n`);
        return;
      }
      if (route === 'POST /v1/chat/completions' && state.chat === 'stall') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: 'Ein Anfang' } }] })}\n\n`);
        state.stalls.push(res);
        return;
      }
      json(404, {});
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(
        () =>
          new Promise((r) => {
            for (const res of state.stalls) res.destroy();
            server.closeAllConnections();
            server.close(r);
          }),
      );
      resolve({ port: server.address().port, seen, state });
    });
  });
}

async function main() {
  armOverallTimeout(RUN_TIMEOUT_MS);
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  for (const tool of ['espeak-ng', 'sox']) {
    if (spawnSync('which', [tool]).status !== 0) return finish({ name: 'setup', detail: `${tool} is missing` });
  }
  await mkdir(shotsDir, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-cloud-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));

  let app;
  let main;
  let service;
  try {
    const wav = speechWav(tmp, SPOKEN, '150');
    service = await startService();
    const bus = await startKeyring(tmp);
    const program = startProgram({
      bin: path.resolve(process.env.ORVI_BIN),
      webRoot: webRoot(),
      env: {
        ...(await makeXdgEnv(tmp)),
        ...bus,
        ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${service.port}/v1`,
        ORVI_SIMULATED_MICROPHONE: wav,
      },
      needLabels: ['main'],
      timeoutMs: STARTUP_TIMEOUT_MS,
    });
    cleanups.push(() => program.stop());
    const { windows, applicationWindow } = await program.ready;
    const context = await launchBrowser(path.join(tmp, 'chromium'));
    ({ page: app } = await openWindowPage(context, applicationWindow));
    await signIn(app);
    await skipOnboarding(app);
    ({ page: main } = await openWindowPage(context, windows.get('main')));
  } catch (error) {
    return finish({ name: 'program and pages start', detail: error instanceof Error ? error.message : String(error) });
  }
  report(true, 'program and pages start');
  await recordEventsIn(main, ['transcribe:done', 'transcribe:failed']);

  const card = app.locator('[data-card="open"]');
  const alertOf = async () => {
    const alert = card.locator('.typing-alert');
    if ((await alert.count()) === 0) return null;
    // The card may fold back into its row between two reads: then this read shows nothing.
    const read = async (selector) => (await alert.locator(selector).innerText({ timeout: 2000 })).trim();
    try {
      return {
        short: await read('.typing-alert-text strong'),
        long: await read('.typing-alert-text span'),
        buttons: (await alert.locator('button').allInnerTexts()).map((b) => b.trim()),
      };
    } catch {
      return null;
    }
  };
  /**
   * Clicks the card's alert button `label` until `done` holds, opening the card again where it
   * folded meanwhile. A click whose wait timed out may still have landed: `done` decides.
   */
  const clickAlertButton = async (label, done) => {
    await waitFor(`the card's ${label} button to take effect`, async () => {
      if (await done()) return true;
      await openCard();
      await card
        .locator('.typing-alert button', { hasText: label })
        .click({ timeout: 5000 })
        .catch(() => {});
      return done();
    });
  };
  const setLanguage = async (lang) => {
    const loaded = await invokeIn(app, 'typing_settings_load');
    expect(loaded.ok, show(loaded));
    const saved = await invokeIn(app, 'typing_settings_save', {
      base: loaded.value,
      value: { ...loaded.value, general: { ...loaded.value.general, language: lang } },
    });
    expect(saved.ok, show(saved));
    await app.reload({ waitUntil: 'load' });
    await app.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
  };
  /** The card's alert once it shows `want` (short, long, buttons), in the current language. */
  const alertShows = async (what, want) => {
    let last = null;
    await waitFor(what, async () => {
      await openCard();
      last = await alertOf();
      return last !== null && show(last) === show(want);
    }).catch(async (error) => {
      await shot(app, `failed-${what.replaceAll(' ', '-')}`);
      const view = await app.evaluate(() => document.querySelector('[data-card="open"]')?.outerHTML.slice(0, 1500) ?? null);
      throw new Error(`${error.message}; the card shows ${show(last)}; the view ${show(view)}`);
    });
  };
  /** Records from the simulated microphone, stops, and waits for the run's end; answers it. */
  const dictate = async () => {
    const before = (await eventsIn(main)).length;
    const started = await invokeIn(app, 'start_recording', { request: { slot: 'transcription' } });
    expect(started.ok, show(started));
    await sleep(1500);
    const stopped = await invokeIn(app, 'stop_recording', { recordingId: started.value.id });
    expect(stopped.ok, show(stopped));
    const ended = await waitFor('the end of the run', async () =>
      (await eventsIn(main)).slice(before).find((e) => e.event === 'transcribe:done' || e.event === 'transcribe:failed'),
    ).catch(async (error) => {
      throw new Error(`${error.message}; the owner state ${show(await invokeIn(app, 'get_owner_state')).slice(0, 1500)}`);
    });
    return { id: started.value.id, ended };
  };
  /** The history row of `id` shows `want` (short text, buttons); then it is opened as the card. */
  const rowShowsThenOpen = async (id, want) => {
    const row = app.locator(`.typing-row[data-dictation="${id}"]`);
    let last = null;
    await waitFor(`the row of ${id}`, async () => {
      if ((await row.count()) === 0) return false;
      try {
        last = {
          short: (await row.locator('.typing-row-alert > span').innerText({ timeout: 2000 })).trim(),
          buttons: (await row.locator('.typing-row-alert button').allInnerTexts()).map((b) => b.trim()),
        };
      } catch {
        return false; // the row became the card, or was drawn anew
      }
      return show(last) === show(want);
    }).catch((error) => {
      throw new Error(`${error.message}; the row shows ${show(last)}`);
    });
    opened = id;
  };
  // The dictation whose card the checks read; a list refresh may fold it back into its row.
  let opened = null;
  const openCard = async () => {
    if (opened === null || (await app.locator(`[data-card="open"][data-dictation="${opened}"]`).count()) > 0) return;
    const title = app.locator(`.typing-row[data-dictation="${opened}"] .typing-row-title`);
    if ((await title.count()) > 0) await title.click();
  };
  const uploads = () => service.seen.filter((r) => r.route === 'POST /v1/transcribe');
  const signedOutBanner = '.credit-banner[data-banner-key="readiness:signed_out"]';

  await check('a 401 the session check cures: no sign-in, no block; the retry goes up at once with the new token', async () => {
    await setLanguage('en');
    service.state.uploads.push({ status: 401, body: { error: { code: 'not_authenticated' } } });
    const refreshesBefore = service.state.refreshes;
    const { id, ended } = await dictate();
    expect(
      ended.event === 'transcribe:failed' && ended.payload.error.code !== 'unauthorized' && ended.payload.error.code !== 'no_credits',
      show(ended.payload),
    );
    expect(service.state.refreshes === refreshesBefore + 1, `refreshes ${service.state.refreshes - refreshesBefore}`);
    await rowShowsThenOpen(id, { short: 'Transcription failed', buttons: ['Retry', 'Delete'] });
    await alertShows('the retry on the card', {
      short: 'Transcription failed',
      long: 'The transcription failed. The recording is kept — try again.',
      buttons: ['Retry', 'Delete'],
    });
    expect((await app.locator(signedOutBanner).count()) === 0, 'the window shows the account as signed out');
    const state = await invokeIn(app, 'dictation_service_state');
    expect(state.ok && state.value.state === 'ok', show(state));
    await shot(app, 'unauthorized-accepted-en');
    const before = (await eventsIn(main)).length;
    const uploadsBefore = uploads().length;
    const retryEnded = async () => (await eventsIn(main)).slice(before).find((e) => e.event === 'transcribe:done' || e.event === 'transcribe:failed');
    await clickAlertButton('Retry', async () => uploads().length > uploadsBefore || (await retryEnded()) !== undefined);
    const done = await waitFor('the retried run', retryEnded);
    expect(done.event === 'transcribe:done' && done.payload.dictationId === id, show(done));
    const [refused, retried] = uploads().slice(-2);
    expect(retried.authorization !== refused.authorization && retried.authorization.startsWith('Bearer e30.'), 'the retry went up without the new token');
  });

  for (const status of [500, 503]) {
    await check(`a ${status}: the card and the banner name a problem of the service, not "offline"; the retry stays`, async () => {
      service.state.uploads.push({ status, body: { error: { message: 'upstream broke' } } });
      const { id, ended } = await dictate();
      expect(ended.event === 'transcribe:failed' && ended.payload.error.code === 'provider_failed', show(ended.payload));
      await rowShowsThenOpen(id, { short: 'Service problem', buttons: ['Retry', 'Delete'] });
      await alertShows('the service problem on the card', {
        short: 'Service problem',
        long: 'The transcription service has a problem right now. The recording is kept — try again in a moment.',
        buttons: ['Retry', 'Delete'],
      });
      const banner = app.locator('[data-banner-key="service:service_down"]');
      await banner.waitFor({ timeout: WAIT_MS });
      expect((await banner.innerText()).includes('The Orvi service has a problem right now.'), `banner ${show(await banner.innerText())}`);
      await shot(app, `service-${status}-en`);
      await setLanguage('de');
      try {
        await alertShows('the service problem on the card, German', {
          short: 'Dienst gestört',
          long: 'Der Transkriptionsdienst hat gerade ein Problem. Die Aufnahme bleibt erhalten — versuche es gleich noch einmal.',
          buttons: ['Wiederholen', 'Löschen'],
        });
        await banner.waitFor({ timeout: WAIT_MS });
        expect((await banner.innerText()).includes('Der Orvi-Dienst hat gerade ein Problem.'), `banner ${show(await banner.innerText())}`);
        const forgot = await invokeIn(app, 'dictation_forget_service_failure');
        expect(forgot.ok, show(forgot));
      } finally {
        // The next checks read English texts, whatever this one found.
        await setLanguage('en');
      }
    });
  }

  await check('a 429 with Retry-After: 2 is sent again no sooner than asked, and transcribed', async () => {
    service.state.uploads.push({ status: 429, body: { error: { code: 'rate_limited' } }, headers: { 'retry-after': '2' } });
    const sent = uploads().length;
    const { ended } = await dictate();
    expect(ended.event === 'transcribe:done' && ended.payload.response.text === ANSWER, show(ended.payload));
    const [refused, again] = uploads().slice(sent);
    expect(refused !== undefined && again !== undefined, `uploads ${uploads().length - sent}`);
    expect(again.at - refused.answeredAt >= 2000, `sent again ${again.at - refused.answeredAt} ms after the 429`);
  });

  await check('a text action whose stream stalls ends with its own notice, not "offline", and the text stays', async () => {
    service.state.chat = 'stall';
    try {
      const chip = '[data-card="open"] [data-tour="chips"] button[data-action]';
      await app.waitForSelector(`${chip}:not([disabled]):not([aria-busy="true"])`, { timeout: WAIT_MS });
      const id = await card.getAttribute('data-dictation');
      const before = await card.locator('textarea').inputValue();
      await app.locator(chip).first().click();
      const notice = app.locator(`[data-notice-key="typing-action-failed-${id}"] .notice-text`);
      await notice.waitFor({ timeout: WAIT_MS });
      const said = (await notice.innerText()).trim();
      expect(said === 'The server stopped answering. Try the chip again. Your text is unchanged.', `notice ${show(said)}`);
      expect((await card.locator('textarea').inputValue()) === before, 'the text changed');
      await shot(app, 'action-stalled-en');
    } finally {
      service.state.chat = null;
    }
  });

  await check('a 401 the session check rejects: every window signs out, the card asks to sign in, and the next dictation too (never "Top up")', async () => {
    service.state.uploads.push({ status: 401, body: { error: { code: 'not_authenticated' } } });
    service.state.refreshRejected = true;
    try {
      const { id, ended } = await dictate();
      expect(ended.event === 'transcribe:failed' && ended.payload.error.code === 'unauthorized', show(ended.payload));
      const session = await invokeIn(app, 'get_auth_session');
      expect(session.ok && session.value === null, `stored session ${show(session)}`);
      await app.locator(signedOutBanner).waitFor({ timeout: WAIT_MS });
      const want = { short: 'Please sign in', long: 'You are not signed in. Sign in to transcribe. The recording is kept.', buttons: ['Sign in', 'Delete'] };
      await rowShowsThenOpen(id, { short: 'Please sign in', buttons: ['Sign in', 'Delete'] });
      await alertShows('the sign-in on the card', want);
      await shot(app, 'unauthorized-rejected-en');
      const sent = uploads().length;
      const next = await dictate();
      expect(next.ended.event === 'transcribe:failed' && next.ended.payload.error.code === 'unauthorized', show(next.ended.payload));
      expect(uploads().length === sent, 'the signed-out dictation was sent');
      await rowShowsThenOpen(next.id, { short: 'Please sign in', buttons: ['Sign in', 'Delete'] });
      await alertShows('the sign-in on the next card', want);
      await setLanguage('de');
      await alertShows('the sign-in on the card, German', {
        short: 'Bitte anmelden',
        long: 'Du bist nicht angemeldet. Melde dich an, um zu transkribieren. Die Aufnahme bleibt erhalten.',
        buttons: ['Anmelden', 'Löschen'],
      });
    } finally {
      service.state.refreshRejected = false;
      await setLanguage('en');
      // Through the controller: the application window hears of it as of any sign-in elsewhere.
      await signIn(main);
    }
  });

  // Last: the cloud block a 402 opens refuses every later dictation of this account for 180 s
  // (a retry forgets it and goes up again).
  await check(
    'a 402: card and row offer Top up and Retry; Top up opens the Account page, a retry while out of credits fails again, one after topping up transcribes',
    async () => {
      await app.locator(signedOutBanner).waitFor({ state: 'detached', timeout: WAIT_MS });
      service.state.uploads.push({ status: 402, body: { error: { message: 'Payment required' } } });
      const { id, ended } = await dictate();
      expect(ended.event === 'transcribe:failed' && ended.payload.error.code === 'no_credits', show(ended.payload));
      const english = {
        short: 'Out of credits',
        long: 'Your credits are used up. Top up your balance, then transcribe again. The recording is kept.',
        buttons: ['Top up', 'Retry', 'Delete'],
      };
      await rowShowsThenOpen(id, { short: 'Out of credits', buttons: ['Top up', 'Retry', 'Delete'] });
      await alertShows('the no-credits text', english);
      await shot(app, 'no-credits-en');
      await setLanguage('de');
      const german = {
        short: 'Kein Guthaben',
        long: 'Dein Guthaben ist aufgebraucht. Lade auf und transkribiere dann erneut. Die Aufnahme bleibt erhalten.',
        buttons: ['Aufladen', 'Wiederholen', 'Löschen'],
      };
      await alertShows('the no-credits text, German', german);
      await shot(app, 'no-credits-de');
      const account = app.locator('.st-panel[data-page="Account"]');
      expect((await account.count()) === 0, 'the Account page was open before Top up');
      await clickAlertButton('Aufladen', async () => (await account.count()) > 0);
      await account.waitFor({ timeout: WAIT_MS });
      await setLanguage('en');

      const retried = async (refusal) => {
        if (refusal !== null) service.state.uploads.push(refusal);
        const before = (await eventsIn(main)).length;
        const uploadsBefore = uploads().length;
        const retryEnded = async () => (await eventsIn(main)).slice(before).find((e) => e.event === 'transcribe:done' || e.event === 'transcribe:failed');
        await clickAlertButton('Retry', async () => uploads().length > uploadsBefore || (await retryEnded()) !== undefined);
        const end = await waitFor('the retried run', retryEnded);
        expect(uploads().length === uploadsBefore + 1, `uploads of the retry ${uploads().length - uploadsBefore}`);
        return end;
      };
      const again = await retried({ status: 402, body: { error: { message: 'Payment required' } } });
      expect(again.event === 'transcribe:failed' && again.payload.error.code === 'no_credits', `a retry still out of credits ${show(again.payload)}`);
      await alertShows('the no-credits text after the refused retry', english);
      const topped = await retried(null);
      expect(topped.event === 'transcribe:done' && topped.payload.dictationId === id, `the retry after topping up ${show(topped)}`);
      await waitFor('the transcribed text in the card', async () => {
        await openCard();
        const field = card.locator('textarea');
        return (await field.count()) > 0 && (await field.inputValue()).includes(ANSWER);
      });
      expect((await card.locator('.typing-alert').count()) === 0, 'the card still shows the failure');
      await shot(app, 'no-credits-retried-en');
    },
  );

  return finish();
}

void main();
