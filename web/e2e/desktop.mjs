// Desktop pieces the end-to-end runners share: the vendor's service on 127.0.0.1, Xvfb, a
// private session bus with an unlocked keyring (and the accessibility bus as asked), polling,
// file search and sqlite3.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cleanups, invokeIn, show, STARTUP_TIMEOUT_MS, WAIT_MS } from './harness.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PEER_PYTHON = '/usr/bin/python3';
export const AT_SPI_BUS_LAUNCHER = '/usr/libexec/at-spi-bus-launcher';

export const jwt = (claims) => `e30.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.sig`;

/** The upload limits the loopback vendor service answers. */
export const VENDOR_LIMITS = { max_file_bytes: 20_971_520, max_body_bytes: 26_214_400 };

/** The vendor's service on 127.0.0.1: sign-in by email (a link is always sent; the code "GOOD-CODE" is exchanged for a session, any other refused), session refresh (`expiresIn` its tokens' lifetime, `refreshRejected` a 401 for a session it no longer accepts), capabilities with the upload limits, catalogue, streamed transcription of `answer` (or, with `failing`, its error event; `text` and `delayMs` change the result and hold it back), and text actions refused with the status `chat` or, with "offline", a dropped connection, or else streamed as `chatAnswer` when that is set (each request's body in `chats`). */
export function startVendor(answer) {
  const seen = [];
  const chats = [];
  const state = { failing: false, delayMs: 0, text: answer, expiresIn: 3600, refreshRejected: false, chat: null, chatAnswer: null };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('latin1');
      const route = `${req.method} ${req.url.split('?')[0]}`;
      seen.push({ route, headers: req.headers, size: body.length });
      if (route === 'POST /v1/chat/completions') chats.push(Buffer.concat(chunks).toString('utf8'));
      if (route === 'POST /v1/auth/refresh' && state.refreshRejected) {
        res.writeHead(401, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { code: 'session_expired' } }));
      } else if (route === 'POST /v1/auth/refresh') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ access_token: jwt({ email: 'ada@example.test', sub: 'u-1' }), expires_in: state.expiresIn }));
      } else if (route === 'POST /v1/auth/login') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ expires_in: 900 }));
      } else if (route === 'POST /v1/auth/exchange') {
        const good = /"code":"GOOD-CODE"/.test(body);
        res.writeHead(good ? 200 : 400, { 'content-type': 'application/json' });
        res.end(
          JSON.stringify(
            good
              ? { access_token: jwt({ email: 'ada@example.test', sub: 'u-1' }), refresh_token: 'r-1', expires_in: state.expiresIn }
              : { error: { code: 'code_invalid' } },
          ),
        );
      } else if (route === 'POST /v1/chat/completions' && state.chat === 'offline') {
        req.socket.destroy();
      } else if (route === 'POST /v1/chat/completions' && typeof state.chat === 'number') {
        res.writeHead(state.chat, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { code: `status_${state.chat}`, message: 'refused by the test service' } }));
      } else if (route === 'POST /v1/chat/completions' && typeof state.chatAnswer === 'string') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: state.chatAnswer } }] })}\n\n`);
        res.write(`data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: 'stop' }] })}\n\n`);
        res.end('data: [DONE]\n\n');
      } else if (route === 'GET /v1/capabilities') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(VENDOR_LIMITS));
      } else if (route === 'GET /v1/catalog') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(
          JSON.stringify({
            version: 3,
            providers: [{ id: 'orvi', name: 'Orvi', kind: 'managed' }],
            models: [{ id: 'dictation-direct-primary', provider: 'orvi', vendor: 'v', name: 'Direct', kind: 'asr' }],
            transcription: { idempotency: 1 },
          }),
        );
      } else if (route === 'POST /v1/transcribe') {
        const requestId = /"request_id":"([^"]+)"/.exec(body)?.[1] ?? '';
        if (typeof state.failing === 'number') {
          res.writeHead(state.failing, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ error: { message: 'refused by the test service' } }));
          return;
        }
        if (state.failing) {
          res.writeHead(200, { 'content-type': 'text/event-stream', 'x-orvi-transcription-idempotency': '1' });
          res.end(`event: error\ndata: ${JSON.stringify({ code: 'internal', message: 'upstream broke', retryable: false })}\n\n`);
          return;
        }
        const result = { text: state.text, recipe_id: 'r1', slot: 'transcription', credits_used: 1, total_ms: 90, stages: [], request_id: requestId };
        res.writeHead(200, { 'content-type': 'text/event-stream', 'x-orvi-transcription-idempotency': '1' });
        res.write(`event: stage\ndata: {"kind":"asr","ms":5}\n\n`);
        setTimeout(() => res.end(`event: result\ndata: ${JSON.stringify(result)}\n\n`), state.delayMs);
      } else {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{}');
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((r) => server.close(r)));
      resolve({ port: server.address().port, seen, chats, state });
    });
  });
}

/** Xvfb on a display it picks itself (two runners starting at once never share one). */
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  cleanups.push(() => xvfb.kill('SIGTERM'));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), WAIT_MS);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.on('exit', () => {
      clearTimeout(timer);
      reject(new Error('Xvfb ended before it gave its display'));
    });
  });
  return `:${number}`;
}

// A session bus that cannot start services on demand: the accessibility bus is missing on it
// unless something owns org.a11y.Bus.
const BUS_WITHOUT_SERVICES = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

const nameOwned = (env, name) =>
  spawnSync(
    'dbus-send',
    ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`],
    { env, encoding: 'utf8', timeout: 10_000 },
  ).stdout?.includes('boolean true');

async function waitForName(env, name, what) {
  const until = Date.now() + WAIT_MS;
  while (!nameOwned(env, name)) {
    if (Date.now() > until) throw new Error(`${what} did not start within ${WAIT_MS} ms (no owner of ${name})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * A private session bus with gnome-keyring's secret service, unlocked with a throwaway password,
 * and the accessibility bus as `accessibility` asks:
 *   'desktop'  started the way a desktop session starts it (at-spi-bus-launcher
 *              --launch-immediately on `display`, which also names it on the root window);
 *   'missing'  a bus that cannot start org.a11y.Bus, and nothing owns it;
 *   'silent'   org.a11y.Bus owned by a process that never answers a call;
 *   undefined  left to the bus, which starts it when a client first asks.
 */
export async function startKeyring(root, { accessibility, display } = {}) {
  if (spawnSync('which', ['gnome-keyring-daemon']).status !== 0) throw new Error('gnome-keyring-daemon is missing (scripts/setup.sh installs it)');
  const home = path.join(root, 'keyring-home');
  await mkdir(home, { recursive: true });
  const busArgs = ['--nofork', '--print-address=1'];
  if (accessibility === 'missing' || accessibility === 'silent') {
    const config = path.join(home, 'bus.conf');
    writeFileSync(config, BUS_WITHOUT_SERVICES);
    busArgs.unshift(`--config-file=${config}`);
  } else {
    busArgs.unshift('--session');
  }
  const bus = spawn('dbus-daemon', busArgs, { stdio: ['ignore', 'pipe', 'ignore'] });
  cleanups.push(() => bus.kill('SIGTERM'));
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no session bus address')), WAIT_MS);
    bus.stdout.once('data', (d) => {
      clearTimeout(timer);
      resolve(String(d).trim());
    });
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: home, XDG_DATA_HOME: path.join(home, 'data') };
  delete env.NO_AT_BRIDGE;
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('e2e-keyring-password');
  cleanups.push(() => keyring.kill('SIGTERM'));
  await waitForName(env, 'org.freedesktop.secrets', 'the secret service');
  if (accessibility === 'desktop') {
    if (!existsSync(AT_SPI_BUS_LAUNCHER)) throw new Error(`${AT_SPI_BUS_LAUNCHER} is missing (at-spi2-core; scripts/setup.sh installs it)`);
    const launcher = spawn(AT_SPI_BUS_LAUNCHER, ['--launch-immediately'], { env: { ...env, DISPLAY: display }, stdio: 'ignore' });
    cleanups.push(() => launcher.kill('SIGTERM'));
    await waitForName(env, 'org.a11y.Bus', 'the accessibility bus');
    await waitFor('the accessibility bus address', () => {
      const reply = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus.GetAddress'], {
        env,
        encoding: 'utf8',
        timeout: 10_000,
      });
      return /string "unix:/.test(reply.stdout ?? '');
    });
  } else if (accessibility === 'silent') {
    const silent = spawn(PEER_PYTHON, [path.join(here, 'desktop-peer.py'), 'silent-a11y-bus'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    cleanups.push(() => silent.kill('SIGTERM'));
    await waitForName(env, 'org.a11y.Bus', 'the silent accessibility bus');
  }
  return { DBUS_SESSION_BUS_ADDRESS: address };
}

export async function waitFor(what, test, ms = WAIT_MS) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function findFile(root, name) {
  for (const entry of readdirSync(root, { withFileTypes: true })) {
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    } else if (entry.name === name) {
      return full;
    }
  }
  return null;
}

export const sqlite = (db, sql) => spawnSync('sqlite3', [db, sql], { encoding: 'utf8' }).stdout.trim();

/**
 * The program under Xvfb with the vendor's service answering `answer`, a keyring on a private
 * session bus and `microphone` as its simulated microphone; stopped by the cleanups. The status
 * window comes later (`program.waitForWindow('pill', ms)`), once the controller's page is open.
 */
export async function startDesktopProgram({ tmp, answer, microphone, webRoot }) {
  const display = await startXvfb();
  const vendor = await startVendor(answer);
  const bus = await startKeyring(tmp, { accessibility: 'desktop', display });
  const xdg = await makeXdgEnv(path.join(tmp, 'home'));
  const program = startProgram({
    bin: path.resolve(process.env.ORVI_BIN),
    webRoot,
    env: {
      ...xdg,
      ...bus,
      DISPLAY: display,
      HOME: path.join(tmp, 'home'),
      ORVI_SERVICE_BASE_URL: `http://127.0.0.1:${vendor.port}/v1`,
      ORVI_SIMULATED_MICROPHONE: microphone,
    },
    needLabels: ['main'],
    timeoutMs: STARTUP_TIMEOUT_MS,
  });
  cleanups.push(() => program.stop());
  const { windows, applicationWindow } = await program.ready;
  return { display, vendor, xdg, windows, applicationWindow, program };
}

/** A WAV of `sentence` spoken by espeak-ng in German at a microphone's rate (48 kHz), in `dir`. */
export function speechWav(dir, sentence, speed = '150') {
  const spokenWav = path.join(dir, 'spoken.wav');
  const wav = path.join(dir, 'speech.wav');
  const spoken = spawnSync('espeak-ng', ['-v', 'de', '-s', speed, '-w', spokenWav, sentence]);
  if (spoken.status !== 0) throw new Error(`espeak-ng failed: ${spoken.stderr}`);
  const converted = spawnSync('sox', [spokenWav, '-r', '48000', wav]);
  if (converted.status !== 0) throw new Error(`sox failed: ${converted.stderr}`);
  return wav;
}

/** A second of silence at 48 kHz as a WAV file: a microphone for runners that never listen to it. */
export function silentWav(file) {
  const rate = 48_000;
  const data = rate * 2;
  const wav = Buffer.alloc(44 + data);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + data, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(data, 40);
  writeFileSync(file, wav);
  return file;
}

/**
 * Signs the program in as a user who signed in before: the session goes into the credential
 * store and its token is refreshed from the loopback vendor service (startVendor).
 */
export async function signIn(page) {
  const stored = await invokeIn(page, 'set_auth_session', { value: JSON.stringify({ email: 'ada@example.test', refresh_token: 'r-1', sub: 'u-1' }) });
  if (!stored.ok) throw new Error(`storing the session answered ${show(stored)}`);
  const refreshed = await invokeIn(page, 'auth_refresh', { force: true });
  if (!(refreshed.ok && refreshed.value?.ok === true)) throw new Error(`the session refresh answered ${show(refreshed)}`);
}
