// End-to-end check of the built front end against the real program: starts the program given by
// ORVI_BIN with the built pages (web/dist, or ORVI_WEB_ROOT), opens the windows "main", the first
// application window and "pill" in headless Chromium, calls commands through the page's bridge
// and probes the command channel's refusals, then checks the front end's frame (frontend.mjs). Prints one line per check and "N passed, N failed";
// exits non-zero on any failure or after 120 s.

import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { frontendChecks } from './frontend.mjs';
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
  rawUpgrade,
  recordEventsIn,
  report,
  results,
  RUN_TIMEOUT_MS,
  show,
  socketFromPage,
  STARTUP_TIMEOUT_MS,
  tokenOf,
  WAIT_MS,
} from './harness.mjs';
import { makeXdgEnv, startProgram } from './program.mjs';

const VERSION = '2.1.0';
const PILL_GATE_ERROR = 'Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)';
const BROWSER_ONLY = 'The browser simulation is not part of the native build.';

const here = path.dirname(fileURLToPath(import.meta.url));

async function main() {
  const bin = process.env.ORVI_BIN;
  if (!bin) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  const webRoot = path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));
  if (!existsSync(path.join(webRoot, 'index.html')) || !existsSync(path.join(webRoot, 'pill.html'))) {
    return finish({ name: 'setup', detail: `${webRoot} holds no built pages (run npm run build)` });
  }
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });

  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  const program = startProgram({
    bin: path.resolve(bin),
    webRoot,
    env: await makeXdgEnv(tmp),
    needLabels: ['main'],
    timeoutMs: STARTUP_TIMEOUT_MS,
  });
  cleanups.push(() => program.stop());

  let windows;
  let applicationAddress;
  try {
    ({ windows, applicationWindow: applicationAddress } = await program.ready);
  } catch (error) {
    console.log(program.output().join('\n'));
    return finish({ name: 'program announces its windows', detail: error.message });
  }
  report(true, 'program announces its windows', [...windows.keys()].join(', '));
  const appLabel = [...windows].find(([, address]) => address === applicationAddress)?.[0] ?? 'chat-1';
  const mainUrl = new URL(windows.get('main'));
  const port = Number(mainUrl.port);
  const origin = mainUrl.origin;

  const context = await launchBrowser(path.join(tmp, 'chromium'));

  const expectedRoot = { main: 'controller', pill: 'pill', [appLabel]: 'app-window' };
  const pages = {};
  for (const [label, address] of [
    ['main', windows.get('main')],
    [appLabel, applicationAddress],
    // Created once the controller's page has sent the pill's appearance.
    ['pill', () => program.waitForWindow('pill', WAIT_MS)],
  ]) {
    await check(`${label}: page loads with the security policy`, async () => {
      pages[label] = await openWindowPage(context, typeof address === 'function' ? await address() : address);
      const { response } = pages[label];
      expect(response?.status() === 200, `status ${response?.status()}`);
      const csp = response.headers()['content-security-policy'] ?? '';
      expect(csp.includes("script-src 'self'"), `policy ${show(csp)}`);
      // connect-src is the last directive; it ends with this shell's command channel.
      expect(/connect-src 'self' [^;]*$/.test(csp) && csp.endsWith(` ws://127.0.0.1:${port}`), `policy ${show(csp)}`);
    });
    const page = pages[label]?.page;
    if (page === undefined) continue;
    await check(`${label}: greeted with its label, token moved out of the address`, async () => {
      const seen = await page.evaluate(async () => ({
        label: await window.__orvi_bridge.windowLabel(),
        hash: location.hash,
        stored: sessionStorage.getItem('orvi-token'),
      }));
      expect(seen.label === label, `label ${show(seen.label)}`);
      expect(seen.hash === '', `address still has ${show(seen.hash)}`);
      expect(seen.stored === tokenOf(typeof address === 'function' ? windows.get(label) : address), 'token not kept in sessionStorage');
    });
    await check(`${label}: mounts the ${expectedRoot[label]} root`, async () => {
      await page.waitForSelector(`[data-root="${expectedRoot[label]}"][data-window="${label}"]`, {
        state: 'attached',
        timeout: WAIT_MS,
      });
    });
  }

  const { main: mainPage, pill: pillPage } = Object.fromEntries(Object.entries(pages).map(([k, v]) => [k, v.page]));
  const appPage = pages[appLabel]?.page;
  const needPages = (...list) => expect(list.every((p) => p !== undefined), 'page did not open');

  for (const [label, page] of [
    ['main', mainPage],
    [appLabel, appPage],
  ]) {
    await check(`${label}: app_metadata reports version ${VERSION}`, async () => {
      needPages(page);
      const r = await invokeIn(page, 'app_metadata');
      expect(r.ok && r.value?.version === VERSION, `answered ${show(r)}`);
    });
  }
  await check('pill: app_metadata is refused by the window gate', async () => {
    needPages(pillPage);
    const r = await invokeIn(pillPage, 'app_metadata');
    expect(!r.ok && r.error === PILL_GATE_ERROR, `answered ${show(r)}`);
  });
  await check(`${appLabel}: settings saved from one window collide with a stale base`, async () => {
    needPages(appPage);
    // A fresh start has no document yet; the settings screens write the first one.
    const reset = await invokeIn(appPage, 'typing_settings_reset', { value: { version: 9, general: { pillSize: 30 } } });
    expect(reset.ok && reset.value?.version === 9, `reset answered ${show(reset)}`);
    const doc = reset.value;
    const changed = { ...doc, general: { ...doc.general, pillSize: 50 } };
    const saved = await invokeIn(appPage, 'typing_settings_save', { base: doc, value: changed });
    expect(saved.ok && saved.value?.general?.pillSize === 50, `save answered ${show(saved)}`);
    // The same base with another value for the same member collides with the first save.
    const stale = { ...doc, general: { ...doc.general, pillSize: 70 } };
    const refused = await invokeIn(appPage, 'typing_settings_save', { base: doc, value: stale });
    expect(
      !refused.ok && typeof refused.error === 'string' && refused.error.startsWith('Die Einstellungen wurden inzwischen geändert'),
      `second save answered ${show(refused)}`,
    );
  });
  await check('pill: typing_settings_load answers the saved document', async () => {
    needPages(pillPage);
    const r = await invokeIn(pillPage, 'typing_settings_load');
    expect(r.ok && r.value?.version === 9 && r.value?.general?.pillSize === 50, `answered ${show(r)}`);
  });
  await check(`${appLabel}: diagnostics_log_frontend resolves null`, async () => {
    needPages(appPage);
    const r = await invokeIn(appPage, 'diagnostics_log_frontend', { source: 'info', message: 'e2e' });
    expect(r.ok && r.value === null, `answered ${show(r)}`);
  });
  await check(`${appLabel}: an unknown command is rejected`, async () => {
    needPages(appPage);
    const r = await invokeIn(appPage, 'no_such_command');
    expect(!r.ok && r.error === 'command no_such_command not found', `answered ${show(r)}`);
  });
  await check(`${appLabel}: a missing argument is named`, async () => {
    needPages(appPage);
    const cmd = 'diagnostics_set_log_level';
    const r = await invokeIn(appPage, cmd, {});
    const text = typeof r.error === 'string' ? r.error : show(r.error);
    expect(!r.ok, `answered ${show(r)}`);
    expect(text.includes(cmd), `error does not name the command: ${show(r.error)}`);
    expect(text.replaceAll(cmd, '').includes('level'), `error does not name "level": ${show(r.error)}`);
  });

  await check(`events: ${appLabel} emits to main alone and to all windows`, async () => {
    needPages(mainPage, appPage, pillPage);
    for (const page of [mainPage, appPage, pillPage]) await recordEventsIn(page, ['e2e:one', 'e2e:all']);
    await appPage.evaluate(async () => {
      await window.__orvi_bridge.emitTo('main', 'e2e:one', { n: 1 });
      await window.__orvi_bridge.emit('e2e:all', { n: 2 });
    });
    const all = { event: 'e2e:all', payload: { n: 2 } };
    for (const page of [mainPage, appPage, pillPage]) {
      await page.waitForFunction(() => (window.__e2e_events ?? []).some((e) => e.event === 'e2e:all'), null, {
        timeout: WAIT_MS,
      });
    }
    const [atMain, atApp, atPill] = await Promise.all([mainPage, appPage, pillPage].map(eventsIn));
    expect(show(atMain) === show([{ event: 'e2e:one', payload: { n: 1 } }, all]), `main saw ${show(atMain)}`);
    expect(show(atApp) === show([all]), `${appLabel} saw ${show(atApp)}`);
    expect(show(atPill) === show([all]), `pill saw ${show(atPill)}`);
  });

  // A page of the same origin without a token: the bridge stays outside, and sockets opened by
  // hand show what the command channel accepts.
  let probe;
  await check('a page without token stays outside the app', async () => {
    probe = await context.newPage();
    await probe.goto(`${origin}/index.html`, { waitUntil: 'load' });
    await probe.waitForFunction(() => window.__orvi_bridge !== undefined, null, { timeout: WAIT_MS });
    expect((await probe.evaluate(() => window.__orvi_bridge.insideShell())) === false, 'inside the app');
    const r = await invokeIn(probe, 'app_metadata');
    expect(!r.ok && r.error === BROWSER_ONLY, `answered ${show(r)}`);
  });
  await check('the command channel greets a socket with a window token', async () => {
    needPages(probe);
    const r = await socketFromPage(probe, `ws://${mainUrl.host}/ipc?token=${tokenOf(windows.get('main'))}`);
    expect(r.startsWith('open:'), r);
    expect(show(JSON.parse(r.slice(5))) === show({ type: 'hello', label: 'main' }), r);
  });
  await check('the command channel refuses a wrong token from the page', async () => {
    needPages(probe);
    const r = await socketFromPage(probe, `ws://${mainUrl.host}/ipc?token=${'0'.repeat(64)}`);
    expect(r === 'refused', r);
  });

  const token = tokenOf(windows.get('main'));
  const upgrades = [
    ['a window token from its own origin', { origin, host: mainUrl.host, token }, 101],
    ['a foreign origin', { origin: `http://localhost:${port}`, host: mainUrl.host, token }, 403],
    ['a missing origin', { origin: null, host: mainUrl.host, token }, 403],
    ['a foreign host name', { origin, host: `rebind.invalid:${port}`, token }, 403],
    ['a wrong token', { origin, host: mainUrl.host, token: 'f'.repeat(64) }, 403],
  ];
  for (const [what, request, status] of upgrades) {
    await check(`upgrade with ${what} answers ${status}`, async () => {
      const got = await rawUpgrade({ port, ...request });
      expect(got === status, `answered ${got}`);
    });
  }

  await frontendChecks({
    context,
    mainPage,
    applicationAddress,
    check,
    expect,
    show,
    outDir: path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots')),
  });

  for (const [label, entry] of Object.entries(pages)) {
    await check(`${label}: no page or console errors`, () => {
      expect(entry.problems.length === 0, entry.problems.join('; '));
    });
  }
  await check('program still running', () => expect(program.running(), 'it exited'));
  if (results.failed > 0) console.log(`program output (last lines):\n${program.output().slice(-40).join('\n')}`);
  return finish();
}

armOverallTimeout(RUN_TIMEOUT_MS);
main().catch((error) => finish({ name: 'runner', detail: error instanceof Error ? error.stack : String(error) }));
