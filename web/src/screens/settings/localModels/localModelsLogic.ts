// What the offline dictation card decides without the core: which snapshot is current, how a
// model covers the dictation languages, the recommended model, what switching on does, and the
// texts of sizes and progress.

import type { LocalModelCatalogEntry, LocalModelPackageState, LocalModelsSnapshot } from '../../../bridge';

export const EMPTY_SNAPSHOT: LocalModelsSnapshot = {
  revision: 0,
  enabled: false,
  selectedModelId: null,
  activatingModelId: null,
  catalog: [],
  packages: [],
};

/** A received snapshot replaces the shown one unless it is older. */
export function newerSnapshot(current: LocalModelsSnapshot, received: LocalModelsSnapshot): LocalModelsSnapshot {
  return received.revision >= current.revision ? received : current;
}

const DISPLAY_NAMES: Record<string, string> = {
  'whisper-small': 'Whisper Small',
  'canary-180m-flash': 'Canary 180M Flash',
  'parakeet-tdt-0.6b-v3': 'Parakeet TDT 0.6B v3',
  'whisper-large-v3': 'Whisper Large v3',
};
export const displayName = (id: string) => DISPLAY_NAMES[id] ?? id;

const TIERS: Record<string, [string, string]> = { small: ['Small', 'Klein'], medium: ['Medium', 'Mittel'], large: ['Large', 'Groß'] };
export const tierLabel = (tier: string, lang: 'de' | 'en') => (TIERS[tier] ? TIERS[tier]![lang === 'de' ? 1 : 0] : tier);

const LANGUAGES: Record<string, [string, string]> = {
  de: ['German', 'Deutsch'],
  en: ['English', 'Englisch'],
  fr: ['French', 'Französisch'],
  es: ['Spanish', 'Spanisch'],
  it: ['Italian', 'Italienisch'],
  nl: ['Dutch', 'Niederländisch'],
  pl: ['Polish', 'Polnisch'],
  pt: ['Portuguese', 'Portugiesisch'],
  tr: ['Turkish', 'Türkisch'],
  zh: ['Chinese', 'Chinesisch'],
};
export const languageName = (code: string, lang: 'de' | 'en') =>
  LANGUAGES[code] ? LANGUAGES[code]![lang === 'de' ? 1 : 0] : code;

/** Catalogue bytes as whole megabytes in the interface language's grouping, e.g. "1.161 MB". */
export function sizeText(bytes: number, lang: 'de' | 'en'): string {
  return `${Math.round(bytes / 1_000_000).toLocaleString(lang === 'de' ? 'de-DE' : 'en-US')} MB`;
}

/** The requested codes of the language setting (as the core reads them). */
export function requestedCodes(setting: string): string[] {
  return setting
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '' && piece.toLowerCase() !== 'auto')
    .map((piece) => piece.replace(/[A-Z]/g, (c) => c.toLowerCase()));
}

export interface LanguageCheck {
  covered: boolean;
  /** The language the model will dictate in, null when it detects the language itself. */
  language: string | null;
}

export function checkLanguages(model: LocalModelCatalogEntry, setting: string): LanguageCheck {
  const requested = requestedCodes(setting);
  const matches = requested.filter((code) => model.languages.includes(code));
  if (requested.length === 1 && matches.length === 1) return { covered: true, language: matches[0]! };
  if (model.automaticLanguage && matches.length !== 1) return { covered: matches.length === requested.length, language: null };
  return { covered: false, language: matches[0] ?? model.languages[0] ?? null };
}

export function recommendedModel(catalog: LocalModelCatalogEntry[], setting: string): LocalModelCatalogEntry | null {
  const requested = requestedCodes(setting);
  for (const tier of ['medium', 'small', 'large']) {
    const found = catalog.find((model) => {
      if (model.tier !== tier) return false;
      const check = checkLanguages(model, setting);
      return check.covered && (check.language === null || requested.length === 1);
    });
    if (found) return found;
  }
  return null;
}

export type SwitchOn =
  | { kind: 'select'; modelId: string }
  | { kind: 'download'; modelId: string }
  | { kind: 'none' };

/** What switching offline dictation on does with this snapshot. */
export function switchOnAction(snapshot: LocalModelsSnapshot, setting: string): SwitchOn {
  const usable = snapshot.packages.filter((p) => p.installed && !p.pendingRemoval);
  if (usable.length > 0) {
    const selected = usable.find((p) => p.id === snapshot.selectedModelId);
    const recommended = recommendedModel(snapshot.catalog, setting);
    const chosen = selected ?? usable.find((p) => p.id === recommended?.id) ?? usable[0]!;
    return { kind: 'select', modelId: chosen.id };
  }
  const target = recommendedModel(snapshot.catalog, setting) ?? snapshot.catalog[0];
  return target ? { kind: 'download', modelId: target.id } : { kind: 'none' };
}

/** The share of a running download, 0 to 100; the partial file counts until the first report. */
export function downloadPercent(model: LocalModelCatalogEntry, pkg: LocalModelPackageState): number {
  const done = pkg.downloadedBytes > 0 ? pkg.downloadedBytes : pkg.partialBytes;
  if (model.bytes <= 0) return 0;
  return Math.min(100, Math.round((done / model.bytes) * 100));
}

export const switchShowsOn = (s: LocalModelsSnapshot) => s.enabled || s.activatingModelId !== null;
