// The parts of a recording start or an audio import that come from the settings.

import type { Settings } from '../../settings/defaults';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The first of the chosen recognition languages; none for an empty or automatic choice. */
export function firstLanguage(settings: Settings): string | undefined {
  const first = str(settings.models?.['language']).split(',')[0]?.trim() ?? '';
  return first === '' || first === 'auto' ? undefined : first;
}

/** The recording options of a start or an import, from the settings. */
export function recordingOptions(settings: Settings): Record<string, unknown> {
  return {
    ...settings.recording,
    adaptiveStopTail: settings.lab['adaptiveStopTail'],
    soundEnabled: settings.general['soundEnabled'],
    soundStyle: settings.general['soundStyle'],
    soundVolume: settings.general['soundVolume'],
  };
}
