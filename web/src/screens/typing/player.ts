// The history's audio player: one audio element for the view, the stored Ogg/Opus file played
// slower by its tempo tag so that it sounds as recorded, and every time shown in the original
// time scale.

import { text } from '../../i18n/locale';
import type { Notice } from '../../notices/store';

export interface MediaLike {
  src: string;
  currentTime: number;
  readonly duration: number;
  playbackRate: number;
  defaultPlaybackRate: number;
  readonly error: { code: number } | null;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
}

export interface PlayerDeps {
  resolveUrl(path: string): Promise<string | null>;
  speedOf(url: string): Promise<number>;
  log(message: string): void;
  notify(notice: Notice): void;
  onChange(): void;
}

export interface PlayerView {
  dictation: string | null;
  playing: boolean;
  current: number;
  duration: number;
  factor: number;
}

const NOTICE = 'typing-history-play-failed';

export class AudioPlayer {
  view: PlayerView = { dictation: null, playing: false, current: 0, duration: 0, factor: 1 };
  private loaded: string | null = null;
  private loading: string | null = null;
  private sequence = 0;

  constructor(
    private readonly media: () => MediaLike | null,
    private readonly deps: PlayerDeps,
  ) {}

  private set(patch: Partial<PlayerView>): void {
    this.view = { ...this.view, ...patch };
    this.deps.onChange();
  }

  async play(id: string, path: string | null | undefined, start?: number): Promise<void> {
    const el = this.media();
    if (el === null || typeof path !== 'string' || path === '') {
      this.deps.notify({ key: NOTICE, kind: 'info', text: text('typingHistoryNoAudio') });
      return;
    }
    if (this.loading === id) return;
    if (this.loaded !== null && this.loaded !== id) this.reset();
    else if (this.view.playing && start === undefined) {
      el.pause();
      this.set({ playing: false });
      return;
    }
    this.set({ dictation: id });
    try {
      if (el.src === '' || this.loaded === null) {
        const mine = ++this.sequence;
        this.loading = id;
        const url = await this.deps.resolveUrl(path);
        const factor = url === null ? 1 : await this.deps.speedOf(url);
        if (mine === this.sequence) this.loading = null;
        if (url === null) throw new Error('no audio address');
        if (mine !== this.sequence) return;
        el.src = url;
        el.defaultPlaybackRate = 1 / factor;
        el.playbackRate = 1 / factor;
        this.loaded = id;
        this.view = { ...this.view, factor };
      }
      if (start !== undefined) el.currentTime = start / this.view.factor;
      await el.play();
      if (this.loaded !== id) {
        el.pause();
        return;
      }
      this.set({ playing: true, ...(start !== undefined ? { current: start } : {}) });
    } catch (error) {
      const reason = error instanceof Error ? `${error.name}: ${error.message.slice(0, 80)}` : 'unknown';
      this.deps.log(JSON.stringify({ event: 'typing_history_playback_failed', reason }));
      this.set({ playing: false });
      this.deps.notify({ key: NOTICE, kind: 'error', text: text('typingHistoryPlaybackUnavailable') });
    }
  }

  reset(): void {
    const el = this.media();
    if (el !== null) {
      el.pause();
      el.removeAttribute('src');
      el.defaultPlaybackRate = 1;
      el.load();
    }
    this.loaded = null;
    this.loading = null;
    this.sequence++;
    this.view = { dictation: this.view.dictation, playing: false, current: 0, duration: 0, factor: 1 };
    this.deps.onChange();
  }

  /** Reset and forget whose player it was. */
  close(): void {
    this.reset();
    this.set({ dictation: null });
  }

  // Element events.
  onTime(): void {
    const el = this.media();
    if (el === null) return;
    const f = this.view.factor;
    this.set({ current: el.currentTime * f, duration: Number.isFinite(el.duration) ? el.duration * f : 0 });
  }
  onEnded(): void {
    this.set({ playing: false, current: 0 });
  }
  onError(): void {
    const el = this.media();
    if (el === null || this.loaded === null) return;
    this.deps.log(JSON.stringify({ event: 'typing_history_playback_error', code: el.error?.code ?? null }));
    this.set({ playing: false });
    this.deps.notify({ key: NOTICE, kind: 'error', text: text('typingHistoryPlaybackUnavailable') });
  }
}

/** Whether Space should toggle playback: not a repeat, no modifier, not typed into a control. */
export function spaceToggles(event: { key: string; repeat: boolean; ctrlKey: boolean; metaKey: boolean; altKey: boolean; target: EventTarget | null }): boolean {
  if (event.key !== ' ' || event.repeat || event.ctrlKey || event.metaKey || event.altKey) return false;
  const el = event.target as HTMLElement | null;
  if (el === null || typeof el.closest !== 'function') return true;
  if (el.isContentEditable) return false;
  const tag = el.tagName;
  if (tag === 'INPUT') return (el as HTMLInputElement).type === 'range';
  return !(tag === 'TEXTAREA' || tag === 'SELECT' || tag === 'BUTTON');
}

export const clock = (seconds: number): string => {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
};
