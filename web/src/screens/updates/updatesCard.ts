// The "Updates" card's behaviour: a manual check holds the update it found until the card goes
// away, a newer find replaces it, and an install failure is a notice. A manual check leaves the
// automatic schedule alone.

import type { Notice } from '../../notices/store';
import type { AppUpdate, InstallController, InstallSnapshot } from './appUpdate';

export type CardPhase = 'idle' | 'checking' | 'available';
export interface CardState {
  phase: CardPhase;
  update: AppUpdate | null;
}

export interface UpdatesCardDeps {
  check: () => Promise<AppUpdate | null>;
  controller: InstallController;
  notify: (notice: Notice) => void;
  texts: () => { updateUpToDate: string; updateCheckFailed: string; updateInstallFailed: string };
}

export const CHECK_NOTICE = 'update-check';
export const INSTALL_NOTICE = 'update-install';

export function createUpdatesCard(deps: UpdatesCardDeps) {
  let state: CardState = { phase: 'idle', update: null };
  const listeners = new Set<(s: CardState) => void>();
  const set = (next: CardState) => {
    state = next;
    for (const listener of [...listeners]) listener(state);
  };
  const release = (update: AppUpdate | null) => {
    if (update !== null) void deps.controller.closeAppUpdate(update);
  };
  const installBusy = (snapshot: InstallSnapshot) => snapshot.phase === 'downloading' || snapshot.phase === 'installing';

  return {
    state: () => state,
    subscribe(listener: (s: CardState) => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    /** The button is disabled while checking, downloading or installing. */
    busy: (snapshot: InstallSnapshot) => state.phase === 'checking' || installBusy(snapshot),
    async checkNow(): Promise<void> {
      if (state.phase === 'checking' || installBusy(deps.controller.getAppUpdateInstallSnapshot())) return;
      const held = state.update;
      set({ phase: 'checking', update: held });
      try {
        const found = await deps.check();
        if (found === null) {
          release(state.update);
          set({ phase: 'idle', update: null });
          deps.notify({ key: CHECK_NOTICE, kind: 'success', text: deps.texts().updateUpToDate });
          return;
        }
        if (state.update !== null && state.update !== found) release(state.update);
        set({ phase: 'available', update: found });
      } catch {
        deps.notify({ key: CHECK_NOTICE, kind: 'error', text: deps.texts().updateCheckFailed });
        set({ phase: state.update !== null ? 'available' : 'idle', update: state.update });
      }
    },
    async installNow(): Promise<void> {
      const update = state.update;
      if (update === null) return;
      try {
        await deps.controller.installAppUpdate(update);
      } catch {
        deps.notify({ key: INSTALL_NOTICE, kind: 'error', text: deps.texts().updateInstallFailed });
        if (state.update === update) set({ phase: 'available', update });
      }
    },
    dispose(): void {
      const held = state.update;
      state = { phase: 'idle', update: null };
      listeners.clear();
      release(held);
    },
  };
}

/** The status line while the install runs; null otherwise. */
export function installStatus(
  snapshot: InstallSnapshot,
  texts: { updateDownloading: string; updateInstalling: string },
): { text: string; percent: number | null } | null {
  if (snapshot.phase === 'downloading') {
    if (snapshot.total === null || snapshot.total <= 0) return { text: texts.updateDownloading, percent: null };
    const percent = Math.max(0, Math.min(100, Math.floor((snapshot.downloaded / snapshot.total) * 100)));
    return { text: `${texts.updateDownloading} ${percent}%`, percent };
  }
  if (snapshot.phase === 'installing') return { text: texts.updateInstalling, percent: 100 };
  return null;
}
