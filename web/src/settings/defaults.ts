// The least of the settings document that the roots need before the settings screens arrive: the
// default document and a normalisation that lays any received object over it group by group,
// with the platform's default shortcuts. The full normalisation comes with the settings store.

import { localeOf } from '../i18n/locale';

export type Settings = Record<string, unknown> & {
  general: Record<string, unknown>;
  shortcuts: { showWindow: Record<string, unknown> } & Record<string, unknown>;
  recording: Record<string, unknown>;
  lab: Record<string, unknown>;
  history: Record<string, unknown>;
  dictionary: Record<string, unknown>;
  diagnostics: Record<string, unknown>;
  advanced: Record<string, unknown>;
  service: Record<string, unknown>;
  models: Record<string, unknown>;
  byokSlots: Record<string, unknown>;
};

export interface PlatformDefaults {
  showWindow: string;
  primaryModifier: string;
}

export const DEFAULT_SHOW_WINDOW = 'Alt+5';

export function defaultSettings(language: string = typeof navigator === 'undefined' ? 'en' : navigator.language): Settings {
  return {
    version: 9,
    modelSource: 'orviki',
    onboardingCompleted: false,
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
      speedFactor: 1,
      cutSilence: true,
      silenceSensitivity: 50,
      minimumPauseMs: 1000,
    },
    models: { language: 'auto' },
    text: { vocabulary: '', prompt: '', replacePairs: [] },
    dictionary: { learningEnabled: true, learnedTerms: [] },
    service: { baseUrl: '' },
    textActions: [],
    history: { retentionDays: 30, saveAudio: true },
    statsRange: '7d',
    lab: {
      adaptiveStopTail: true,
      mockTranscription: false,
      mockTranscriptionDelayMs: 1200,
      artificialError: false,
      keepTrimmedAudio: false,
    },
    diagnostics: { enabled: true, trace: true, firstRunNoticeShown: false },
    advanced: { logLevel: 'debug', autoCheckUpdates: true },
  };
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function normaliseSettings(received: unknown, platform: PlatformDefaults): Settings {
  const base = defaultSettings();
  base.shortcuts.showWindow['accelerator'] = platform.showWindow;
  if (!isRecord(received)) return base;
  const out: Record<string, unknown> = { ...base };
  for (const [key, value] of Object.entries(received)) {
    const fallback = (base as Record<string, unknown>)[key];
    // A group that arrives as anything but an object (null after a damaged save) keeps its defaults.
    out[key] = isRecord(fallback) ? (isRecord(value) ? { ...fallback, ...value } : fallback) : value;
  }
  const settings = out as Settings;
  const shortcuts = isRecord(received['shortcuts']) ? received['shortcuts'] : {};
  settings.shortcuts = { ...base.shortcuts, ...shortcuts, showWindow: { ...base.shortcuts.showWindow, ...(isRecord(shortcuts['showWindow']) ? shortcuts['showWindow'] : {}) } };
  const text = isRecord(settings.byokSlots['text']) ? settings.byokSlots['text'] : {};
  const reasoning = ['low', 'medium', 'high'].includes(text['reasoning'] as string) ? text['reasoning'] : 'low';
  settings.byokSlots = { ...settings.byokSlots, text: { ...text, reasoning } };
  const language = settings.models['language'];
  settings.models = { ...settings.models, language: typeof language === 'string' && language.trim() !== '' ? language.trim() : 'auto' };
  settings.general = { ...settings.general, language: settings.general['language'] === 'de' ? 'de' : 'en' };
  return settings;
}
