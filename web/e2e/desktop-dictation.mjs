// Dictations on a desktop as a user has it, for the desktop runners and the soak: the fields of
// other programs (a GTK entry, a GTK text view, xterm), the user's selections owned by yet another
// program (a clipboard with text, HTML, an image and binary data; an old PRIMARY selection), the
// program's log, its history, and one dictation from the recording shortcut to the text read
// back from its target with the selections checked byte for byte.

import { spawn, spawnSync } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync, readSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { cleanups, show, WAIT_MS } from './harness.mjs';
import { PYTHON, userEnv, waitFor, xOn } from './desktop.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TTY_SINK = path.resolve(here, '..', '..', 'tests', 'insertion_x11', 'tty_sink.py');

// A 4×4 PNG in the program's blue.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEklEQVR4nGOQrH6MBzFQUxoAWxI57bZmK1sAAAAASUVORK5CYII=', 'base64');
const everyByte = Buffer.from(Array.from({ length: 512 }, (_, i) => (i * 7 + 3) & 255));

/** What the user had copied before: every target with its own bytes (one of them over 100 kB). */
export const USER_CLIPBOARD = [
  ['UTF8_STRING', Buffer.from('Notiz vom Morgen: Brot kaufen – 3 × Äpfel', 'utf8')],
  ['text/plain;charset=utf-8', Buffer.from('Notiz vom Morgen: Brot kaufen – 3 × Äpfel', 'utf8')],
  ['STRING', Buffer.from('Notiz vom Morgen: Brot kaufen - 3 x Äpfel', 'latin1')],
  ['text/html', Buffer.from(`<meta charset="utf-8"><p>Notiz vom <b>Morgen</b>: Brot kaufen</p>${'<p>Ä Zeile für Zeile.</p>'.repeat(5000)}`, 'utf8')],
  ['image/png', PNG],
  ['application/x-orvi-e2e-bytes', everyByte],
];
/** An old selection in PRIMARY, as a terminal user leaves one: pasting it would be wrong. */
export const STALE_PRIMARY = [
  ['UTF8_STRING', Buffer.from('STALE-PRIMARY-SELECTION', 'utf8')],
  ['STRING', Buffer.from('STALE-PRIMARY-SELECTION', 'latin1')],
];
const META_TARGETS = new Set(['TARGETS', 'TIMESTAMP', 'MULTIPLE', 'SAVE_TARGETS', 'DELETE', 'INSERT_SELECTION', 'INSERT_PROPERTY']);

const childEnv = (env) => ({ ...userEnv(), ...env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', GDK_BACKEND: 'x11' });

/** A desktop-peer.py process; `ask` sends one command line and answers its reply line. */
function startPeer(args, env) {
  const child = spawn(PYTHON, [path.join(here, 'desktop-peer.py'), ...args], { env: childEnv(env), stdio: ['pipe', 'pipe', 'inherit'] });
  cleanups.push(() => child.kill('SIGTERM'));
  const lines = [];
  const waiters = [];
  let ended = null;
  child.on('exit', (code, signal) => {
    ended = { code, signal };
    for (const w of waiters.splice(0)) w();
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  const next = (ms = WAIT_MS) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`desktop-peer.py ${args[0]} did not answer within ${ms} ms`)), ms);
      const look = () => {
        if (lines.length > 0) {
          clearTimeout(timer);
          resolve(lines.shift());
        } else if (ended) {
          clearTimeout(timer);
          reject(new Error(`desktop-peer.py ${args[0]} ended (${show(ended)})`));
        } else {
          waiters.push(look);
        }
      };
      look();
    });
  const ready = next().then((line) => {
    const id = Number(/^ready (\d+)$/.exec(line)?.[1] ?? NaN);
    if (!Number.isFinite(id)) throw new Error(`desktop-peer.py ${args[0]} said ${show(line)}`);
    return id;
  });
  return {
    child,
    ready,
    ask: (command, ms) => {
      child.stdin.write(`${command}\n`);
      return next(ms);
    },
  };
}

/** The user's selections, owned by a program of their own; `own()` takes both again. */
export async function startSelections(env) {
  const peer = startPeer(['selections'], env);
  await peer.ready;
  const wire = (targets) => targets.map(([t, bytes]) => [t, bytes.toString('base64')]);
  const command = `own ${JSON.stringify({ CLIPBOARD: wire(USER_CLIPBOARD), PRIMARY: wire(STALE_PRIMARY) })}`;
  return {
    own: async () => {
      const said = await peer.ask(command);
      if (said !== 'ok') throw new Error(`the selections were not taken: ${show(said)}`);
    },
  };
}

/** A GTK entry ('entry') or text view ('view') of another process, with the accessibility bridge its toolkit loads by default. */
export async function startField(kind, env) {
  const peer = startPeer([kind], env);
  const id = await peer.ready;
  return {
    kind,
    id,
    pid: peer.child.pid,
    text: async () => JSON.parse(await peer.ask('text')),
    clear: async () => {
      const said = await peer.ask('clear');
      if (said !== 'ok') throw new Error(`the ${kind} was not emptied: ${show(said)}`);
    },
  };
}

/** xterm as a user starts it (no resources of ours), running a sink that keeps every byte the terminal sends it. */
export async function startTerminal(env, dir) {
  const sink = path.join(dir, 'xterm-received');
  writeFileSync(sink, '');
  const child = spawn('xterm', ['-geometry', '70x8+40+330', '-e', PYTHON, TTY_SINK, sink], { env: childEnv(env), stdio: 'ignore', detached: true });
  cleanups.push(() => {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
  });
  await waitFor("the terminal's sink in raw mode", () => existsSync(`${sink}.ready`));
  const id = await waitFor('the xterm window', () => xOn(env.DISPLAY).windowsOf(child.pid)[0]?.id);
  return {
    kind: 'xterm',
    id: Number(id),
    pid: child.pid,
    received: () => readFileSync(sink),
  };
}

/** The target `target` of a selection as xclip reads it: its bytes in `stdout`, status 0 when it was there. */
const xclip = (display, selection, target) =>
  spawnSync('xclip', ['-o', '-selection', selection, '-t', target], { env: { ...process.env, DISPLAY: display }, timeout: 10_000, maxBuffer: 64 << 20 });

/** One selection as a requestor reads it: its targets and the bytes of each of `targets`. */
export function readSelection(display, selection, targets) {
  const listed = xclip(display, selection, 'TARGETS');
  const names = listed.status === 0 ? listed.stdout.toString('utf8').split('\n').filter(Boolean) : [];
  const bytes = new Map();
  for (const [target] of targets) {
    const got = xclip(display, selection, target);
    if (got.status === 0) bytes.set(target, got.stdout);
  }
  return { names, bytes };
}

/** How `got` (readSelection) differs from `want` ([[target, bytes]]): missing, changed or added targets. */
export function selectionDifferences(want, got) {
  const wrong = [];
  for (const [target, bytes] of want) {
    const have = got.bytes.get(target);
    if (have === undefined) wrong.push(`${target} missing`);
    else if (!have.equals(bytes)) wrong.push(`${target} holds ${have.length} bytes ${show(have.subarray(0, 40).toString('latin1'))}… for ${bytes.length}`);
  }
  const known = new Set(want.map(([t]) => t));
  const added = got.names.filter((n) => !known.has(n) && !META_TARGETS.has(n));
  if (added.length > 0) wrong.push(`targets added: ${added.join(', ')}`);
  return wrong;
}

/** The program's log (one JSON object a line); `count(message)` counts the lines with that message, read on from where it left off. */
export function programLog(file) {
  let offset = 0;
  let rest = '';
  const messages = [];
  const update = () => {
    if (!existsSync(file)) return;
    const size = statSync(file).size;
    if (size < offset) offset = 0;
    if (size === offset) return;
    const fd = openSync(file, 'r');
    try {
      const chunk = Buffer.alloc(size - offset);
      readSync(fd, chunk, 0, chunk.length, offset);
      offset = size;
      const text = rest + chunk.toString('utf8');
      const lines = text.split('\n');
      rest = lines.pop();
      for (const line of lines) {
        try {
          const entry = JSON.parse(line);
          messages.push({
            message: entry.message,
            level: entry.level,
            name: entry.fields?.name,
            label: entry.fields?.label,
            category: entry.category,
            timestamp: entry.timestamp,
          });
        } catch {}
      }
    } finally {
      closeSync(fd);
    }
  };
  return {
    count: (message) => {
      update();
      return messages.filter((m) => m.message === message).length;
    },
    entries: () => {
      update();
      return messages.slice();
    },
  };
}

const sql = (db, query) =>
  spawnSync('sqlite3', ['-cmd', '.timeout 5000', '-separator', '\u001f', db, query], { encoding: 'utf8', timeout: 20_000 }).stdout ?? '';

/** The history's dictations after `afterDocId`: {docId, text, insertResult, errorCode}. */
export function dictationsAfter(db, afterDocId) {
  return sql(
    db,
    `SELECT doc_id, insert_result, IFNULL(error_code,''), replace(text, char(10), '\\n') FROM dictations WHERE doc_id > ${Number(afterDocId)} ORDER BY doc_id`,
  )
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [docId, insertResult, errorCode, text] = line.split('\u001f');
      return { docId: Number(docId), insertResult, errorCode, text };
    });
}
export const lastDocId = (db) => Number(sql(db, 'SELECT IFNULL(MAX(doc_id),0) FROM dictations').trim() || 0);
export const insertResultOf = (db, docId) => sql(db, `SELECT insert_result FROM dictations WHERE doc_id = ${Number(docId)}`).trim();

export const RECORDING_STARTED = 'media sessions paused for recording (count=0)';
export const DELIVERED = 'delivered';

/**
 * One dictation as a user makes it: the user's selections owned by their program, the target
 * in front (emptied, for a field), the shortcut held while the simulated microphone plays for
 * `holdMs` after the recording started and released, the vendor's answer `text`; then the
 * history's outcome (handed to `onOutcome` as soon as it is stored), the text read back from
 * the target and both selections read back.
 * Answers {arrived, got, outcome, errorCode, clipboard, primary, problem, ms}; `problem` names
 * the first step that did not come (no recording, no outcome).
 */
export async function dictate({
  display,
  target,
  text,
  vendor,
  log,
  db,
  selections,
  holdMs = 700,
  limitMs = WAIT_MS,
  alive = () => true,
  onOutcome,
  pid = null,
  dumpFile = null,
}) {
  const began = Date.now();
  const screen = xOn(display);
  const record = {
    target: target.kind,
    want: text,
    arrived: false,
    got: null,
    outcome: null,
    errorCode: null,
    clipboard: [],
    primary: [],
    problem: null,
    ms: 0,
  };
  const logFrom = log.entries().length;
  const seenFrom = vendor.seen?.length ?? 0;
  let afterDoc = null;
  const done = (problem) => {
    record.problem = problem ?? null;
    record.ms = Date.now() - began;
    // What the program logged and stored meanwhile, to tell where the dictation stopped.
    if (problem) {
      record.log = log
        .entries()
        .slice(logFrom)
        .map((m) => `${m.level ?? ''}:${m.message}${m.name ? ` (${m.name})` : ''}`)
        .slice(-30);
      if (afterDoc !== null) record.rows = dictationsAfter(db, afterDoc);
      record.requests = (vendor.seen ?? []).slice(seenFrom).map((r) => r.route);
      if (pid && dumpFile && alive()) record.threads = threadDump(pid, dumpFile) ?? undefined;
    }
    return record;
  };
  await selections.own();
  let before = null;
  if (target.kind === 'xterm') before = target.received().length;
  else await target.clear();
  const active = await screen.bringToFront(target.id, 'the target in front', 10_000).catch(() => false);
  if (!active) return done(`the ${target.kind} window could not be brought to the front`);
  vendor.state.text = text;
  afterDoc = lastDocId(db);
  const startedBefore = log.count(RECORDING_STARTED);
  screen.xdotool('keydown', 'ctrl+space');
  const started = await waitFor('the recording', () => log.count(RECORDING_STARTED) > startedBefore || !alive(), limitMs).catch(() => false);
  if (started && alive()) await new Promise((r) => setTimeout(r, holdMs));
  screen.xdotool('keyup', 'ctrl+space');
  if (!alive()) return done('the program ended');
  if (!started) return done('the shortcut started no recording');
  const row = await waitFor(
    'the outcome in the history',
    () => {
      if (!alive()) return 'ended';
      const rows = dictationsAfter(db, afterDoc);
      const last = rows[rows.length - 1];
      return last && (last.insertResult !== 'none' || last.errorCode !== '') ? last : null;
    },
    limitMs,
  ).catch(() => null);
  if (row === 'ended') return done('the program ended');
  if (row === null) return done('no outcome in the history');
  record.outcome = row.insertResult;
  record.errorCode = row.errorCode || null;
  if (onOutcome) await onOutcome(record);
  // The paste reaches the target's own event queue after the outcome may be stored.
  const want = Buffer.from(text, 'utf8');
  const read = async () => (target.kind === 'xterm' ? target.received().subarray(before) : Buffer.from(await target.text(), 'utf8'));
  const settled = await waitFor(
    'the text in the target',
    async () => {
      const got = await read();
      return got.equals(want) || got.length > want.length ? got : null;
    },
    10_000,
  ).catch(() => null);
  const got = settled ?? (await read());
  record.got = got.toString('utf8');
  record.arrived = got.equals(want);
  // The selections come back once the target has taken the paste.
  const [[firstClip, firstClipBytes]] = USER_CLIPBOARD;
  const [[firstPrimary, firstPrimaryBytes]] = STALE_PRIMARY;
  const single = (selection, t) => xclip(display, selection, t).stdout ?? Buffer.alloc(0);
  await waitFor(
    'the selections given back',
    () => single('clipboard', firstClip).equals(firstClipBytes) && single('primary', firstPrimary).equals(firstPrimaryBytes),
    10_000,
  ).catch(() => null);
  record.clipboard = selectionDifferences(USER_CLIPBOARD, readSelection(display, 'clipboard', USER_CLIPBOARD));
  record.primary = selectionDifferences(STALE_PRIMARY, readSelection(display, 'primary', STALE_PRIMARY));
  return done();
}

/**
 * The program's threads as gdb sees them, written to `file`; answers the threads that are not
 * waiting in the kernel, each with its first frames, so a stuck step can be told from an idle one.
 * Taken at most once a run (`threadDump.taken`), since gdb stops the program for a while.
 */
export function threadDump(pid, file) {
  if (threadDump.taken || !pid) return null;
  threadDump.taken = true;
  const got = spawnSync('gdb', ['-p', String(pid), '-batch', '-ex', 'set pagination off', '-ex', 'thread apply all bt 25'], {
    encoding: 'utf8',
    timeout: 120_000,
  });
  const text = `${got.stdout ?? ''}${got.stderr ?? ''}`;
  try {
    writeFileSync(file, text);
  } catch {}
  const idle =
    /(epoll_wait|__poll|ppoll|pthread_cond_(timed)?wait|__futex_abstimed_wait|syscall \(\)|nanosleep|clock_nanosleep|select \(|pselect|sigwait|__GI___read|accept)/;
  const threads = text.split(/\n(?=Thread \d+ )/).filter((t) => t.startsWith('Thread '));
  const ours = (t) =>
    t
      .split('\n')
      .filter((l) => /^#\d+/.test(l) && /src\/|engine\//.test(l))
      .slice(0, 4)
      .map((l) => l.replace(/^#\d+\s+(0x[0-9a-f]+ in )?/, '').replace(/\(.*?\) at /, ' at '));
  return threads
    .map((t) => {
      const head = t.split('\n')[0].replace(/^Thread (\d+) .*?\(LWP (\d+)\) ?"?([^"]*)"?.*$/, 'thread $1 [$3]');
      const first = t.split('\n').find((l) => /^#0/.test(l)) ?? '';
      return { head, waiting: idle.test(first), ours: ours(t) };
    })
    .filter((t) => !t.waiting || t.ours.length > 0)
    .slice(0, 40)
    .map((t) => `${t.head}${t.waiting ? ' (waiting)' : ''}: ${t.ours.join(' < ') || '(no frame of ours)'}`);
}

/** A summary of many dictation records: counts by target and outcome, and the first few faults. */
export function summarise(records) {
  const by = {};
  for (const r of records) {
    const t = (by[r.target] ??= { dictations: 0, arrived: 0, inserted: 0, dispatched: 0, other: 0, selectionsWrong: 0, notRun: 0 });
    t.dictations++;
    if (r.arrived) t.arrived++;
    if (r.outcome === 'inserted') t.inserted++;
    else if (r.outcome === 'dispatched') t.dispatched++;
    else t.other++;
    if (r.clipboard.length > 0 || r.primary.length > 0) t.selectionsWrong++;
    if (r.problem) t.notRun++;
  }
  return by;
}
