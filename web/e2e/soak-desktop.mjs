// Long runs of the program on a desktop as users have it, for figures rather than for CI (not
// one of the runners scripts/test.sh starts):
//
//   node web/e2e/soak-desktop.mjs dictations <program> [--count 200] [--target entry|view|xterm|all]
//        [--stress N] [--no-compositor] [--hold-ms 700] [--out DIR]
//     The desktop program (release or sanitizer build) on Xvfb with openbox, xcompmgr (unless
//     --no-compositor), a session bus with a keyring and the accessibility bus, GTK's bridge
//     loaded; `count` dictations in a row by the recording shortcut into the target (all: entry,
//     text view and xterm in turn), each read back from its target, the user's clipboard and
//     PRIMARY read back after it. With --stress N, `stress-ng --cpu N` runs beside it. Prints a
//     line for each dictation and at the end how many arrived, how many were confirmed
//     ("inserted") or sent unconfirmed ("dispatched"), whether the selections came back, and how
//     the program ended (a crash ends the row).
//
//   node web/e2e/soak-desktop.mjs starts <program> [--count 50] [--bus missing|silent|both]
//        [--mode headless|desktop|both] [--limit-ms 120000] [--out DIR]
//     `count` starts for each accessibility bus (missing: a session bus that has no
//     org.a11y.Bus; silent: one whose owner never answers) and each mode (--headless, answered
//     by its main page; the desktop backend, by its application window on the screen), each
//     given `limit-ms` to come up and ended with SIGTERM (SIGKILL 20 s later). Prints each start
//     that did not come up or did not exit cleanly, and the counts with the median time to come
//     up. A silent bus costs the desktop mode the probe's 1 s wait: nothing asks it again.
//
// The front end comes from ORVI_WEB_ROOT (web/dist by default). Exits 0 when every dictation
// arrived (or every start came up and exited cleanly) and the program never crashed.

import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cleanups, show, STARTUP_TIMEOUT_MS, WAIT_MS, withTimeout } from './harness.mjs';
import * as desktop from './desktop.mjs';
import { waitFor } from './desktop.mjs';
import {
  dictate,
  dictationsAfter,
  DELIVERED,
  programLog,
  RECORDING_STARTED,
  startField,
  startSelections,
  startTerminal,
  summarise,
} from './desktop-dictation.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SPOKEN = 'Hallo, dies ist ein Test der Diktierfunktion, und ich spreche weiter.';

function options(argv) {
  const [kind, bin, ...rest] = argv;
  const o = { kind, bin, flags: {} };
  for (let i = 0; i < rest.length; i++) {
    const name = rest[i].replace(/^--/, '');
    if (name === 'no-compositor') o.flags[name] = true;
    else o.flags[name] = rest[++i];
  }
  return o;
}

function usage(message) {
  console.error(
    `${message}\nusage: soak-desktop.mjs dictations <program> [--count 200] [--target entry|view|xterm|all] [--stress N] [--no-compositor] [--hold-ms 700] [--out DIR]\n       soak-desktop.mjs starts <program> [--count 50] [--bus missing|silent|both] [--mode headless|desktop|both] [--limit-ms 120000] [--out DIR]`,
  );
  process.exit(2);
}

const CRASH =
  /AddressSanitizer|LeakSanitizer|runtime error|malloc\(\)|free\(\)|double free|corrupted|Segmentation|Aborted|stack smashing|dbus_connection_get_data/;

async function cleanup() {
  for (const fn of cleanups.splice(0).reverse()) {
    try {
      await withTimeout(Promise.resolve().then(fn), WAIT_MS, 'cleanup step');
    } catch {}
  }
}

/** A profile a user left behind: signed in, the introduction done, push-to-talk, automatic insertion, the clipboard given back. */
const profile = (tmp) => desktop.userHome(path.join(tmp, 'home'), { settings: desktop.returningUserSettings('en'), signedIn: true });

/** Starts the program; stderr is kept up to 2 MB (then the last 1 MB of it). SIGKILL comes 20 s after SIGTERM. */
function launch(bin, args, env) {
  const program = desktop.launch(bin, args, env, { keep: 2_000_000 });
  return { ...program, stop: () => program.stop(20_000) };
}

async function soakDictations(o) {
  const count = Number(o.flags.count ?? 200);
  const targetKind = o.flags.target ?? 'all';
  if (!['entry', 'view', 'xterm', 'all'].includes(targetKind)) usage(`unknown target ${targetKind}`);
  const out = path.resolve(o.flags.out ?? path.join(here, '.tmp', 'soak-dictations'));
  mkdirSync(out, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-soak-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));

  if (o.flags.stress) {
    const stress = spawn('stress-ng', ['--cpu', String(o.flags.stress), '--timeout', '6h', '--quiet'], { stdio: 'ignore', detached: true });
    cleanups.push(() => {
      try {
        process.kill(-stress.pid, 'SIGTERM');
      } catch {}
    });
  }
  const setUp = Date.now();
  const wav = desktop.speechWav(tmp, SPOKEN, '150');
  const screen = await desktop.startScreen({ compositor: !o.flags['no-compositor'] });
  const display = screen.display;
  const vendor = await desktop.startVendor('');
  const bus = await desktop.startKeyring(tmp, { accessibility: 'desktop', display });
  const p = await profile(tmp);
  const program = launch(o.bin, [], {
    ...desktop.userEnv(),
    ...p.env,
    ...bus,
    DISPLAY: display,
    ORVI_WEB_ROOT: desktop.webRoot(),
    ORVI_SERVICE_BASE_URL: desktop.serviceUrlOf(vendor),
    ORVI_SIMULATED_MICROPHONE: wav,
  });
  const alive = program.running;
  await waitFor(
    'the application window',
    () => {
      if (!alive()) throw new Error(`the program ended at its start (${show(program.state.exit)}): ${program.state.stderr.slice(-2000)}`);
      return screen.appWindowOf(program.pid) !== undefined;
    },
    STARTUP_TIMEOUT_MS,
  );
  const peerEnv = { ...bus, DISPLAY: display };
  const kinds = targetKind === 'all' ? ['entry', 'view', 'xterm'] : [targetKind];
  const targets = [];
  for (const kind of kinds) targets.push(kind === 'xterm' ? await startTerminal(peerEnv, tmp) : await startField(kind, peerEnv));
  const selections = await startSelections(peerEnv);
  const log = programLog(p.diagnostics);
  const db = path.join(p.folder, 'orvi-typing.db');
  // The controller registers the shortcut once its page has its settings: pressed until a
  // recording starts, into the first target (emptied again by the first dictation).
  vendor.state.text = 'Aufwärmen';
  screen.xdotool('windowactivate', '--sync', String(targets[0].id));
  await waitFor(
    'the recording shortcut',
    async () => {
      if (!alive()) throw new Error(`the program ended (${show(program.state.exit)})`);
      const before = log.count(RECORDING_STARTED);
      screen.xdotool('keydown', 'ctrl+space');
      const started = await waitFor('a recording', () => log.count(RECORDING_STARTED) > before, 5000).catch(() => false);
      if (started) await new Promise((r) => setTimeout(r, Number(o.flags['hold-ms'] ?? 700)));
      screen.xdotool('keyup', 'ctrl+space');
      return started;
    },
    2 * WAIT_MS,
  );
  await waitFor(
    'the first dictation stored',
    () => !alive() || dictationsAfter(db, 0).some((r) => r.insertResult !== 'none' || r.errorCode !== ''),
    WAIT_MS,
  ).catch(() => null);

  console.log(`set up in ${Math.round((Date.now() - setUp) / 1000)} s`);
  const records = [];
  const began = Date.now();
  for (let n = 1; n <= count && alive(); n++) {
    const target = targets[(n - 1) % targets.length];
    const text = `Diktat ${n} für ${target.kind}: Grüße aus Köln, Nummer ${n}.`;
    const r = {
      n,
      ...(await dictate({ display, target, text, vendor, log, db, selections, holdMs: Number(o.flags['hold-ms'] ?? 700), limitMs: WAIT_MS, alive })),
    };
    records.push(r);
    const selectionsWrong = [...r.clipboard.map((d) => `CLIPBOARD ${d}`), ...r.primary.map((d) => `PRIMARY ${d}`)];
    console.log(
      `${String(n).padStart(4)} ${r.target.padEnd(5)} ${r.arrived ? 'arrived' : 'MISSING'} ${String(r.outcome).padEnd(10)} ${String(r.ms).padStart(6)} ms${r.problem ? ` ${r.problem}` : ''}${r.arrived ? '' : ` got ${show(r.got)}`}${selectionsWrong.length ? ` selections: ${selectionsWrong.join('; ')}` : ''}`,
    );
    if (records.length >= 3 && records.slice(-3).every((x) => x.problem !== null && x.problem !== 'the program ended')) {
      console.log('three dictations in a row did not come through: the row ends');
      break;
    }
  }
  const seconds = Math.round((Date.now() - began) / 1000);
  const crashed = !alive();
  const stopping = Date.now();
  const exit = await program.stop();
  exit.ms = Date.now() - stopping;
  const stderr = program.state.stderr;
  writeFileSync(path.join(out, 'program-stderr.log'), stderr);
  writeFileSync(path.join(out, 'dictations.json'), JSON.stringify(records, null, 1));
  const arrived = records.filter((r) => r.arrived).length;
  const inserted = records.filter((r) => r.outcome === 'inserted').length;
  const dispatched = records.filter((r) => r.outcome === 'dispatched').length;
  const selectionsWrong = records.filter((r) => r.clipboard.length || r.primary.length).length;
  const crashLines = stderr
    .split('\n')
    .filter((l) => CRASH.test(l))
    .slice(0, 8);
  console.log(
    `\nprogram ${o.bin}; ${o.flags.stress ? `stress-ng --cpu ${o.flags.stress} beside it` : 'no load beside it'}; ${o.flags['no-compositor'] ? 'no compositor' : 'xcompmgr'}; ${seconds} s`,
  );
  console.log(
    `dictations: ${records.length} of ${count} run, ${arrived} arrived, ${inserted} confirmed (inserted), ${dispatched} dispatched, ${records.length - inserted - dispatched} other ${show(
      records
        .filter((r) => r.outcome !== 'inserted' && r.outcome !== 'dispatched')
        .map((r) => r.outcome)
        .slice(0, 10),
    )}`,
  );
  for (const [kind, c] of Object.entries(summarise(records))) {
    console.log(
      `  ${kind}: ${c.dictations} run, ${c.arrived} arrived, ${c.inserted} inserted, ${c.dispatched} dispatched, ${c.other} other, selections wrong after ${c.selectionsWrong}`,
    );
  }
  console.log(`selections (clipboard, every target, and PRIMARY) wrong after ${selectionsWrong} of ${records.length}`);
  console.log(`crashes: ${crashed ? 1 : 0}${crashed ? ` (the program ended during the row: ${show(program.state.exit)})` : ''}; end by SIGTERM: ${show(exit)}`);
  if (crashLines.length) console.log(`stderr: ${crashLines.join('\n        ')}`);
  console.log(`log: ${log.count(RECORDING_STARTED)} recordings started, ${log.count(DELIVERED)} delivered; records in ${out}`);
  return arrived === count && !crashed && crashLines.length === 0;
}

const getStatus = (url) =>
  new Promise((resolve) => {
    const req = http.get(url, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', (e) => resolve(`error ${e.message}`));
    req.setTimeout(10_000, () => {
      req.destroy();
      resolve('timeout');
    });
  });

async function soakStarts(o) {
  const count = Number(o.flags.count ?? 50);
  const buses = o.flags.bus === undefined || o.flags.bus === 'both' ? ['missing', 'silent'] : [o.flags.bus];
  const modes = o.flags.mode === undefined || o.flags.mode === 'both' ? ['headless', 'desktop'] : [o.flags.mode];
  const out = path.resolve(o.flags.out ?? path.join(here, '.tmp', 'soak-starts'));
  mkdirSync(out, { recursive: true });
  let allGood = true;
  for (const busKind of buses) {
    for (const mode of modes) {
      const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-soak-starts-'));
      const mark = cleanups.length;
      const screen = mode === 'desktop' ? await desktop.startScreen({ compositor: true }) : null;
      const display = screen?.display ?? null;
      const bus = await desktop.startKeyring(tmp, { accessibility: busKind });
      const p = await profile(tmp);
      const tally = { up: 0, clean: 0, crashes: 0, upMs: [] };
      for (let n = 1; n <= count; n++) {
        const env = { ...desktop.userEnv(), ...p.env, ...bus, ORVI_WEB_ROOT: desktop.webRoot(), ORVI_SERVICE_BASE_URL: 'http://127.0.0.1:9/v1' };
        if (display) env.DISPLAY = display;
        else delete env.DISPLAY;
        const started = Date.now();
        const program = launch(o.bin, mode === 'headless' ? ['--headless'] : [], env);
        let up = null;
        try {
          up = await waitFor(
            'the program up',
            async () => {
              if (program.state.exit) throw new Error(`ended ${show(program.state.exit)}`);
              if (mode === 'headless') {
                const line = program.state.lines.find((l) => l.startsWith('application window: '));
                if (!line) return null;
                const status = await getStatus(line.slice('application window: '.length).replace(/#.*$/, ''));
                return status === 200 ? `main page answered ${status}` : null;
              }
              return screen.appWindowOf(program.pid) !== undefined ? 'application window shown' : null;
            },
            Number(o.flags['limit-ms'] ?? 120_000),
          );
        } catch (error) {
          up = null;
          program.state.why = error instanceof Error ? error.message : String(error);
        }
        const upMs = Date.now() - started;
        const exit = await program.stop();
        const clean = exit.code === 0 && exit.signal === null;
        const crashLines = program.state.stderr.split('\n').filter((l) => CRASH.test(l));
        if (up) {
          tally.up++;
          tally.upMs.push(upMs);
        }
        if (clean) tally.clean++;
        // Ending by SIGTERM's default action is an unclean exit, not a crash.
        if (crashLines.length || (exit.signal && !['SIGTERM', 'SIGKILL'].includes(exit.signal))) tally.crashes++;
        if (!up || !clean || crashLines.length || upMs > 10_000) {
          const file = path.join(out, `${busKind}-${mode}-${n}-stderr.log`);
          writeFileSync(file, program.state.stderr);
          console.log(
            `${busKind} ${mode} #${n}: ${up ? `up after ${upMs} ms` : `NOT UP (${program.state.why ?? 'no answer'})`}, exit ${show(exit)}${crashLines.length ? `, ${crashLines.slice(0, 2).join(' | ')}` : ''} (stderr in ${file})`,
          );
        }
      }
      const sorted = tally.upMs.sort((a, b) => a - b);
      const median = sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
      console.log(
        `accessibility bus ${busKind}, ${mode}: ${tally.up} of ${count} came up (median ${median} ms, slowest ${sorted[sorted.length - 1] ?? 0} ms), ${tally.clean} exited cleanly after SIGTERM, ${tally.crashes} crashed`,
      );
      allGood &&= tally.up === count && tally.clean === count && tally.crashes === 0;
      for (const fn of cleanups.splice(mark).reverse()) {
        try {
          await withTimeout(Promise.resolve().then(fn), WAIT_MS, 'cleanup step');
        } catch {}
      }
      await rm(tmp, { recursive: true, force: true });
    }
  }
  return allGood;
}

const o = options(process.argv.slice(2));
if (!o.bin || !existsSync(o.bin)) usage(`no program at ${show(o.bin)}`);
if (!existsSync(path.join(desktop.webRoot(), 'index.html'))) usage(`${desktop.webRoot()} holds no built pages (npm run build in web/)`);
// A reader that goes away (| head) must not cut the cleanup short.
process.stdout.on('error', () => {});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, async () => {
    await cleanup();
    process.exit(130);
  });
}
let ok = false;
try {
  if (o.kind === 'dictations') ok = await soakDictations(o);
  else if (o.kind === 'starts') ok = await soakStarts(o);
  else usage(`unknown soak ${show(o.kind)}`);
} catch (error) {
  console.log(`soak ended: ${error instanceof Error ? error.message : error}`);
}
await cleanup();
process.exit(ok ? 0 : 1);
