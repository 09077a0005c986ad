// The typing settings document (schema version 9): its default document and the repair that
// every load applies: each value of the wrong type or outside its allowed values takes its
// default, each group is rebuilt from its own keys (only `diagnostics` and provider entries keep
// unknown keys), unknown top-level keys pass through and the removed keys of earlier documents go.

import { localeOf } from '../i18n/locale';
import { isValidAccelerator } from './accelerator';
import { actionListsOf, defaultActionLists, defaultTextActions, repairTextActions, textActionsFromLists } from './textActions';

type Group = Record<string, unknown>;
export type Settings = Record<string, unknown> & {
  general: Group;
  shortcuts: { showWindow: Group } & Group;
  recording: Group;
  lab: Group;
  history: Group;
  dictionary: Group;
  diagnostics: Group;
  advanced: Group;
  service: Group;
  models: Group;
  byokSlots: Group;
  insert: Group;
  text: Group;
};

export interface PlatformDefaults {
  showWindow: string;
  primaryModifier: string;
}

export const SCHEMA_VERSION = 9;
export const DEFAULT_SHOW_WINDOW = 'Alt+5';
export const DEFAULT_PLATFORM: PlatformDefaults = { showWindow: DEFAULT_SHOW_WINDOW, primaryModifier: 'ctrl' };
export const QUICK_DEEP_NOTICE =
  'Die früheren Chat-Steckplätze „Quick“ und „Deep“ gibt es in Orvi Daruza nicht mehr; gespeicherte Anbieter und Schlüssel bleiben erhalten.';
const REMOVED_KEYS = ['modelSlots', 'defaultSlot', 'webSearch', 'parkedSlots', 'parkedWebSearch', 'prompts', 'promptChips'];
const KNOWN_HINTS = ['offline'];
export const LANGUAGE_CODES = ['de', 'en', 'fr', 'es', 'it', 'nl', 'pl', 'pt', 'tr', 'zh'] as const;
export const SPEED_FACTORS = [1, 1.1, 1.25, 1.4] as const;
export const INSERT_METHODS = ['auto', 'paste_ctrl_v', 'paste_ctrl_shift_v', 'paste_shift_insert', 'send_input', 'accessibility'] as const;
export const PROMPT_LIMIT = 500;

const detectedLanguage = (): string => (typeof navigator === 'undefined' ? 'en' : navigator.language);

/** The default document, with `general.language` set to the detected interface language. */
export function createDefaultSettings(language: string = detectedLanguage()): Settings {
  return {
    version: SCHEMA_VERSION,
    modelSource: 'orviki',
    onboardingCompleted: false,
    readyNoticeShown: false,
    introductionHintsShown: [],
    general: {
      language: localeOf(language),
      theme: 'system',
      accentSource: 'app',
      interfaceScale: 100,
      keepRunningInTray: true,
      alwaysOnTop: true,
      pillEnabled: true,
      pillStyle: 'normal',
      pillExpand: 'hover',
      pillPosition: 'top',
      pillSize: 30,
      pillChips: true,
      showLab: false,
      soundEnabled: true,
      soundStyle: 'clean',
      soundVolume: 60,
      vibration: 'medium',
    },
    shortcuts: { showWindow: { accelerator: DEFAULT_SHOW_WINDOW, enabled: true } },
    providers: [],
    byokSlots: { transcription: { provider: '', model: '' }, text: { provider: '', model: '', reasoning: 'low' } },
    recording: {
      accelerator: 'CmdOrCtrl+Space',
      mode: 'toggle',
      microphone: '',
      prebufferMs: 0,
      audioWhileRecording: 'pause',
      bluetoothMicrophone: false,
      speedFactor: 1,
      cutSilence: true,
      silenceSensitivity: 50,
      minimumPauseMs: 1000,
    },
    models: { language: 'auto' },
    text: { vocabulary: '', prompt: '', replacePairs: [] },
    dictionary: { learningEnabled: true, learnedTerms: [], postReadEnabled: false },
    insert: { method: 'auto', autoInsert: true, adaptToContext: true, alwaysCopyToClipboard: true },
    service: { baseUrl: '' },
    actionLists: defaultActionLists(),
    textActions: defaultTextActions(),
    history: { retentionDays: 30, saveAudio: true },
    statsRange: '7d',
    lab: {
      adaptiveStopTail: true,
      mockTranscription: false,
      mockTranscriptionDelayMs: 1200,
      artificialError: false,
      keepTrimmedAudio: false,
      forceLocalFirst: false,
    },
    diagnostics: { enabled: true, trace: true, firstRunNoticeShown: false },
    advanced: { logLevel: 'debug', autoCheckUpdates: true },
    migrationNotices: [],
    legacyUninstallHintShown: false,
  };
}

export const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const group = (v: unknown): Group => (isRecord(v) ? v : {});
const isInteger = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);
const isFinite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const textOr = (v: unknown, fallback: string): string => (typeof v === 'string' ? v : fallback);
const boolOr = (v: unknown, fallback: boolean): boolean => (typeof v === 'boolean' ? v : fallback);
const numberOr = (v: unknown, fallback: number): number => (isFinite(v) ? v : fallback);
const oneOf = <T>(v: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(v as T) ? (v as T) : fallback);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** True when the document's `version` is an integer of 2 or more. */
export function isRecognisedVersion(value: unknown): boolean {
  const version = isRecord(value) ? value['version'] : undefined;
  return isInteger(version) && version >= 2;
}

function repairGeneral(stored: Group, recording: Group, d: Group): Group {
  const pillSize = isFinite(stored['pillSize']) ? clamp(Math.round(stored['pillSize'] / 10) * 10, 10, 100) : d['pillSize'];
  const olderSound = [stored['startSound'], stored['stopSound']].some((v) => typeof v === 'boolean')
    ? [stored['startSound'], stored['stopSound']]
    : [recording['startSound'], recording['stopSound']];
  const soundEnabled =
    typeof stored['soundEnabled'] === 'boolean'
      ? stored['soundEnabled']
      : olderSound.some((v) => typeof v === 'boolean')
        ? olderSound.some((v) => v === true)
        : d['soundEnabled'];
  const volume = isFinite(stored['soundVolume']) ? stored['soundVolume'] : recording['soundVolume'];
  const soundStyle = stored['soundStyle'] === 'ui' ? 'clean' : oneOf(stored['soundStyle'], ['clean', 'water', 'beep'], 'clean');
  return {
    language: textOr(stored['language'], d['language'] as string),
    theme: textOr(stored['theme'], 'system'),
    accentSource: textOr(stored['accentSource'], 'app'),
    interfaceScale: numberOr(stored['interfaceScale'], 100),
    keepRunningInTray: boolOr(stored['keepRunningInTray'], true),
    alwaysOnTop: boolOr(stored['alwaysOnTop'], true),
    pillEnabled: boolOr(stored['pillEnabled'], true),
    pillStyle: stored['pillStyle'] === 'mini' ? 'mini' : 'normal',
    pillExpand: stored['pillExpand'] === 'click' ? 'click' : 'hover',
    pillPosition: stored['pillPosition'] === 'bottom' ? 'bottom' : 'top',
    pillSize,
    pillChips: boolOr(stored['pillChips'], true),
    showLab: boolOr(stored['showLab'], false),
    soundEnabled,
    soundStyle,
    soundVolume: isFinite(volume) ? clamp(Math.round(volume), 0, 100) : d['soundVolume'],
    vibration: oneOf(stored['vibration'], ['off', 'gentle', 'medium', 'strong'], 'medium'),
  };
}

function repairRecording(stored: Group): Group {
  const accelerator = stored['accelerator'];
  const out: Group = {
    accelerator: typeof accelerator === 'string' && accelerator.trim() !== '' ? accelerator : 'CmdOrCtrl+Space',
  };
  const warning = stored['acceleratorWarning'];
  if (typeof warning === 'string' && warning !== '') out['acceleratorWarning'] = warning;
  const sensitivity = stored['silenceSensitivity'];
  const pause = stored['minimumPauseMs'];
  return Object.assign(out, {
    mode: oneOf(stored['mode'], ['toggle', 'push-to-talk'], 'toggle'),
    microphone: textOr(stored['microphone'], ''),
    prebufferMs: oneOf(stored['prebufferMs'], [0, 1000, 3000], 0),
    audioWhileRecording: oneOf(stored['audioWhileRecording'], ['off', 'mute', 'pause'], 'pause'),
    bluetoothMicrophone: boolOr(stored['bluetoothMicrophone'], false),
    speedFactor: oneOf(stored['speedFactor'], SPEED_FACTORS, 1),
    cutSilence: boolOr(stored['cutSilence'], true),
    silenceSensitivity: isInteger(sensitivity) ? clamp(sensitivity, 0, 100) : 50,
    minimumPauseMs: isInteger(pause) ? clamp(pause, 100, 5000) : 1000,
  });
}

function repairProvider(entry: Group, version: number): Group {
  const { pricing: _pricing, ...rest } = entry;
  return {
    ...rest,
    enabled: version < 8 ? true : entry['enabled'] !== false,
    keyPresent: boolOr(entry['keyPresent'], false),
    cachedModels: Array.isArray(entry['cachedModels']) ? entry['cachedModels'] : [],
    cachedTranscriptionModels: Array.isArray(entry['cachedTranscriptionModels']) ? entry['cachedTranscriptionModels'].filter((m) => typeof m === 'string') : [],
  };
}

function repairSlots(stored: Group, version: number): Group {
  const transcription = version < 8 ? {} : group(stored['transcription']);
  const text = version < 8 ? {} : group(stored['text']);
  return {
    transcription: { provider: textOr(transcription['provider'], ''), model: textOr(transcription['model'], '') },
    text: {
      provider: textOr(text['provider'], ''),
      model: textOr(text['model'], ''),
      reasoning: oneOf(text['reasoning'], ['low', 'medium', 'high'], 'low'),
    },
  };
}

function repairLab(stored: Group, advanced: Group): Group {
  const validDelay = (v: unknown): v is number => isInteger(v) && v >= 0 && v <= 60000;
  const delay = [stored['mockTranscriptionDelayMs'], advanced['mockTranscriptionDelayMs']].find(validDelay);
  return {
    adaptiveStopTail: boolOr(stored['adaptiveStopTail'], true),
    mockTranscription: boolOr(stored['mockTranscription'], boolOr(advanced['mockTranscription'], false)),
    mockTranscriptionDelayMs: delay ?? 1200,
    artificialError: boolOr(stored['artificialError'], false),
    keepTrimmedAudio: boolOr(stored['keepTrimmedAudio'], false),
    forceLocalFirst: boolOr(stored['forceLocalFirst'], false),
  };
}

/** The repair of a stored or received document into the current shape; a pure function. */
export function repairSettings(received: unknown, platform: PlatformDefaults = DEFAULT_PLATFORM): Settings {
  const stored = isRecord(received) ? received : {};
  const d = createDefaultSettings();
  const hasVersion = 'version' in stored;
  const storedVersion = isInteger(stored['version']) ? stored['version'] : SCHEMA_VERSION;
  const out: Record<string, unknown> = { ...stored };
  for (const key of REMOVED_KEYS) delete out[key];

  const recording = group(stored['recording']);
  const advanced = group(stored['advanced']);
  const show = group(group(stored['shortcuts'])['showWindow']);
  const accelerator = typeof show['accelerator'] === 'string' ? show['accelerator'].trim() : '';
  const showWindow: Group = {
    accelerator: isValidAccelerator(accelerator) ? accelerator : platform.showWindow,
    enabled: true,
  };
  if (typeof show['warning'] === 'string') showWindow['warning'] = show['warning'];

  const hints = stored['introductionHintsShown'];
  const models = group(stored['models']);
  const language = typeof models['language'] === 'string' ? models['language'].trim() : '';
  const text = group(stored['text']);
  const dictionary = group(stored['dictionary']);
  const insert = group(stored['insert']);
  const history = group(stored['history']);
  const service = group(stored['service']);
  const notices = Array.isArray(stored['migrationNotices']) ? stored['migrationNotices'].filter((n): n is string => typeof n === 'string') : [];
  if (hasVersion && storedVersion < 8 && !notices.includes(QUICK_DEEP_NOTICE)) notices.push(QUICK_DEEP_NOTICE);

  const actions = repairTextActions(stored['textActions']);
  const lists = { dictation: actionListsOf(stored, actions, 'dictation'), selection: actionListsOf(stored, actions, 'selection') };

  Object.assign(out, {
    version: Math.max(SCHEMA_VERSION, storedVersion),
    modelSource: stored['modelSource'] === 'byok' && storedVersion >= 8 ? 'byok' : 'orviki',
    onboardingCompleted: boolOr(stored['onboardingCompleted'], hasVersion),
    readyNoticeShown: boolOr(stored['readyNoticeShown'], hasVersion),
    introductionHintsShown: Array.isArray(hints) ? hints.filter((h) => KNOWN_HINTS.includes(h as string)) : hasVersion ? [...KNOWN_HINTS] : [],
    general: repairGeneral(group(stored['general']), recording, d.general),
    shortcuts: { showWindow },
    providers: (Array.isArray(stored['providers']) ? stored['providers'] : []).filter(isRecord).map((p) => repairProvider(p, storedVersion)),
    byokSlots: repairSlots(group(stored['byokSlots']), storedVersion),
    recording: repairRecording(recording),
    models: { language: language === '' ? 'auto' : language },
    text: {
      vocabulary: textOr(text['vocabulary'], ''),
      prompt: textOr(text['prompt'], ''),
      replacePairs: (Array.isArray(text['replacePairs']) ? text['replacePairs'] : []).filter(
        (p) => isRecord(p) && typeof p['from'] === 'string' && p['from'].trim() !== '' && typeof p['to'] === 'string',
      ),
    },
    dictionary: {
      learningEnabled: boolOr(dictionary['learningEnabled'], true),
      learnedTerms: (Array.isArray(dictionary['learnedTerms']) ? dictionary['learnedTerms'] : []).filter((t) => typeof t === 'string' && t !== ''),
      postReadEnabled: boolOr(dictionary['postReadEnabled'], false),
    },
    insert: {
      method: oneOf(insert['method'], INSERT_METHODS, 'auto'),
      autoInsert: boolOr(insert['autoInsert'], true),
      adaptToContext: boolOr(insert['adaptToContext'], true),
      alwaysCopyToClipboard: boolOr(insert['alwaysCopyToClipboard'], true),
    },
    service: { baseUrl: typeof service['baseUrl'] === 'string' && storedVersion >= 4 ? service['baseUrl'] : '' },
    actionLists: lists,
    textActions: textActionsFromLists(actions, lists),
    history: {
      retentionDays: history['retentionDays'] === 90 ? 60 : oneOf(history['retentionDays'], [7, 30, 60, 'forever'], 30),
      saveAudio: boolOr(history['saveAudio'], true),
    },
    statsRange: oneOf(stored['statsRange'], ['7d', '30d', 'all'], '7d'),
    lab: repairLab(group(stored['lab']), advanced),
    diagnostics: {
      ...group(stored['diagnostics']),
      enabled: boolOr(group(stored['diagnostics'])['enabled'], true),
      trace: boolOr(group(stored['diagnostics'])['trace'], true),
      firstRunNoticeShown: boolOr(group(stored['diagnostics'])['firstRunNoticeShown'], false),
    },
    advanced: {
      logLevel: oneOf(advanced['logLevel'], ['error', 'warn', 'info', 'debug'], 'debug'),
      autoCheckUpdates: boolOr(advanced['autoCheckUpdates'], true),
    },
    migrationNotices: notices,
    legacyUninstallHintShown: 'legacyUninstallHintShown' in stored ? stored['legacyUninstallHintShown'] : false,
  });
  return out as Settings;
}

/** The text of `models.language` as chosen codes; "auto" or an empty text is none. */
export function chosenLanguages(settings: Settings): string[] {
  const value = settings.models['language'];
  if (typeof value !== 'string' || value.trim() === '' || value.trim() === 'auto') return [];
  return value
    .split(',')
    .map((c) => c.trim())
    .filter((c) => c !== '');
}

// eslint-disable-next-line no-control-regex -- control characters are what this pattern finds
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/;

/** Why custom instructions cannot be used: control characters or more than 500 code points. */
export function promptProblem(prompt: string): 'controlCharacters' | 'tooLong' | null {
  const normal = prompt.replace(/\r\n?/g, '\n').trim();
  if (CONTROL.test(normal)) return 'controlCharacters';
  return [...normal].length > PROMPT_LIMIT ? 'tooLong' : null;
}
