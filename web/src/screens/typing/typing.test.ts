import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setLocale } from '../../i18n/locale';
import { displayTitle, failureOffers, FeedLoader, formatSpan, groupOf, previewLines, statsLine, type ListEntry } from './feed';
import { creditEstimate, failedImportText, firstAudioPath, formatCredits, ImportController, readPreview } from './importer';
import { changedPart, duration, modelLabel, sourceOf, stagesOf } from './insights';
import { AudioPlayer, type MediaLike } from './player';
import { smoothLevels, stepOf } from './stages';
import { insertNotice } from './TypingView';
import { originalChosen } from './Chips';
import { defaultMirror, type Mirror } from '../../dictation/controller';

beforeEach(() => setLocale('en'));

const entries = (n: number): ListEntry[] => Array.from({ length: n }, (_, i) => ({ dictation: { id: `d${i}`, text: `t${i}` } }));

describe('history paging', () => {
  it('loads 30, then 30 more, and a reload asks for all 60 in requests of 50 and 10', async () => {
    const all = entries(75);
    const calls: Array<[number, number]> = [];
    const list = async (_q: string | null, limit: number, offset: number) => {
      calls.push([limit, offset]);
      const page = all.slice(offset, offset + limit);
      return { dictations: page, nextOffset: offset + page.length < all.length ? offset + page.length : null };
    };
    const loader = new FeedLoader(list, () => {});
    await loader.load(true);
    expect(calls).toEqual([[30, 0]]);
    await loader.load(false);
    expect(calls.slice(1)).toEqual([[30, 30]]);
    expect(loader.state.entries).toHaveLength(60);
    await loader.load(true);
    expect(calls.slice(2)).toEqual([
      [50, 0],
      [10, 50],
    ]);
    expect(loader.state.entries.map((e) => e.dictation['id'])).toEqual(all.slice(0, 60).map((e) => e.dictation['id']));
  });

  it('ends the fetch on a short page, drops too-short recordings and collapses loads that arrive meanwhile', async () => {
    let release: () => void = () => {};
    const calls: number[] = [];
    const list = (_q: string | null, limit: number, offset: number) => {
      calls.push(offset);
      const page = [{ dictation: { id: 'a' } }, { dictation: { id: 'b', error_code: 'audio_too_short' } }];
      return new Promise<{ dictations: ListEntry[]; nextOffset: number | null }>((resolve) => {
        release = () => resolve({ dictations: page, nextOffset: 90 });
        void limit;
      });
    };
    const loader = new FeedLoader(list, () => {});
    const first = loader.load(true);
    void loader.load(false);
    void loader.load(true);
    release();
    await first;
    expect(loader.state.entries.map((e) => e.dictation['id'])).toEqual(['a']);
    // The pending reset (not the "more") runs next, once.
    expect(calls).toEqual([0, 0]);
  });
});

describe('feed rules', () => {
  it('groups by calendar day: today 00:01 and yesterday 23:59 differ', () => {
    const now = new Date(2026, 11, 17, 12, 0);
    expect(groupOf(new Date(2026, 11, 17, 0, 1).toISOString(), now)).toBe('typingHistoryGroupToday');
    expect(groupOf(new Date(2026, 11, 16, 23, 59).toISOString(), now)).toBe('typingHistoryGroupYesterday');
    expect(groupOf(new Date(2026, 11, 11).toISOString(), now)).toBe('typingHistoryGroupWeek');
    expect(groupOf(new Date(2026, 10, 20).toISOString(), now)).toBe('typingHistoryGroupMonth');
    expect(groupOf('not a time', now)).toBe('typingHistoryGroupOlder');
  });

  it.each([
    [Array(36).fill('w').join(' '), 0, 2],
    ['One. Two. Three. Four. Five.', 0, 2],
    [Array(8).fill('Short one.').join(' '), 0, 3],
    [Array(16).fill('Short one.').join(' '), 0, 4],
    ['Hi there.', 90_000, 3],
    ['', 200_000, 1],
  ])('preview lines of %j (%d ms) are %d', (body, ms, lines) => {
    expect(previewLines(body, ms)).toBe(lines);
  });

  it('hides the statistics line below three dictations or a minute saved, and falls back to all time', () => {
    const r = (count: number, savedMs: number) => ({ count, savedMs, wpm: 100, spokenMs: 1000 });
    expect(statsLine({ all: r(2, 600_000), week: r(2, 600_000), month: r(2, 600_000) }, '7d')).toBeNull();
    expect(statsLine({ all: r(3, 59_000), week: r(3, 59_000), month: r(3, 59_000) }, '7d')).toBeNull();
    const line = statsLine({ all: r(5, 120_000), week: r(0, 0), month: r(4, 100_000) }, '7d');
    expect(line?.range).toBe('all');
    expect(line?.values.savedMs).toBe(120_000);
  });

  it.each([
    ['en', 'Untitled dictation', '', 'Untitled dictation'],
    ['de', 'Untitled dictation', '', 'Unbenanntes Diktat'],
    ['de', 'Untitled dictation', '  ', 'Unbenanntes Diktat'],
    ['de', null, '', 'Unbenanntes Diktat'],
    ['de', 'Untitled dictation', 'Hallo zusammen', 'Hallo zusammen'],
    ['de', 'Mein Titel', '', 'Mein Titel'],
  ] as const)('in %s a row titled %j with text %j reads %j', (locale, title, body, shown) => {
    setLocale(locale);
    expect(displayTitle({ dictation: { id: 'd1', text: body }, title })).toBe(shown);
  });

  const failure = { retryAction: 'transcribe', signedIn: true, credits: true, canSignIn: true, canTopUp: true };
  it.each([
    ['out of credits: top up and retry, since a retry after topping up must work', { code: 'no_credits' }, ['topUp', 'retry']],
    ['out of credits, known to have none: top up only', { code: 'no_credits', credits: false }, ['topUp']],
    ['out of credits without a way to top up: retry', { code: 'no_credits', canTopUp: false }, ['retry']],
    ['out of credits with nothing to retry', { code: 'no_credits', retryAction: 'none' }, ['topUp']],
    ['signed out: sign in only', { code: 'unauthorized', signedIn: false }, ['signIn']],
    ['unauthorized while signed in again: retry', { code: 'unauthorized' }, ['retry']],
    ['a failed insertion: retry', { code: 'insert_failed', retryAction: 'insert' }, ['retry']],
    ['no speech: nothing', { code: 'no_speech', retryAction: 'none' }, []],
  ] as const)('failure alert offers, %s', (_name, over, offers) => {
    expect(failureOffers({ ...failure, ...over })).toEqual(offers);
  });

  it.each([
    [0, '0 min'],
    [1_000, '< 1 min'],
    [59_999, '< 1 min'],
    [60_000, '1 min'],
    [3_599_999, '59 min'],
    [3_660_000, '1:01 h'],
  ])('a span of %d ms reads %j (some speech is never "0 min")', (ms, shown) => {
    expect(formatSpan(ms)).toBe(shown);
  });
});

describe('audio import', () => {
  it('takes the first audio path, extensions in any case', () => {
    expect(firstAudioPath(['/x/notes.txt', '/x/TALK.MP3', '/x/b.wav'])).toBe('/x/TALK.MP3');
    expect(firstAudioPath(['/x/notes.txt', '/x/noext'])).toBeNull();
  });

  it('estimates 95 s at tempo 1.25 with 0.5 credits a minute as 0.64', () => {
    const catalogue = { models: [{ id: 'dictation-direct-primary', kind: 'asr', credits_per_minute: 0.5 }] };
    const preview = readPreview({ id: 'p', durationMs: 95_000, speedFactor: 1, byok: false });
    const estimate = creditEstimate(preview, 1.25, catalogue) as number;
    expect(estimate).toBeCloseTo(0.6333, 3);
    expect(formatCredits(estimate)).toBe('0.64');
    expect(creditEstimate({ ...preview, byok: true }, 1.25, catalogue)).toBeNull();
    expect(creditEstimate(preview, 1.25, { models: [{ id: 'dictation-direct-primary', kind: 'asr', inactive: true, credits_per_minute: 0.5 }] })).toBeNull();
  });

  it('imports at once without confirmation; a confirmed import carries the chosen tempo; cancel discards', async () => {
    const imported: Record<string, unknown>[] = [];
    const discarded: string[] = [];
    let needsConfirmation = false;
    const controller = new ImportController({
      preview: async () => ({ id: `p${imported.length}`, durationMs: 1000, speedFactor: 1.1, requiresConfirmation: needsConfirmation }),
      importFile: async (r) => void imported.push(r),
      discard: async (id) => void discarded.push(id),
      report: () => {},
      onChange: () => {},
    });
    await controller.start({ path: '/a.wav', recording: { speedFactor: 1 } });
    expect(imported[0]).toMatchObject({ path: '/a.wav', previewId: 'p0', confirmed: false, recording: { speedFactor: 1.1 } });
    expect(discarded).toEqual(['p0']);
    needsConfirmation = true;
    await controller.start({ path: '/b.mp3', recording: {} });
    expect(controller.pending?.preview.id).toBe('p1');
    expect(controller.busy).toBe(true);
    await controller.confirm(1.4);
    expect(imported[1]).toMatchObject({ confirmed: true, recording: { speedFactor: 1.4 } });
    await controller.start({ path: '/c.mp3' });
    controller.cancel();
    expect(discarded).toEqual(['p0', 'p1', 'p2']);
    expect(controller.busy).toBe(false);
    expect(imported).toHaveLength(2);
  });
});

describe('a file run that ended before it became a dictation', () => {
  it.each<[unknown, string | null, string | null, string | null]>([
    ['file', null, 'import_preview_expired', 'This file preview has expired or your account or mode changed. Please select the file again.'],
    ['file', null, 'audio_too_short', 'No speech was found in that file.'],
    ['file', null, 'AppState is unavailable.', 'The transcription failed. The recording is kept — try again.'],
    ['file', 'file-1', 'unauthorized', null],
    ['shortcut', null, 'file_unreadable', null],
    ['file', null, null, null],
  ])('source %j, dictation %j, error %j', (source, id, error, want) => expect(failedImportText(source, id, error)).toBe(want));
});

describe('history audio player', () => {
  const media = () => {
    const el = {
      src: '',
      currentTime: 0,
      duration: 20,
      playbackRate: 1,
      defaultPlaybackRate: 1,
      error: null,
      play: vi.fn(async () => {}),
      pause: vi.fn(),
      load: vi.fn(),
      removeAttribute: vi.fn(() => {
        el.src = '';
      }),
    };
    return el as MediaLike & { play: ReturnType<typeof vi.fn> };
  };

  it('plays a tempo-1.25 file at 0.8, shows 20 s as 25 s and seeks 10 s to element time 8 s', async () => {
    const el = media();
    const player = new AudioPlayer(() => el, {
      resolveUrl: async () => 'asset://a.ogg',
      speedOf: async () => 1.25,
      log: () => {},
      notify: () => {},
      onChange: () => {},
    });
    await player.play('d1', 'audio/d1.ogg');
    expect(el.playbackRate).toBeCloseTo(0.8);
    player.onTime();
    expect(player.view.duration).toBeCloseTo(25);
    await player.play('d1', 'audio/d1.ogg', 10);
    expect(el.currentTime).toBeCloseTo(8);
  });

  it('starts once when play is pressed twice while the source resolves; no path gives the no-audio notice', async () => {
    const el = media();
    const notices: string[] = [];
    let resolve: (url: string) => void = () => {};
    const player = new AudioPlayer(() => el, {
      resolveUrl: () => new Promise((r) => (resolve = r)),
      speedOf: async () => 1,
      log: () => {},
      notify: (n) => notices.push(n.text),
      onChange: () => {},
    });
    const first = player.play('d1', 'audio/d1.ogg');
    await player.play('d1', 'audio/d1.ogg');
    resolve('asset://d1');
    await first;
    expect(el.play).toHaveBeenCalledTimes(1);
    await player.play('d2', null);
    expect(notices).toEqual(['Audio was not saved for this dictation.']);
  });
});

describe('run insights', () => {
  it('finds the changed words and formats the cut', () => {
    expect(changedPart('the words the cat sat', 'the words the dog sat')).toEqual({ before: 'cat', after: 'dog' });
    expect(changedPart('a b', 'a b c')).toEqual({ before: 'b', after: 'b c' });
    expect(duration(3000)).toBe('3.00 s');
    expect(duration(12_340)).toBe('12.3 s');
  });

  it('reads no stages from an object or garbage; a local recipe names its model', () => {
    expect(stagesOf('{}')).toEqual([]);
    expect(stagesOf('nope')).toEqual([]);
    expect(modelLabel(sourceOf('local:whisper-tiny', []), 'local:whisper-tiny', '', [])).toBe('whisper-tiny');
    const stages = stagesOf('[{"kind":"asr","model":"m1"},{"model":"server"},{"model":"client-x"},{"model":"m1"}]');
    expect(modelLabel('cloud', 'r', 'name', stages)).toBe('m1');
  });
});

describe('live cards and insert notices', () => {
  it.each([
    [null, 'Decode audio', 'prepare'],
    [null, 'Decoding audio', 'upload'],
    [null, 'Pausen kürzen', 'trim'],
    [null, 'ASR part 2', 'transcribe'],
    [null, 'something', 'upload'],
    ['trim', 'asr', 'trim'],
  ])('stage step %j / %j is %s', (step, stage, expected) => {
    expect(stepOf(step, stage)).toBe(expected);
  });

  it('smooths each bar as 0.7 old plus 0.3 new, clamped', () => {
    const next = smoothLevels([1, 0.5], [0, 2, -1]);
    expect(next[0]).toBeCloseTo(0.7);
    expect(next[1]).toBeCloseTo(0.65);
    expect(next[2]).toBe(0);
    expect(next).toHaveLength(16);
  });

  it('reports "no target" by what happened to the clipboard', () => {
    expect(insertNotice('clipboard_only', 'no_target')).toMatchObject({ kind: 'info', text: 'No target window was found. The text is on your clipboard.' });
    expect(insertNotice('failed', 'no_target')?.kind).toBe('warn');
    expect(insertNotice('dispatched', 'uncertain')).toBeNull();
    expect(insertNotice('inserted', 'target_blocked')?.key).toBe('typing-insert-target-blocked');
  });
});

describe('the Original chip', () => {
  const mirror = (over: Partial<Mirror>): Mirror => ({ ...defaultMirror(), ...over }) as Mirror;
  it.each([
    ['the recognised text', { text: 'Hallo Welt', textOriginal: 'Hallo Welt' }, true],
    ['a text the user edited after an action', { text: 'Hallo schöne Welt.', textOriginal: 'Hallo Welt' }, false],
    ['an applied action', { text: 'Hallo, Welt.', textOriginal: 'Hallo Welt', appliedAction: 'improve' }, false],
    ['no text', { text: '', textOriginal: '' }, false],
    ['while recording', { phase: 'recording', text: '' }, true],
    ['an unknown original', { text: 'Hallo', textOriginal: '' }, true],
  ] as const)('%s: chosen %s', (_name, over, chosen) => {
    expect(originalChosen(mirror(over as Partial<Mirror>))).toBe(chosen);
  });
});
