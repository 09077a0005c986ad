// The history feed's rules: paging and reloads, display titles, day groups, preview lines and the
// statistics line. No DOM here; the view draws what these answer.

import { numberLocale, text } from '../../i18n/locale';

export interface ListEntry {
  dictation: Record<string, unknown>;
  title?: string | null;
  titleKind?: string | null;
  runCount?: number;
  audioSize?: number;
  errorMessage?: string | null;
  recognitionSource?: string | null;
  retryAction?: string | null;
  cloudUpgrade?: boolean;
}

export const PAGE = 30;
export const REQUEST_MAX = 50;

export const entryId = (e: ListEntry): string => String(e.dictation['id'] ?? '');
const words = (s: string) =>
  s
    .trim()
    .split(/\s+/)
    .filter((w) => w !== '');

// The core's stored title of a dictation saved without text: no title of the user's.
const STORED_UNTITLED = 'Untitled dictation';

/** A dictation's stored title as the user's own: empty for none or the core's untitled mark. */
export function ownTitle(stored: unknown): string {
  const title = typeof stored === 'string' ? stored.trim() : '';
  return title === STORED_UNTITLED ? '' : title;
}

export function displayTitle(e: ListEntry): string {
  const title = ownTitle(e.title);
  if (title !== '') return title;
  const body = typeof e.dictation['text'] === 'string' ? words(e.dictation['text']).slice(0, 8).join(' ') : '';
  return body !== '' ? body : text('typingHistoryUntitled');
}

export type GroupKey =
  'typingHistoryGroupToday' | 'typingHistoryGroupYesterday' | 'typingHistoryGroupWeek' | 'typingHistoryGroupMonth' | 'typingHistoryGroupOlder';

/** The day group of a creation time, by calendar days in local time. */
export function groupOf(createdAt: unknown, now: Date): GroupKey {
  const when = typeof createdAt === 'string' || typeof createdAt === 'number' ? new Date(createdAt) : new Date(NaN);
  if (Number.isNaN(when.getTime())) return 'typingHistoryGroupOlder';
  const day = (d: Date) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000;
  const days = day(now) - day(when);
  if (days <= 0) return 'typingHistoryGroupToday';
  if (days === 1) return 'typingHistoryGroupYesterday';
  if (days <= 6) return 'typingHistoryGroupWeek';
  if (days <= 29) return 'typingHistoryGroupMonth';
  return 'typingHistoryGroupOlder';
}

/** How many preview lines a row's text gets (1 to 4). */
export function previewLines(textValue: string, durationMs: number): number {
  const trimmed = textValue.trim();
  if (trimmed === '') return 1;
  const sentences = trimmed.split(/[.!?]+(?=\s|$)|\n/).filter((s) => s.trim() !== '').length;
  const count = words(trimmed).length;
  if (sentences > 15 || count > 180 || durationMs >= 180_000) return 4;
  if (sentences > 7 || count > 85 || durationMs >= 90_000) return 3;
  if (sentences > 3 || count > 35 || durationMs >= 30_000) return 2;
  return 1;
}

export function entryDuration(d: Record<string, unknown>): number {
  const raw = Number(d['duration_ms_raw']);
  if (Number.isFinite(raw) && raw > 0) return raw;
  const sent = Number(d['duration_ms_sent']);
  return Number.isFinite(sent) && sent > 0 ? sent : 0;
}

// --- paging ---------------------------------------------------------------------------------

export interface Page {
  dictations: ListEntry[];
  nextOffset: number | null;
}
export type ListPage = (query: string | null, limit: number, offset: number) => Promise<Page>;

export interface FeedState {
  entries: ListEntry[];
  nextOffset: number | null;
  initialLoading: boolean;
  loadingMore: boolean;
  failed: boolean;
}

/**
 * Loads the history in pages: at most one request chain runs; requests that arrive meanwhile
 * collapse into one pending reset or one pending "more" (a reset wins).
 */
export class FeedLoader {
  state: FeedState = { entries: [], nextOffset: null, initialLoading: true, loadingMore: false, failed: false };
  private reloadCount = PAGE;
  private running = false;
  private pending: 'reset' | 'more' | null = null;
  private sequence = 0;
  private search = '';

  constructor(
    private readonly list: ListPage,
    private readonly onChange: (state: FeedState, reset: boolean) => void,
  ) {}

  get query(): string {
    return this.search;
  }

  setSearch(value: string): void {
    this.search = value;
    this.reloadCount = PAGE;
    this.state = { ...this.state, entries: [], nextOffset: null };
    this.sequence++;
    this.onChange(this.state, false);
    this.running = false;
    this.pending = null;
    void this.load(true);
  }

  /** Sets a title from a "title" event without a reload. */
  retitle(id: string, title: unknown, titleKind: unknown): boolean {
    if (this.search.trim() !== '' || this.running) return false;
    this.state = {
      ...this.state,
      entries: this.state.entries.map((e) =>
        entryId(e) === id
          ? { ...e, title: typeof title === 'string' ? title : (e.title ?? null), titleKind: typeof titleKind === 'string' ? titleKind : (e.titleKind ?? null) }
          : e,
      ),
    };
    this.onChange(this.state, false);
    return true;
  }

  canLoadMore(): boolean {
    return this.state.nextOffset !== null && !this.running && !this.state.failed;
  }

  async load(reset: boolean): Promise<void> {
    if (this.running) {
      if (reset) {
        this.pending = 'reset';
        this.state = { ...this.state, initialLoading: true };
      } else this.pending ??= 'more';
      return;
    }
    this.running = true;
    const mine = ++this.sequence;
    const search = this.search;
    this.state = { ...this.state, failed: false, ...(reset ? { initialLoading: true } : { loadingMore: true }) };
    this.onChange(this.state, false);
    let offset = reset ? 0 : (this.state.nextOffset ?? 0);
    const count = reset ? this.reloadCount : PAGE;
    const collected: ListEntry[] = [];
    let next: number | null = null;
    try {
      for (;;) {
        const limit = Math.min(REQUEST_MAX, count - collected.length);
        const page = await this.list(search === '' ? null : search, limit, offset);
        const got = Array.isArray(page?.dictations) ? page.dictations : [];
        collected.push(...got);
        next = typeof page?.nextOffset === 'number' ? page.nextOffset : null;
        if (next === null || collected.length >= count || got.length < limit) break;
        offset = next;
      }
      if (mine === this.sequence && search === this.search) {
        const kept = collected.filter((e) => e.dictation['error_code'] !== 'audio_too_short');
        if (!reset) this.reloadCount += PAGE;
        this.state = { ...this.state, entries: reset ? kept : [...this.state.entries, ...kept], nextOffset: next };
        this.onChange(this.state, reset);
      }
    } catch {
      if (mine === this.sequence) this.state = { ...this.state, failed: true };
    } finally {
      if (mine === this.sequence) {
        this.running = false;
        const pending = this.pending;
        this.pending = null;
        if (pending !== null) {
          if (!reset) this.state = { ...this.state, loadingMore: false };
          void this.load(pending === 'reset');
        } else {
          this.state = { ...this.state, initialLoading: false, ...(reset ? {} : { loadingMore: false }) };
          this.onChange(this.state, false);
        }
      }
    }
  }
}

// --- statistics line ------------------------------------------------------------------------

export interface StatsRange {
  count: number;
  savedMs: number;
  wpm: number;
  spokenMs: number;
}
export type RangeSetting = '7d' | '30d' | 'all';

export function rangeSetting(value: unknown): RangeSetting {
  return value === '30d' || value === 'all' ? value : '7d';
}

export const nextRange = (r: unknown): RangeSetting => (r === '7d' ? '30d' : r === '30d' ? 'all' : '7d');

const rangeOf = (v: unknown): StatsRange | null => {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  const n = (k: string) => (typeof o[k] === 'number' && Number.isFinite(o[k]) ? (o[k] as number) : 0);
  return { count: n('count'), savedMs: n('savedMs'), wpm: n('wpm'), spokenMs: n('spokenMs') };
};

export interface StatsLine {
  range: RangeSetting;
  values: StatsRange;
  switchable: boolean;
}

/** The line's range and values, or null when it is hidden. */
export function statsLine(overviews: unknown, setting: unknown): StatsLine | null {
  if (typeof overviews !== 'object' || overviews === null) return null;
  const o = overviews as Record<string, unknown>;
  const all = rangeOf(o['all']);
  const week = rangeOf(o['week']);
  const month = rangeOf(o['month']);
  const wanted = rangeSetting(setting);
  const range: RangeSetting = (wanted === '7d' && (week?.count ?? 0) === 0) || (wanted === '30d' && (month?.count ?? 0) === 0) ? 'all' : wanted;
  const values = (range === '7d' ? week : range === '30d' ? month : all) ?? all;
  if (all === null || values === null || all.count < 3 || all.savedMs < 60_000 || values.count <= 0) return null;
  return { range, values, switchable: !((week?.count ?? 0) === 0 && (month?.count ?? 0) === 0) };
}

/**
 * Minutes below an hour ("12 min"), else hours and minutes ("1:05 h"). Some time short of a
 * minute is "< 1 min", never "0 min", which would read as none at all beside a speed.
 */
export function formatSpan(ms: number): string {
  const minutes = Math.floor(Math.max(0, ms) / 60_000);
  if (minutes === 0 && ms > 0) return `< 1 ${text('statsUnitMin')}`;
  if (ms < 3_600_000) return `${minutes.toLocaleString(numberLocale())} ${text('statsUnitMin')}`;
  return `${Math.floor(minutes / 60)}:${String(minutes % 60).padStart(2, '0')} ${text('statsUnitHour')}`;
}

export const rangeName = (r: RangeSetting): string => text(r === '7d' ? 'statsMode7d' : r === '30d' ? 'statsMode30d' : 'statsModeAll');

/** What a failed dictation's alert offers, in the order the buttons stand. */
export type FailureOffer = 'signIn' | 'topUp' | 'retry';

export interface FailureContext {
  code: string;
  retryAction: string | null | undefined;
  signedIn: boolean;
  /** False only when the account is known to have no credits. */
  credits: boolean;
  canSignIn: boolean;
  canTopUp: boolean;
}

const RETRY_ACTIONS = ['transcribe', 'insert', 'load'];

/**
 * The offers of the card's and the row's failure alert. A lack of credits offers the way to top
 * up beside the retry: the balance is not known here, and a retry after topping up must work.
 */
export function failureOffers(c: FailureContext): FailureOffer[] {
  if (c.canSignIn && c.code === 'unauthorized' && !c.signedIn) return ['signIn'];
  const offers: FailureOffer[] = [];
  if (c.code === 'no_credits' && c.canTopUp) offers.push('topUp');
  if (RETRY_ACTIONS.includes(String(c.retryAction)) && !(c.code === 'no_credits' && !c.credits)) offers.push('retry');
  return offers;
}
