// What every settings page receives from the panel.

import type { PlatformCapabilities } from '../../bridge';
import type { Settings } from '../../settings/defaults';
import type { Page } from './panelLogic';

export interface PageProps {
  settings: Settings;
  /** Hands a changed document to the panel, which then shows `page` when it may be shown. */
  update: (next: Settings, page: Page) => void;
  lang: 'de' | 'en';
  capabilities: PlatformCapabilities | null;
}

export const group = (settings: Settings, name: string): Record<string, unknown> => {
  const value = settings[name];
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
};

/** A copy of the document with one member of one group changed. */
export function withValue(settings: Settings, name: string, key: string, value: unknown): Settings {
  return { ...settings, [name]: { ...group(settings, name), [key]: value } } as Settings;
}
