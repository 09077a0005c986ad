// Shared frame of the end-to-end runners: the check/report bookkeeping with its time limits and
// the final "N passed, N failed" line, Chromium's start flags, and the page helpers that reach a
// window's bridge. Each runner starts its own program (program.mjs) and calls finish() at the end.

import { randomBytes } from 'node:crypto';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import http from 'node:http';
import { chromium } from 'playwright-core';

// The limits are reached only when something hangs, never by a slow or busy machine: a step
// waits for the condition it needs up to WAIT_MS, a check's limit lies above its waits, and the
// whole runner's above all its checks.
export const WAIT_MS = 60_000;
export const STARTUP_TIMEOUT_MS = WAIT_MS;
export const CHECK_TIMEOUT_MS = 3 * WAIT_MS;
export const RUN_TIMEOUT_MS = 30 * 60_000;
export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const results = { passed: 0, failed: 0 };
export const cleanups = [];

let finishing = false;

export function report(ok, name, detail) {
  // Once finishing (e.g. on the overall time-out) later results of the still running checks are void.
  if (finishing) return;
  if (ok) results.passed++;
  else results.failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ` — ${detail}` : ''}`);
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

export async function check(name, fn) {
  try {
    await withTimeout(Promise.resolve().then(fn), CHECK_TIMEOUT_MS, name);
    report(true, name);
  } catch (error) {
    report(false, name, error instanceof Error ? error.message : String(error));
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

export const show = (value) => JSON.stringify(value);

async function cleanup() {
  for (const fn of cleanups.splice(0).reverse()) {
    try {
      await withTimeout(Promise.resolve().then(fn), WAIT_MS, 'cleanup step');
    } catch (error) {
      console.log(`cleanup: ${error instanceof Error ? error.message : error}`);
    }
  }
}

export async function finish(extraFailure) {
  if (finishing) return;
  if (extraFailure) report(false, extraFailure.name, extraFailure.detail);
  finishing = true;
  await cleanup();
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exit(results.failed === 0 ? 0 : 1);
}

/** Calls a command through the page's own bridge; answers {ok, value} or {ok: false, error}. */
export function invokeIn(page, cmd, args) {
  return page.evaluate(
    async ([c, a]) => {
      try {
        return { ok: true, value: await window.__orvi_bridge.invoke(c, a) };
      } catch (error) {
        return { ok: false, error: error instanceof Error ? `${error.name}: ${error.message}` : error };
      }
    },
    [cmd, args ?? {}],
  );
}

/** Polls the core's answer to `cmd` until `test` holds; answers it. */
export async function answerWhen(page, cmd, args, test, what) {
  const until = Date.now() + WAIT_MS;
  let last = null;
  while (Date.now() < until) {
    last = await invokeIn(page, cmd, args);
    if (last.ok && test(last.value)) return last.value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: ${show(last).slice(0, 400)}`);
}

/** The first file of that name below a folder (the program's database, say), or null. */
export async function findFile(dir, name) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return full;
    if (entry.isDirectory()) {
      const found = await findFile(full, name);
      if (found) return found;
    }
  }
  return null;
}

/**
 * Marks the onboarding as done in the stored settings (once the window saved its first document)
 * and reloads the page, so that runners about other screens start without the onboarding overlay.
 */
export async function skipOnboarding(page) {
  const until = Date.now() + WAIT_MS;
  let stored = null;
  while (Date.now() < until) {
    const answer = await invokeIn(page, 'typing_settings_load');
    if (answer.ok && answer.value?.version !== undefined) {
      stored = answer.value;
      break;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  if (stored === null) throw new Error('the window saved no settings document');
  if (stored.onboardingCompleted !== true) {
    const saved = await invokeIn(page, 'typing_settings_save', { base: stored, value: { ...stored, onboardingCompleted: true } });
    if (!saved.ok) throw new Error(`saving the settings answered ${show(saved)}`);
  }
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
}

/** Starts recording the named events in the page (window.__e2e_events). */
export function recordEventsIn(page, names) {
  return page.evaluate(async (list) => {
    window.__e2e_events ??= [];
    for (const name of list) {
      await window.__orvi_bridge.listen(name, (e) => window.__e2e_events.push({ event: e.event, payload: e.payload }));
    }
  }, names);
}

export const eventsIn = (page) => page.evaluate(() => window.__e2e_events ?? []);

/** Opens a WebSocket from the page; answers "open:<first message>" or "refused". */
export function socketFromPage(page, url) {
  return page.evaluate(
    (u) =>
      new Promise((resolve) => {
        const ws = new WebSocket(u);
        let opened = false;
        ws.onopen = () => (opened = true);
        ws.onmessage = (m) => {
          resolve(`open:${m.data}`);
          ws.close();
        };
        ws.onerror = () => resolve(opened ? 'open:error' : 'refused');
        ws.onclose = () => resolve(opened ? 'open:closed' : 'refused');
      }),
    url,
  );
}

/** A raw WebSocket upgrade request from node; answers the HTTP status (101 on upgrade) or "closed". */
export function rawUpgrade({ port, token, origin, host }) {
  return new Promise((resolve) => {
    const headers = {
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
      Host: host,
    };
    if (origin !== null) headers.Origin = origin;
    const req = http.request({ host: '127.0.0.1', port, path: `/ipc?token=${token}`, headers, setHost: false });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', () => resolve('closed'));
    req.setTimeout(WAIT_MS, () => {
      req.destroy();
      resolve('timeout');
    });
    req.end();
  });
}

export function tokenOf(address) {
  return new URLSearchParams(new URL(address).hash.slice(1)).get('orvi-token');
}

export async function openWindowPage(context, address) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  const response = await page.goto(address, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__orvi_bridge !== undefined, null, { timeout: WAIT_MS });
  return { page, response, problems };
}

/** Starts headless Chromium with a persistent profile in `dir`; closed by the cleanups. */
export async function launchBrowser(dir) {
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    timeout: WAIT_MS,
  });
  // Clicks, fills and page loads wait as long as any other step.
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(WAIT_MS);
  cleanups.push(() => context.close());
  return context;
}

/** Ends the run after `ms` with a failure, and on SIGINT/SIGTERM. */
export function armOverallTimeout(ms) {
  setTimeout(() => {
    void finish({ name: 'overall', detail: `timed out after ${ms / 1000} s` });
  }, ms);
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => void finish({ name: 'interrupted', detail: signal }));
  }
}
