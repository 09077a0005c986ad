import { describe, expect, it, vi } from 'vitest';
import { DE, EN } from '../i18n/tables';
import type { TextTable } from '../i18n/textTable';
import { checkAccountExport } from './accountDocuments';
import { createAccountClient, emailFromJwt, parseDeepLink, serviceOrigin, subjectFromJwt, type AccountCommands, type AccountNotice } from './accountClient';
import { serverErrorText } from './serverError';

const BASE = 'https://api.example.test/v1/';
const t = (key: string) => EN[key] ?? key;

function jwt(claims: object): string {
  const b64 = btoa(JSON.stringify(claims)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return `h.${b64}.s`;
}

const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(body === undefined ? null : JSON.stringify(body), { status, headers });

class MemoryStorage {
  map = new Map<string, string>();
  readStored = (k: string) => this.map.get(k) ?? null;
  writeStored = (k: string, v: string) => void this.map.set(k, v);
  removeStored = (k: string) => void this.map.delete(k);
}

function setup(
  over: Partial<AccountCommands> = {},
  fetchImpl?: (url: string, init: RequestInit) => Promise<Response>,
  storage = new MemoryStorage(),
  table: TextTable = EN,
) {
  let clock = 1_000_000;
  let state = 0;
  const handlers: { session?: (p: unknown) => void; links?: (p: string[]) => void } = {};
  const commands: AccountCommands = {
    authLoginChallenge: vi.fn(async () => ({ state: `state-${++state}`, challenge: 'c'.repeat(43) })),
    authExchange: vi.fn(async () => ({ ok: true, accessToken: 'tok', expiresIn: 3600, email: 'a@x.de', sub: 'u1', accountSwitch: false })),
    authRefresh: vi.fn(async () => ({ ok: true, accessToken: 'fresh', expiresIn: 3600, expired: false })),
    authConfirmAccountSwitch: vi.fn(async () => ({ ok: true, accessToken: 'sw', email: 'b@x.de', sub: 'u2' })),
    authRejectAccountSwitch: vi.fn(async () => null),
    getAuthSession: vi.fn(async () => null),
    setAuthSession: vi.fn(async () => {}),
    deleteAuthSession: vi.fn(async () => {}),
    takePendingDeepLinks: vi.fn(async () => []),
    discardPendingDeepLinks: vi.fn(async () => {}),
    openExternalUrl: vi.fn(async () => {}),
    onAuthSessionChanged: vi.fn(async (h) => {
      handlers.session = h;
      return () => {};
    }),
    onDeepLinkOpened: vi.fn(async (h) => {
      handlers.links = h;
      return () => {};
    }),
    ...over,
  };
  const notices: AccountNotice[] = [];
  const requests: Array<{ url: string; init: RequestInit }> = [];
  const downloads: string[] = [];
  const client = createAccountClient({
    identity: 'orvi-typing',
    protocol: 'orvityping',
    commands,
    language: () => (table === DE ? 'de' : 'en'),
    t: table === EN ? t : (key: string) => table[key] ?? EN[key] ?? key,
    notice: (n) => notices.push(n),
    resilientFetch: async (url, init) => {
      requests.push({ url, init });
      return fetchImpl ? fetchImpl(url, init) : json(200, {});
    },
    saveAccountExport: async () => false,
    download: (text, _type, name) => downloads.push(`${name}:${text.length}`),
    stored: storage,
    now: () => clock,
  });
  return {
    client,
    commands,
    notices,
    storage,
    requests,
    downloads,
    handlers,
    advance: (ms: number) => (clock += ms),
  };
}

const signedIn = async (env: ReturnType<typeof setup>) => {
  await env.client.initAccount();
  await env.client.startMagicLink(BASE, ' a@x.de ');
  await env.client.redeemCode(BASE, ' 123456 ');
};

describe('pure helpers', () => {
  it.each([
    [jwt({ email: 'a@x.de', sub: 's' }), 'a@x.de', 's'],
    [jwt({ email: 5 }), null, null],
    ['a.b', null, null],
    [jwt({ sub: 'x' }).split('.').slice(0, 2).join('.'), null, null],
    ['h.!!!.s', null, null],
  ])('claims of %s', (token, email, sub) => {
    expect(emailFromJwt(token)).toBe(email);
    expect(subjectFromJwt(token)).toBe(sub);
  });
  it.each([
    ['orvityping://auth/callback?code=abc&state=s1', { code: 'abc', state: 's1' }],
    ['orvityping://auth/callback?code=abc', { code: 'abc', state: null }],
    ['orvityping://auth/callback?code=', null],
    ['orvityping://auth/other?code=abc', null],
    ['https://auth/callback?code=abc', null],
    ['not a url', null],
  ])('parseDeepLink(%s)', (url, want) => expect(parseDeepLink(url)).toEqual(want));
  it.each([
    [' https://api.example.test/v1/ ', 'https://api.example.test'],
    ['HTTP://127.0.0.1:9/x', 'http://127.0.0.1:9'],
    ['/api.example.test/', 'http://api.example.test'],
  ])('serviceOrigin(%s)', (address, want) => expect(serviceOrigin(address)).toBe(want));
});

describe('serverErrorText', () => {
  it.each([
    [{ error: { code: 'email_rate_limited', retry_after: 12.2 } }, 'A new sign-in link can be sent in 13s.', 13],
    [{ error: { code: 'email_rate_limited' } }, EN['authError_email_rate_limited'], undefined],
    [{ error: { code: 'invalid_email', message: 'x' } }, 'Please enter a valid email address.', undefined],
    [{ error: { code: 'mystery', message: 'Server says no' } }, 'Server says no', undefined],
    [{ error: { code: 'mystery' } }, 'fallback', undefined],
    ['not json', 'fallback', undefined],
  ])('%j', async (body, text, retry) => {
    const response = new Response(typeof body === 'string' ? body : JSON.stringify(body), { status: 429 });
    const got = await serverErrorText(response, 'fallback', t);
    expect(got.text).toBe(text);
    expect(got.retryAfter).toBe(retry);
  });
});

describe('sign-in', () => {
  it('sends the login body with consent fields only when asked and redeems a trimmed code', async () => {
    const env = setup();
    await env.client.initAccount();
    await env.client.startMagicLink(BASE, ' a@x.de ');
    await env.client.startMagicLink(BASE, 'a@x.de', { retentionConsent: true });
    const [plain, consent] = env.requests.map((r) => JSON.parse(r.init.body as string));
    expect(env.requests[0]?.url).toBe('https://api.example.test/v1/auth/login');
    expect(plain).toEqual({ email: 'a@x.de', state: 'state-1', code_challenge: 'c'.repeat(43), code_challenge_method: 'S256' });
    expect(consent.retention_consent).toBe(true);
    expect(consent.retention_consent_locale).toBe('en');
    await env.client.redeemCode(BASE, ' 123456 ');
    expect(env.commands.authExchange).toHaveBeenCalledWith('123456', 'state-2');
    expect(env.client.getAccountState().session).toEqual({ email: 'a@x.de', sub: 'u1' });
    expect([...env.storage.map.keys()]).toEqual(['orvi-typing.account.last.v1']);
  });

  it('refuses a code 16 minutes after the link without asking the core', async () => {
    const env = setup();
    await env.client.initAccount();
    await env.client.startMagicLink(BASE, 'a@x.de');
    env.advance(16 * 60_000);
    await expect(env.client.redeemCode(BASE, '1')).rejects.toThrow(EN['authError_code_invalid'] as string);
    expect(env.commands.authExchange).not.toHaveBeenCalled();
  });

  it('keeps the first pending login when a second start gets no reply, and extends it by expires_in', async () => {
    let fail = false;
    const env = setup({}, async () => {
      if (fail) throw new TypeError('offline');
      return json(200, { expires_in: 3000 });
    });
    await env.client.initAccount();
    await env.client.startMagicLink(BASE, 'a@x.de');
    fail = true;
    await expect(env.client.startMagicLink(BASE, 'a@x.de')).rejects.toThrow(EN['accountLoginUnreachable'] as string);
    env.advance(20 * 60_000); // past 15 minutes, within the 3000 s the service granted
    await env.client.redeemCode(BASE, 'x');
    expect(env.commands.authExchange).toHaveBeenCalledWith('x', 'state-1');
  });

  it('turns a rate limit into retry-after seconds and a failed reply into the HTTP fallback', async () => {
    const replies = [json(429, { error: { code: 'email_rate_limited', retry_after: 90 } }), json(500, {})];
    const env = setup({}, async () => replies.shift() as Response);
    await env.client.initAccount();
    await expect(env.client.startMagicLink(BASE, 'a@x.de')).rejects.toMatchObject({ retryAfterSeconds: 90 });
    await expect(env.client.startMagicLink(BASE, 'a@x.de')).rejects.toThrow(`${EN['accountLoginFailed']} (HTTP 500)`);
  });

  it.each([
    [{ authorize_url: 'HTTPS://accounts.example/x' }, true],
    [{ authorize_url: 'javascript:alert(1)' }, false],
    [{ authorize_url: '' }, false],
    [{}, false],
  ])('Google start with %j opens it: %s', async (body, opens) => {
    const env = setup({}, async () => json(200, body));
    await env.client.initAccount();
    const run = env.client.startGoogleSignIn(BASE);
    if (opens) await run;
    else await expect(run).rejects.toThrow(EN['accountLoginFailed'] as string);
    expect((env.commands.openExternalUrl as ReturnType<typeof vi.fn>).mock.calls.length).toBe(opens ? 1 : 0);
    expect(env.requests[0]?.url).toBe('https://api.example.test/v1/auth/login/google');
  });

  it('answers the keyring text when no challenge can be made', async () => {
    const env = setup({ authLoginChallenge: async () => Promise.reject('locked') });
    await env.client.initAccount();
    await expect(env.client.startMagicLink(BASE, 'a@x.de')).rejects.toThrow(EN['accountLoginKeyringUnavailable'] as string);
    expect(env.requests).toHaveLength(0);
  });
});

describe('callbacks', () => {
  it('completes a queued callback that matches the stored pending login after a reload', async () => {
    const first = setup();
    await first.client.initAccount();
    await first.client.startMagicLink(BASE, 'a@x.de');
    const stored = [...first.storage.map.entries()];
    expect(stored[0]?.[0]).toBe('orvi-typing.account.pending-login.v1');

    const env = setup({ takePendingDeepLinks: async () => ['orvityping://auth/callback?code=k&state=state-1'] });
    for (const [k, v] of stored) env.storage.writeStored(k, v);
    await env.client.initAccount();
    expect(env.commands.authExchange).toHaveBeenCalledWith('k', 'state-1');
    expect(env.client.getAccountState().session?.email).toBe('a@x.de');
  });

  it('shows the retry notice for a stray state while signed out and nothing while signed in', async () => {
    const env = setup();
    await env.client.initAccount();
    await env.client.handleCallback('orvityping://auth/callback?code=k&state=nope');
    expect(env.notices.map((n) => n.text)).toEqual([EN['authDeepLinkRetry']]);
    await signedIn(env);
    await env.client.handleCallback('orvityping://auth/callback?code=k&state=nope');
    await env.client.handleCallback('orvityping://elsewhere');
    expect(env.notices.map((n) => n.text)).toEqual([EN['authDeepLinkRetry'], EN['authDeepLinkInvalid']]);
  });

  it('holds an account switch and takes the confirmed reply', async () => {
    const env = setup({ authExchange: vi.fn(async () => ({ ok: true, accountSwitch: true, email: 'b@x.de', sub: 'u2' })) });
    await env.client.initAccount();
    await env.client.startMagicLink(BASE, 'b@x.de');
    await env.client.redeemCode(BASE, 'c');
    expect(env.client.getAccountState().pendingSwitch).toEqual({ state: 'state-1', email: 'b@x.de', sub: 'u2' });
    await env.client.confirmAccountSwitch();
    expect(env.client.getAccountState()).toEqual({ session: { email: 'b@x.de', sub: 'u2' }, pendingSwitch: null });
  });
});

describe('tokens and sessions', () => {
  it('shares one refresh between three callers and reuses a token until 30 s before expiry', async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const authRefresh = vi.fn(async () => {
      await gate;
      return { ok: true, accessToken: 'fresh', expiresIn: 3600 };
    });
    const env = setup({ authRefresh });
    await signedIn(env);
    env.advance(3600_000);
    const three = Promise.all([1, 2, 3].map(() => env.client.getAccessToken(BASE)));
    release();
    expect(await three).toEqual(['fresh', 'fresh', 'fresh']);
    expect(authRefresh).toHaveBeenCalledTimes(1);
    env.advance(59.5 * 60_000 - 1);
    expect(await env.client.getAccessToken(BASE)).toBe('fresh');
    expect(authRefresh).toHaveBeenCalledTimes(1);
    env.advance(2);
    await env.client.getAccessToken(BASE);
    expect(authRefresh).toHaveBeenCalledTimes(2);
  });

  it('tells its listeners again once the core no longer holds the session', async () => {
    let stored: unknown = { email: 'a@x.de', sub: 'u1' };
    let release = () => {};
    const env = setup({
      getAuthSession: vi.fn(async () => stored),
      deleteAuthSession: vi.fn(
        () =>
          new Promise<void>((resolve) => {
            release = () => {
              stored = null;
              resolve();
            };
          }),
      ),
    });
    await signedIn(env);
    const readBack: unknown[] = [];
    env.client.onAccountChanged(() => void env.commands.getAuthSession().then((s) => readBack.push(s)));
    const out = env.client.logout();
    await Promise.resolve();
    release();
    await out;
    await new Promise((r) => setTimeout(r, 0));
    // The read at the first news still found the session; the last one finds none.
    expect(readBack.at(-1)).toBe(null);
  });

  it('signs out when the refresh says expired and fails as unavailable otherwise', async () => {
    const replies = [
      { ok: false, expired: false },
      { ok: false, expired: true },
    ];
    const env = setup({ authRefresh: vi.fn(async () => replies.shift()), getAuthSession: vi.fn(async () => ({ email: 'a@x.de', sub: 'u1' })) });
    await signedIn(env);
    await expect(env.client.getAccessToken(BASE, true)).rejects.toMatchObject({ code: 'auth-unavailable' });
    expect(await env.client.getAccessToken(BASE, true)).toBe(null);
    expect(env.client.getAccountState().session).toBe(null);
    expect(env.notices.at(-1)).toEqual({ key: 'auth-expired', kind: 'warn', text: EN['authExpired'] });
    expect(env.commands.deleteAuthSession).toHaveBeenCalled();
  });

  // The core ended the session (a dictation's refresh was rejected) and this window missed the
  // news: it follows the core instead of showing an account that is gone.
  it.each([
    ['the core holds no session any more: signed out, no error', null, null],
    ['the session is still there: unavailable', { email: 'a@x.de', sub: 'u1' }, 'auth-unavailable'],
    ['the session cannot be read: unavailable', 'unreadable', 'auth-unavailable'],
  ])('a refresh without token and without sign-out: %s', async (_name, stored, code) => {
    const env = setup({
      authRefresh: vi.fn(async () => ({ ok: false, accessToken: null, expiresIn: null, expired: false })),
      getAuthSession: vi.fn(async () => (stored === 'unreadable' ? Promise.reject(new Error('locked')) : stored)),
    });
    await signedIn(env);
    const asked = env.client.getAccessToken(BASE, true);
    if (code === null) {
      expect(await asked).toBe(null);
      expect(env.client.getAccountState().session).toBe(null);
      expect(env.notices).toEqual([]);
    } else {
      await expect(asked).rejects.toMatchObject({ code });
      expect(env.client.getAccountState().session).toEqual({ email: 'a@x.de', sub: 'u1' });
    }
  });

  it('clears everything on a sign-out elsewhere and drops a late exchange reply', async () => {
    let finish: (v: unknown) => void = () => {};
    const env = setup({ authExchange: vi.fn(() => new Promise((resolve) => (finish = resolve))) });
    await env.client.initAccount();
    await env.client.startMagicLink(BASE, 'a@x.de');
    const redeem = env.client.redeemCode(BASE, 'c');
    env.handlers.session?.(false);
    finish({ ok: true, accessToken: 'late', email: 'a@x.de' });
    await expect(redeem).rejects.toMatchObject({ code: 'auth-changed' });
    expect(env.client.getAccountState()).toEqual({ session: null, pendingSwitch: null });
    expect(await env.client.getAccessToken(BASE)).toBe(null);
  });

  it('re-reads the session after a sign-in elsewhere and reports an unreadable store', async () => {
    const reads: Array<() => Promise<unknown>> = [async () => null, async () => ({ email: 'z@x.de', sub: null }), async () => Promise.reject('x')];
    const env = setup({ getAuthSession: vi.fn(() => (reads.shift() as () => Promise<unknown>)()) });
    const seen: unknown[] = [];
    env.client.onAccountChanged((s) => seen.push(s.session));
    await env.client.initAccount();
    env.handlers.session?.(true);
    await vi.waitFor(() => expect(env.client.getAccountState().session).toEqual({ email: 'z@x.de' }));
    env.handlers.session?.(true);
    await vi.waitFor(() => expect(env.notices.map((n) => n.key)).toEqual(['auth-store']));
    expect(seen).toContainEqual({ email: 'z@x.de' });
  });
});

describe('last known account', () => {
  const LAST = 'orvi-typing.account.last.v1';

  it('is stored at sign-in, shown by the next page until the core answers, and removed at sign-out', async () => {
    const first = setup();
    await signedIn(first);
    expect(JSON.parse(first.storage.map.get(LAST) as string)).toEqual({ email: 'a@x.de', sub: 'u1' });

    let answer: (v: unknown) => void = () => {};
    const read = new Promise((resolve) => (answer = resolve));
    const reload = setup({ getAuthSession: vi.fn(() => read) }, undefined, first.storage);
    expect(reload.client.getAccountState().session).toEqual({ email: 'a@x.de', sub: 'u1' });
    const ready = reload.client.initAccount();
    await vi.waitFor(() => expect(reload.commands.getAuthSession).toHaveBeenCalled());
    expect(reload.client.getAccountState().session).toEqual({ email: 'a@x.de', sub: 'u1' });
    answer({ email: 'b@x.de', sub: 'u2', status_message: 'Quota low' });
    await ready;
    expect(reload.client.getAccountState().session).toEqual({ email: 'b@x.de', sub: 'u2', status_message: 'Quota low' });
    expect(JSON.parse(reload.storage.map.get(LAST) as string)).toEqual({ email: 'b@x.de', sub: 'u2', status_message: 'Quota low' });

    await reload.client.logout();
    expect(reload.storage.map.has(LAST)).toBe(false);
  });

  it.each([
    ['the core has no session', '{"email":"a@x.de","sub":"u1"}', true],
    ['the entry is unreadable', '{"email":', false],
    ['the entry has no address', '{"sub":"u1"}', false],
  ])('is dropped when %s', async (_case, stored, shownFirst) => {
    const storage = new MemoryStorage();
    storage.map.set(LAST, stored);
    const env = setup({}, undefined, storage);
    expect(env.client.getAccountState().session !== null).toBe(shownFirst);
    await env.client.initAccount();
    expect(env.client.getAccountState().session).toBe(null);
    expect(storage.map.has(LAST)).toBe(false);
  });

  it.each([
    ['locked', 'The keyring holding the credential is locked.', EN, EN['authStoreKeyringUnavailable']],
    ['silent', 'The credential store is not available. (The keyring did not answer in time.)', EN, EN['authStoreKeyringUnavailable']],
    ['locked, in German', 'The keyring holding the credential is locked.', DE, DE['authStoreKeyringUnavailable']],
    ['damaged', 'Session unlesbar', EN, EN['authStoreUnreadable']],
    ['damaged, in German', 'Session unlesbar', DE, DE['authStoreUnreadable']],
  ])('%s: the notice at start names the cause, and the session follows once the core reads it', async (_case, error, table, shown) => {
    const reads: Array<() => Promise<unknown>> = [async () => Promise.reject(error), async () => ({ email: 'a@x.de', sub: 'u1' })];
    const env = setup({ getAuthSession: vi.fn(() => (reads.shift() as () => Promise<unknown>)()) }, undefined, new MemoryStorage(), table);
    await env.client.initAccount();
    expect(env.notices).toEqual([{ key: 'auth-store', kind: 'error', text: shown }]);
    expect(env.client.getAccountState().session).toBe(null);
    // The core tells every window once the keyring answers again.
    env.handlers.session?.(true);
    await vi.waitFor(() => expect(env.client.getAccountState().session).toEqual({ email: 'a@x.de', sub: 'u1' }));
  });

  it('is kept when the core cannot read its session store', async () => {
    const storage = new MemoryStorage();
    storage.map.set(LAST, '{"email":"a@x.de"}');
    const env = setup({ getAuthSession: vi.fn(() => Promise.reject('store locked')) }, undefined, storage);
    await env.client.initAccount();
    expect(env.client.getAccountState().session).toBe(null);
    expect(env.notices.map((n) => n.key)).toEqual(['auth-store']);
    expect(storage.map.get(LAST)).toBe('{"email":"a@x.de"}');
  });
});

/** Answers the account endpoints from `next`; the sign-in posts succeed. */
const accountOnly = (next: () => Response) => async (url: string) => (url.includes('/account/') ? next() : json(200, {}));

describe('authenticated requests', () => {
  const exportDoc = {
    schema_version: 1,
    exported_at: '2026-12-01T10:00:00Z',
    account: { email: 'a@x.de' },
    operational: { devices: [{ name: 'pc' }] },
    legal_retention: {},
    excluded: { audio: 'not stored' },
  };

  it('retries once after a 401 with a forced refresh and offers the export as a download', async () => {
    const replies = [json(401, {}), json(200, exportDoc)];
    const env = setup(
      {},
      accountOnly(() => replies.shift() as Response),
    );
    await signedIn(env);
    const doc = await env.client.downloadAccountExport(BASE);
    expect(doc['readme']).toBeTypeOf('string');
    expect(env.requests.slice(1).map((r) => (r.init.headers as Record<string, string>)['Authorization'])).toEqual(['Bearer tok', 'Bearer fresh']);
    expect(env.commands.authRefresh).toHaveBeenCalledWith(true);
    expect(env.downloads).toEqual([expect.stringMatching(/^orvi-typing-account-export\.json:/)]);
  });

  it('signs out after a second 401', async () => {
    const env = setup(
      {},
      accountOnly(() => json(401, {})),
    );
    await signedIn(env);
    await expect(env.client.deleteAccount(BASE)).rejects.toMatchObject({ code: 'auth-expired' });
    expect(env.client.getAccountState().session).toBe(null);
    expect(env.notices.map((n) => n.key)).toEqual(['auth-expired']);
  });

  it.each([
    [json(413, { error: { code: 'account_export_too_large' } }), EN['accountExportTooLarge']],
    [json(200, { ...exportDoc, operational: { list: [{ refreshToken: 'x' }] } }), EN['accountExportFailed']],
    [json(200, { ...exportDoc, schema_version: 2 }), EN['accountExportFailed']],
  ])('export failure %#', async (reply, message) => {
    const env = setup(
      {},
      accountOnly(() => reply),
    );
    await signedIn(env);
    await expect(env.client.downloadAccountExport(BASE)).rejects.toThrow(message as string);
  });

  it('deletes the account only on a well-formed reply, then signs out', async () => {
    const replies = [json(200, { status: 'gone', deleted: true }), json(200, { status: 'deleted', deleted: true })];
    const env = setup(
      {},
      accountOnly(() => replies.shift() as Response),
    );
    await signedIn(env);
    await expect(env.client.deleteAccount(BASE)).rejects.toThrow(EN['accountDeleteFailed'] as string);
    expect(await env.client.deleteAccount(BASE)).toBe('deleted');
    expect(JSON.parse(env.requests[2]?.init.body as string)).toEqual({ confirm: true });
    expect(env.client.getAccountState().session).toBe(null);
  });

  it('without a session refuses before sending', async () => {
    const env = setup();
    await env.client.initAccount();
    await expect(env.client.deleteAccount(BASE)).rejects.toThrow(EN['authError_not_authenticated'] as string);
    expect(env.requests).toHaveLength(0);
  });
});

describe('export document rules', () => {
  it.each([
    [{ 'API-Key': 1 }, false],
    [{ apikey: 1 }, false],
    [{ nested: { Cookie: 'x' } }, false],
    [{ api_version: 1, name: 'x' }, true],
  ])('operational %j accepted: %s', (operational, ok) => {
    const doc = { schema_version: 1, exported_at: '2026-01-01', account: {}, operational, legal_retention: {}, excluded: {} };
    expect(checkAccountExport(doc) !== null).toBe(ok);
  });
});
