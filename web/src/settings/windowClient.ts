// The page's one settings client: over the core inside the app, over local storage outside it.

import { insideShell, invoke, logFrontendDiagnostics, operations, storeFile } from '../bridge';
import type { PlatformDefaults } from './defaults';
import { browserSettingsCore, createSettingsClient, type SettingsClient, type SettingsCore } from './client';

/** The backup entry of the shell's settings store, which saves itself shortly after a change. */
export const SETTINGS_STORE_FILE = 'settings.json';
export const SETTINGS_BACKUP_KEY = 'settings.backup';

function shellCore(): SettingsCore {
  const ops = operations();
  const store = storeFile(invoke, SETTINGS_STORE_FILE);
  return {
    load: () => ops.typingSettingsLoad(),
    save: (base, value) => ops.typingSettingsSave(base, value),
    reset: (value) => ops.typingSettingsReset(value),
    backup: async (value) => {
      await store.set(SETTINGS_BACKUP_KEY, value);
      await store.save();
    },
    getApiKey: () => ops.getApiKey(),
    setApiKey: (value) => ops.setApiKey(value),
    getProviderApiKey: (id) => ops.getProviderApiKey(id),
    setProviderApiKey: (id, value) => ops.setProviderApiKey(id, value),
    emitSettingsChanged: (payload) => ops.emitSettingsChanged(payload),
    onSettingsChanged: (handler) => ops.onSettingsChanged(handler),
    logError: (message) => logFrontendDiagnostics('error', message),
  };
}

let platform: PlatformDefaults | null = null;
let client: SettingsClient | null = null;

/** The platform defaults the repair uses from now on (from the capability record). */
export function setSettingsPlatform(next: PlatformDefaults): void {
  platform = next;
}

export function settingsClient(): SettingsClient {
  client ??= createSettingsClient(
    insideShell() ? shellCore() : browserSettingsCore(typeof localStorage === 'undefined' ? null : localStorage),
    { platform: () => platform ?? { showWindow: 'Alt+5', primaryModifier: 'ctrl' } },
  );
  return client;
}
