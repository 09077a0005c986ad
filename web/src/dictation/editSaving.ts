// Saving the user's edits of finished dictations: every change goes to the core at once, leaving
// the field finishes the edit, and failed saves become notices with a retry. The core's pending
// edits are the only record of unsaved text; this module re-reads them whenever they change.

import { text } from '../i18n/locale';
import type { Notice } from '../notices/store';

export interface PendingEdit {
  text: string;
  source?: string | undefined;
  failed?: boolean;
}

export interface EditSavingDeps {
  updateText(id: string, text: string, source: string): Promise<unknown>;
  finishEdit(id: string): Promise<unknown>;
  pendingEdits(): Promise<unknown>;
  notify(notice: Notice): void;
  dismiss(key: string): void;
}

interface SaveQueue {
  waiting: { value: string; source: string } | null;
  settled: Promise<void>;
}

export const saveNoticeKey = (id: string): string => `typing-save-${id}`;
export const EDIT_FAILED_KEY = 'dictionary-edit-failed';

export class EditSaving {
  private readonly shown = new Set<string>();
  private refreshes = 0;
  /** The newest pending edits as last read, by dictation id. */
  private pending: Record<string, PendingEdit> = {};
  private readonly queues = new Map<string, SaveQueue>();

  constructor(private readonly deps: EditSavingDeps) {}

  /** The unsaved text of a dictation as the core last reported it, if any. */
  pendingText(id: string): string | null {
    const entry = this.pending[id];
    return entry !== undefined && typeof entry.text === 'string' ? entry.text : null;
  }

  /**
   * Saves one dictation's text at a time and in order, so that an older text never lands after a
   * newer one; a text typed while a save is on its way replaces any text still waiting.
   */
  save(id: string, value: string, source = 'inapp'): Promise<void> {
    this.pending[id] = { text: value, source };
    const queued = this.queues.get(id);
    if (queued !== undefined) {
      queued.waiting = { value, source };
      return queued.settled;
    }
    const queue: SaveQueue = { waiting: { value, source }, settled: Promise.resolve() };
    this.queues.set(id, queue);
    queue.settled = (async () => {
      while (queue.waiting !== null) {
        const next = queue.waiting;
        queue.waiting = null;
        await this.send(id, next.value, next.source);
      }
      this.queues.delete(id);
    })();
    return queue.settled;
  }

  private send(id: string, value: string, source: string): Promise<void> {
    return this.deps.updateText(id, value, source).then(
      (answer) => {
        if (answer === false) this.showFailed(id, value, source);
      },
      () => this.refresh().catch(() => this.showFailed(id, value, source)),
    );
  }

  /** Finishes the edit once the dictation's saves have landed. */
  async finish(id: string): Promise<void> {
    await this.queues.get(id)?.settled;
    return this.deps.finishEdit(id).then(
      () => {},
      () =>
        this.deps.notify({
          key: EDIT_FAILED_KEY,
          kind: 'error',
          text: text('dictionaryCorrectionSaveFailed'),
          action: { label: text('retry'), run: () => void this.finish(id) },
        }),
    );
  }

  /** Reads the pending edits; only the newest refresh is applied. Rejects when the read fails. */
  async refresh(): Promise<void> {
    const mine = ++this.refreshes;
    const answer = await this.deps.pendingEdits();
    if (mine !== this.refreshes) return;
    const entries = readPending(answer);
    // A text still on its way to the core is newer than what the core reported.
    for (const id of this.queues.keys()) {
      const local = this.pending[id];
      if (local !== undefined) entries[id] = { ...entries[id], text: local.text, source: local.source };
    }
    this.pending = entries;
    for (const id of [...this.shown]) {
      if (entries[id]?.failed !== true) {
        this.deps.dismiss(saveNoticeKey(id));
        this.shown.delete(id);
      }
    }
    for (const [id, entry] of Object.entries(entries)) {
      if (entry.failed !== true) continue;
      this.showFailed(id, entry.text, entry.source ?? 'inapp');
      this.shown.add(id);
    }
  }

  private showFailed(id: string, value: string, source: string): void {
    this.deps.notify({
      key: saveNoticeKey(id),
      kind: 'error',
      text: text('typingHistoryTextSaveFailed'),
      action: { label: text('retry'), run: () => void this.save(id, value, source) },
    });
  }
}

/** The pending edits object of the core: id -> {text, source, failed}; anything else is empty. */
export function readPending(answer: unknown): Record<string, PendingEdit> {
  const out: Record<string, PendingEdit> = {};
  if (typeof answer !== 'object' || answer === null) return out;
  for (const [id, value] of Object.entries(answer as Record<string, unknown>)) {
    if (typeof value !== 'object' || value === null) continue;
    const v = value as Record<string, unknown>;
    if (typeof v['text'] !== 'string') continue;
    out[id] = { text: v['text'], source: typeof v['source'] === 'string' ? v['source'] : undefined, failed: v['failed'] === true };
  }
  return out;
}
