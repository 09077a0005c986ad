// The page's notices: records with a key, a kind and a text. A notice under a key replaces the
// one before it (keeping its place; keeping its lifetime too when kind, text and persistence are
// unchanged). Transient notices expire after 7 s and at most 3 are kept (the oldest other one is
// crowded out, without callbacks); persistent ones never expire and are never crowded out.

export type NoticeKind = 'info' | 'success' | 'warn' | 'error';

export interface NoticeAction {
  label: string;
  run: () => void;
  loading?: boolean;
}

export interface Notice {
  key: string;
  kind: NoticeKind;
  text: string;
  persistent?: boolean;
  dismissible?: boolean;
  action?: NoticeAction;
  secondaryAction?: { label: string; run: () => void };
  onClose?: () => void;
  onExpire?: () => void;
  progress?: number;
  /** Highlighted inside the banner text; with `detail` the banner's tooltip. */
  term?: string;
  detail?: string;
}

export const NOTICE_LIFETIME_MS = 7_000;
export const MAX_TRANSIENT_NOTICES = 3;

export interface NoticeClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

interface Slot {
  notice: Notice;
  expiresAt: number | null;
  timer: unknown;
}

export type NoticeListener = (notices: Notice[]) => void;

export class NoticeStore {
  private readonly slots = new Map<string, Slot>();
  private readonly listeners = new Set<NoticeListener>();

  constructor(private readonly clock: NoticeClock) {}

  notify(notice: Notice): void {
    const old = this.slots.get(notice.key);
    const persistent = notice.persistent === true;
    if (
      old !== undefined &&
      old.notice.kind === notice.kind &&
      old.notice.text === notice.text &&
      (old.notice.persistent === true) === persistent
    ) {
      old.notice = notice;
      this.tell();
      return;
    }
    if (old !== undefined) this.stopTimer(old);
    const slot: Slot = { notice, expiresAt: null, timer: undefined };
    if (!persistent) {
      slot.expiresAt = this.clock.now() + NOTICE_LIFETIME_MS;
      slot.timer = this.clock.setTimeout(() => {
        if (this.slots.get(notice.key) !== slot) return;
        this.dismiss(notice.key);
        slot.notice.onExpire?.();
      }, NOTICE_LIFETIME_MS);
    }
    // A Map keeps the place of a key that is set again.
    this.slots.set(notice.key, slot);
    this.crowd(notice.key);
    this.tell();
  }

  dismiss(key: string): void {
    const slot = this.slots.get(key);
    if (slot === undefined) return;
    this.stopTimer(slot);
    this.slots.delete(key);
    this.tell();
  }

  notifyIf(condition: boolean, notice: Notice): void {
    if (condition) this.notify(notice);
    else this.dismiss(notice.key);
  }

  getNotices(): Notice[] {
    return [...this.slots.values()].map((s) => s.notice);
  }

  getDismissAt(key: string): number | null {
    return this.slots.get(key)?.expiresAt ?? null;
  }

  onNoticesChanged(listener: NoticeListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private crowd(justStored: string): void {
    const transient = () => [...this.slots.entries()].filter(([, s]) => s.notice.persistent !== true);
    let list = transient();
    while (list.length > MAX_TRANSIENT_NOTICES) {
      const oldest = list.find(([key]) => key !== justStored);
      if (oldest === undefined) return;
      this.stopTimer(oldest[1]);
      this.slots.delete(oldest[0]);
      list = transient();
    }
  }

  private stopTimer(slot: Slot): void {
    if (slot.timer !== undefined) this.clock.clearTimeout(slot.timer);
    slot.timer = undefined;
  }

  private tell(): void {
    const list = this.getNotices();
    for (const listener of [...this.listeners]) listener(list);
  }
}

export const autoDismissMs = (notice: Notice): number | null => (notice.persistent === true ? null : NOTICE_LIFETIME_MS);

const pageStore = new NoticeStore({
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
});

export const notify = (notice: Notice): void => pageStore.notify(notice);
export const dismiss = (key: string): void => pageStore.dismiss(key);
export const notifyIf = (condition: boolean, notice: Notice): void => pageStore.notifyIf(condition, notice);
export const getNotices = (): Notice[] => pageStore.getNotices();
export const getDismissAt = (key: string): number | null => pageStore.getDismissAt(key);
export const onNoticesChanged = (listener: NoticeListener): (() => void) => pageStore.onNoticesChanged(listener);
