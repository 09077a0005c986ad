// End-to-end checks of the front end's own frame in the built pages: the controller window shows
// nothing, the application window follows theme and language pushed to it, notices of every kind
// and the text wipe render in the light, dark and high-contrast themes (screenshots under the
// output folder), and German notices carry exactly the tables' texts.

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { WAIT_MS } from './harness.mjs';

// Literal texts of the German tables, as the user must see them.
const DE = {
  postread: 'Korrekturen konnten in diesem Eingabefeld nicht mitgelesen werden. Du kannst den Text im Verlauf korrigieren.',
  editFailed: 'Die Korrektur konnte nicht abgeschlossen werden. Prüfe den gespeicherten Text und verlasse das Textfeld erneut.',
  offline: 'Offline. Die Aufnahme bleibt gespeichert und kann später transkribiert werden.',
  close: 'Schließen',
};
const EN_CLOSE = 'Close';

const THEMES = [
  { name: 'light', theme: 'light', highContrast: false, background: 'rgb(255, 255, 255)' },
  { name: 'dark', theme: 'dark', highContrast: false, background: 'rgb(17, 18, 20)' },
  { name: 'high-contrast', theme: 'dark', highContrast: true, background: null },
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Pushes system colours to every window, and stores settings through the page's own bridge and
 * has the app announce the stored document, as a window that saved them does.
 */
function push(page, general, colors) {
  return page.evaluate(
    async ([g, c]) => {
      const bridge = window.__orvi_bridge;
      await bridge.emit('system-colors-changed', c);
      const stored = await bridge.invoke('typing_settings_load', {});
      const value = { ...stored, general: { ...stored.general, ...g } };
      const saved = await bridge.invoke('typing_settings_save', { base: stored, value });
      await bridge.invoke('emit_settings_changed', { payload: saved });
    },
    [general, colors],
  );
}

function settingsFor(language, theme) {
  return { language, theme, accentSource: 'app', interfaceScale: 100 };
}

function colorsFor(highContrast) {
  return { accent: '#008AFE', colorPrevalence: false, appsUseLightTheme: true, highContrast };
}

export async function frontendChecks({ context, mainPage, applicationAddress, check, expect, show, outDir }) {
  await mkdir(outDir, { recursive: true });

  await check('main: the controller window mounts nothing visible', async () => {
    expect(mainPage !== undefined, 'page did not open');
    const seen = await mainPage.evaluate(() => {
      const root = document.querySelector('[data-root="controller"]');
      return {
        text: document.body.innerText.trim(),
        display: root ? getComputedStyle(root).display : 'missing',
        hidden: root?.getAttribute('aria-hidden'),
        children: root?.childElementCount,
      };
    });
    expect(show(seen) === show({ text: '', display: 'none', hidden: 'true', children: 0 }), `saw ${show(seen)}`);
  });

  // A second page of the application window with the preview surface.
  // The window's address may carry a query already (startup_ms).
  const previewUrl = new URL(applicationAddress);
  previewUrl.searchParams.set('preview', '1');
  const address = previewUrl.toString();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.setViewportSize({ width: 520, height: 640 });
  let ready = false;
  await check('application window: the root mounts with its notices host', async () => {
    await page.goto(address, { waitUntil: 'load' });
    // An empty notices host has no size, so it is only attached, not visible.
    await page.waitForSelector('[data-root="app-window"][data-ready="1"] .notice-host', { state: 'attached', timeout: WAIT_MS });
    await page.waitForFunction(() => window.__orvi_preview !== undefined, null, { timeout: WAIT_MS });
    ready = true;
  });
  if (!ready) return;

  await check("application window: the document's build fingerprint names the program's service", async () => {
    const content = await page.getAttribute('meta[name="orvi-typing-build-fingerprint"]', 'content');
    const want = 'ORVI_TYPING_BUILD_FINGERPRINT=service=https://api.orvi-daruza.de/v1;channel=direct;version=2.1.0;';
    // As `npm run build` makes the pages without ORVI_SERVICE_BASE_URL: the core's built-in address.
    expect(content === want, `fingerprint ${show(content)}`);
  });

  await check('application window: text is set in Roboto from the served fonts', async () => {
    const seen = await page.evaluate(async () => {
      await document.fonts.ready;
      await document.fonts.load('14px Roboto');
      return { family: getComputedStyle(document.body).fontFamily, loaded: document.fonts.check('14px Roboto') };
    });
    expect(seen.family.startsWith('Roboto') && seen.loaded, `saw ${show(seen)}`);
  });

  await check("application window: German event notices show the tables' texts", async () => {
    await push(page, settingsFor('de', 'light'), colorsFor(false));
    await page.waitForFunction(() => document.documentElement.lang === 'de', null, { timeout: WAIT_MS });
    await page.evaluate(async () => {
      await window.__orvi_bridge.emit('dictionary-postread-status', { status: 'failed', reason: 'e2e', at: '' });
      await window.__orvi_bridge.emit('dictionary-edit-failed', null);
    });
    const texts = async () =>
      page.evaluate(() =>
        [...document.querySelectorAll('.notice')].map((n) => ({
          key: n.getAttribute('data-notice-key'),
          text: n.querySelector('.notice-text')?.textContent,
          close: n.querySelector('.notice-close')?.getAttribute('aria-label'),
        })),
      );
    await page.waitForFunction(
      () => ['dictionary-postread', 'dictionary-edit-failed'].every((k) => document.querySelector(`.notice[data-notice-key="${k}"]`)),
      null,
      { timeout: WAIT_MS },
    );
    const seen = await texts();
    const byKey = Object.fromEntries(seen.map((n) => [n.key, n]));
    expect(byKey['dictionary-postread']?.text === DE.postread, `postread ${show(byKey['dictionary-postread'])}`);
    expect(byKey['dictionary-edit-failed']?.text === DE.editFailed, `edit ${show(byKey['dictionary-edit-failed'])}`);
    expect(
      seen.every((n) => n.close === DE.close),
      `close labels ${show(seen)}`,
    );
    const offline = await page.evaluate(() => window.__orvi_preview.text('dictationErrorOffline'));
    expect(offline === DE.offline, `dictationErrorOffline ${show(offline)}`);
    await page.evaluate(() => {
      window.__orvi_preview.dismiss('dictionary-postread');
      window.__orvi_preview.dismiss('dictionary-edit-failed');
    });
  });

  for (const t of THEMES) {
    await check(`application window: notices and the text wipe in the ${t.name} theme`, async () => {
      await page.emulateMedia({ forcedColors: t.highContrast ? 'active' : 'none' });
      await push(page, settingsFor('de', t.theme), colorsFor(t.highContrast));
      await page.waitForFunction(
        ([theme, hc]) =>
          document.documentElement.getAttribute('data-theme') === theme && (document.documentElement.getAttribute('data-high-contrast') === '1') === hc,
        [t.theme, t.highContrast],
        { timeout: WAIT_MS },
      );
      if (t.background !== null) {
        const bg = await page.evaluate(() => getComputedStyle(document.querySelector('.app-shell')).backgroundColor);
        expect(bg === t.background, `background ${bg}`);
      }
      const doneBefore = await page.evaluate(() => Number(document.querySelector('.preview-panel').dataset.previewWipeDone));
      await page.evaluate(() => {
        const p = window.__orvi_preview;
        p.notify({ key: 'e2e-info', kind: 'info', text: p.text('typingOfflineHintText') });
        p.notify({ key: 'e2e-success', kind: 'success', text: p.text('copied'), action: { label: p.text('retry'), run: () => {} } });
        p.notify({ key: 'e2e-warn', kind: 'warn', text: p.text('dictationErrorOffline') });
        p.notify({ key: 'e2e-error', kind: 'error', text: p.text('dictationErrorInternal') });
        p.wipe(
          'Das ist der alte Text, den wir gleich Wort für Wort überschreiben, Zeile um Zeile.',
          'Das ist der neue Text: kürzer, klarer und schöner geschrieben, von links nach rechts.',
        );
      });
      await page.waitForSelector('.text-wipe .text-wipe-layer.is-previous', { timeout: WAIT_MS });
      await sleep(450);
      const notices = await page.evaluate(() => [...document.querySelectorAll('.notice')].map((n) => n.className));
      expect(notices.length === 3, `notices shown ${show(notices)}`);
      await page.screenshot({ path: path.join(outDir, `app-${t.name}.png`) });
      await page.waitForFunction((before) => Number(document.querySelector('.preview-panel').dataset.previewWipeDone) > before, doneBefore, {
        timeout: WAIT_MS,
      });
      const after = await page.evaluate(() => ({
        settled: document.querySelector('.text-wipe-layer.is-next')?.classList.contains('is-settled'),
        previous: getComputedStyle(document.querySelector('.text-wipe-layer.is-previous')).display,
        bar: getComputedStyle(document.querySelector('.text-wipe-bar')).display,
      }));
      expect(show(after) === show({ settled: true, previous: 'none', bar: 'none' }), `after the wipe ${show(after)}`);
      await page.screenshot({ path: path.join(outDir, `app-${t.name}-settled.png`) });
      await page.evaluate(() => ['e2e-info', 'e2e-success', 'e2e-warn', 'e2e-error'].forEach((k) => window.__orvi_preview.dismiss(k)));
    });
  }

  await check('application window: English follows the language setting', async () => {
    await page.emulateMedia({ forcedColors: 'none' });
    await push(page, settingsFor('en', 'light'), colorsFor(false));
    await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT_MS });
    await page.evaluate(() => window.__orvi_bridge.emit('dictionary-postread-status', { status: 'failed' }));
    await page.waitForSelector('.notice[data-notice-key="dictionary-postread"]', { timeout: WAIT_MS });
    const seen = await page.evaluate(() => ({
      text: document.querySelector('.notice[data-notice-key="dictionary-postread"] .notice-text')?.textContent,
      close: document.querySelector('.notice[data-notice-key="dictionary-postread"] .notice-close')?.getAttribute('aria-label'),
    }));
    expect(seen.text === 'Corrections could not be read in this field. You can correct the text in history.' && seen.close === EN_CLOSE, `saw ${show(seen)}`);
  });

  await check('application window: no page errors in the preview', () => {
    expect(problems.length === 0, problems.join('; '));
  });
  await page.close();
}
