import { describe, expect, it } from 'vitest';
import type { LocalModelCatalogEntry, LocalModelPackageState, LocalModelsSnapshot } from '../../../bridge';
import {
  checkLanguages,
  downloadPercent,
  EMPTY_SNAPSHOT,
  newerSnapshot,
  recommendedModel,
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
      packages: [pkg('canary-180m-flash', { installed: true }), pkg('parakeet-tdt-0.6b-v3', { installed: true, pendingRemoval: true }), pkg('whisper-large-v3', { installed: true })],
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
