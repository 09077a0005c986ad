import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { LocalModelCatalogEntry, LocalModelPackageState, LocalModelsSnapshot } from '../../../bridge';
import { LOCAL_MODELS_DE, LOCAL_MODELS_EN } from '../../../i18n/localModelTexts';
import { LocalModelsList } from './LocalModelsCard';
import {
  checkLanguages,
  downloadErrorText,
  downloadPercent,
  downloadQuestion,
  EMPTY_SNAPSHOT,
  listedModels,
  newerSnapshot,
  progressText,
  recommendedModel,
  rowAction,
  sizeText,
  switchOnAction,
} from './localModelsLogic';

const entry = (id: string, tier: string, languages: string[], automaticLanguage: boolean, bytes = 1_000_000): LocalModelCatalogEntry => ({
  id,
  revision: 'r',
  file: 'f',
  bytes,
  sha256: 's',
  languages,
  automaticLanguage,
  runtimeVersion: '0.1.3',
  tier,
});
const WHISPER = Array.from({ length: 99 }, (_, i) => (i === 0 ? 'en' : i === 1 ? 'zh' : i === 2 ? 'de' : `x${i}`));
const CATALOG = [
  entry('canary-180m-flash', 'small', ['de', 'en', 'es', 'fr'], false, 218_447_552),
  entry('parakeet-tdt-0.6b-v3', 'medium', ['bg', 'de', 'en', 'fr'], true, 739_508_576),
  entry('whisper-large-v3', 'large', [...WHISPER, 'yue'], true, 1_161_143_008),
];
const pkg = (id: string, over: Partial<LocalModelPackageState> = {}): LocalModelPackageState => ({
  id,
  installed: false,
  selected: false,
  loaded: false,
  activeJobs: 0,
  pendingRemoval: false,
  partialBytes: 0,
  downloading: false,
  downloadedBytes: 0,
  error: null,
  ...over,
});
const snapshot = (over: Partial<LocalModelsSnapshot> = {}): LocalModelsSnapshot => ({
  ...EMPTY_SNAPSHOT,
  revision: 5,
  catalog: CATALOG,
  packages: CATALOG.map((m) => pkg(m.id)),
  ...over,
});

describe('local models card logic', () => {
  it('keeps the newest snapshot; an equal revision replaces', () => {
    const shown = snapshot({ revision: 7 });
    expect(newerSnapshot(shown, snapshot({ revision: 6, enabled: true }))).toBe(shown);
    const same = snapshot({ revision: 7, enabled: true });
    expect(newerSnapshot(shown, same)).toBe(same);
  });

  it('checks languages as the core resolves them', () => {
    const [canary, parakeet] = CATALOG;
    expect(checkLanguages(parakeet!, 'de')).toEqual({ covered: true, language: 'de' });
    expect(checkLanguages(parakeet!, 'DE, en')).toEqual({ covered: true, language: null });
    expect(checkLanguages(parakeet!, 'de, ja')).toEqual({ covered: false, language: 'de' });
    expect(checkLanguages(canary!, 'ja')).toEqual({ covered: false, language: 'de' });
    expect(checkLanguages(canary!, 'fr, de')).toEqual({ covered: false, language: 'fr' });
    expect(checkLanguages(parakeet!, 'auto')).toEqual({ covered: true, language: null });
  });

  it('recommends by tier: medium, small, large', () => {
    expect(recommendedModel(CATALOG, 'de,en')?.id).toBe('parakeet-tdt-0.6b-v3');
    expect(recommendedModel(CATALOG, 'zh')?.id).toBe('whisper-large-v3');
    expect(recommendedModel([CATALOG[0]!], 'de,en')).toBeNull();
  });

  it('switching on selects an installed model or downloads the recommended one', () => {
    expect(switchOnAction(snapshot(), 'de,en')).toEqual({ kind: 'download', modelId: 'parakeet-tdt-0.6b-v3' });
    const installed = snapshot({
      selectedModelId: 'whisper-large-v3',
      packages: [
        pkg('canary-180m-flash', { installed: true }),
        pkg('parakeet-tdt-0.6b-v3', { installed: true, pendingRemoval: true }),
        pkg('whisper-large-v3', { installed: true }),
      ],
    });
    expect(switchOnAction(installed, 'de')).toEqual({ kind: 'select', modelId: 'whisper-large-v3' });
    expect(switchOnAction({ ...installed, selectedModelId: null }, 'de,en')).toEqual({ kind: 'select', modelId: 'canary-180m-flash' });
    expect(switchOnAction({ ...EMPTY_SNAPSHOT }, 'de')).toEqual({ kind: 'none' });
  });

  it('shows the partial file until the first progress report, and sizes in MB', () => {
    const parakeet = CATALOG[1]!;
    expect(downloadPercent(parakeet, pkg(parakeet.id, { downloading: true, partialBytes: 369_754_288 }))).toBe(50);
    expect(downloadPercent(parakeet, pkg(parakeet.id, { downloading: true, partialBytes: 369_754_288, downloadedBytes: 739_508_576 }))).toBe(100);
    expect(sizeText(1_161_143_008, 'de')).toBe('1.161 MB');
    expect(sizeText(1_161_143_008, 'en')).toBe('1,161 MB');
  });
});

// Intl writes a no-break space before the German percent sign.
const NBSP = '\u00a0';
const PARAKEET = CATALOG[1]!;
const RAW = 'Modelldownload wurde unterbrochen: error decoding response body: connection reset';

describe('download progress', () => {
  it.each([
    ['a fresh start', 'en', {}, '0% · 0 MB of 740 MB · Starting…'],
    ['a resume before the first report', 'de', { partialBytes: 369_754_288 }, `50${NBSP}% · 370 MB von 740 MB · Wird fortgesetzt …`],
    [
      'a running transfer',
      'en',
      { partialBytes: 1, downloadedBytes: 412_000_000, bytesPerSecond: 2_500_000 },
      '56% · 412 MB of 740 MB · 2.5 MB/s · about 2 min left',
    ],
    ['the same in German', 'de', { downloadedBytes: 412_000_000, bytesPerSecond: 2_500_000 }, `56${NBSP}% · 412 MB von 740 MB · 2,5 MB/s · noch etwa 2 Min.`],
    ['a slow line', 'en', { downloadedBytes: 412_000_000, bytesPerSecond: 50_000 }, '56% · 412 MB of 740 MB · 50 kB/s · about 1 h 49 min left'],
    [
      'a fast line near the end',
      'de',
      { downloadedBytes: 700_000_000, bytesPerSecond: 31_400_000 },
      `95${NBSP}% · 700 MB von 740 MB · 31 MB/s · noch weniger als eine Minute`,
    ],
    ['a stalled transfer after progress', 'en', { downloadedBytes: 100_000_000, bytesPerSecond: 0 }, '14% · 100 MB of 740 MB'],
    ['offline before the first byte', 'en', { waitingFor: 'network' }, '0% · 0 MB of 740 MB · Waiting for a network connection…'],
    [
      'offline after progress, in German',
      'de',
      { downloadedBytes: 100_000_000, waitingFor: 'network' },
      `14${NBSP}% · 100 MB von 740 MB · Warte auf eine Netzwerkverbindung …`,
    ],
    [
      'a failed try waiting for the next',
      'en',
      { partialBytes: 5, waitingFor: 'connection' },
      '0% · 0 MB of 740 MB · No connection to the download server. Trying again…',
    ],
    ['the same in German', 'de', { waitingFor: 'connection' }, `0${NBSP}% · 0 MB von 740 MB · Keine Verbindung zum Downloadserver. Neuer Versuch …`],
    ['a report past the catalogue size', 'en', { downloadedBytes: 800_000_000 }, '100% · 740 MB of 740 MB'],
  ] as const)('%s', (_name, lang, over, expected) => {
    expect(progressText(PARAKEET, pkg(PARAKEET.id, { downloading: true, ...over }), lang)).toBe(expected);
  });

  it('writes sizes as the language groups digits', () => {
    expect(sizeText(1_161_143_008, 'de')).toBe('1.161 MB');
    expect(sizeText(1_161_143_008, 'en')).toBe('1,161 MB');
  });
});

describe('download failures', () => {
  it.each([
    ['network', 'localModelsErrorNetwork'],
    ['server', 'localModelsErrorServer'],
    ['verification', 'localModelsErrorVerification'],
    ['diskFull', 'localModelsErrorDiskFull'],
    ['storage', 'localModelsErrorStorage'],
    ['cancelled', 'localModelsErrorCancelled'],
    ['somethingNew', 'localModelsErrorGeneric'],
    [null, 'localModelsErrorGeneric'],
    [undefined, 'localModelsErrorGeneric'],
    ['toString', 'localModelsErrorGeneric'],
  ] as const)('kind %s reads as its text in both languages, never the raw detail', (kind, key) => {
    const failed = pkg(PARAKEET.id, { error: RAW, ...(kind === undefined ? {} : { errorKind: kind }) });
    for (const [lang, table] of [
      ['en', LOCAL_MODELS_EN],
      ['de', LOCAL_MODELS_DE],
    ] as const) {
      const shown = downloadErrorText(PARAKEET, failed, lang);
      expect(shown).toBe(String(table[key]).replace('{size}', sizeText(PARAKEET.bytes, lang)));
      expect(shown).not.toContain('Modelldownload');
    }
  });

  it('says nothing without a failure, and a full disk names the size the model needs', () => {
    expect(downloadErrorText(PARAKEET, pkg(PARAKEET.id, { errorKind: null }), 'en')).toBeNull();
    expect(downloadErrorText(PARAKEET, pkg(PARAKEET.id, { error: 'x', errorKind: 'diskFull' }), 'de')).toContain('740 MB');
  });

  it('a download refused for want of space says what it needs and what is free, in both languages', () => {
    const refused = pkg(PARAKEET.id, { error: RAW, errorKind: 'diskFull', errorNeededBytes: 772_000_000, errorFreeBytes: 1_000_000 });
    expect(downloadErrorText(PARAKEET, refused, 'en')).toBe(
      'There is not enough free disk space for this model: it needs 772 MB free, only 1 MB is free. Free up space and try again.',
    );
    expect(downloadErrorText(PARAKEET, refused, 'de')).toBe(
      'Für dieses Modell ist nicht genug Speicherplatz frei: Es braucht 772 MB, frei sind nur 1 MB. Gib Speicher frei und versuche es erneut.',
    );
  });

  it('offers Retry after a failure, Resume for a kept part, Download after a rejected file', () => {
    expect(rowAction(pkg('m', { error: RAW, errorKind: 'network', partialBytes: 5 }))).toBe('retry');
    expect(rowAction(pkg('m', { error: 'SHA256 des Modellpakets stimmt nicht', errorKind: 'verification' }))).toBe('download');
    expect(rowAction(pkg('m', { error: 'x' }))).toBe('retry');
    expect(rowAction(pkg('m', { error: 'x', errorKind: 'cancelled', partialBytes: 5 }))).toBe('resume');
    expect(rowAction(pkg('m', { partialBytes: 5 }))).toBe('resume');
    expect(rowAction(pkg('m'))).toBe('download');
    expect(rowAction(pkg('m', { downloading: true, error: RAW }))).toBe('progress');
    expect(rowAction(pkg('m', { installed: true, partialBytes: 5 }))).toBe('use');
  });
});

describe('rows of the card', () => {
  const WHISPER_SMALL = entry('whisper-small', 'small', WHISPER, true, 171_630_656);
  const render = (snap: LocalModelsSnapshot, on: boolean, lang: 'de' | 'en' = 'en') =>
    renderToStaticMarkup(
      createElement(LocalModelsList, {
        snapshot: snap,
        on,
        lang,
        language: 'de,en',
        busy: null,
        actions: { select: () => {}, download: () => {}, cancel: () => {}, remove: () => {} },
      }),
    );

  it('lists every catalogue model the snapshot carries while on, with its state', () => {
    const four = snapshot({
      catalog: [WHISPER_SMALL, ...CATALOG],
      packages: [
        pkg('whisper-small', { installed: true }),
        pkg('canary-180m-flash', { downloading: true }),
        pkg(PARAKEET.id, { error: RAW, errorKind: 'network', partialBytes: 9 }),
        pkg('whisper-large-v3'),
      ],
    });
    const html = render(four, true);
    const states = [...html.matchAll(/data-model="([^"]+)" data-state="([^"]+)"/g)].map((m) => `${m[1]}=${m[2]}`);
    expect(states).toEqual(['whisper-small=installed', 'canary-180m-flash=downloading', 'parakeet-tdt-0.6b-v3=failed', 'whisper-large-v3=available']);
    expect(html).toContain('Whisper Small · 172 MB');
  });

  it('keeps an interrupted download reachable while switched off, in plain words', () => {
    const off = snapshot({
      packages: [
        pkg('canary-180m-flash', { installed: true }),
        pkg(PARAKEET.id, { error: RAW, errorKind: 'network', partialBytes: 412_000_000 }),
        pkg('whisper-large-v3'),
      ],
    });
    expect(listedModels(off, false).map((m) => m.id)).toEqual(['canary-180m-flash', PARAKEET.id]);
    const html = render(off, false, 'de');
    expect(html).toContain('>Erneut versuchen</button>');
    expect(html).toContain(String(LOCAL_MODELS_DE['localModelsErrorNetwork']));
    expect(html).not.toContain('Modelldownload');
    expect(html).not.toContain('connection reset');
  });

  it('names the device an installed model ran on, in both languages, on its own row only', () => {
    const ran = snapshot({
      catalog: [WHISPER_SMALL, ...CATALOG],
      packages: [
        pkg('whisper-small', { installed: true, device: { backend: 'CPU', name: 'AMD Ryzen 7 7840U' } }),
        pkg('canary-180m-flash', { installed: true, device: { backend: 'Vulkan0', name: 'AMD Radeon 780M' } }),
        pkg(PARAKEET.id, { installed: true, device: null }),
        // A removed model's record is not shown.
        pkg('whisper-large-v3', { device: { backend: 'CPU', name: 'gone' } }),
      ],
    });
    const rowOf = (html: string, id: string) => html.split('<li').find((r) => r.includes(`data-model="${id}"`)) ?? '';
    for (const [lang, cpu, gpu] of [
      ['en', 'Runs on the processor: AMD Ryzen 7 7840U.', 'Runs on the graphics card: AMD Radeon 780M.'],
      ['de', 'Läuft auf dem Prozessor: AMD Ryzen 7 7840U.', 'Läuft auf der Grafikkarte: AMD Radeon 780M.'],
    ] as const) {
      for (const on of [true, false]) {
        const html = render(ran, on, lang);
        expect(rowOf(html, 'whisper-small')).toContain(`<span class="lm-device">${cpu}</span>`);
        expect(rowOf(html, 'canary-180m-flash')).toContain(`<span class="lm-device">${gpu}</span>`);
        expect(rowOf(html, PARAKEET.id)).not.toContain('lm-device');
        expect(html.match(/lm-device/g)).toHaveLength(2);
      }
    }
    // A device without a name is named by its backend.
    const unnamed = snapshot({ packages: [pkg(PARAKEET.id, { installed: true, device: { backend: 'Vulkan1', name: ' ' } })] });
    expect(render(unnamed, true)).toContain('Runs on the graphics card: Vulkan1.');
  });

  it('shows a running download as a bar with its progress line and a cancel button', () => {
    const running = snapshot({
      enabled: false,
      activatingModelId: PARAKEET.id,
      packages: CATALOG.map((m) => pkg(m.id, m.id === PARAKEET.id ? { downloading: true, downloadedBytes: 412_000_000, bytesPerSecond: 2_500_000 } : {})),
    });
    const html = render(running, true);
    expect(html).toMatch(/role="progressbar"[^>]*aria-valuenow="56"/);
    expect(html).toContain('56% · 412 MB of 740 MB · 2.5 MB/s · about 2 min left');
    expect(html).toContain('>Cancel</button>');
  });
});

describe('the question before a download', () => {
  it('names the model, its size and what it gives, in the interface language', () => {
    const en = downloadQuestion(PARAKEET, pkg(PARAKEET.id), 'de,en', 'en');
    expect(en.title).toBe('Download Parakeet TDT 0.6B v3?');
    expect(en.body).toContain('Medium, 740 MB.');
    expect(en.body).toContain('It dictates in 4 languages and recognizes the spoken language by itself.');
    expect(en.action).toBe('Download 740 MB');
    const de = downloadQuestion(CATALOG[0]!, undefined, 'de', 'de');
    expect(de.title).toBe('Canary 180M Flash herunterladen?');
    expect(de.body).toContain('Klein, 218 MB. Es diktiert auf Deutsch.');
    expect(de.action).toBe('Download 218 MB');
  });

  it('counts a kept part: the action names only what is still to fetch', () => {
    const resumed = downloadQuestion(PARAKEET, pkg(PARAKEET.id, { partialBytes: 412_000_000 }), 'de,en', 'de');
    expect(resumed.body).toContain('740 MB, davon sind 412 MB schon heruntergeladen.');
    expect(resumed.action).toBe('Download 328 MB');
  });
});
