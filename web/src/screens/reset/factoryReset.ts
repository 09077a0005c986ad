// The factory reset, driven by the window where the user confirmed it: sign out, delete every
// stored key, the history and the dictionary, switch local models off, write fresh settings,
// forget this front end's stored data, then close the other windows and reload them all.
// Failed key deletions do not stop the data deletion, but they stop the reset before any
// window is closed or reloaded, so the user sees the failure and can try again.

import { STEP_PARAM } from '../onboarding/steps';

export const SEARCH_KEY_SOURCES = ['exa', 'tavily', 'serper'] as const;

export interface ResetOperations {
  providerIds: string[];
  logout(): Promise<void>;
  deleteProviderKey(providerId: string): Promise<void>;
  deleteLegacyApiKey(): Promise<void>;
  deleteSearchKey(sourceId: string): Promise<void>;
  deleteAllDictations(): Promise<void>;
  deleteAllDictionaryData(): Promise<void>;
  disableLocalModels(): Promise<void>;
  saveFreshSettings(): Promise<void>;
  clearLocalAppData(): void;
  closeOtherChatWindows(): Promise<void>;
  broadcastFactoryReset(): Promise<void>;
  reload(): void;
}

/** The `id` of every entry of the settings' `providers` list. */
export function providerIdsOf(settings: Record<string, unknown>): string[] {
  const list = settings['providers'];
  if (!Array.isArray(list)) return [];
  return list
    .map((entry) => (entry !== null && typeof entry === 'object' ? (entry as Record<string, unknown>)['id'] : undefined))
    .filter((id): id is string => typeof id === 'string' && id !== '');
}

export async function run_factory_reset(ops: ResetOperations): Promise<void> {
  await ops.logout();
  const failed: string[] = [];
  for (const id of ops.providerIds) {
    await ops.deleteProviderKey(id).catch(() => failed.push(`API key of provider ${id}`));
  }
  await ops.deleteLegacyApiKey().catch(() => failed.push('legacy API key'));
  for (const id of SEARCH_KEY_SOURCES) {
    await ops.deleteSearchKey(id).catch(() => failed.push(`search key ${id}`));
  }
  await ops.deleteAllDictations();
  await ops.deleteAllDictionaryData();
  await ops.disableLocalModels();
  await ops.saveFreshSettings();
  ops.clearLocalAppData();
  if (failed.length > 0) throw new Error(`Factory reset could not remove credentials: ${failed.join(', ')}.`);
  await ops.closeOtherChatWindows();
  await ops.broadcastFactoryReset();
  ops.reload();
}

/** This window's address without the query parameters of one start, nor the introduction's step. */
export function addressAfterReset(href: string): string {
  const url = new URL(href);
  for (const name of ['capture', 'mode', 'startup_ms']) url.searchParams.delete(name);
  // After a reset the introduction starts at its beginning.
  const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
  if (fragment.has(STEP_PARAM)) {
    fragment.delete(STEP_PARAM);
    url.hash = fragment.toString();
  }
  return url.toString();
}
