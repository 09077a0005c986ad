// The settings panel's rules apart from its views: which pages exist and may be shown, where the
// panel goes when a page disappears, the unlock of the Lab by clicks on the version line, and the
// document changes of the language, microphone, chip and Lab controls, and the history card's
// audio folder button.

import type { Microphone, Operations } from '../../bridge';
import { knownText, text } from '../../i18n/locale';
import type { Notice } from '../../notices/store';
import { chosenLanguages, LANGUAGE_CODES, type Settings } from '../../settings/defaults';
import { actionListsOf, MAX_CHIPS, repairTextActions, textActionsFromLists, type ActionLists, type TextAction } from '../../settings/textActions';
import { presetDisplayName } from '../../settings/presets';
import { defaultActionPrompt } from '../../settings/prompts';
import { displayName as localModelName } from './localModels/localModelsLogic';

export type Page = 'General' | 'Models' | 'Recording' | 'Dictionary' | 'Text' | 'Shortcuts' | 'Pill' | 'Appearance' | 'Advanced' | 'Lab' | 'Account';
type Lang = 'de' | 'en';

const NAV_PAGES: readonly Page[] = ['General', 'Models', 'Recording', 'Dictionary', 'Text', 'Shortcuts', 'Pill', 'Appearance', 'Advanced', 'Lab'];

/** A page's name in the navigation and as the page's accessible name. */
export const pageLabel = (page: Page, lang: Lang): string => text(page === 'Account' ? 'settingsPanelAccount' : `settingsNav${page}`, lang);

export const languageOf = (settings: Settings): Lang => (settings.general['language'] === 'de' ? 'de' : 'en');

export function mayShow(page: Page, settings: Settings): boolean {
  if (page === 'Lab') return settings.general['showLab'] === true;
  if (page === 'Models') return settings['modelSource'] === 'byok';
  return true;
}

export const navPages = (settings: Settings): Page[] => NAV_PAGES.filter((p) => mayShow(p, settings));

const isPage = (v: unknown): v is Page => typeof v === 'string' && (NAV_PAGES.includes(v as Page) || v === 'Account');

export function initialPage(section: unknown, settings: Settings): Page {
  return isPage(section) && mayShow(section, settings) ? section : 'General';
}

/** The page to show after the settings changed while `shown` was shown. */
export function pageAfterChange(shown: Page, settings: Settings): Page {
  if (shown === 'Lab' && !mayShow('Lab', settings)) return 'General';
  if (shown === 'Models' && !mayShow('Models', settings)) return 'Advanced';
  return shown;
}

export const UNLOCK_CLICKS = 5;
export const UNLOCK_GAP_MS = 1500;

/** Counts clicks on the version line; true on the fifth click in a row (each within 1,500 ms). */
export function createVersionClicker() {
  let count = 0;
  let last = -Infinity;
  return (nowMs: number, labShown: boolean): boolean => {
    if (labShown) {
      count = 0;
      return false;
    }
    count = nowMs - last <= UNLOCK_GAP_MS ? count + 1 : 1;
    last = nowMs;
    if (count < UNLOCK_CLICKS) return false;
    count = 0;
    return true;
  };
}

// Languages.
export const languageName = (code: string, lang: Lang): string => knownText(`settingsLanguage_${code}`, lang) ?? code;
export const addableLanguages = (settings: Settings) => LANGUAGE_CODES.filter((c) => !chosenLanguages(settings).includes(c));

export function withLanguages(settings: Settings, codes: string[]): Settings {
  return { ...settings, models: { ...settings.models, language: codes.length === 0 ? 'auto' : codes.join(',') } };
}

// Microphones.

/** "System default", every listed microphone, and a stored one that is not listed (by its id). */
export function microphoneOptions(list: readonly Microphone[], stored: string, lang: Lang) {
  const options = [{ value: '', label: text('settingsPageSystemDefault', lang) }, ...list.map((m) => ({ value: m.id, label: m.label }))];
  if (stored !== '' && !list.some((m) => m.id === stored)) options.push({ value: stored, label: stored });
  return options;
}

export function withMicrophone(settings: Settings, id: string): Settings {
  const { microphone: _removed, ...recording } = settings.recording;
  return { ...settings, recording: id === '' ? recording : { ...recording, microphone: id } };
}

export const tempoLabel = (factor: number, lang: Lang) => `${lang === 'de' ? String(factor).replace('.', ',') : String(factor)}×`;

// Chips.
export const CHIP_NAME_MAX = 13;

export function chipName(action: TextAction, lang: Lang): string {
  const label = typeof action.label === 'string' ? action.label.trim() : '';
  return label !== '' ? label : (knownText(`settingsChipName_${action.id}`, lang) ?? action.id);
}

/** The actions as the page shows them: sorted by dictation position (missing counts 0). */
export function chipActions(settings: Settings): TextAction[] {
  const stored = Array.isArray(settings['textActions']) ? (settings['textActions'] as TextAction[]) : [];
  const order = (a: TextAction) => (typeof a.dictationOrder === 'number' ? a.dictationOrder : 0);
  return [...stored].sort((a, b) => order(a) - order(b));
}

function currentLists(settings: Settings): ActionLists {
  const stored = settings['actionLists'];
  if (typeof stored === 'object' && stored !== null && !Array.isArray(stored)) {
    const lists = stored as Record<string, unknown>;
    const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
    return { dictation: list(lists['dictation']), selection: list(lists['selection']) };
  }
  const actions = repairTextActions(settings['textActions']);
  return { dictation: actionListsOf({}, actions, 'dictation'), selection: actionListsOf({}, actions, 'selection') };
}

function writeActions(settings: Settings, actions: TextAction[], lists: ActionLists): Settings {
  return { ...settings, actionLists: lists, textActions: textActionsFromLists(actions, lists) };
}

export type ChipToggle = { settings: Settings } | { limit: true };

/** Turns an action on or off in one list; a fourth chip is refused. */
export function setChipEnabled(settings: Settings, id: string, on: boolean, kind: keyof ActionLists = 'dictation'): ChipToggle {
  const lists = currentLists(settings);
  const list = lists[kind];
  if (on && !list.includes(id) && list.length >= MAX_CHIPS) return { limit: true };
  const next = on ? (list.includes(id) ? list : [...list, id]) : list.filter((x) => x !== id);
  return { settings: writeActions(settings, chipActions(settings), { ...lists, [kind]: next }) };
}

function changeAction(settings: Settings, id: string, change: (a: TextAction) => TextAction): Settings {
  const actions = chipActions(settings).map((a) => (a.id === id ? change(a) : a));
  return writeActions(settings, actions, currentLists(settings));
}

export function renameChip(settings: Settings, id: string, text: string): Settings {
  const label = [...text.trim()].slice(0, CHIP_NAME_MAX).join('');
  return changeAction(settings, id, ({ label: _old, ...a }) => (label === '' ? a : { ...a, label }));
}

export const setChipPrompt = (settings: Settings, id: string, prompt: string): Settings => changeAction(settings, id, (a) => ({ ...a, prompt }));

export const resetChip = (settings: Settings, id: string): Settings =>
  changeAction(settings, id, ({ label: _old, ...a }) => ({ ...a, prompt: defaultActionPrompt(id) }));

// Lab measurements.
export interface LabStats {
  dictationCount: number;
  spokenMs: number;
  creditsUsed: number;
  correctedCount: number;
  cutSavedPercent: number;
  recipes: Array<{ recipeId: string; recipeName: string; runs: number; averageTotalMs: number; errorRatePercent: number; creditsUsed: number }>;
}

const one = (n: number, lang: Lang) =>
  new Intl.NumberFormat(lang === 'de' ? 'de-DE' : 'en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(n);

// The core names a recording without a recipe by its default transcript title, in German.
const DEFAULT_RECIPE_NAME = 'Transkription';

/**
 * The name a recipe's block is headed with. The core stores a run's recipe id as its name when it
 * was given none (a cloud recipe, a provider of the user's own) and a local model's id for a local
 * run; those raw ids are named by where the text was made.
 */
export function labRecipeName(recipeId: string, name: string, lang: Lang): string {
  const given = name.trim();
  if (given === DEFAULT_RECIPE_NAME) return text('settingsPageRecipeTranscription', lang);
  if (recipeId.startsWith('local:')) return localModelName(recipeId.slice(6));
  if (recipeId.startsWith('byok:')) {
    const provider = presetDisplayName(recipeId.slice(5));
    return given === '' || given === recipeId ? `${provider} (${text('settingsPageOwnKey', lang)})` : given;
  }
  if (given === '' || given === recipeId) return text('settingsPageOnlineTranscription', lang);
  return given;
}

const runCount = (runs: number, lang: Lang) => `${runs} ${runs === 1 ? text('settingsPageLabRun', lang) : text('settingsPageLabRuns', lang)}`;

export function labRows(stats: LabStats, lang: Lang) {
  return {
    totals: [
      [text('settingsPageLabDictations', lang), String(stats.dictationCount)],
      [text('settingsPageLabSpoken', lang), `${one(stats.spokenMs / 60000, lang)} min`],
      ['Credits', one(stats.creditsUsed, lang)],
      [text('settingsPageLabCorrected', lang), String(stats.correctedCount)],
      [text('settingsPageLabCutSaved', lang), `${one(stats.cutSavedPercent, lang)}%`],
    ] as Array<[string, string]>,
    recipes: stats.recipes.map((r) => ({
      id: r.recipeId,
      title: `${labRecipeName(r.recipeId, r.recipeName, lang)} · ${runCount(r.runs, lang)}`,
      rows: [
        [text('settingsPageLabAverageDuration', lang), `${one(r.averageTotalMs / 1000, lang)} s`],
        [text('settingsPageLabErrorRate', lang), `${one(r.errorRatePercent, lang)}%`],
        ['Credits', one(r.creditsUsed, lang)],
      ] as Array<[string, string]>,
    })),
  };
}

/** A `lab_stats` answer with the fields the page shows; null for anything else. */
export function readLabStats(value: unknown): LabStats | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : null);
  const fields = ['dictationCount', 'spokenMs', 'creditsUsed', 'correctedCount', 'cutSavedPercent'].map((k) => num(v[k]));
  if (fields.some((f) => f === null) || !Array.isArray(v['recipes'])) return null;
  const [dictationCount, spokenMs, creditsUsed, correctedCount, cutSavedPercent] = fields as number[];
  const recipes = (v['recipes'] as unknown[])
    .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null)
    .map((r) => ({
      recipeId: String(r['recipeId'] ?? ''),
      recipeName: String(r['recipeName'] ?? ''),
      runs: num(r['runs']) ?? 0,
      averageTotalMs: num(r['averageTotalMs']) ?? 0,
      errorRatePercent: num(r['errorRatePercent']) ?? 0,
      creditsUsed: num(r['creditsUsed']) ?? 0,
    }));
  return {
    dictationCount: dictationCount!,
    spokenMs: spokenMs!,
    creditsUsed: creditsUsed!,
    correctedCount: correctedCount!,
    cutSavedPercent: cutSavedPercent!,
    recipes,
  };
}

/** "Open audio folder": the core creates the folder when it is missing and opens it; a failure raises the error notice. */
export function openAudioFolder(ops: Pick<Operations, 'openAudioFolder'>, lang: Lang, raise: (notice: Notice) => void): Promise<void> {
  return ops.openAudioFolder().catch(() =>
    raise({
      key: 'audio-folder',
      kind: 'error',
      text: text('settingsPageAudioFolderFailed', lang),
    }),
  );
}

export interface CatalogRefreshDeps {
  base: () => Promise<string>;
  refreshCatalog: (base: string) => Promise<unknown>;
  refreshLimits: (base: string) => Promise<unknown>;
  catalogNow: () => unknown;
  lastCatalogError: () => string | null;
  notify: (notice: Notice) => void;
  dismiss: (key: string) => void;
  /** The notice text without the error: `catalogUnavailable`. */
  unavailableText: () => string;
  retryLabel: () => string;
}

/**
 * The development card's refresh: the catalogue and the service limits again; when no catalogue
 * is left, the notice "catalog-unavailable" with the last error and a Retry that refreshes again
 * (through `again`, so the card shows it busy).
 */
export async function refreshCatalogAndLimits(deps: CatalogRefreshDeps, again: () => void): Promise<void> {
  const base = await deps.base().catch(() => '');
  await Promise.all([deps.refreshCatalog(base).catch(() => null), deps.refreshLimits(base).catch(() => null)]);
  if (deps.catalogNow() !== null) {
    deps.dismiss('catalog-unavailable');
    return;
  }
  const error = deps.lastCatalogError();
  deps.notify({
    key: 'catalog-unavailable',
    kind: 'error',
    text: error === null || error === '' ? deps.unavailableText() : `${deps.unavailableText()} (${error})`,
    action: { label: deps.retryLabel(), run: again },
  });
}

/**
 * The layout of a segmented choice of `count` options whose widest option is `widest` px, all
 * of them together `total` px, in a row of `available` px: null when they fit in one row;
 * otherwise the number of equal columns of a grid, the most that fit such that every row is
 * full (no option alone under a fuller row), else one column.
 */
export function segmentColumns(count: number, widest: number, total: number, available: number): number | null {
  if (count <= 1 || total <= available) return null;
  const fit = Math.max(1, Math.floor(available / Math.max(1, widest)));
  for (let columns = Math.min(fit, count - 1); columns > 1; columns--) {
    if (count % columns === 0) return columns;
  }
  return 1;
}
