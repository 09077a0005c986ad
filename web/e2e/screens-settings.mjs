// End-to-end check of the settings client and the settings panel against the real program:
// first start with an empty store, changes saved through the core and read back after a reload,
// every page with a screenshot (Models and Account reached by mouse and keyboard), the chip limit, the Lab unlock, the German texts, keyboard use,
// the help section's support, AI-content report and legal documents (the links the desktop's
// opener receives, in English and German), the development card and the verbose log switch of
// the test build against a vendor peer named by the settings (in English and German), the
// broadcast to the controller window, and a stored
// document of an unknown version replaced after its backup. Prints one line per check and "N passed, N failed".

import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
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
  skipOnboarding,
  recordEventsIn,
  report,
  RUN_TIMEOUT_MS,
  show,
  STARTUP_TIMEOUT_MS,
  WAIT_MS,
} from './harness.mjs';
import { makeXdgEnv, recordingOpener, startProgram } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(process.env.ORVI_E2E_OUT ?? path.join(here, '.tmp', 'screenshots', 'screens-settings'));

async function shot(page, name) {
  await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });
}

/** Polls the core's stored document until `test` holds; answers it. */
async function storedWhen(page, test, what) {
  const until = Date.now() + WAIT_MS;
  let last = null;
  while (Date.now() < until) {
    const answer = await invokeIn(page, 'typing_settings_load');
    if (answer.ok && test(answer.value)) return answer.value;
    last = answer;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: stored ${show(last).slice(0, 300)}`);
}

async function startWith(tmp, name, seed) {
  const root = path.join(tmp, name);
  // HOME too: the diagnostics export writes into the Downloads folder below it.
  const opener = recordingOpener(root);
  const env = { ...(await makeXdgEnv(root)), HOME: root, ...opener.env };
  if (seed) await seed(env);
  const program = startProgram({ bin: path.resolve(process.env.ORVI_BIN), webRoot: webRoot(), env, needLabels: ['main'], timeoutMs: STARTUP_TIMEOUT_MS });
  cleanups.push(() => program.stop());
  const { windows, applicationWindow } = await program.ready;
  return { windows, applicationWindow, env, program, opened: opener.opened };
}

const webRoot = () => path.resolve(process.env.ORVI_WEB_ROOT ?? path.join(here, '..', 'dist'));

async function openPanel(page) {
  await page.waitForSelector('[data-root="app-window"][data-ready="1"]', { timeout: WAIT_MS });
  await page.click('[data-action="open-settings"]');
  await page.waitForSelector('.st-panel', { timeout: WAIT_MS });
}

const nav = (page, name) => page.click(`.st-nav-item[data-page="${name}"]`);

const REPORT_MAIL = 'mailto:support@orvi-daruza.de?subject=Orvi%20Daruza%3A%20Report%20AI%20content%20%2F%20KI-Inhalt%20melden';

/**
 * Clicks the support entry below the navigation and every button of Advanced › Help & legal;
 * answers the links the desktop's opener was given for them, once all arrived.
 */
async function openHelpLinks(page, opened, labels) {
  const before = opened().length;
  await page.locator('.st-support-entry').click();
  await nav(page, 'Advanced');
  const section = page.locator('.st-page[data-page="Advanced"] details', { has: page.locator('[data-help-links]') });
  if (!(await section.evaluate((d) => d.open))) await section.locator('summary').click();
  const buttons = await section.locator('[data-help-links] button').allInnerTexts();
  expect(show(buttons) === show(labels), `buttons ${show(buttons)}`);
  for (const label of labels) await section.getByRole('button', { name: label, exact: true }).click();
  const until = Date.now() + WAIT_MS;
  while (opened().length < before + labels.length + 1 && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  return opened().slice(before);
}

const shownPage = (page) => page.getAttribute('.st-panel', 'data-page');

/**
 * What sticks out sideways on the shown page: the window or the page area scrolling
 * horizontally, or any visible element of the panel whose right edge is outside the window.
 */
function sidewaysFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const doc = document.scrollingElement;
    if (doc.scrollWidth > doc.clientWidth) faults.push(`window scrolls sideways (${doc.scrollWidth} > ${doc.clientWidth})`);
    const area = document.querySelector('.st-content');
    if (area && area.scrollWidth > area.clientWidth) faults.push(`page area scrolls sideways (${area.scrollWidth} > ${area.clientWidth})`);
    const right = document.documentElement.clientWidth + 0.5;
    for (const el of document.querySelectorAll('.st-panel *')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || el.closest('[hidden]') !== null || box.right <= right) continue;
      const name = `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
      faults.push(`${name} "${(el.textContent ?? '').trim().slice(0, 30)}" ends at ${Math.round(box.right)}`);
    }
    return faults;
  });
}

/** Opens every collapsed section of the shown page; answers a function that closes them again. */
async function openSections(page) {
  await page.evaluate(() => {
    for (const d of document.querySelectorAll('.st-page:not([hidden]) details:not([open])')) {
      d.dataset.e2eOpened = '1';
      d.open = true;
    }
  });
  return () =>
    page.evaluate(() => {
      for (const d of document.querySelectorAll('details[data-e2e-opened]')) {
        d.open = false;
        delete d.dataset.e2eOpened;
      }
    });
}

/**
 * Visits every listed page and the account page at `width` × `height`: nothing sticks out
 * sideways. Screenshots of the window and of the whole page (the window made as tall as it).
 */
async function narrowTour(page, width, height, prefix) {
  await page.setViewportSize({ width, height });
  const pages = [...(await page.locator('.st-nav-item').evaluateAll((items) => items.map((i) => i.dataset.page))), 'Account'];
  for (const name of pages) {
    await check(`${width} × ${height}: page ${name} fits the width`, async () => {
      await page.click(name === 'Account' ? '.st-account-entry' : `.st-nav-item[data-page="${name}"]`);
      expect((await shownPage(page)) === name, `shown ${await shownPage(page)}`);
      const close = await openSections(page);
      try {
        await page.evaluate(() => document.querySelector('.st-content')?.scrollTo(0, 0));
        await page.waitForTimeout(100);
        const faults = await sidewaysFaults(page);
        await shot(page, `${prefix}-${name.toLowerCase()}`);
        const tall = await page.evaluate(() => {
          const area = document.querySelector('.st-content');
          return area ? Math.ceil(window.innerHeight + area.scrollHeight - area.clientHeight) : window.innerHeight;
        });
        if (tall > height) {
          await page.setViewportSize({ width, height: tall });
          await page.waitForTimeout(100);
          faults.push(...(await sidewaysFaults(page)));
          await shot(page, `${prefix}-${name.toLowerCase()}-full`);
          await page.setViewportSize({ width, height });
        }
        expect(faults.length === 0, [...new Set(faults)].slice(0, 4).join(' | '));
      } finally {
        await close();
      }
    });
  }
}

/**
 * A vendor service on loopback for the development card: records every request; `/catalog`
 * answers 404 until `serveCatalog` is set, and waits while `hold` is set.
 */
async function startVendorPeer() {
  const peer = { requests: [], serveCatalog: false, hold: null };
  const server = createServer(async (req, res) => {
    peer.requests.push(`${req.method} ${req.url}`);
    if (req.url?.endsWith('/catalog')) {
      if (peer.hold) await peer.hold;
      if (!peer.serveCatalog) {
        res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":{"code":"not_found"}}');
        return;
      }
      const doc = {
        version: 1,
        providers: [{ id: 'orvi', name: 'Orvi', kind: 'managed' }],
        models: [{ id: 'typing-text', provider: 'orvi', vendor: 'orvi', name: 'Text' }],
      };
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(doc));
      return;
    }
    res.writeHead(404, { 'content-type': 'application/json' }).end('{}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  peer.base = `http://127.0.0.1:${server.address().port}/v1`;
  return peer;
}

/** Opens Advanced › Maintenance unless its development card shows already. */
async function openMaintenance(page, maintenance, development) {
  await nav(page, 'Advanced');
  const card = page.locator('#settings-development');
  if (!(await card.isVisible())) await page.getByText(maintenance, { exact: true }).click();
  await card.getByText(development, { exact: true }).waitFor({ timeout: WAIT_MS });
  return card;
}

/** Waits until the peer has seen `count` catalogue requests. */
async function catalogRequests(peer, count) {
  const until = Date.now() + WAIT_MS;
  const seen = () => peer.requests.filter((r) => r === 'GET /v1/catalog').length;
  while (seen() < count && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  expect(seen() >= count, `catalogue requests ${show(peer.requests)}`);
}

async function main() {
  if (!process.env.ORVI_BIN) return finish({ name: 'setup', detail: 'set ORVI_BIN to the program to test' });
  if (!existsSync(path.join(webRoot(), 'index.html'))) return finish({ name: 'setup', detail: `${webRoot()} holds no built pages` });
  if (!existsSync(CHROMIUM)) return finish({ name: 'setup', detail: `${CHROMIUM} is missing` });
  await mkdir(outDir, { recursive: true });
  const tmp = await mkdtemp(path.join(tmpdir(), 'orvi-e2e-settings-'));
  cleanups.push(() => rm(tmp, { recursive: true, force: true }));

  let first;
  try {
    first = await startWith(tmp, 'first');
  } catch (error) {
    return finish({ name: 'program announces its windows', detail: error.message });
  }
  report(true, 'program announces its windows');
  const context = await launchBrowser(path.join(tmp, 'chromium'));
  const { page: mainPage } = await openWindowPage(context, first.windows.get('main'));
  await recordEventsIn(mainPage, ['settings-changed']);
  const { page, problems } = await openWindowPage(context, first.applicationWindow);
  const vendor = await startVendorPeer();

  await check('first start: the defaults are saved as a version 9 document', async () => {
    const stored = await storedWhen(page, (v) => v?.version === 9, 'no saved defaults');
    expect(stored.general.language === 'en' && stored.statsRange === '7d', `stored ${show(stored.general)}`);
    expect(show(stored.actionLists?.dictation) === show(['improve', 'shorten', 'professional']), show(stored.actionLists));
    expect(stored.textActions?.length === 4 && stored.textActions[0].prompt.length > 20, 'text actions without prompts');
  });

  // The onboarding of the first start has its own runner.
  await skipOnboarding(page);

  await check('panel opens on General with the focus on its first control', async () => {
    await openPanel(page);
    expect((await shownPage(page)) === 'General', `page ${await shownPage(page)}`);
    const focused = await page.evaluate(() => document.activeElement?.className ?? '');
    expect(focused.includes('st-back'), `focus on ${show(focused)}`);
    await shot(page, 'general');
  });

  await check('Tab and Shift+Tab stay inside the panel', async () => {
    await page.keyboard.press('Shift+Tab');
    const last = await page.evaluate(() => document.activeElement?.closest('.st-panel') !== null);
    expect(last, 'Shift+Tab left the panel');
    await page.keyboard.press('Tab');
    const back = await page.evaluate(() => document.activeElement?.className ?? '');
    expect(back.includes('st-back'), `Tab from the last control went to ${show(back)}`);
  });

  await check('a change is saved through the core, broadcast and shown again after a reload', async () => {
    await page.getByRole('switch', { name: 'Copy to clipboard' }).click();
    await storedWhen(page, (v) => v?.insert?.alwaysCopyToClipboard === false, 'copy switch not saved');
    const seen = () => eventsIn(mainPage).then((list) => list.some((e) => e.payload?.insert?.alwaysCopyToClipboard === false));
    const until = Date.now() + WAIT_MS;
    while (!(await seen()) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    expect(await seen(), 'the controller window saw no settings-changed with the change');
    await page.reload({ waitUntil: 'load' });
    await openPanel(page);
    expect(!(await page.getByRole('switch', { name: 'Copy to clipboard' }).isChecked()), 'switch on again after reload');
  });

  await check('languages: adding writes the list, removing the last one writes "auto"', async () => {
    await page.getByRole('combobox', { name: 'Add language…' }).selectOption('de');
    await storedWhen(page, (v) => v?.models?.language === 'de', 'language not added');
    await page.getByRole('button', { name: 'Remove German' }).click();
    await storedWhen(page, (v) => v?.models?.language === 'auto', 'language not removed');
    await page.getByText('Automatic (detected during speech)').waitFor({ timeout: WAIT_MS });
  });

  for (const [name, file] of [
    ['Recording', 'recording'],
    ['Dictionary', 'dictionary'],
    ['Shortcuts', 'shortcuts'],
    ['Pill', 'pill'],
    ['Appearance', 'appearance'],
    ['Advanced', 'advanced'],
  ]) {
    await check(`page ${name} shows`, async () => {
      await nav(page, name);
      expect((await shownPage(page)) === name, `shown ${await shownPage(page)}`);
      // Opening the Shortcuts page says why global shortcuts are unavailable in this session.
      if (name === 'Shortcuts') await page.getByText('Global shortcuts are not available in this session.').waitFor({ timeout: WAIT_MS });
      await shot(page, file);
    });
  }

  // The application window opens at 420 × 640; the own-key choice lists the Models page too.
  await page.setViewportSize({ width: 420, height: 640 });
  const aiProvider = () => page.locator('.st-page[data-page="Advanced"] summary', { hasText: 'AI provider' });
  await check('420 × 640: the question before the own-key choice fits the width', async () => {
    await nav(page, 'Advanced');
    await aiProvider().click();
    await page.getByRole('radio', { name: 'Own API key' }).click();
    await page.getByRole('alertdialog').waitFor({ timeout: WAIT_MS });
    const faults = await sidewaysFaults(page);
    await shot(page, 'narrow-byok-question');
    await page.getByRole('button', { name: 'Switch' }).click();
    await storedWhen(page, (v) => v?.modelSource === 'byok', 'byok not saved');
    expect(faults.length === 0, faults.slice(0, 4).join(' | '));
  });
  await narrowTour(page, 420, 640, 'narrow');
  await check('420 × 640: back to Orvi Software', async () => {
    await nav(page, 'Advanced');
    await page.getByRole('radio', { name: 'Orvi Software' }).check();
    await storedWhen(page, (v) => v?.modelSource === 'orviki', 'orviki not saved');
    // Collapsed again, as the later checks expect it.
    await aiProvider().evaluate((summary) => {
      summary.parentElement.open = false;
    });
  });
  await page.setViewportSize({ width: 1280, height: 720 });

  await check('advanced: maintenance holds updates, reset and diagnostics; the log export reports its file', async () => {
    await nav(page, 'Advanced');
    await page.getByText('Maintenance', { exact: true }).click();
    await page.getByText('Diagnostic log', { exact: true }).waitFor({ timeout: WAIT_MS });
    await page.getByRole('button', { name: 'Export', exact: true }).click();
    await page.getByText(/Diagnostic log saved: .*\.ndjson/).waitFor({ timeout: WAIT_MS });
    const saved = await readdir(path.join(tmp, 'first', 'Downloads'));
    expect(
      saved.some((name) => name.startsWith('orvi-typing-diagnostik-')),
      `Downloads holds ${show(saved)}`,
    );
    await shot(page, 'advanced-maintenance');
  });

  await check('development (test build): the settings name the service; log level, catalogue refresh with Retry, verbose log', async () => {
    const meta = await invokeIn(page, 'app_metadata');
    expect(meta.ok && meta.value.service_override === true, `the test build reports no service override: ${show(meta)}`);
    const loaded = await invokeIn(page, 'typing_settings_load');
    const saved = await invokeIn(page, 'typing_settings_save', {
      base: loaded.value,
      value: { ...loaded.value, service: { baseUrl: ` ${vendor.base}/ ` } },
    });
    expect(saved.ok, show(saved));
    await page.reload({ waitUntil: 'load' });
    await openPanel(page);
    const card = await openMaintenance(page, 'Maintenance', 'Development');
    await card.getByRole('combobox', { name: 'Log level' }).selectOption('info');
    await storedWhen(page, (v) => v?.advanced?.logLevel === 'info', 'log level not saved');

    let release;
    vendor.hold = new Promise((resolve) => (release = resolve));
    const asked = vendor.requests.length;
    await card.getByRole('button', { name: 'Refresh catalog' }).click();
    await card.getByRole('button', { name: 'Refreshing…' }).waitFor({ timeout: WAIT_MS });
    release();
    vendor.hold = null;
    const notice = page.locator('[data-notice-key="catalog-unavailable"]');
    await notice
      .getByText('Catalog unavailable. Orvi Daruza still works offline with the cached catalog. (HTTP 404)', { exact: true })
      .waitFor({ timeout: WAIT_MS });
    await card.getByRole('button', { name: 'Refresh catalog' }).waitFor({ timeout: WAIT_MS });
    const fresh = vendor.requests.slice(asked);
    expect(fresh.includes('GET /v1/catalog') && fresh.some((r) => r !== 'GET /v1/catalog'), `the service override saw ${show(fresh)}`);
    await shot(page, 'advanced-development');

    vendor.serveCatalog = true;
    await notice.getByRole('button', { name: 'Retry' }).click();
    await notice.waitFor({ state: 'detached', timeout: WAIT_MS });
    await catalogRequests(vendor, 2);

    const trace = page.getByRole('switch', { name: 'Verbose log (TRACE)' });
    expect(await trace.isChecked(), 'verbose log off by default');
    await trace.click();
    await storedWhen(page, (v) => v?.diagnostics?.trace === false, 'verbose log not saved');
  });

  await check("help & legal: support, the AI-content report and the five documents open the vendor's English pages", async () => {
    const links = await openHelpLinks(page, first.opened, [
      'Support',
      'Report AI content',
      'Terms of service',
      'Privacy policy',
      'Legal notice',
      'Withdrawal policy',
      'License notices',
    ]);
    const site = 'https://orvi-daruza.de/en/';
    const want = [
      'mailto:support@orvi-daruza.de',
      'mailto:support@orvi-daruza.de',
      REPORT_MAIL,
      ...['terms', 'privacy', 'imprint', 'withdrawal', 'licenses'].map((p) => `${site}${p}.html`),
    ];
    expect(show(links) === show(want), `opened ${show(links)}`);
    await shot(page, 'advanced-help');
  });

  await check('general: the sound styles carry their own names', async () => {
    // Sounds are on by default, so the style choice shows.
    await nav(page, 'General');
    for (const name of ['Clean', 'Water', 'Beep']) await page.getByRole('radio', { name, exact: true }).waitFor({ timeout: WAIT_MS });
  });

  await check('shortcuts: a pressed combination becomes the show-window shortcut; Escape ends recording unchanged', async () => {
    await nav(page, 'Shortcuts');
    await page.getByRole('button', { name: 'Change shortcut for Show window' }).click();
    await page.keyboard.press('Alt+7');
    await storedWhen(page, (v) => v?.shortcuts?.showWindow?.accelerator === 'Alt+7', 'shortcut not saved');
    await page.getByRole('button', { name: 'Change shortcut for Record shortcut' }).click();
    await page.getByRole('button', { name: 'Recording Record shortcut; press a key combination' }).waitFor({ timeout: WAIT_MS });
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Change shortcut for Record shortcut' }).waitFor({ timeout: WAIT_MS });
    const stored = await storedWhen(page, () => true, '');
    expect(stored.recording.accelerator === 'CmdOrCtrl+Space', `recording shortcut ${show(stored.recording.accelerator)}`);
    await shot(page, 'shortcuts-recorded');
  });

  await check('recording: the tempo is written as a number', async () => {
    await nav(page, 'Recording');
    await page.getByRole('radio', { name: '1.25×' }).check();
    await storedWhen(page, (v) => v?.recording?.speedFactor === 1.25, 'tempo not saved');
    await page.getByRole('combobox', { name: 'Microphone' }).waitFor({ timeout: WAIT_MS });
  });

  await check('chips: a fourth chip is refused, a freed place takes it at the end', async () => {
    await nav(page, 'Text');
    await shot(page, 'chips');
    await page.getByRole('switch', { name: 'Add a joke Enabled' }).click();
    await page.getByText('Maximum three chips. Turn another one off first.').waitFor({ timeout: WAIT_MS });
    expect(!(await page.getByRole('switch', { name: 'Add a joke Enabled' }).isChecked()), 'joke switched on');
    await page.getByRole('switch', { name: 'Shorten Enabled' }).click();
    await page.getByRole('switch', { name: 'Add a joke Enabled' }).click();
    const stored = await storedWhen(page, (v) => v?.actionLists?.dictation?.includes('joke'), 'joke not saved');
    expect(show(stored.actionLists.dictation) === show(['improve', 'professional', 'joke']), show(stored.actionLists));
  });

  await check('chips: rename with Enter, Escape closes the reset question unchanged', async () => {
    await page.getByRole('button', { name: 'Rename Improve' }).click();
    await page.getByRole('textbox', { name: 'Rename chip' }).fill('Polish');
    await page.keyboard.press('Enter');
    await storedWhen(page, (v) => v?.textActions?.some((a) => a.id === 'improve' && a.label === 'Polish'), 'name not saved');
    await page.getByRole('button', { name: 'Reset Polish to default' }).click();
    await page.getByRole('alertdialog').waitFor({ timeout: WAIT_MS });
    await shot(page, 'chips-reset-confirm');
    for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
    const inside = await page.evaluate(() => document.activeElement?.closest('.st-dialog') !== null);
    expect(inside, 'Tab left the question');
    await page.keyboard.press('Escape');
    await page.getByRole('alertdialog').waitFor({ state: 'detached', timeout: WAIT_MS });
    await page.getByRole('button', { name: 'Reset Polish to default' }).click();
    await page.getByRole('button', { name: 'Reset', exact: true }).click();
    await storedWhen(page, (v) => v?.textActions?.some((a) => a.id === 'improve' && a.label === undefined), 'reset not saved');
  });

  await check('Lab: four clicks do nothing, the fifth unlocks it; without figures it says so', async () => {
    await nav(page, 'Advanced');
    const version = page.getByTestId('settings-version');
    await version.getByText(/Version \d/).waitFor({ timeout: WAIT_MS });
    for (let i = 0; i < 4; i++) await version.click();
    expect((await page.locator('.st-nav-item[data-page="Lab"]').count()) === 0, 'Lab shown after four clicks');
    await version.click();
    await page.getByText('Lab enabled.').waitFor({ timeout: WAIT_MS });
    expect((await shownPage(page)) === 'Lab', `shown ${await shownPage(page)}`);
    await page.getByTestId('lab-no-stats').waitFor({ timeout: WAIT_MS });
    await shot(page, 'lab');
    await storedWhen(page, (v) => v?.general?.showLab === true, 'showLab not saved');
  });

  await check('Lab: hiding it goes back to General', async () => {
    await page.getByRole('button', { name: 'Hide Lab' }).click();
    await storedWhen(page, (v) => v?.general?.showLab === false, 'showLab still on');
    await page.waitForFunction(() => document.querySelector('.st-panel')?.getAttribute('data-page') === 'General', null, { timeout: WAIT_MS });
  });

  await check('AI provider: "Own API key" asks first and then shows the Models page; back to Orvi moves to Advanced', async () => {
    await nav(page, 'Advanced');
    await page.getByText('AI provider', { exact: true }).first().click();
    // The choice stays until the question is answered.
    await page.getByRole('radio', { name: 'Own API key' }).click();
    await page.getByRole('alertdialog').getByText('Use your own API keys?').waitFor({ timeout: WAIT_MS });
    await page.getByRole('button', { name: 'Switch' }).press('Enter');
    await page.waitForFunction(() => document.querySelector('.st-panel')?.getAttribute('data-page') === 'Models', null, { timeout: WAIT_MS });
    await storedWhen(page, (v) => v?.modelSource === 'byok', 'byok not saved');
    await page.locator('.st-page[data-page="Models"]').getByText('Add provider').first().waitFor({ timeout: WAIT_MS });
    await shot(page, 'models');
    // The provider choice and its Add button stand level, wide and at the opening size.
    for (const [width, height] of [
      [1280, 720],
      [420, 640],
      [420, 420],
    ]) {
      await page.setViewportSize({ width, height });
      const [select, add] = await Promise.all(
        ['select', 'button'].map((tag) =>
          page
            .locator(`[data-testid="add-provider"] ${tag}`)
            .first()
            .evaluate((el) => el.getBoundingClientRect().toJSON()),
        ),
      );
      expect(
        Math.abs(select.top - add.top) <= 1 && Math.abs(select.bottom - add.bottom) <= 1,
        `at ${width} × ${height}: select ${show(select)}, Add ${show(add)}`,
      );
      if (width === 420) {
        await page.locator('[data-testid="add-provider"]').scrollIntoViewIfNeeded();
        await shot(page, `models-${width}x${height}`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 720 });
    // Keyboard: from Back, Tab reaches General and then Models; Enter opens it.
    await nav(page, 'General');
    await page.locator('.st-back').focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => document.activeElement?.getAttribute('data-page'));
    expect(focused === 'Models', `Tab focused ${show(focused)}`);
    await page.keyboard.press('Enter');
    expect((await shownPage(page)) === 'Models', `Enter showed ${await shownPage(page)}`);
    await nav(page, 'Advanced');
    await page.getByRole('radio', { name: 'Orvi Software' }).check();
    await storedWhen(page, (v) => v?.modelSource === 'orviki', 'orviki not saved');
    expect((await page.locator('.st-nav-item[data-page="Models"]').count()) === 0, 'Models still listed');
  });

  await check('German: the interface language switches the panel texts', async () => {
    await nav(page, 'Appearance');
    await page.getByRole('combobox', { name: 'Language' }).selectOption('de');
    await page.locator('.st-nav-item[data-page="General"]', { hasText: 'Allgemein' }).waitFor({ timeout: WAIT_MS });
    const labels = await page.locator('.st-nav-item').allInnerTexts();
    expect(show(labels) === show(['Allgemein', 'Aufnahme', 'Wörterbuch', 'Chips', 'Kürzel', 'Pill', 'Darstellung', 'Erweitert']), show(labels));
    await nav(page, 'Recording');
    await page.getByText('Höheres Tempo spart Credits, kann aber die Erkennung verschlechtern.').waitFor({ timeout: WAIT_MS });
    await page.getByRole('radio', { name: '1,25×' }).waitFor({ timeout: WAIT_MS });
    await nav(page, 'Text');
    const chipSwitch = page.getByRole('switch', { name: 'Verbessern Aktiviert' });
    await chipSwitch.waitFor({ timeout: WAIT_MS });
    // The card's title names the chip; beside its switch the state's word alone.
    const beside = await chipSwitch.evaluate((input) => input.closest('.st-field')?.querySelector('label')?.textContent?.trim() ?? null);
    expect(beside === 'Aktiviert', `the switch reads ${show(beside)}`);
    await shot(page, 'chips-de');
    await storedWhen(page, (v) => v?.general?.language === 'de', 'language not saved');
  });

  await check('German: the development card and the verbose log switch', async () => {
    // Another address of the same peer: a catalogue of a new base starts empty.
    vendor.serveCatalog = false;
    const loaded = await invokeIn(page, 'typing_settings_load');
    const other = vendor.base.replace('127.0.0.1', 'localhost');
    const saved = await invokeIn(page, 'typing_settings_save', { base: loaded.value, value: { ...loaded.value, service: { baseUrl: other } } });
    expect(saved.ok, show(saved));
    await page.reload({ waitUntil: 'load' });
    await openPanel(page);
    const card = await openMaintenance(page, 'Wartung', 'Entwicklung');
    await card.getByRole('combobox', { name: 'Log-Stufe' }).selectOption('debug');
    await storedWhen(page, (v) => v?.advanced?.logLevel === 'debug', 'log level not saved');
    let release;
    vendor.hold = new Promise((resolve) => (release = resolve));
    await card.getByRole('button', { name: 'Katalog aktualisieren' }).click();
    await card.getByRole('button', { name: 'Wird aktualisiert…' }).waitFor({ timeout: WAIT_MS });
    release();
    vendor.hold = null;
    const notice = page.locator('[data-notice-key="catalog-unavailable"]');
    await notice
      .getByText('Katalog nicht verfügbar. Orvi Daruza funktioniert offline mit dem zwischengespeicherten Katalog weiter. (HTTP 404)', {
        exact: true,
      })
      .waitFor({ timeout: WAIT_MS });
    await shot(page, 'advanced-development-de');
    vendor.serveCatalog = true;
    await notice.getByRole('button', { name: 'Wiederholen' }).click();
    await notice.waitFor({ state: 'detached', timeout: WAIT_MS });
    const trace = page.getByRole('switch', { name: 'Ausführliches Protokoll (TRACE)' });
    await trace.click();
    await storedWhen(page, (v) => v?.diagnostics?.trace === true, 'verbose log not saved');
  });

  await check("German: help & legal opens the vendor's German pages; the sound styles keep their names", async () => {
    const links = await openHelpLinks(page, first.opened, [
      'Support',
      'KI-Inhalt melden',
      'AGB',
      'Datenschutz',
      'Impressum',
      'Widerrufsbelehrung',
      'Lizenzhinweise',
    ]);
    const site = 'https://orvi-daruza.de/de/';
    const want = [
      'mailto:support@orvi-daruza.de',
      'mailto:support@orvi-daruza.de',
      REPORT_MAIL,
      ...['agb', 'datenschutz', 'impressum', 'widerruf', 'lizenzen'].map((p) => `${site}${p}.html`),
    ];
    expect(show(links) === show(want), `opened ${show(links)}`);
    await shot(page, 'advanced-help-de');
    await nav(page, 'General');
    for (const name of ['Clean', 'Water', 'Beep']) await page.getByRole('radio', { name, exact: true }).waitFor({ timeout: WAIT_MS });
  });

  // The smallest window, with the longer German texts.
  await narrowTour(page, 420, 420, 'smallest-de');
  await page.setViewportSize({ width: 1280, height: 720 });

  await check('a settings window opens on the panel and its change reaches the first window', async () => {
    const before = new Set(first.windows.keys());
    const opened = await invokeIn(page, 'open_settings_window');
    expect(opened.ok, show(opened));
    let label;
    const until = Date.now() + WAIT_MS;
    while (label === undefined && Date.now() < until) {
      label = [...first.windows.keys()].find((l) => !before.has(l) && l.startsWith('chat-'));
      if (label === undefined) await new Promise((r) => setTimeout(r, 100));
    }
    expect(label !== undefined, 'no new application window announced');
    const { page: other } = await openWindowPage(context, first.windows.get(label));
    await other.waitForSelector('.st-panel', { timeout: WAIT_MS });
    await other.locator('.st-nav-item[data-page="Pill"]').click();
    await other.getByRole('radio', { name: 'Unten' }).check();
    await storedWhen(other, (v) => v?.general?.pillPosition === 'bottom', 'pill position not saved');
    await nav(page, 'Pill');
    const bottom = page.locator('.st-page[data-page="Pill"]').getByRole('radio', { name: 'Unten' });
    const until2 = Date.now() + WAIT_MS;
    while (!(await bottom.isChecked()) && Date.now() < until2) await new Promise((r) => setTimeout(r, 100));
    expect(await bottom.isChecked(), 'the first window still shows the pill at the top');
    await other.close();
  });

  // Signing in needs the system keyring, which this headless session lacks; only the signed-out entry shows.
  await check('the account entry offers the sign-in while signed out; the Account page holds the sign-in form', async () => {
    await page.locator('.st-account-entry', { hasText: 'Anmelden' }).waitFor({ timeout: WAIT_MS });
    await page.locator('.st-account-entry').click();
    expect((await shownPage(page)) === 'Account', `shown ${await shownPage(page)}`);
    const form = page.locator('.st-page[data-page="Account"] .signin');
    await form.locator('h2', { hasText: 'Mit Orvi Daruza loslegen' }).waitFor({ timeout: WAIT_MS });
    expect((await form.getByRole('button', { name: 'Link senden', exact: true }).count()) === 1, 'German send button');
    await shot(page, 'account-signed-out-de');
    // Keyboard: Enter on the focused entry opens the page again from another page.
    await nav(page, 'General');
    await page.locator('.st-account-entry').focus();
    await page.keyboard.press('Enter');
    expect((await shownPage(page)) === 'Account', `Enter showed ${await shownPage(page)}`);
    expect((await page.locator('.st-account-entry.is-current').count()) === 1, 'entry not marked current');
  });

  await check('Back closes the panel; the window shows its surface again', async () => {
    await page.getByRole('button', { name: /Zurück/ }).press('Enter');
    await page.waitForSelector('.st-panel', { state: 'detached', timeout: WAIT_MS });
    await page.waitForSelector('.chat-surface', { timeout: WAIT_MS });
  });

  await check('no page errors in the application window', async () => {
    const real = problems.filter((p) => !/Failed to load resource/.test(p));
    expect(real.length === 0, real.slice(0, 3).join(' | '));
  });

  // A stored document of a version this program does not know: backed up, then replaced.
  await check('an unknown stored version is backed up and replaced by defaults with the reset notice', async () => {
    const earlier = { version: 1, general: { theme: 'dark' }, keepMe: true };
    const second = await startWith(tmp, 'second', async (env) => {
      const folder = path.join(env.XDG_DATA_HOME, 'de.orvi.typing');
      await mkdir(folder, { recursive: true });
      await writeFile(path.join(folder, 'settings.json'), JSON.stringify({ settings: earlier }));
    });
    const { page: p2 } = await openWindowPage(context, second.applicationWindow);
    const stored = await storedWhen(p2, (v) => v?.version === 9, 'not replaced');
    expect(stored.migrationNotices?.[0]?.startsWith('Settings were reset because'), show(stored.migrationNotices));
    const file = JSON.parse(await readFile(path.join(second.env.XDG_DATA_HOME, 'de.orvi.typing', 'settings.json'), 'utf8'));
    expect(isDeepStrictEqual(file['settings.backup'], earlier), `backup ${show(file['settings.backup'])}`);
    await p2.close();
  });

  await finish();
}

armOverallTimeout(RUN_TIMEOUT_MS);
main().catch((error) => finish({ name: 'runner', detail: error instanceof Error ? error.stack : String(error) }));
