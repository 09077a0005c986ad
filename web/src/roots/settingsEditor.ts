// Saving the settings an application window edits: each change becomes the pending document and
// restarts a 180 ms timer; the flush saves the pending document (the settings client saves it
// against the last stored document the window got). One save is under way at a time. Its answer,
// the stored document, takes the place of the view; edits made meanwhile are carried onto it and
// saved next. A failed save keeps its document pending (unless a newer one is) for the next
// flush. The stored answer is announced to the other windows.

import { text } from '../i18n/locale';
import type { Notice } from '../notices/store';

export const SETTINGS_FLUSH_MS = 180;

export interface SettingsEditorDeps<S> {
  /** Saves `value`; answers the stored document. */
  save(value: S): Promise<unknown>;
  /** The view for a stored document, with the edits from `sent` to `edited` carried onto it. */
  rebase(stored: unknown, sent: S, edited: S | null): S;
  /** Puts a document in view. */
  show(value: S): void;
  announce(stored: unknown): Promise<unknown>;
  /** Nothing waits or is under way any more. */
  idle(): void;
  notify(notice: Notice): void;
  dismiss(key: string): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export class SettingsEditor<S> {
  private pending: S | null = null;
  private timer: unknown = null;
  private saving = false;

  constructor(private readonly deps: SettingsEditorDeps<S>) {}

  change(next: S): void {
    this.pending = next;
    this.restartTimer();
  }

  /** True while a change waits for its flush or a save is under way. */
  hasPending(): boolean {
    return this.pending !== null || this.saving;
  }

  async flush(): Promise<void> {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    const doc = this.pending;
    // What waits behind a save under way is saved once that one is answered.
    if (doc === null || this.saving) return;
    this.pending = null;
    this.saving = true;
    let stored: unknown;
    try {
      stored = await this.deps.save(doc);
    } catch {
      this.saving = false;
      this.pending ??= doc;
      this.deps.notify({
        key: 'settings-save-failed',
        kind: 'error',
        text: text('settingsSaveFailed'),
      });
      return;
    }
    this.saving = false;
    const view = this.deps.rebase(stored, doc, this.pending);
    this.deps.show(view);
    if (this.pending !== null) {
      this.pending = view;
      this.restartTimer();
    }
    this.deps.dismiss('settings-save-failed');
    try {
      await this.deps.announce(stored);
      this.deps.dismiss('settings-sync-failed');
    } catch {
      this.deps.notify({
        key: 'settings-sync-failed',
        kind: 'error',
        text: text('settingsShareFailed'),
      });
    }
    if (!this.hasPending()) this.deps.idle();
  }

  private restartTimer(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = this.deps.setTimer(() => void this.flush(), SETTINGS_FLUSH_MS);
  }
}
