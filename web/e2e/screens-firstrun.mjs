// End-to-end check of what a new user meets: the terminal of a first and a later start and the
// bare origin; every settings page, the onboarding (a practice dictation before the sign-in, at
// the window's default width, from a simulated microphone, against a loopback account service
// that sends sign-in links; the practice step's legal links reach the desktop's opener) and the
// pill in both languages, checked
// against the other language's texts; the contrast of texts and controls in the light, dark and
// forced-colours themes; the state of switches and segmented choices in forced colours; Tab kept
// inside the settings on every page; one accessible name per form field. Screenshots of every
// screen in both languages and three themes. Prints one line per check and "N passed, N failed".

import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import { mkdir, mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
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
  report,
  RUN_TIMEOUT_MS,
  show,
  skipOnboarding,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { silentWav, speechWav, startKeyring, waitFor } from './desktop.mjs';
import { makeXdgEnv, recordingOpener, startProgram } from './program.mjs';

/** The account service as far as a new user meets it: sign-in links are sent, nothing else. */
function startAccountService() {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const sent = req.method === 'POST' && req.url.split('?')[0] === '/v1/auth/login';
      res.writeHead(sent ? 200 : 404, { 'content-type': 'application/json' });
      res.end(JSON.stringify(sent ? { expires_in: 900 } : {}));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((r) => server.close(r)));
      resolve(`http://127.0.0.1:${server.address().port}/v1`);
    });
  });
}

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-firstrun'));
const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));

const shot = (page, name) => page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });

// ---- the texts of each language, read from the front end's sources --------------------------

const unquote = (q) => q.slice(1, -1).replace(/\\(.)/g, '$1');
const STR = String.raw`'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"`;

/** The entries `key: "text"` of the named table objects in a source file. */
function tableEntries(source, name) {
  const start = source.indexOf(`const ${name}`);
  if (start < 0) return new Map();
  const body = source.slice(start, source.indexOf('\n};', start));
  const entries = new Map();
  for (const m of body.matchAll(new RegExp(String.raw`^\s+(\w+):\s*(${STR}),?$`, 'gm'))) entries.set(m[1], unquote(m[2]));
  return entries;
}

/**
 * Pairs [English, German] of the text tables: the main entries of tables.ts and every table pair
 * `X_EN` / `X_DE` of the other text files beside it.
 */
async function textPairs() {
  const pairs = [];
  const i18n = path.join(here, '..', 'src', 'i18n');
  for (const file of (await readdir(i18n)).filter((f) => /^(tables|\w+Texts)\.ts$/.test(f))) {
    const source = await readFile(path.join(i18n, file), 'utf8');
    const names = file === 'tables.ts' ? ['EN_ENTRIES'] : [...source.matchAll(/^export const (\w+_EN):/gm)].map((m) => m[1]);
    for (const en of names) {
      const german = tableEntries(source, en === 'EN_ENTRIES' ? 'DE_ENTRIES' : en.replace(/_EN$/, '_DE'));
      for (const [key, value] of tableEntries(source, en)) pairs.push([value, german.get(key) ?? value]);
    }
  }
  return pairs;
}

/** For each language, the texts that belong to the other language only. */
function foreignTexts(pairs) {
  const en = new Set(pairs.map(([e]) => e));
  const de = new Set(pairs.map(([, d]) => d));
  const only = (mine, theirs) => [...mine].filter((t) => !theirs.has(t) && t.trim().length >= 3 && /\p{L}/u.test(t));
  return { de: only(en, de), en: only(de, en) };
}

/** The visible texts of the page: text lines, accessible names, titles and placeholders. */
function pageTexts(page) {
  return page.evaluate(() => {
    const seen = new Set();
    const visible = (el) => el.getClientRects().length > 0 && el.closest('[hidden],[aria-hidden="true"]') === null;
    for (const line of document.body.innerText.split('\n')) if (line.trim() !== '') seen.add(line.trim());
    for (const el of document.querySelectorAll('[aria-label],[title],[placeholder],option')) {
      if (!visible(el) && el.tagName !== 'OPTION') continue;
      for (const attr of ['aria-label', 'title', 'placeholder']) {
        const value = el.getAttribute(attr);
        if (value) seen.add(value.trim());
      }
      if (el.tagName === 'OPTION') seen.add(el.textContent.trim());
    }
    return [...seen];
  });
}

/** Shown texts that are the other language's: equal to one, or holding one of several words. */
function strays(shown, foreign) {
  const found = [];
  for (const s of shown) {
    for (const f of foreign) {
      if (s === f || (f.includes(' ') && f.length >= 12 && s.includes(f))) {
        found.push(s === f ? s : `${s} (holds "${f}")`);
        break;
      }
    }
  }
  return found;
}

// ---- contrast -----------------------------------------------------------------------------------

/**
 * Texts and controls of the page below `scope` whose contrast is too low: text against its
 * background (4.5:1, 3:1 for large text), a switch's or a selected segment's state against the
 * background around it (3:1).
 */
function contrastFaults(page, scope) {
  return page.evaluate((scopeSelector) => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return null;
      const [r, g, b, a = '1'] = m[1].split(/[ ,/]+/).filter(Boolean);
      return [Number(r), Number(g), Number(b), Number(a)];
    };
    const over = (top, under) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
    };
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c[3] > 0) {
          layers.push(c);
          if (c[3] >= 1) break;
        }
      }
      let color = [255, 255, 255, 1];
      const root = parse(getComputedStyle(document.documentElement).backgroundColor);
      if (root && root[3] > 0) color = over(root, color);
      for (const layer of layers.reverse()) color = over(layer, color);
      return color;
    };
    const lum = ([r, g, b]) => {
      const f = (v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ratio = (a, b) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const name = (el) =>
      `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''} "${(el.textContent ?? el.getAttribute('aria-label') ?? '').trim().slice(0, 30)}"`;
    const visible = (el) => {
      const box = el.getBoundingClientRect();
      // Hidden and decorative (aria-hidden) elements carry no text a user must read.
      if (box.width === 0 || box.height === 0 || el.closest('[hidden],[aria-hidden="true"]') !== null) return false;
      const style = getComputedStyle(el);
      return style.visibility !== 'hidden' && Number(style.opacity) > 0;
    };
    const faults = [];
    const root = document.querySelector(scopeSelector) ?? document.body;
    for (const el of root.querySelectorAll('*')) {
      if (!visible(el)) continue;
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
      const style = getComputedStyle(el);
      const disabled = el.closest(':disabled, [aria-disabled="true"], fieldset:disabled') !== null;
      if (ownText && !disabled) {
        const fg = parse(style.color);
        if (fg) {
          const bg = background(el);
          const size = parseFloat(style.fontSize);
          const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
          const need = large ? 3 : 4.5;
          const got = ratio(over(fg, bg), bg);
          if (got < need - 0.005) faults.push(`${name(el)} text ${got.toFixed(2)}:1`);
        }
      }
      // Drawn switches (a native check box draws its own edge) and chosen segments.
      if (((el.matches('input[role="switch"]') && style.appearance === 'none') || el.matches('.st-segment.is-on')) && !disabled) {
        const own = parse(style.backgroundColor);
        const around = background(el.parentElement);
        const border = parse(style.borderTopColor);
        const edge = Math.max(
          own && own[3] > 0 ? ratio(over(own, around), around) : 1,
          border && parseFloat(style.borderTopWidth) > 0 ? ratio(over(border, around), around) : 1,
        );
        if (edge < 3 - 0.005) faults.push(`${name(el)} control ${edge.toFixed(2)}:1`);
      }
    }
    return faults;
  }, scope);
}

/** In forced colours: an on switch and an off switch look different, and so do a chosen and another segment. */
function forcedStateFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const look = (el) => {
      const s = getComputedStyle(el);
      const knob = getComputedStyle(el, '::after');
      return `${s.backgroundColor}|${s.borderTopColor}|${s.borderTopWidth}|${knob.backgroundColor}|${s.appearance}`;
    };
    const switches = [...document.querySelectorAll('.st-page:not([hidden]) input[role="switch"]:not(:disabled)')].filter((e) => e.getClientRects().length > 0);
    const on = switches.find((e) => e.checked);
    const off = switches.find((e) => !e.checked);
    for (const el of switches) {
      const s = getComputedStyle(el);
      if (s.appearance === 'none' && parseFloat(s.borderTopWidth) === 0 && s.backgroundColor === getComputedStyle(el.parentElement).backgroundColor)
        faults.push('a switch has no visible edge');
    }
    if (on && off && look(on) === look(off)) faults.push('on and off switches look the same');
    for (const group of document.querySelectorAll('.st-page:not([hidden]) .st-segmented')) {
      const chosen = group.querySelector('.st-segment.is-on');
      const other = group.querySelector('.st-segment:not(.is-on)');
      if (!chosen || !other) continue;
      const a = getComputedStyle(chosen);
      const b = getComputedStyle(other);
      if (a.backgroundColor === b.backgroundColor && a.color === b.color) faults.push(`segment "${chosen.textContent}" shows its state only by its weight`);
    }
    return faults;
  });
}

// ---- the settings panel -------------------------------------------------------------------------

async function openPanel(page) {
  await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
  if ((await page.locator('.st-panel').count()) === 0) await page.click('[data-action="open-settings"]');
  await page.waitForSelector('.st-panel', { timeout: WAIT_MS });
}

async function showPage(page, name) {
  await page.click(name === 'Account' ? '.st-account-entry' : `.st-nav-item[data-page="${name}"]`);
  await page.waitForFunction((n) => document.querySelector('.st-panel')?.getAttribute('data-page') === n, name, { timeout: WAIT_MS });
  await page.evaluate(() => {
    for (const d of document.querySelectorAll('.st-page:not([hidden]) details')) d.open = true;
  });
  await page.waitForTimeout(50);
}

const pageNames = async (page) => [...(await page.locator('.st-nav-item').evaluateAll((items) => items.map((i) => i.dataset.page))), 'Account'];

/** Form fields of the shown page that share their accessible name with another one. */
function sharedNames(page) {
  return page.evaluate(() => {
    const nameOf = (el) => {
      const label = el.getAttribute('aria-label');
      if (label) return label.trim();
      const by = el.getAttribute('aria-labelledby');
      if (by)
        return by
          .split(/\s+/)
          .map((id) => document.getElementById(id)?.textContent ?? '')
          .join(' ')
          .trim();
      if (el.id) {
        const tag = document.querySelector(`label[for="${CSS.escape(el.id)}"]`);
        if (tag) return tag.textContent.trim();
      }
      return (el.closest('label')?.textContent ?? el.getAttribute('placeholder') ?? '').trim();
    };
    const fields = [
      ...document.querySelectorAll(
        '.st-page:not([hidden]) input:not([type="radio"]):not([type="checkbox"]), .st-page:not([hidden]) select, .st-page:not([hidden]) textarea',
      ),
    ].filter((e) => e.getClientRects().length > 0);
    const count = new Map();
    for (const f of fields) count.set(nameOf(f), (count.get(nameOf(f)) ?? 0) + 1);
    return [...count].filter(([, n]) => n > 1).map(([name, n]) => `${n} × "${name}"`);
  });
}

async function saveSettings(page, change) {
  const loaded = await invokeIn(page, 'typing_settings_load');
  expect(loaded.ok, show(loaded));
  const value = change(structuredClone(loaded.value));
  const saved = await invokeIn(page, 'typing_settings_save', { base: loaded.value, value });
  expect(saved.ok, `save answered ${show(saved)}`);
  // As the settings screens do after a save: the other windows (the controller, which sends the
  // pill its appearance) follow the stored document.
  const told = await invokeIn(page, 'emit_settings_changed', { payload: saved.value });
  expect(told.ok, show(told));
}

// ---- the terminal -------------------------------------------------------------------------------

/** Runs the program to its end with `args`; answers {code, stdout}. */
function runToEnd(bin, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env: { ...process.env, ...env, ORVI_WEB_ROOT: webRoot() }, stdio: ['ignore', 'pipe', 'ignore'] });
    let stdout = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${args.join(' ')} did not end within ${WAIT_MS} ms`));
    }, WAIT_MS);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout });
    });
  });
}

async function main() {
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  await mkdir(outDir, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-firstrun-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));
  const bin = path.resolve(process.env.ORVI_BIN);

  await check('--help and --version answer and end without starting the program', async () => {
    const env = { ...(await makeXdgEnv(path.join(tmp, 'info'))), HOME: path.join(tmp, 'info') };
    const help = await runToEnd(bin, ['--help'], env);
    expect(help.code === 0 && help.stdout.startsWith('Usage: orvi-daruza'), show(help));
    for (const name of ['--show', '--settings', '--onboarding', '--hidden', '--quit', '--version']) expect(help.stdout.includes(name), `usage lacks ${name}`);
    const version = await runToEnd(bin, ['--version'], env);
    expect(version.code === 0 && /^orvi-daruza \d+\.\d+\.\d+/.test(version.stdout), show(version));
    expect(!existsSync(path.join(env.XDG_STATE_HOME, 'de.orvi.typing', 'diagnostics.ndjson')), 'the program started');
  });

  // A new user has a microphone: one that speaks a sentence where espeak-ng can make it.
  const microphone =
    spawnSync('which', ['espeak-ng', 'sox']).status === 0 ? speechWav(tmp, 'Hallo, das ist ein Versuch.') : silentWav(path.join(tmp, 'silence.wav'));
  const opener = recordingOpener(tmp);
  const env = {
    ...(await makeXdgEnv(path.join(tmp, 'first'))),
    HOME: path.join(tmp, 'first'),
    ...opener.env,
    ORVI_SERVICE_BASE_URL: await startAccountService(),
    ORVI_SIMULATED_MICROPHONE: microphone,
    // A signing-in user's keyring, on a private session bus.
    ...(await startKeyring(tmp)),
  };
  const program = startProgram({ bin, webRoot: webRoot(), env, needLabels: ['main'], timeoutMs: STARTUP_TIMEOUT_MS });
  cleanups.push(() => program.stop());
  let windows;
  let app;
  try {
    ({ windows, applicationWindow: app } = await program.ready);
  } catch (error) {
    return finish({ name: 'program announces its windows', detail: error.message });
  }
  report(true, 'program announces its windows');
  const origin = new URL(app).origin;

  await check("terminal: the application window's address comes first, then the others, then how to end", async () => {
    const until = Date.now() + WAIT_MS;
    while (!program.output().some((l) => l.includes('Ctrl+C')) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    const lines = program
      .output()
      .filter((l) => l.startsWith('stdout: '))
      .map((l) => l.slice(8));
    expect(lines[0] === `application window: ${app}`, `first line ${show(lines[0])}`);
    const hint = lines.findIndex((l) => l.includes('Ctrl+C ends the program'));
    expect(hint > lines.findIndex((l) => l.startsWith('window main ')) && hint > 0, show(lines));
  });

  await check('terminal: the bare origin answers a page that names the address to open and holds no token', async () => {
    const response = await fetch(`${origin}/`);
    const body = await response.text();
    expect(response.status === 200 && body.includes('application window:'), `${response.status} ${body.slice(0, 200)}`);
    expect(!body.includes('orvi-token') && !body.includes('<script'), 'token or script in the page');
  });

  await check('terminal: a later start hands over and prints one line', async () => {
    const later = await runToEnd(bin, ['--settings'], env);
    expect(later.code === 0, show(later));
    const lines = later.stdout.trim().split('\n');
    expect(lines.length === 1 && lines[0].startsWith('Orvi Daruza is already running; it took over this start and opens the settings'), show(lines));
  });

  const context = await launchBrowser(path.join(tmp, 'chromium'));
  const { page, problems } = await openWindowPage(context, app);
  await page.setViewportSize({ width: 1280, height: 800 });
  const foreign = foreignTexts(await textPairs());

  // The onboarding: the practice step and the sign-in step, in both languages.
  for (const lang of ['en', 'de']) {
    await check(`${lang}: the practice step's legal notice opens the terms and privacy pages; the sign-in step holds the sign-in form`, async () => {
      await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
      await saveSettings(page, (s) => ({ ...s, onboardingCompleted: false, general: { ...s.general, language: lang, theme: 'light' } }));
      await page.goto(`${origin}/index.html?mode=onboarding`, { waitUntil: 'load' });
      await page.waitForSelector('.onboarding-overlay [data-step="practice"]', { timeout: WAIT_MS });
      const practice = strays(await pageTexts(page), foreign[lang]);
      await shot(page, `onboarding-practice-${lang}`);
      // The legal notice under the card links the terms and the privacy documents.
      const before = opener.opened().length;
      const legal = page.locator('.onboarding-legal');
      const [terms, privacy] = lang === 'de' ? ['AGB', 'Datenschutz'] : ['Terms', 'Privacy'];
      await legal.getByRole('link', { name: terms, exact: true }).click();
      await legal.getByRole('link', { name: privacy, exact: true }).click();
      await waitFor('both legal links opened', () => opener.opened().length >= before + 2);
      const pages = lang === 'de' ? ['agb', 'datenschutz'] : ['terms', 'privacy'];
      const opened = opener.opened().slice(before);
      expect(show(opened) === show(pages.map((p) => `https://orvi-daruza.de/${lang}/${p}.html`)), `legal links opened ${show(opened)}`);
      await page.getByRole('button', { name: lang === 'de' ? 'Überspringen' : 'Skip', exact: true }).click();
      await page.waitForSelector('[data-step="login"] .signin input[type="email"]', { timeout: WAIT_MS });
      const heading = await page.evaluate(() => document.activeElement?.tagName);
      await shot(page, `onboarding-signin-${lang}`);
      const login = strays(await pageTexts(page), foreign[lang]);
      expect(practice.length + login.length === 0, `other language: ${show([...practice, ...login].slice(0, 6))}`);
      expect(heading === 'H2' || heading === 'H1', `focus on ${heading}`);
      const send = page.locator('[data-step="login"]').getByRole('button', { name: lang === 'de' ? 'Link senden' : 'Send link', exact: true });
      expect((await send.count()) === 1, 'no send button');
    });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${origin}/index.html`, { waitUntil: 'load' });
  await skipOnboarding(page);

  const themes = [
    ['light', 'light', null],
    ['dark', 'dark', null],
    ['forced', 'light', 'active'],
  ];
  for (const lang of ['en', 'de']) {
    for (const [themeName, theme, forced] of themes) {
      await saveSettings(page, (s) => ({ ...s, general: { ...s.general, language: lang, theme } }));
      await page.emulateMedia({ forcedColors: forced ?? 'none' });
      await page.reload({ waitUntil: 'load' });
      await openPanel(page);
      for (const name of await pageNames(page)) {
        await check(`${lang} ${themeName}: settings page ${name}`, async () => {
          await showPage(page, name);
          await shot(page, `${name.toLowerCase()}-${lang}-${themeName}`);
          const faults = await contrastFaults(page, '.st-panel');
          if (forced) faults.push(...(await forcedStateFaults(page)));
          // Texts and names once per language, in the first theme.
          if (themeName === 'light') {
            faults.push(...strays(await pageTexts(page), foreign[lang]).map((s) => `other language: ${s}`));
            faults.push(...(await sharedNames(page)).map((s) => `shared name: ${s}`));
            // Tab from the last stop comes back to the first; no stop lies outside the panel.
            await page.locator('.st-back').focus();
            for (let i = 0; i < 120; i++) {
              await page.keyboard.press('Tab');
              const inside = await page.evaluate(() => document.activeElement?.closest('.st-panel') !== null);
              if (!inside) {
                faults.push(`Tab ${i + 1} left the panel`);
                break;
              }
              if (await page.evaluate(() => document.activeElement?.classList.contains('st-back'))) break;
            }
          }
          expect(faults.length === 0, [...new Set(faults)].slice(0, 6).join(' | '));
        });
      }
      // The maintenance card with its dialogs: the reset question in this theme.
      await check(`${lang} ${themeName}: the factory reset question`, async () => {
        await showPage(page, 'Advanced');
        const reset = page.locator('.st-page:not([hidden])').getByRole('button', { name: lang === 'de' ? 'Alle Daten zurücksetzen' : 'Reset all data' });
        if ((await reset.count()) === 0) return;
        await reset.first().click();
        await page.waitForSelector('[role="alertdialog"], .dialog', { timeout: WAIT_MS });
        await shot(page, `factory-reset-${lang}-${themeName}`);
        const faults = await contrastFaults(page, 'body');
        await page.keyboard.press('Escape');
        expect(faults.length === 0, [...new Set(faults)].slice(0, 6).join(' | '));
      });
      await check(`${lang} ${themeName}: the updates card says this copy cannot install updates and offers only the check`, async () => {
        await showPage(page, 'Advanced');
        const card = page.locator('[data-card="updates"]');
        await card.getByTestId('updates-not-installable').waitFor({ timeout: WAIT_MS });
        expect((await card.getByRole('button').count()) === 1, 'more than the check is offered');
      });
    }
  }
  await page.emulateMedia({ forcedColors: 'none' });

  // The controller's page sends the pill's appearance, which creates the status window.
  let controller = null;
  for (const lang of ['en', 'de']) {
    await check(`${lang}: the pill window shows this language only`, async () => {
      await saveSettings(page, (s) => ({ ...s, general: { ...s.general, language: lang } }));
      controller ??= (await openWindowPage(context, windows.get('main'))).page;
      const { page: pill } = await openWindowPage(context, await program.waitForWindow('pill', WAIT_MS));
      await pill.waitForTimeout(500);
      const found = strays(await pageTexts(pill), foreign[lang]);
      await shot(pill, `pill-${lang}`);
      await pill.close();
      expect(found.length === 0, `other language: ${show(found.slice(0, 6))}`);
    });
  }

  // Before the sign-in, the practice dictation can only fail: the card says why in the window's
  // language and leads on to the sign-in, and the trial does not stay in the history. The
  // sign-in step then offers one way back at a time.
  let pillPage = null;
  for (const lang of ['en', 'de']) {
    await check(`${lang}: a practice before the sign-in fails with its reason on the card, leaves no dictation and leads to the sign-in`, async () => {
      await page.setViewportSize({ width: 420, height: 760 });
      await saveSettings(page, (s) => ({ ...s, onboardingCompleted: false, general: { ...s.general, language: lang, theme: 'light' } }));
      await page.goto(`${origin}/index.html?mode=onboarding`, { waitUntil: 'load' });
      const card = page.locator('.onboarding-overlay [data-step="practice"]');
      await card.waitFor({ timeout: WAIT_MS });
      await card.locator('.record-controls .is-record').click();
      // The recording waits for the status window's page.
      pillPage ??= (await openWindowPage(page.context(), await program.waitForWindow('pill', WAIT_MS))).page;
      await page.locator('.practice-stage[data-phase="recording"]').waitFor({ timeout: WAIT_MS });
      const dictationId = await page.locator('.recording-indicator').getAttribute('data-recording');
      await card.locator('.record-controls .is-record').click();
      await page.locator('.onboarding-card[data-outcome="failed"]').waitFor({ timeout: WAIT_MS });
      const line = (await card.locator('.onboarding-error').textContent())?.trim();
      expect(line === (lang === 'de' ? 'Du bist nicht angemeldet.' : 'You are not signed in.'), `error line ${show(line)}`);
      const next = card.locator('.onboarding-actions .is-primary');
      expect((await next.textContent()) === (lang === 'de' ? 'Weiter zur Anmeldung' : 'Continue to sign-in'), `primary ${show(await next.textContent())}`);
      const until = Date.now() + WAIT_MS;
      let listed = null;
      while (Date.now() < until) {
        listed = await invokeIn(page, 'list_dictations', {});
        if (listed.ok && !listed.value.dictations.some((d) => d.dictation.id === dictationId)) break;
        await new Promise((r) => setTimeout(r, 200));
      }
      expect(listed?.ok && !listed.value.dictations.some((d) => d.dictation.id === dictationId), `history ${show(listed).slice(0, 300)}`);
      await shot(page, `onboarding-practice-failed-${lang}`);
      await next.click();
      const login = page.locator('[data-step="login"]');
      await login.locator('.signin input[type="email"]').fill('tester@example.org');
      const back = login.getByRole('button', { name: lang === 'de' ? 'Zurück' : 'Back', exact: true });
      expect((await back.count()) === 1, `start view: ${await back.count()} back buttons`);
      await login.getByRole('button', { name: lang === 'de' ? 'Link senden' : 'Send link', exact: true }).click();
      await login.locator('.signin[data-view="waiting"]').waitFor({ timeout: WAIT_MS });
      expect((await back.count()) === 1, `waiting view: ${await back.count()} back buttons`);
      await shot(page, `onboarding-signin-waiting-${lang}`);
      await back.click();
      await login.locator('.signin[data-view="start"]').waitFor({ timeout: WAIT_MS });
      // The step's own Back comes back once the form has told it so.
      await login
        .locator('.onboarding-actions')
        .getByRole('button', { name: lang === 'de' ? 'Zurück' : 'Back', exact: true })
        .waitFor({ timeout: WAIT_MS });
      expect((await back.count()) === 1, `start view again: ${await back.count()} back buttons`);
    });
  }
  await pillPage?.close();

  await check('no page errors in the application window', () => {
    const real = problems.filter((p) => !/Failed to load resource/.test(p));
    expect(real.length === 0, real.slice(0, 3).join(' | '));
  });
  return finish();
}

armOverallTimeout(RUN_TIMEOUT_MS);
main().catch((error) => finish({ name: 'runner', detail: error instanceof Error ? error.stack : String(error) }));
