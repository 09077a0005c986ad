// Saving the settings an application window edits: each change becomes the pending document and
// restarts a 180 ms timer; the flush saves the pending document (the settings client saves it
// against the document this window last saw). A failed save keeps it pending (unless a newer
// one is) for the next flush. A saved document is announced to the other windows, and the echo
// of that announcement is ignored once.

import { pick } from '../i18n/locale';
import type { Notice } from '../notices/store';

export const SETTINGS_FLUSH_MS = 180;

export interface SettingsEditorDeps<S> {
  save(value: S): Promise<unknown>;
  announce(value: S): Promise<unknown>;
  notify(notice: Notice): void;
  dismiss(key: string): void;
  /** Set right before announcing; cleared again when the announcement fails. */
  setSkipNextEvent(skip: boolean): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export class SettingsEditor<S> {
  private pending: S | null = null;
  private timer: unknown = null;

  constructor(private readonly deps: SettingsEditorDeps<S>) {}

  change(next: S): void {
    this.pending = next;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = this.deps.setTimer(() => void this.flush(), SETTINGS_FLUSH_MS);
  }

  hasPending(): boolean {
    return this.pending !== null;
  }

  async flush(): Promise<void> {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    const doc = this.pending;
    if (doc === null) return;
    this.pending = null;
    try {
      await this.deps.save(doc);
    } catch {
      this.pending ??= doc;
      this.deps.notify({
        key: 'settings-save-failed',
        kind: 'error',
        text: pick(
          'Die Einstellung konnte nicht gespeichert werden. Deine Änderung bleibt geöffnet und wird beim nächsten Versuch erneut gespeichert.',
          'The setting could not be saved. Your change remains open and will be saved again on the next attempt.',
        ),
      });
      return;
    }
    this.deps.dismiss('settings-save-failed');
    this.deps.setSkipNextEvent(true);
    try {
      await this.deps.announce(doc);
      this.deps.dismiss('settings-sync-failed');
    } catch {
      this.deps.setSkipNextEvent(false);
      this.deps.notify({
        key: 'settings-sync-failed',
        kind: 'error',
        text: pick(
          'Die Einstellung wurde gespeichert, konnte aber nicht an alle App-Bereiche weitergegeben werden. Öffne die App erneut.',
          'The setting was saved, but could not be shared with all parts of the app. Reopen the app.',
        ),
      });
    }
  }
}
