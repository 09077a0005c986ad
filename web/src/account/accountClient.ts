// The window's account client: the session as this window shows it, sign-in starts, the
// callback and typed codes, access tokens for the page's own service requests (one refresh at a
// time), authenticated requests with one retry after a 401, export, deletion and sign-out. The
// core keeps the secrets; every result that arrives after the session changed is dropped.
// The last known account is kept in local storage: a new page shows it until the core's session
// has been read, and every later session change replaces or (signed out) removes it.

import type { ProfileName } from '../net/profiles';
import type { StoredValues } from '../storage/storage';
import { isKeyringFailure } from '../errors/errorTexts';
import { checkAccountExport, deletionStatus, EXPORT_README } from './accountDocuments';
import { AccountError, readJson, serverErrorText, textOf, type Translate } from './serverError';

export interface Session {
  email: string;
  sub?: string;
  /** The account's status message, when the session record carries one. */
  status_message?: string;
}

export interface PendingSwitch {
  state: string;
  email: string;
  sub: string | null;
}

export interface AccountState {
  session: Session | null;
  pendingSwitch: PendingSwitch | null;
}

interface PendingLogin {
  value: string;
  expiresAt: number;
}

/** What `auth_exchange`, `auth_refresh` and `auth_confirm_account_switch` answer. */
interface TokenReply {
  ok?: unknown;
  accessToken?: unknown;
  expiresIn?: unknown;
  email?: unknown;
  sub?: unknown;
  accountSwitch?: unknown;
  expired?: unknown;
}

export interface AccountCommands {
  authLoginChallenge(): Promise<unknown>;
  authExchange(code: string, state: string): Promise<unknown>;
  authRefresh(force?: boolean): Promise<unknown>;
  authConfirmAccountSwitch(): Promise<unknown>;
  authRejectAccountSwitch(): Promise<unknown>;
  getAuthSession(): Promise<unknown>;
  setAuthSession(value: unknown): Promise<void>;
  deleteAuthSession(): Promise<void>;
  takePendingDeepLinks(): Promise<string[]>;
  discardPendingDeepLinks(urls: string[]): Promise<void>;
  openExternalUrl(url: string): Promise<void>;
  onAuthSessionChanged(handler: (payload: unknown) => void): Promise<() => void>;
  onDeepLinkOpened(handler: (payload: string[]) => void): Promise<() => void>;
}

export interface AccountNotice {
  key: string;
  kind: 'info' | 'success' | 'warn' | 'error';
  text: string;
}

export interface AccountClientOptions {
  identity: string;
  protocol: string;
  commands: AccountCommands;
  language: () => 'de' | 'en';
  t: Translate;
  notice: (notice: AccountNotice) => void;
  resilientFetch: (url: string, init: RequestInit & { profile: ProfileName }) => Promise<Response>;
  saveAccountExport: (doc: Record<string, unknown>) => Promise<boolean>;
  /** Offers a text as a file download. */
  download: (text: string, type: string, fileName: string) => void;
  /** Local storage with its in-memory stand-in (every write goes to both). */
  stored: Pick<StoredValues, 'readStored' | 'writeStored' | 'removeStored'>;
  now?: () => number;
}

export const TOKEN_MARGIN_MS = 30_000;
export const PENDING_LOGIN_MS = 900_000;

const trimBase = (base: string): string => base.trim().replace(/\/+$/, '');
const isText = (value: unknown): value is string => typeof value === 'string';
const isHttpUrl = (value: unknown): value is string => isText(value) && /^https?:\/\//i.test(value);

/** The claims object of a JWT with exactly three parts; null on any failure. */
function jwtClaims(token: string): Record<string, unknown> | null {
  try {
    const parts = token.split('.');
    if (parts.length !== 3) return null;
    let b64 = (parts[1] as string).replace(/-/g, '+').replace(/_/g, '/');
    while (b64.length % 4 !== 0) b64 += '=';
    const binary = atob(b64);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const claims: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return typeof claims === 'object' && claims !== null && !Array.isArray(claims) ? (claims as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function emailFromJwt(token: string): string | null {
  const value = jwtClaims(token)?.['email'];
  return isText(value) ? value : null;
}

export function subjectFromJwt(token: string): string | null {
  const value = jwtClaims(token)?.['sub'];
  return isText(value) ? value : null;
}

/** The origin of an http(s) address; other texts become "http://" + the text without outer "/". */
export function serviceOrigin(address: string): string {
  const trimmed = address.trim();
  if (/^https?:\/\//i.test(trimmed)) {
    try {
      return new URL(trimmed).origin;
    } catch {
      // Falls through to the plain form.
    }
  }
  return `http://${trimmed.replace(/^\/+|\/+$/g, '')}`;
}

/** {code, state} of a sign-in callback of this scheme, else null. */
export function parseDeepLink(url: string, protocol = 'orvityping'): { code: string; state: string | null } | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== `${protocol}:` || parsed.host !== 'auth' || parsed.pathname !== '/callback') return null;
  const code = parsed.searchParams.get('code');
  if (code === null || code === '') return null;
  return { code, state: parsed.searchParams.get('state') };
}

const lifetimeMs = (expiresIn: unknown, fallbackS: number): number =>
  Math.max(60, typeof expiresIn === 'number' && Number.isFinite(expiresIn) ? expiresIn : fallbackS) * 1000;

export function createAccountClient(options: AccountClientOptions) {
  const { commands: core, t } = options;
  const now = options.now ?? Date.now;
  const text = (key: string, arg?: string) => textOf(t, key, arg);
  const pendingKey = `${options.identity}.account.pending-login.v1`;
  const lastAccountKey = `${options.identity}.account.last.v1`;

  let session: Session | null = null;
  let generation = 0;
  let token: string | null = null;
  let tokenExpiry = 0;
  let pendingLogin: PendingLogin | null = null;
  let pendingSwitch: PendingSwitch | null = null;
  let refreshing: Promise<string | null> | null = null;
  const listeners = new Set<(state: AccountState) => void>();
  let ready: Promise<void> | null = null;
  let readyResolve: (() => void) | null = null;
  const readyDone = new Promise<void>((resolve) => {
    readyResolve = resolve;
  });

  const storedRead = (): string | null => options.stored.readStored(pendingKey);
  const storedWrite = (value: PendingLogin | null) => {
    if (value === null) options.stored.removeStored(pendingKey);
    else options.stored.writeStored(pendingKey, JSON.stringify(value));
  };
  const setPendingLogin = (value: PendingLogin | null) => {
    pendingLogin = value;
    storedWrite(value);
  };

  const state = (): AccountState => ({ session, pendingSwitch });
  const notify = () => {
    const current = state();
    for (const listener of [...listeners]) listener(current);
  };
  const changedError = () => new AccountError(text('authError_not_authenticated'), { code: 'auth-changed' });
  const checkGeneration = (noted: number) => {
    if (generation !== noted) throw changedError();
  };

  const clearLocalSession = () => {
    generation += 1;
    refreshing = null;
    setSession(null);
    token = null;
    tokenExpiry = 0;
    pendingSwitch = null;
    setPendingLogin(null);
  };

  const adoptSession = (value: unknown): Session | null => {
    if (typeof value !== 'object' || value === null) return null;
    const record = value as { email?: unknown; sub?: unknown; status_message?: unknown };
    const out: Session = { email: isText(record.email) ? record.email : '' };
    if (isText(record.sub)) out.sub = record.sub;
    if (isText(record.status_message)) out.status_message = record.status_message;
    return out;
  };

  /** The session as this window now knows it, also as the last known account. */
  const setSession = (value: Session | null) => {
    session = value;
    if (value === null) options.stored.removeStored(lastAccountKey);
    else options.stored.writeStored(lastAccountKey, JSON.stringify(value));
  };

  /** The stored last known account; an unreadable entry is removed. */
  const lastKnownAccount = (): Session | null => {
    const raw = options.stored.readStored(lastAccountKey);
    if (raw === null) return null;
    try {
      const value: unknown = JSON.parse(raw);
      if (isText((value as { email?: unknown } | null)?.email)) return adoptSession(value);
    } catch {
      // Removed below.
    }
    options.stored.removeStored(lastAccountKey);
    return null;
  };
  session = lastKnownAccount();

  const completeSignIn = (reply: TokenReply) => {
    const email = isText(reply.email) ? reply.email : (session?.email ?? '');
    const sub = isText(reply.sub) ? reply.sub : session?.sub;
    generation += 1;
    refreshing = null;
    setSession(sub === undefined ? { email } : { email, sub });
    token = reply.accessToken as string;
    tokenExpiry = now() + lifetimeMs(reply.expiresIn, 3600);
    pendingSwitch = null;
    notify();
  };

  const holdSwitch = (loginState: string, reply: TokenReply) => {
    pendingSwitch = {
      state: loginState,
      email: isText(reply.email) ? reply.email : '',
      sub: isText(reply.sub) ? reply.sub : null,
    };
    notify();
  };

  const readSessionInto = async (noted: number, onFailure: (error: unknown) => void) => {
    try {
      const value = await core.getAuthSession();
      if (generation !== noted) return;
      generation += 1;
      setSession(adoptSession(value));
      notify();
    } catch (error) {
      if (generation !== noted) return;
      onFailure(error);
    }
  };

  // A locked or silent keyring is named; the core reads the session again once it answers and
  // tells the windows (`auth-session-changed`).
  const storeNotice = (error: unknown) =>
    options.notice({
      key: 'auth-store',
      kind: 'error',
      text: text(isKeyringFailure(error) ? 'authStoreKeyringUnavailable' : 'authStoreUnreadable'),
    });
  const deepLinkNotice = (key: string) => options.notice({ key: 'auth-deep-link', kind: 'error', text: text(key) });

  async function handleCallback(url: string): Promise<void> {
    const link = parseDeepLink(url, options.protocol);
    if (link === null) return deepLinkNotice('authDeepLinkInvalid');
    const pending = pendingLogin;
    const matches = pending !== null && pending.expiresAt > now() && link.state !== null && pending.value === link.state;
    if (pending !== null && (matches || pending.expiresAt <= now())) setPendingLogin(null);
    if (!matches) {
      if (session === null) deepLinkNotice('authDeepLinkRetry');
      return;
    }
    try {
      const noted = generation;
      const reply = ((await core.authExchange(link.code, link.state as string)) ?? {}) as TokenReply;
      checkGeneration(noted);
      if (reply.accountSwitch === true) return holdSwitch(link.state as string, reply);
      if (reply.ok !== true || !isText(reply.accessToken) || reply.accessToken === '') {
        return deepLinkNotice('authDeepLinkRetry');
      }
      completeSignIn(reply);
    } catch {
      deepLinkNotice('authDeepLinkRetry');
    }
  }

  function loadPendingLogin() {
    const raw = storedRead();
    if (raw === null) return;
    try {
      const value = JSON.parse(raw) as Partial<PendingLogin>;
      if (isText(value.value) && typeof value.expiresAt === 'number' && value.expiresAt > now()) {
        pendingLogin = { value: value.value, expiresAt: value.expiresAt };
        return;
      }
    } catch {
      // Removed below.
    }
    setPendingLogin(null);
  }

  async function runInit(): Promise<void> {
    const unsubscribe: Array<() => void> = [];
    try {
      loadPendingLogin();
      unsubscribe.push(
        await core.onAuthSessionChanged((payload) => {
          clearLocalSession();
          notify();
          if (payload === true) void readSessionInto(generation, storeNotice);
        }),
      );
      const noted = generation;
      await readSessionInto(noted, (error) => {
        storeNotice(error);
        generation += 1;
        session = null;
        notify();
      });
      unsubscribe.push(
        await core.onDeepLinkOpened((urls) => {
          const list = Array.isArray(urls) ? urls.filter(isText) : [];
          void core
            .discardPendingDeepLinks(list)
            .catch(() => {})
            .then(async () => {
              for (const url of list) await handleCallback(url);
            });
        }),
      );
      const queued = await core.takePendingDeepLinks();
      for (const url of Array.isArray(queued) ? queued : []) if (isText(url)) await handleCallback(url);
    } catch (error) {
      for (const off of unsubscribe) off();
      throw error;
    }
  }

  const loginBody = (challenge: { state: string; challenge: string }, consent: boolean, email?: string) => {
    const body: Record<string, unknown> = {};
    if (email !== undefined) body['email'] = email.trim();
    body['state'] = challenge.state;
    body['code_challenge'] = challenge.challenge;
    body['code_challenge_method'] = 'S256';
    if (consent) {
      body['retention_consent'] = true;
      body['retention_consent_locale'] = options.language() === 'en' ? 'en' : 'de';
    }
    return body;
  };

  /** Asks the core for a login challenge and makes it the pending login; answers the previous one. */
  async function beginLogin(): Promise<{ challenge: { state: string; challenge: string }; previous: PendingLogin | null }> {
    let challenge: { state: string; challenge: string };
    try {
      const reply = (await core.authLoginChallenge()) as { state?: unknown; challenge?: unknown };
      if (!isText(reply?.state) || !isText(reply?.challenge)) throw new Error('no challenge');
      challenge = { state: reply.state, challenge: reply.challenge };
    } catch {
      throw new AccountError(text('accountLoginKeyringUnavailable'));
    }
    const previous = pendingLogin;
    setPendingLogin({ value: challenge.state, expiresAt: now() + PENDING_LOGIN_MS });
    return { challenge, previous };
  }

  const postLogin = (url: string, body: Record<string, unknown>) =>
    options.resilientFetch(url, {
      method: 'POST',
      profile: 'background',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });

  const httpFallback = (key: string, status: number) => `${text(key)} (HTTP ${status})`;

  const client = {
    initAccount(): Promise<void> {
      if (ready === null) {
        const started = runInit();
        ready = started;
        started.then(
          () => readyResolve?.(),
          () => {
            if (ready === started) ready = null;
          },
        );
      }
      return ready;
    },
    whenAccountReady: (): Promise<void> => readyDone,
    getAccountState: state,
    getAccountGeneration: () => generation,
    onAccountChanged(listener: (state: AccountState) => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    async startMagicLink(base: string, email: string, opts: { retentionConsent?: boolean } = {}): Promise<void> {
      const { challenge, previous } = await beginLogin();
      const restore = () => {
        if (pendingLogin?.value === challenge.state) setPendingLogin(previous);
      };
      let response: Response;
      try {
        response = await postLogin(`${trimBase(base)}/auth/login`, loginBody(challenge, opts.retentionConsent === true, email));
      } catch {
        restore();
        throw new AccountError(text('accountLoginUnreachable'));
      }
      if (!response.ok) {
        restore();
        const failure = await serverErrorText(response, httpFallback('accountLoginFailed', response.status), t);
        const extra = failure.retryAfter === undefined ? {} : { retryAfterSeconds: failure.retryAfter };
        throw new AccountError(failure.text, extra);
      }
      const reply = await readJson(response);
      const expiresIn = (reply as { expires_in?: unknown } | null)?.expires_in;
      if (typeof expiresIn === 'number' && Number.isFinite(expiresIn) && expiresIn > 0 && pendingLogin?.value === challenge.state) {
        setPendingLogin({ value: challenge.state, expiresAt: now() + Math.max(60, expiresIn) * 1000 });
      }
    },

    async startGoogleSignIn(base: string, opts: { retentionConsent?: boolean } = {}): Promise<void> {
      const { challenge } = await beginLogin();
      let response: Response;
      try {
        response = await postLogin(`${trimBase(base)}/auth/login/google`, loginBody(challenge, opts.retentionConsent === true));
      } catch {
        throw new AccountError(text('accountLoginUnreachable'));
      }
      if (!response.ok) {
        const failure = await serverErrorText(response, httpFallback('accountLoginFailed', response.status), t);
        const extra = failure.retryAfter === undefined ? {} : { retryAfterSeconds: failure.retryAfter };
        throw new AccountError(failure.text, extra);
      }
      const url = ((await readJson(response)) as { authorize_url?: unknown } | null)?.authorize_url;
      if (!isHttpUrl(url)) throw new AccountError(text('accountLoginFailed'));
      await core.openExternalUrl(url);
    },

    async redeemCode(_base: string, code: string): Promise<void> {
      const pending = pendingLogin;
      if (pending === null || pending.expiresAt <= now()) throw new AccountError(text('authError_code_invalid'));
      setPendingLogin(null);
      const noted = generation;
      const reply = ((await core.authExchange(code.trim(), pending.value)) ?? {}) as TokenReply;
      checkGeneration(noted);
      if (reply.accountSwitch === true) return holdSwitch(pending.value, reply);
      if (reply.ok !== true || !isText(reply.accessToken) || reply.accessToken === '') {
        throw new AccountError(text('authError_code_invalid'));
      }
      completeSignIn(reply);
    },

    async confirmAccountSwitch(): Promise<void> {
      if (pendingSwitch === null) return;
      const noted = generation;
      const reply = ((await core.authConfirmAccountSwitch()) ?? {}) as TokenReply;
      checkGeneration(noted);
      if (!isText(reply.accessToken) || reply.accessToken === '') return;
      completeSignIn(reply);
    },

    async rejectAccountSwitch(): Promise<void> {
      if (pendingSwitch === null) return;
      await core.authRejectAccountSwitch();
      pendingSwitch = null;
      notify();
    },

    async getAccessToken(_base: string, force = false): Promise<string | null> {
      if (!force && token !== null && now() < tokenExpiry - TOKEN_MARGIN_MS) return token;
      return session !== null ? client.requestRefresh(force) : null;
    },

    requestRefresh(force = true): Promise<string | null> {
      if (session === null) return Promise.resolve(null);
      if (refreshing !== null) return refreshing;
      const run = (async (): Promise<string | null> => {
        const noted = generation;
        let reply: TokenReply;
        try {
          reply = ((await core.authRefresh(force)) ?? {}) as TokenReply;
        } catch {
          reply = { ok: false, expired: false };
        }
        checkGeneration(noted);
        if (reply.ok !== true && reply.expired === true) {
          await client.logout();
          options.notice({ key: 'auth-expired', kind: 'warn', text: text('authExpired') });
          return null;
        }
        if (reply.ok !== true || !isText(reply.accessToken) || reply.accessToken === '') {
          // No token and no sign-out: when the core holds no session any more (it was ended
          // where this window did not hear of it), this window is signed out as well.
          const stored = await core.getAuthSession().catch(() => undefined);
          checkGeneration(noted);
          if (stored === null) {
            clearLocalSession();
            notify();
            return null;
          }
          throw new AccountError(text('accountLoadFailed'), { code: 'auth-unavailable' });
        }
        token = reply.accessToken;
        tokenExpiry = now() + lifetimeMs(reply.expiresIn, 3600);
        return token;
      })();
      refreshing = run;
      const drop = () => {
        if (refreshing === run) refreshing = null;
      };
      run.then(drop, drop);
      return run;
    },

    invalidateAccessToken(): void {
      token = null;
      tokenExpiry = 0;
    },

    async applyAuthTokens(accessToken: string, refreshToken: string, expiresIn: number): Promise<void> {
      const email = emailFromJwt(accessToken) ?? session?.email ?? '';
      const sub = subjectFromJwt(accessToken);
      const noted = generation;
      const record: Record<string, unknown> = { email };
      if (sub !== null) record['sub'] = sub;
      record['refresh_token'] = refreshToken;
      await core.setAuthSession(record);
      checkGeneration(noted);
      generation += 1;
      setSession(sub === null ? { email } : { email, sub });
      token = accessToken;
      tokenExpiry = now() + Math.max(0, expiresIn) * 1000;
      pendingSwitch = null;
      notify();
    },

    async downloadAccountExport(base: string): Promise<Record<string, unknown>> {
      const { response, noted } = await authenticated(base, '/account/export', 'GET', undefined, 'application/json');
      if (!response.ok) {
        const failure = await serverErrorText(response, text('accountExportFailed'), t);
        if (failure.code === 'account_export_too_large') throw new AccountError(text('accountExportTooLarge'));
        throw new AccountError(failure.text);
      }
      const doc = checkAccountExport(await readJson(response));
      if (doc === null) throw new AccountError(text('accountExportFailed'));
      checkGeneration(noted);
      const complete = doc['readme'] === undefined ? { ...doc, readme: EXPORT_README } : doc;
      const saved = await options.saveAccountExport(complete).catch(() => false);
      if (!saved) {
        options.download(JSON.stringify(complete, null, 2), 'application/json', `${options.identity}-account-export.json`);
      }
      return complete;
    },

    async deleteAccount(base: string): Promise<'deleted' | 'already_deleted'> {
      const { response, noted } = await authenticated(base, '/account/delete', 'POST', { confirm: true });
      if (!response.ok) {
        throw new AccountError((await serverErrorText(response, text('accountDeleteFailed'), t)).text);
      }
      const status = deletionStatus(await readJson(response));
      if (status === null) throw new AccountError(text('accountDeleteFailed'));
      checkGeneration(noted);
      await client.logout();
      return status;
    },

    async logout(): Promise<void> {
      clearLocalSession();
      notify();
      // Told again once the core no longer holds the session: whoever read it back at the first
      // news could still have got it.
      try {
        await core.deleteAuthSession();
      } finally {
        notify();
      }
    },

    parseDeepLink: (url: string) => parseDeepLink(url, options.protocol),
    handleCallback,
  };

  const expiredError = () => new AccountError(text('authError_not_authenticated'), { code: 'auth-expired' });

  async function authenticated(
    base: string,
    path: string,
    method: string,
    body?: unknown,
    accept?: string,
  ): Promise<{ response: Response; token: string; noted: number }> {
    const hadSession = session !== null;
    const noted = generation;
    const first = await client.getAccessToken(base);
    if (first === null) {
      throw new AccountError(text('authError_not_authenticated'), hadSession ? { code: 'auth-expired' } : {});
    }
    checkGeneration(noted);
    const send = async (bearer: string) => {
      const headers: Record<string, string> = { Authorization: `Bearer ${bearer}` };
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      if (accept !== undefined) headers['Accept'] = accept;
      const init: RequestInit & { profile: ProfileName } = { method, headers, profile: 'metadata' };
      if (body !== undefined) init.body = JSON.stringify(body);
      const response = await options.resilientFetch(`${trimBase(base)}${path}`, init);
      if (generation !== noted) {
        await response.body?.cancel().catch(() => {});
        throw changedError();
      }
      return response;
    };
    let response = await send(first);
    let used = first;
    if (response.status === 401) {
      await response.body?.cancel().catch(() => {});
      const fresh = await client.requestRefresh(true);
      if (fresh === null) throw expiredError();
      // The refresh itself does not change the generation; a sign-out in between does.
      checkGeneration(noted);
      used = fresh;
      response = await send(fresh);
      if (response.status === 401) {
        await response.body?.cancel().catch(() => {});
        await client.logout();
        options.notice({ key: 'auth-expired', kind: 'warn', text: text('authExpired') });
        throw expiredError();
      }
    }
    return { response, token: used, noted };
  }

  return client;
}

export type AccountClient = ReturnType<typeof createAccountClient>;
export { AccountError } from './serverError';
