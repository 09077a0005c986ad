// Starts the program under test in a fresh set of XDG folders and reads the addresses of its
// windows from its stdout ("window <label> <address>", "application window: <address>").

import { spawn } from 'node:child_process';
import { appendFileSync, chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';

/** One stdout line of the program: a window, the application window, or null for anything else. */
export function parseProgramLine(line) {
  const text = line.replace(/\r$/, '').trim();
  let m = /^window (\S+) (\S+)$/.exec(text);
  if (m) return { kind: 'window', label: m[1], address: m[2] };
  m = /^application window: (\S+)$/.exec(text);
  if (m) return { kind: 'application', address: m[1] };
  return null;
}

/** Folders for XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR below `root`. */
export async function makeXdgEnv(root) {
  const dirs = {
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_STATE_HOME: path.join(root, 'state'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true, mode: 0o700 });
  return dirs;
}

/**
 * The desktop's opener as the program finds it on PATH (xdg-open), replaced by a script below
 * `root` that notes each link it is given and opens nothing. `env` goes into the program's
 * environment; `opened()` answers the links so far, oldest first.
 */
export function recordingOpener(root) {
  const bin = path.join(root, 'opener-bin');
  const log = path.join(root, 'opened.txt');
  mkdirSync(bin, { recursive: true });
  const script = path.join(bin, 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  return {
    env: { PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}` },
    opened: () =>
      existsSync(log)
        ? readFileSync(log, 'utf8')
            .split('\n')
            .filter((l) => l !== '')
        : [],
  };
}

/**
 * Spawns `bin` (its front end in ORVI_WEB_ROOT=<webRoot>) in its own process group. `ready` resolves once the windows
 * in `needLabels` and the application window were announced, and rejects when the program exits
 * first or `timeoutMs` passes.
 */
export function startProgram({ bin, webRoot, env, needLabels, timeoutMs }) {
  const child = spawn(bin, ['--headless'], {
    env: { ...process.env, ...env, ORVI_WEB_ROOT: webRoot },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const windows = new Map();
  const windowWaiters = [];
  let applicationWindow = null;
  const output = [];
  // With ORVI_E2E_OUT, the program's whole output is kept beside the screenshots.
  const logFile = process.env.ORVI_E2E_OUT ? path.join(process.env.ORVI_E2E_OUT, `program-${Date.now()}.log`) : null;
  if (logFile !== null) mkdirSync(path.dirname(logFile), { recursive: true });
  const remember = (stream, line) => {
    if (logFile !== null) appendFileSync(logFile, `${stream}: ${line}\n`);
    output.push(`${stream}: ${line}`);
    if (output.length > 200) output.shift();
  };
  let exited = null;

  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the program did not announce its windows within ${timeoutMs} ms`)), timeoutMs);
    const check = () => {
      if (applicationWindow !== null && needLabels.every((l) => windows.has(l))) {
        clearTimeout(timer);
        resolve({ windows, applicationWindow });
      }
    };
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      remember('stdout', line);
      const parsed = parseProgramLine(line);
      if (parsed?.kind === 'window') {
        windows.set(parsed.label, parsed.address);
        for (const waiter of windowWaiters.splice(0)) waiter();
      }
      if (parsed?.kind === 'application') applicationWindow = parsed.address;
      check();
    });
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${bin}: ${error.message}`));
    });
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      clearTimeout(timer);
      // The streams' last lines are read after the exit is reported.
      setTimeout(() => reject(new Error(`the program exited early (code ${code}, signal ${signal}); its last output:\n${output.slice(-40).join('\n')}`)), 200);
    });
  });
  readline.createInterface({ input: child.stderr }).on('line', (line) => remember('stderr', line));

  /** Ends the program's process group: SIGTERM, then SIGKILL after `graceMs`. */
  const stop = async (graceMs = 3000) => {
    if (exited !== null || child.pid === undefined) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    const signalGroup = (signal) => {
      try {
        process.kill(-child.pid, signal);
      } catch {
        child.kill(signal);
      }
    };
    signalGroup('SIGTERM');
    const timer = setTimeout(() => signalGroup('SIGKILL'), graceMs);
    await gone;
    clearTimeout(timer);
  };

  /**
   * The address of the window `label` once the program announced it (the status window is created
   * once the controller's page sends the pill's appearance); rejects after `ms`.
   */
  const waitForWindow = (label, ms) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the program did not announce the window ${label} within ${ms} ms`)), ms);
      const look = () => {
        if (windows.has(label)) {
          clearTimeout(timer);
          resolve(windows.get(label));
        } else {
          windowWaiters.push(look);
        }
      };
      look();
    });

  return {
    child,
    ready,
    waitForWindow,
    running: () => exited === null,
    output: () => output.slice(),
    stop,
  };
}
