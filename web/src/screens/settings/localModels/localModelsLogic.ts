// What the offline dictation card decides without the core: which snapshot is current, how a
// model covers the dictation languages, the recommended model, what switching on does, which
// rows and buttons are shown, and the texts of sizes, progress, download failures and the
// question before a download.

import type { LocalModelCatalogEntry, LocalModelPackageState, LocalModelsSnapshot } from '../../../bridge';
import { knownText } from '../../../i18n/locale';
import { DE, EN } from '../../../i18n/tables';

type Lang = 'de' | 'en';
const numberLocale = (lang: Lang) => (lang === 'de' ? 'de-DE' : 'en-US');

/** A text of the card in the given language, with its "{name}" placeholders filled. */
export function cardText(lang: Lang, key: string, values: Record<string, string | number> = {}): string {
  const entry = (lang === 'de' ? DE : EN)[key] ?? key;
  let out = typeof entry === 'function' ? entry('') : entry;
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, () => String(value));
  return out;
}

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

export const tierLabel = (tier: string, lang: Lang): string => knownText(`localModelsTier_${tier}`, lang) ?? tier;
/** A dictation language's name, as the General page names it. */
export const languageName = (code: string, lang: Lang): string => knownText(`settingsLanguage_${code}`, lang) ?? code;

/** Catalogue bytes as whole megabytes in the interface language's grouping, e.g. "1.161 MB". */
export function sizeText(bytes: number, lang: Lang): string {
  return `${Math.round(bytes / 1_000_000).toLocaleString(numberLocale(lang))} MB`;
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

export type SwitchOn = { kind: 'select'; modelId: string } | { kind: 'download'; modelId: string } | { kind: 'none' };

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

/** Bytes in the file so far: the partial file counts until the first progress report. */
const bytesDone = (model: LocalModelCatalogEntry, pkg: LocalModelPackageState) =>
  Math.min(model.bytes, pkg.downloadedBytes > 0 ? pkg.downloadedBytes : pkg.partialBytes);

/** The share of a running download, 0 to 100. */
export function downloadPercent(model: LocalModelCatalogEntry, pkg: LocalModelPackageState): number {
  if (model.bytes <= 0) return 0;
  return Math.min(100, Math.round((bytesDone(model, pkg) / model.bytes) * 100));
}

/** A transfer rate: kB/s below 1 MB/s, one decimal below 10 MB/s, whole MB/s above. */
export function speedText(bytesPerSecond: number, lang: Lang): string {
  const mb = bytesPerSecond / 1_000_000;
  const speed =
    mb < 1
      ? `${Math.max(1, Math.round(bytesPerSecond / 1000)).toLocaleString(numberLocale(lang))} kB`
      : mb < 10
        ? `${mb.toLocaleString(numberLocale(lang), { minimumFractionDigits: 1, maximumFractionDigits: 1 })} MB`
        : `${Math.round(mb).toLocaleString(numberLocale(lang))} MB`;
  return cardText(lang, 'localModelsSpeed', { speed });
}

/** The line naming the device an installed model runs on; null before it has run. */
export function deviceText(pkg: LocalModelPackageState | undefined, lang: Lang): string | null {
  const device = pkg?.device;
  if (!pkg?.installed || !device) return null;
  const cpu = device.backend === 'CPU';
  const name = device.name.trim() || device.backend;
  return cardText(lang, cpu ? 'localModelsDeviceCpu' : 'localModelsDeviceGpu', { name });
}

/** The time a transfer still needs, in whole minutes (hours and minutes from an hour on). */
export function timeLeftText(seconds: number, lang: Lang): string {
  if (seconds < 60) return cardText(lang, 'localModelsLeftUnderMinute');
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return cardText(lang, 'localModelsLeftMinutes', { minutes });
  return cardText(lang, 'localModelsLeftHours', { hours: Math.floor(minutes / 60), minutes: minutes % 60 });
}

/**
 * The line under a running download's bar: share, bytes of the total, and either what it waits
 * for between tries, the speed with the time left or, before the first report, whether it starts
 * or resumes.
 */
export function progressText(model: LocalModelCatalogEntry, pkg: LocalModelPackageState, lang: Lang): string {
  const done = bytesDone(model, pkg);
  const percent = new Intl.NumberFormat(numberLocale(lang), { style: 'percent' }).format(downloadPercent(model, pkg) / 100);
  const parts = [percent, cardText(lang, 'localModelsProgressOf', { done: sizeText(done, lang), total: sizeText(model.bytes, lang) })];
  const rate = pkg.bytesPerSecond ?? 0;
  if (pkg.waitingFor === 'network' || pkg.waitingFor === 'connection') {
    parts.push(cardText(lang, pkg.waitingFor === 'network' ? 'localModelsWaitingNetwork' : 'localModelsWaitingConnection'));
  } else if (rate > 0) {
    parts.push(speedText(rate, lang), timeLeftText((model.bytes - done) / rate, lang));
  } else if (pkg.downloadedBytes === 0) {
    parts.push(cardText(lang, pkg.partialBytes > 0 ? 'localModelsResuming' : 'localModelsStarting'));
  }
  return parts.join(' · ');
}

export type DownloadErrorKind = 'network' | 'server' | 'verification' | 'diskFull' | 'storage' | 'cancelled';
const ERROR_KEYS: Record<DownloadErrorKind, string> = {
  network: 'localModelsErrorNetwork',
  server: 'localModelsErrorServer',
  verification: 'localModelsErrorVerification',
  diskFull: 'localModelsErrorDiskFull',
  storage: 'localModelsErrorStorage',
  cancelled: 'localModelsErrorCancelled',
};

/**
 * What the user reads about a failed download, by the kind of failure; the core's own text is
 * never shown (it goes to the log). Null while the model has no failure.
 */
export function downloadErrorText(model: LocalModelCatalogEntry, pkg: LocalModelPackageState, lang: Lang): string | null {
  if (pkg.error === null || pkg.error === undefined) return null;
  const kind = pkg.errorKind;
  // A download refused before it began: the space it needs and the space there is.
  if (kind === 'diskFull' && typeof pkg.errorNeededBytes === 'number' && typeof pkg.errorFreeBytes === 'number') {
    return cardText(lang, 'localModelsErrorNoRoom', { needed: sizeText(pkg.errorNeededBytes, lang), free: sizeText(pkg.errorFreeBytes, lang) });
  }
  const key = typeof kind === 'string' && Object.hasOwn(ERROR_KEYS, kind) ? ERROR_KEYS[kind as DownloadErrorKind] : 'localModelsErrorGeneric';
  return cardText(lang, key, { size: sizeText(model.bytes, lang) });
}

export type RowAction = 'use' | 'progress' | 'retry' | 'resume' | 'download';

/** The main control of a model's row. */
export function rowAction(pkg: LocalModelPackageState | undefined): RowAction {
  if (pkg?.installed) return 'use';
  if (pkg?.downloading) return 'progress';
  // A rejected file is deleted: the model is offered afresh.
  if (pkg && pkg.error !== null && pkg.error !== undefined && pkg.errorKind !== 'cancelled' && pkg.errorKind !== 'verification') return 'retry';
  return pkg && pkg.partialBytes > 0 ? 'resume' : 'download';
}

/**
 * The models that have a row. Switched on: every catalogue model. Switched off: the installed
 * ones, and those with a running, interrupted or failed download, so that it can be resumed,
 * retried or followed from here.
 */
export function listedModels(snapshot: LocalModelsSnapshot, on: boolean): LocalModelCatalogEntry[] {
  if (on) return snapshot.catalog;
  return snapshot.packages
    .filter((p) => p.installed || p.downloading || p.partialBytes > 0 || (p.error !== null && p.error !== undefined))
    .flatMap((p) => snapshot.catalog.filter((m) => m.id === p.id));
}

export interface DownloadQuestion {
  title: string;
  body: string;
  action: string;
}

/** The question before switching on downloads a model: its name, size and what it gives. */
export function downloadQuestion(model: LocalModelCatalogEntry, pkg: LocalModelPackageState | undefined, setting: string, lang: Lang): DownloadQuestion {
  const check = checkLanguages(model, setting);
  const gives =
    check.language !== null
      ? cardText(lang, 'localModelsAskGivesOne', { language: languageName(check.language, lang) })
      : cardText(lang, 'localModelsAskGivesMany', { count: model.languages.length });
  const partial = Math.min(pkg?.partialBytes ?? 0, model.bytes);
  const remaining = model.bytes - partial;
  const values = { tier: tierLabel(model.tier, lang), size: sizeText(model.bytes, lang), done: sizeText(partial, lang), gives };
  return {
    title: cardText(lang, 'localModelsAskTitle', { model: displayName(model.id) }),
    body: cardText(lang, partial > 0 ? 'localModelsAskBodyResume' : 'localModelsAskBody', values),
    action: cardText(lang, 'localModelsAskAction', { size: sizeText(remaining, lang) }),
  };
}

export const switchShowsOn = (s: LocalModelsSnapshot) => s.enabled || s.activatingModelId !== null;
