// End-to-end run of the account screens against the real program: sign-in through a loopback
// account service (rate limit, wrong code, good code, a session that expires), the catalogue
// with its entity tag and its cache file, the own-key providers page against a loopback
// provider (key rejected, key accepted, model list), and the settings panel's Account page (by
// mouse and keyboard, export, the account-switch question, deletion, German texts), and the
// typing view's banner on this machine without a microphone: signed out it asks to sign in,
// signed in it says that no microphone was found, with record disabled and adding a file still
// working. A private session bus with an unlocked keyring holds the program's credentials.
// Screenshots go to ORVI_E2E_OUT. Prints "N passed, N failed".

import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  armOverallTimeout,
  check,
  CHROMIUM,
  cleanups,
  expect,
  finish,
  invokeIn,
  launchBrowser,
  openWindowPage,
  skipOnboarding,
  report,
  RUN_TIMEOUT_MS,
  show,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { startKeyring } from './desktop.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shotsDir = process.env.ORVI_E2E_OUT ?? path.join(tmpdir(), 'orvi-e2e-account-shots');

const jwt = (claims) => `e30.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.sig`;

/** A small HTTP peer on 127.0.0.1; `handle(req, body)` answers {status, body, headers}. */
function startPeer(handle) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      let body = null;
      try {
        body = raw === '' ? null : JSON.parse(raw);
      } catch {
        body = raw;
      }
      const entry = { method: req.method, url: req.url, headers: req.headers, body };
      seen.push(entry);
      const out = handle(entry) ?? { status: 404, body: {} };
      res.writeHead(out.status, { 'content-type': 'application/json', ...(out.headers ?? {}) });
      res.end(out.body === undefined ? '' : JSON.stringify(out.body));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((r) => server.close(r)));
      resolve({ port: server.address().port, seen });
    });
  });
}

const CATALOG = {
  version: 3,
  providers: [{ id: 'orvi', name: 'Orvi', kind: 'managed' }],
  models: [
    { id: 'quick-1', provider: 'orvi', vendor: 'v', name: 'Quick', slot: 'quick' },
    { id: 'dictation-direct-primary', provider: 'orvi', vendor: 'v', name: 'Direct', kind: 'asr' },
  ],
  system: { status_message: 'Service running normally' },
};

/** A well-formed account export. */
const EXPORT = {
  schema_version: 1,
  exported_at: '2026-01-02T03:04:05Z',
  account: { email: 'ada@example.test' },
  operational: {},
  legal_retention: {},
  excluded: { tokens: 'never exported' },
};

/** The account service: login (rate-limited for one address), exchange, refresh, catalogue, export. */
function accountService(state) {
  return ({ method, url, headers, body }) => {
    const route = `${method} ${url.split('?')[0]}`;
    switch (route) {
      case 'POST /v1/auth/login':
        if (body?.email === 'limited@example.test') return { status: 429, body: { error: { code: 'email_rate_limited', retry_after: 90 } } };
        return { status: 200, body: { expires_in: 900 } };
      case 'POST /v1/auth/exchange':
        if (body?.code === 'OTHER-CODE') {
          return { status: 200, body: { access_token: jwt({ email: 'bob@example.test', sub: 'u-2' }), refresh_token: 'r-2', expires_in: 3600 } };
        }
        if (body?.code !== 'GOOD-CODE') return { status: 400, body: { error: { code: 'code_invalid' } } };
        return { status: 200, body: { access_token: jwt({ email: 'ada@example.test', sub: 'u-1' }), refresh_token: 'r-1', expires_in: 3600 } };
      case 'POST /v1/auth/refresh':
        return state.expired
          ? { status: 401, body: { error: { code: 'session_expired' } } }
          : { status: 200, body: { access_token: jwt({ email: 'ada@example.test', sub: 'u-1' }), expires_in: 3600 } };
      case 'GET /v1/catalog':
        if (state.catalogDown) return { status: 503, body: { error: { code: 'upstream_error' } } };
        if (headers['if-none-match'] === '"cat-1"') return { status: 304, body: undefined, headers: { etag: '"cat-1"' } };
        return { status: 200, body: CATALOG, headers: { etag: '"cat-1"' } };
      case 'GET /v1/account/export':
        if (state.expired) return { status: 401, body: { error: { code: 'not_authenticated' } } };
        return { status: 200, body: EXPORT };
      case 'POST /v1/account/delete':
        return body?.confirm === true ? { status: 200, body: { status: 'deleted', deleted: true } } : { status: 400, body: {} };
      default:
        return { status: 404, body: {} };
    }
  };
}

/** The own-key provider: its model list answers only the good key. */
function providerService({ headers }) {
  if (headers.authorization !== 'Bearer good-key') return { status: 401, body: { error: { code: 'invalid_api_key', message: 'Incorrect API key' } } };
  return { status: 200, body: { data: [{ id: 'whisper-1' }, { id: 'gpt-4o-mini' }, { id: 'text-embedding-3' }] } };
}

const withQuery = (address, query) => {
  const [front, hash] = address.split('#');
  return `${front}${front.includes('?') ? '&' : '?'}${query}#${hash}`;
};

async function shot(page, name) {
  await mkdir(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: true });
}

async function main() {
  armOverallTimeout(RUN_TIMEOUT_MS);
  const bin = process.env.ORVI_BIN;
  if (!bin) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  const webRoot = path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
  if (!existsSync(path.join(webRoot, 'index.html'))) return finish({ name: 'setup', detail: `${webRoot} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });

  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-account-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  const state = { expired: false };
  const service = await startPeer(accountService(state));
  const provider = await startPeer(providerService);
  let bus;
  try {
    bus = await startKeyring(tmp);
  } catch (error) {
    return finish({ name: 'keyring for the credential store', detail: error.message });
  }

  const programEnv = { ...(await makeXdgEnv(tmp)), ...bus, ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${service.port}/v1` };
  const program = startProgram({
    bin: path.resolve(bin),
    webRoot,
    env: programEnv,
    needLabels: ['main'],
    timeoutMs: STARTUP_TIMEOUT_MS,
  });
  cleanups.push(() => program.stop());
  let applicationAddress;
  try {
    ({ applicationWindow: applicationAddress } = await program.ready);
  } catch (error) {
    console.log(program.output().join('\n'));
    return finish({ name: 'program announces its windows', detail: error.message });
  }
  const context = await launchBrowser(path.join(tmp, 'chromium'));
  const { page } = await openWindowPage(context, withQuery(applicationAddress, 'preview=1&screen=account'));
  // The commands the page sends to the core, as the socket carries them.
  const sentCommands = [];
  page.on('websocket', (socket) =>
    socket.on('framesent', ({ payload }) => {
      const cmd = /"cmd":"([^"]+)"/.exec(String(payload))?.[1];
      if (cmd) sentCommands.push(cmd);
    }),
  );
  // The onboarding of the first start has its own runner.
  await skipOnboarding(page);
  const form = page.locator('.signin');
  const button = (name) => page.getByRole('button', { name, exact: true });

  await check('sign-in form shows its start view with the English texts', async () => {
    await form.waitFor({ timeout: WAIT_MS });
    expect((await page.locator('.signin h2').textContent()) === 'Get started with Orvi Daruza', 'heading');
    expect(await button('Sign in with Google').isEnabled(), 'Google button');
    expect(!(await button('Send link').isEnabled()), 'send button enabled with a blank address');
    await shot(page, '01-signin-start');
  });

  // This machine has no microphone and nobody is signed in yet: the typing view's banner asks
  // for the sign-in first.
  await check("signed out: the typing view's banner asks to sign in, and its action opens Settings › Account", async () => {
    const banner = page.locator('.typing-view .credit-banner');
    await banner.waitFor({ timeout: WAIT_MS });
    expect((await banner.getAttribute('data-banner-key')) === 'readiness:signed_out', `banner ${show(await banner.getAttribute('data-banner-key'))}`);
    expect((await banner.locator('.credit-banner-text').textContent()) === 'Sign in to start dictating.', 'banner text');
    expect((await banner.getAttribute('class')).includes('is-info'), 'banner kind');
    expect(await page.locator('.typing-record').isEnabled(), 'record button disabled while signed out');
    await shot(page, '01b-banner-signed-out');
    await banner.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.locator('.st-panel[data-page="Account"]').waitFor({ timeout: WAIT_MS });
    await shot(page, '01c-banner-sign-in-opens-account');
    await page.locator('.st-back').click();
    await page.locator('.st-panel').waitFor({ state: 'detached', timeout: WAIT_MS });
    await form.waitFor({ timeout: WAIT_MS });
  });

  await check('keyboard: tab order address → consent → send, Enter submits; a rate limit becomes a 90 s countdown without an error line', async () => {
    await page.locator('#signin-email').focus();
    await page.keyboard.type('limited@example.test');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('type') === 'checkbox'), 'consent box is next');
    await page.keyboard.press('Space');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent === 'Send link'), 'send button is next');
    await page.locator('#signin-email').press('Enter');
    await page.getByRole('button', { name: /^Send again in (89|90)s$/ }).waitFor({ timeout: WAIT_MS });
    expect((await page.locator('.signin [role=alert]').count()) === 0, 'an error line is shown');
    const login = service.seen.find((r) => r.url === '/v1/auth/login');
    expect(login?.body?.retention_consent === true && login.body.retention_consent_locale === 'en', `login body ${show(login?.body)}`);
    expect(login?.headers['x-orvi-app'] === 'typing', 'product header');
    expect(/^[A-Za-z0-9_-]{43}$/.test(login.body.state) && login.body.code_challenge_method === 'S256', 'PKCE fields');
    await shot(page, '02-signin-rate-limited');
  });

  await check('a sent link switches to the waiting view; a wrong code shows the code error', async () => {
    await page.locator('#signin-email').fill('ada@example.test');
    await button('Send link').click();
    await page.locator('.signin[data-view="waiting"]').waitFor({ timeout: WAIT_MS });
    expect((await page.locator('.signin-status').textContent()) === 'Finish signing in in your browser or email.', 'status line');
    // The waiting view names the address the link went to.
    const sent = await page
      .locator('.signin [data-testid="signin-sent"]')
      .textContent({ timeout: 2000 })
      .catch(() => null);
    expect(sent === 'Link sent to ada@example.test.', `sent line ${show(sent)}`);
    await button('Link not working?').click();
    expect(await page.evaluate(() => document.activeElement?.id === 'signin-code'), 'code field takes the focus');
    expect(!(await button('Confirm code').isEnabled()), 'blank code can be submitted');
    await page.keyboard.type('  WRONG  ');
    await page.keyboard.press('Enter');
    const alert = page.locator('.signin [role=alert]');
    await alert.waitFor({ timeout: WAIT_MS });
    const message = await alert.textContent();
    expect(/^Code (is )?unknown or expired\. Start the sign-in again\.$/.test(message ?? ''), `alert ${show(message)}`);
    const exchange = service.seen.find((r) => r.url === '/v1/auth/exchange');
    expect(exchange?.body?.code === 'WRONG' && typeof exchange.body.code_verifier === 'string', `exchange ${show(exchange?.body)}`);
    expect((await page.getByRole('button', { name: /^Send again in \d+s$/ }).count()) === 1, 'resend shows the countdown');
    await shot(page, '03-signin-wrong-code');
  });

  await check('back, a second address and the good code sign in; the catalogue loads', async () => {
    await button('Back').click();
    await page.locator('.signin[data-view="start"]').waitFor({ timeout: WAIT_MS });
    await page.locator('#signin-email').fill('ada+2@example.test');
    await button('Send link').click();
    await button('Link not working?').click();
    await page.locator('#signin-code').fill('GOOD-CODE');
    await button('Confirm code').click();
    await page.locator('.account-preview[data-signed-in="1"]').waitFor({ timeout: WAIT_MS });
    expect((await page.locator('.account-preview-email').textContent()) === 'ada@example.test', 'signed-in address');
    await page.locator('[data-catalog-version="3"]').waitFor({ timeout: WAIT_MS });
    const line = await page.locator('.account-preview-catalog').textContent();
    expect(line?.includes('Service running normally'), `catalogue line ${show(line)}`);
    await shot(page, '04-signed-in-catalogue');
  });

  await check('signed in without a microphone: the banner says so and opens Settings › Recording; record is disabled, adding a file still works', async () => {
    const banner = page.locator('.typing-view .credit-banner[data-banner-key="readiness:no_microphone"]');
    await banner.waitFor({ timeout: WAIT_MS });
    expect((await banner.locator('.credit-banner-text').textContent()) === 'No microphone found.', 'banner text');
    expect((await banner.getAttribute('class')).includes('is-warning'), 'banner kind');
    const record = page.locator('.typing-record');
    expect(await record.isDisabled(), 'record button enabled without a microphone');
    const attach = page.getByRole('button', { name: 'Add audio file', exact: true });
    expect(await attach.isEnabled(), 'attach button disabled');
    await shot(page, '04b-banner-no-microphone');
    sentCommands.length = 0;
    await attach.click();
    const until = Date.now() + WAIT_MS;
    while (!sentCommands.includes('pick_audio_file') && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    expect(sentCommands.includes('pick_audio_file'), `the attach button sent ${show(sentCommands)}`);
    await banner.getByRole('button', { name: 'Open settings', exact: true }).click();
    await page.locator('.st-panel[data-page="Recording"]').waitFor({ timeout: WAIT_MS });
    await shot(page, '04c-banner-no-microphone-opens-recording');
    await page.locator('.st-back').click();
    await page.locator('.st-panel').waitFor({ state: 'detached', timeout: WAIT_MS });
  });

  await check('the session survives a reload; a second catalogue refresh sends the entity tag and gets 304', async () => {
    await page.reload({ waitUntil: 'load' });
    await page.locator('.account-preview[data-signed-in="1"]').waitFor({ timeout: WAIT_MS });
    await page.locator('[data-catalog-version="3"]').waitFor({ timeout: WAIT_MS });
    await button('Refresh catalog').click();
    const deadline = Date.now() + WAIT_MS;
    while (!service.seen.some((r) => r.url === '/v1/catalog' && r.headers['if-none-match'] === '"cat-1"') && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
    }
    expect(
      service.seen.some((r) => r.url === '/v1/catalog' && r.headers['if-none-match'] === '"cat-1"'),
      'no conditional request',
    );
    expect((await page.locator('[data-catalog-version="3"]').count()) === 1, 'catalogue kept after 304');
  });

  await check('the catalogue is kept in catalog.json; a start without the service shows it from there, a refresh asks again', async () => {
    const file = path.join(programEnv.XDG_DATA_HOME, 'de.orvi.typing', 'catalog.json');
    const stored = JSON.parse(await readFile(file, 'utf8'));
    const entry = stored.entry;
    expect(entry?.schema === 14 && entry.etag === '"cat-1"' && entry.payload?.version === 3, `cache entry ${show(entry).slice(0, 200)}`);
    expect(entry.baseUrl === `http://127.0.0.1:${service.port}/v1` && Number.isFinite(entry.fetchedAt), `cache entry ${show(entry.baseUrl)}`);
    state.catalogDown = true;
    const before = service.seen.length;
    await page.reload({ waitUntil: 'load' });
    await page.locator('[data-catalog-version="3"]').waitFor({ timeout: WAIT_MS });
    const deadline = Date.now() + WAIT_MS;
    const failed = () => service.seen.slice(before).some((r) => r.url === '/v1/catalog');
    while (!failed() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    expect(failed(), 'the window did not ask the service');
    expect((await page.locator('[data-catalog-version="3"]').count()) === 1, 'cached catalogue lost while the service fails');
    await shot(page, '04b-catalogue-from-cache');
    state.catalogDown = false;
    const asked = service.seen.length;
    await button('Refresh catalog').click();
    const until = Date.now() + WAIT_MS;
    const conditional = () => service.seen.slice(asked).some((r) => r.url === '/v1/catalog' && r.headers['if-none-match'] === '"cat-1"');
    while (!conditional() && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    expect(conditional(), 'the refresh sent no entity tag from the cache');
  });

  await check('an expired session: the export gets 401, the refresh 401, and the window signs out with the notice', async () => {
    state.expired = true;
    await button('Export account data').click();
    await page.locator('.account-preview[data-signed-in="0"]').waitFor({ timeout: WAIT_MS });
    await page.waitForFunction(() => window.__orvi_preview.notices().some((n) => n.key === 'auth-expired'), null, { timeout: WAIT_MS }).catch(() => {});
    const notices = await page.evaluate(() => window.__orvi_preview.notices());
    expect(
      notices.some((n) => n.key === 'auth-expired' && n.text === 'Session expired. Sign in again.'),
      `notices ${show(notices)}`,
    );
    expect(service.seen.filter((r) => r.url === '/v1/auth/refresh').length >= 1, 'core asked for a refresh');
    const session = await invokeIn(page, 'get_auth_session');
    expect(session.ok && session.value === null, `stored session ${show(session)}`);
    await shot(page, '05-session-expired');
  });

  await check('German texts after switching the interface language', async () => {
    const loaded = await invokeIn(page, 'typing_settings_load');
    expect(loaded.ok, show(loaded));
    const next = { ...loaded.value, general: { ...loaded.value.general, language: 'de' } };
    const saved = await invokeIn(page, 'typing_settings_save', { base: loaded.value, value: next });
    expect(saved.ok, show(saved));
    await page.reload({ waitUntil: 'load' });
    await page.locator('.signin').waitFor({ timeout: WAIT_MS });
    await page.waitForFunction(() => document.querySelector('.signin h2')?.textContent === 'Mit Orvi Daruza loslegen', null, { timeout: WAIT_MS });
    expect((await button('Link senden').count()) === 1, 'send button text');
    expect((await page.getByRole('navigation', { name: 'Rechtliche Informationen' }).textContent())?.includes('Datenschutz'), 'legal links');
    await shot(page, '06-signin-german');
    await page.locator('#signin-email').fill('bea@example.test');
    await button('Link senden').click();
    await page.locator('.signin[data-view="waiting"]').waitFor({ timeout: WAIT_MS });
    const sent = await page
      .locator('.signin [data-testid="signin-sent"]')
      .textContent({ timeout: 2000 })
      .catch(() => null);
    expect(sent === 'Link gesendet an bea@example.test.', `sent line ${show(sent)}`);
    await shot(page, '06b-signin-german-link-sent');
    await button('Zurück').click();
    const current = await invokeIn(page, 'typing_settings_load');
    const back = await invokeIn(page, 'typing_settings_save', {
      base: current.value,
      value: { ...current.value, general: { ...current.value.general, language: 'en' } },
    });
    expect(back.ok, show(back));
  });

  /** Starts the program a second time with a link; the running instance receives it. */
  const openLink = (url) => {
    const second = spawnSync(path.resolve(bin), [url], { env: { ...process.env, ...programEnv, ORVI_WEB_ROOT: webRoot }, timeout: WAIT_MS });
    expect(second.status === 0, `second start exited with ${second.status}: ${String(second.stdout)}${String(second.stderr)}`);
  };

  await check('a browser callback: a stray state shows the retry notice, the matching one signs in', async () => {
    await page.reload({ waitUntil: 'load' });
    await page.locator('#signin-email').waitFor({ timeout: WAIT_MS });
    await page.locator('#signin-email').fill('grace@example.test');
    await button('Send link').click();
    await page.locator('.signin[data-view="waiting"]').waitFor({ timeout: WAIT_MS });
    const pending = await page.evaluate(() => JSON.parse(localStorage.getItem('orvi-typing.account.pending-login.v1') ?? 'null'));
    expect(typeof pending?.value === 'string', `pending login ${show(pending)}`);
    openLink('orvityping://auth/callback?code=GOOD-CODE&state=not-the-state');
    await page.waitForFunction(
      () => window.__orvi_preview.notices().some((n) => n.key === 'auth-deep-link' && n.text.startsWith('Sign-in could not be completed.')),
      null,
      { timeout: WAIT_MS },
    );
    openLink(`orvityping://auth/callback?code=GOOD-CODE&state=${pending.value}`);
    await page.locator('.account-preview[data-signed-in="1"]').waitFor({ timeout: WAIT_MS });
    const exchange = service.seen.filter((r) => r.url === '/v1/auth/exchange').at(-1);
    expect(exchange?.body?.state === pending.value, `exchange ${show(exchange?.body)}`);
    await shot(page, '07-signed-in-by-callback');
  });

  const app = (await openWindowPage(context, applicationAddress)).page;
  const appButton = (name) => app.getByRole('button', { name, exact: true });
  await check('the panel’s account entry shows the signed-in user; a click opens the Account page', async () => {
    state.expired = false; // the service renews sessions again
    await app.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
    await app.click('[data-action="open-settings"]');
    const entry = app.locator('.st-account-entry');
    await entry.filter({ hasText: 'Account' }).waitFor({ timeout: WAIT_MS });
    expect((await entry.locator('.st-account-mark').textContent()) === 'A', `initial ${show(await entry.textContent())}`);
    await entry.click();
    expect((await app.getAttribute('.st-panel', 'data-page')) === 'Account', 'Account page not shown');
    await app.getByTestId('account-email').filter({ hasText: 'ada@example.test' }).waitFor({ timeout: WAIT_MS });
    await shot(app, '07b-panel-account');
    const identity = await app.locator('.st-account-identity').textContent();
    expect(identity?.includes('Signed in as'), `identity line ${show(identity)}`);
  });

  /** Saves the interface language through the core and reloads the window on the Account page. */
  const accountPageIn = async (language) => {
    const current = await invokeIn(app, 'typing_settings_load');
    const saved = await invokeIn(app, 'typing_settings_save', {
      base: current.value,
      value: { ...current.value, general: { ...current.value.general, language } },
    });
    expect(saved.ok, show(saved));
    await app.reload({ waitUntil: 'load' });
    await app.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
    await app.click('[data-action="open-settings"]');
    await app.locator('.st-account-entry').click();
    await app.getByTestId('account-email').waitFor({ timeout: WAIT_MS });
  };
  await check('the Account page in German', async () => {
    await accountPageIn('de');
    await app.locator('.st-account-entry', { hasText: 'Konto' }).waitFor({ timeout: WAIT_MS });
    const identity = await app.locator('.st-account-identity').textContent();
    expect(identity?.includes('Angemeldet als') && identity.includes('Abmelden'), `identity ${show(identity)}`);
    for (const label of ['Deine Kontodaten', 'Kontodaten exportieren', 'Konto löschen']) {
      expect((await app.getByText(label, { exact: true }).count()) === 1, `missing ${label}`);
    }
    await shot(app, '07e-panel-account-german');
    await accountPageIn('en');
  });

  await check('at the default width (420 px) the address and the sign-out button keep one line each, in both languages', async () => {
    await app.setViewportSize({ width: 420, height: 640 });
    /** The number of lines an element's text takes. */
    const lines = (selector) =>
      app.evaluate((sel) => {
        const range = document.createRange();
        range.selectNodeContents(document.querySelector(sel));
        return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
      }, selector);
    for (const language of ['en', 'de']) {
      await accountPageIn(language);
      expect((await lines('[data-testid="account-email"]')) === 1, `${language}: the address takes ${await lines('[data-testid="account-email"]')} lines`);
      expect((await lines('.st-account-identity button')) === 1, `${language}: the sign-out button takes ${await lines('.st-account-identity button')} lines`);
      await shot(app, `07g-panel-account-420-${language}`);
    }
    await accountPageIn('en');
    await app.setViewportSize({ width: 1280, height: 720 });
  });

  await check('keyboard: Tab reaches the account entry and Enter opens the page; the export reports its file', async () => {
    await app.locator('.st-nav-item[data-page="General"]').click();
    let onEntry = false;
    for (let i = 0; i < 60 && !onEntry; i++) {
      await app.keyboard.press('Shift+Tab');
      onEntry = await app.evaluate(() => document.activeElement?.classList.contains('st-account-entry') === true);
    }
    expect(onEntry, 'Shift+Tab never reached the account entry');
    await app.keyboard.press('Enter');
    expect((await app.getAttribute('.st-panel', 'data-page')) === 'Account', 'Enter did not open the Account page');
    await appButton('Export account data').click();
    await app.getByText('Saved to your downloads folder.').waitFor({ timeout: WAIT_MS });
    expect(
      service.seen.some((r) => r.method === 'GET' && r.url === '/v1/account/export'),
      'no export request',
    );
  });

  await check('a sign-in of another account asks before switching; Escape keeps the first, Switch account takes the second', async () => {
    // A sign-in started by this window (its pending login kept across the reload), completed by
    // the browser callback with the code of another account.
    const signInOther = async () => {
      const challenge = await invokeIn(app, 'auth_login_challenge');
      expect(challenge.ok && typeof challenge.value?.state === 'string', show(challenge));
      const pending = { value: challenge.value.state, expiresAt: Date.now() + 600_000 };
      await app.evaluate((v) => localStorage.setItem('orvi-typing.account.pending-login.v1', v), JSON.stringify(pending));
      await app.reload({ waitUntil: 'load' });
      await app.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
      await app.click('[data-action="open-settings"]');
      await app.locator('.st-account-entry').click();
      await app.getByTestId('account-email').waitFor({ timeout: WAIT_MS });
      openLink(`orvityping://auth/callback?code=OTHER-CODE&state=${pending.value}`);
      await app.getByRole('alertdialog').getByText('Switch to bob@example.test?').waitFor({ timeout: WAIT_MS });
    };
    await signInOther();
    await shot(app, '07f-panel-account-switch');
    await app.keyboard.press('Escape');
    await app.getByRole('alertdialog').waitFor({ state: 'detached', timeout: WAIT_MS });
    expect((await app.getByTestId('account-email').textContent()) === 'ada@example.test', 'switched without the confirmation');
    await signInOther();
    await appButton('Switch account').click();
    await app.getByTestId('account-email').filter({ hasText: 'bob@example.test' }).waitFor({ timeout: WAIT_MS });
    await app.locator('.st-account-entry .st-account-mark', { hasText: 'B' }).waitFor({ timeout: WAIT_MS });
  });

  await check('deleting the account asks first (Escape keeps it), then signs out with the notice', async () => {
    await appButton('Delete account').click();
    await app.getByRole('alertdialog').getByText('Delete this account permanently?').waitFor({ timeout: WAIT_MS });
    await shot(app, '07c-panel-account-delete');
    await app.keyboard.press('Escape');
    await app.getByRole('alertdialog').waitFor({ state: 'detached', timeout: WAIT_MS });
    expect(!service.seen.some((r) => r.url === '/v1/account/delete'), 'deleted without the confirmation');
    await appButton('Delete account').click();
    await appButton('Delete permanently').click();
    await app.getByText('Your account was deleted.').waitFor({ timeout: WAIT_MS });
    await app.locator('.st-page[data-page="Account"] .signin').waitFor({ timeout: WAIT_MS });
    await app.locator('.st-account-entry', { hasText: 'Sign in' }).waitFor({ timeout: WAIT_MS });
    const session = await invokeIn(app, 'get_auth_session');
    expect(session.ok && session.value === null, `stored session ${show(session)}`);
    await shot(app, '07d-panel-account-deleted');
  });
  await app.close();

  const models = (await openWindowPage(context, withQuery(applicationAddress, 'preview=1&screen=models'))).page;
  const providerBase = `http://127.0.0.1:${provider.port}/v1`;
  await check('choosing own keys asks first; Escape cancels, Switch shows the Models page', async () => {
    await models.getByRole('radio', { name: 'Own API key' }).waitFor({ timeout: WAIT_MS });
    await models.getByRole('radio', { name: 'Own API key' }).click();
    await models.getByRole('alertdialog').waitFor({ timeout: WAIT_MS });
    await models.keyboard.press('Escape');
    expect((await models.getByRole('alertdialog').count()) === 0, 'Escape left the dialog open');
    await models.getByRole('radio', { name: 'Own API key' }).click();
    await models.getByRole('button', { name: 'Switch', exact: true }).click();
    await models.locator('[data-page="Models"]').waitFor({ timeout: WAIT_MS });
    await shot(models, '08-models-empty');
  });

  await check('a custom provider: a rejected key shows the provider’s refusal', async () => {
    await models.getByLabel('Add provider').selectOption('custom');
    await models.getByRole('button', { name: 'Add', exact: true }).click();
    await models.getByLabel('Base URL').fill(providerBase);
    const key = models.getByLabel('Custom API key');
    await key.fill('bad-key');
    await key.blur();
    await models.waitForFunction(() => document.querySelector('input[type=password]')?.value === '', null, { timeout: WAIT_MS });
    await models.getByRole('button', { name: 'Check Custom' }).click();
    const result = models.locator('.st-check');
    await result.waitFor({ timeout: WAIT_MS });
    expect((await result.textContent()) === 'The provider rejected the API key.', `result ${show(await result.textContent())}`);
    expect((await result.getAttribute('data-check')) === 'failed', 'failed style');
    await shot(models, '09-provider-key-rejected');
  });

  await check('the accepted key is stored and the check reaches the provider', async () => {
    const key = models.getByLabel('Custom API key');
    await key.fill('good-key');
    await key.blur();
    await models.waitForFunction(() => document.querySelector('input[type=password]')?.value === '', null, { timeout: WAIT_MS });
    await models
      .getByRole('button', { name: /^Check/ })
      .last()
      .click();
    // A custom server's model list proves no key: it answers "reachable", never "ok".
    await models.locator('.st-check[data-check="reachable"]').waitFor({ timeout: WAIT_MS });
    const text = await models.locator('.st-check').textContent();
    expect(text === 'Reachable. This server does not check keys on its model list.', `result ${show(text)}`);
    expect(provider.seen.at(-1)?.headers.authorization === 'Bearer good-key', 'the check sent the saved key');
    const stored = await invokeIn(models, 'get_provider_api_key', { providerId: await models.locator('[data-provider]').getAttribute('data-provider') });
    expect(stored.ok && stored.value === 'good-key', `stored key ${show(stored)}`);
  });

  await check('the speech-recognition slot lists the provider’s transcription models', async () => {
    const slot = models.getByLabel('Speech recognition provider', { exact: true });
    const id = await models.locator('[data-provider]').getAttribute('data-provider');
    await slot.selectOption(id);
    const modelSelect = models.getByLabel('Speech recognition model', { exact: true });
    await models.waitForFunction(() => [...document.querySelectorAll('option')].some((o) => o.value === 'whisper-1'), null, { timeout: WAIT_MS });
    const options = await modelSelect.locator('option').allTextContents();
    expect(options.includes('whisper-1') && !options.includes('gpt-4o-mini') && !options.includes('text-embedding-3'), `options ${show(options)}`);
    await modelSelect.selectOption('whisper-1');
    const listed = provider.seen.filter((r) => r.url === '/v1/models');
    expect(
      listed.every((r) => r.headers['x-orvi-app'] === undefined),
      'provider got the product header',
    );
    await shot(models, '10-models-slot');
  });

  await check('used presets leave the add list; deleting a provider asks, removes its key and empties its slot', async () => {
    await models.getByLabel('Add provider').selectOption('groq');
    await models.getByRole('button', { name: 'Add', exact: true }).click();
    await models.locator('[data-provider]').nth(1).waitFor({ timeout: WAIT_MS });
    const offered = await models.getByLabel('Add provider').locator('option').allTextContents();
    expect(!offered.includes('Groq') && offered.includes('Custom'), `offered ${show(offered)}`);
    const id = await models.locator('[data-provider]').first().getAttribute('data-provider');
    await models.getByRole('button', { name: 'Delete Custom' }).click();
    await models.getByRole('alertdialog', { name: 'Delete Custom?' }).waitFor({ timeout: WAIT_MS });
    await shot(models, '11-provider-delete-confirm');
    await models.getByRole('alertdialog').getByRole('button', { name: 'Delete', exact: true }).click();
    await models.waitForFunction((gone) => document.querySelector(`[data-provider="${gone}"]`) === null, id, { timeout: WAIT_MS });
    const slot = await models.getByLabel('Speech recognition provider', { exact: true }).inputValue();
    expect(slot === '', `speech slot still names ${show(slot)}`);
    const key = await invokeIn(models, 'get_provider_api_key', { providerId: id });
    expect(key.ok && (key.value === null || key.value === ''), `key after deletion ${show(key)}`);
  });

  await check('the Models page in German', async () => {
    // The window saves its changes shortly after the last one; wait until the core has them.
    let loaded;
    for (const started = Date.now(); Date.now() - started < WAIT_MS; await new Promise((r) => setTimeout(r, 100))) {
      loaded = await invokeIn(models, 'typing_settings_load');
      if (loaded.ok && loaded.value.providers.map((p) => p.preset).join() === 'groq') break;
    }
    expect(loaded.value.providers.map((p) => p.preset).join() === 'groq', `stored providers ${show(loaded.value.providers)}`);
    const saved = await invokeIn(models, 'typing_settings_save', {
      base: loaded.value,
      value: { ...loaded.value, general: { ...loaded.value.general, language: 'de' } },
    });
    expect(saved.ok, show(saved));
    await models.reload({ waitUntil: 'load' });
    await models.getByText('Eigene Anbieter', { exact: true }).waitFor({ timeout: WAIT_MS });
    for (const label of ['Spracherkennung', 'Textbearbeitung', 'Anbieter hinzufügen']) {
      expect((await models.getByText(label, { exact: true }).count()) >= 1, `missing ${label}`);
    }
    const buttons = await models.locator('.st-provider button').evaluateAll((list) => list.map((b) => b.getAttribute('aria-label') ?? b.textContent));
    expect(buttons.includes('Groq prüfen') && buttons.includes('Groq löschen'), `buttons ${show(buttons)}`);
    await shot(models, '12-models-german');
  });

  await finish();
}

main().catch((error) => {
  report(false, 'runner', error instanceof Error ? error.stack : String(error));
  void finish();
});
