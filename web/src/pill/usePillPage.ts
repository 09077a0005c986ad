// The pill page's wiring: the payload and appearance from the core (events, then the stored
// values), the ready call once the appearance is in, `pill:hidden`, the audio levels, Escape, and
// every user action sent as an owner intent. The page never changes dictation state itself.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { operations } from '../bridge';
import { useSubscription } from '../bridge/useSubscription';
import { errorText } from '../errors/errorTexts';
import { localeOf, setLocale } from '../i18n/locale';
import { notify } from '../notices/store';
import { applyTheme } from '../theme/theme';
import {
  acceptPayload,
  derive,
  freshKey,
  INITIAL_FLAGS,
  INITIAL_PILL_STATE,
  showPayload,
  type PillFlags,
  type PillPayload,
} from './pillState';

export type Intent = { kind: string; [member: string]: unknown };
export type Appearance = Record<string, unknown>;

/** The levels of the running recording, read by the wave on each animation frame. */
export class LevelFeed {
  levels: unknown = [];
  paused = false;
  elapsedMs = 0;
  private listeners = new Set<() => void>();
  push(levels: unknown, paused: boolean, elapsedMs: number): void {
    this.levels = levels;
    this.paused = paused;
    this.elapsedMs = elapsedMs;
    for (const l of this.listeners) l();
  }
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function scaleOf(appearance: Appearance | null): number {
  const scale = appearance?.['scale'];
  return typeof scale === 'number' && Number.isFinite(scale) && scale > 0 ? scale / 100 : 1;
}

/** Theme, scale and language of the page from an appearance. */
export function applyAppearance(root: HTMLElement, appearance: Appearance): void {
  const mode = appearance['mode'] === 'dark' ? 'dark' : 'light';
  applyTheme(root, {
    setting: mode,
    systemMode: mode,
    accentHex: typeof appearance['accentHex'] === 'string' ? appearance['accentHex'] : '#008AFE',
    highContrast: appearance['highContrast'] === true,
    scale: typeof appearance['scale'] === 'number' ? appearance['scale'] : 100,
  });
  // The page's lengths follow the pill scale alone.
  root.style.fontSize = `${16 * scaleOf(appearance)}px`;
  root.style.setProperty('--pill-scale', String(scaleOf(appearance)));
  const locale = appearance['locale'];
  if (typeof locale === 'string' && locale !== '') {
    root.lang = locale;
    setLocale(localeOf(locale));
  }
}

export function usePillPage() {
  const ops = useMemo(() => operations(), []);
  const [payload, setPayload] = useState<PillPayload>(INITIAL_PILL_STATE);
  const [appearance, setAppearance] = useState<Appearance | null>(null);
  const [flags, setFlags] = useState<PillFlags>(INITIAL_FLAGS);
  const [fresh, setFresh] = useState(false);
  const latest = useRef(payload);
  latest.current = payload;
  const levels = useMemo(() => new LevelFeed(), []);
  const [elapsedMs, setElapsedMs] = useState(0);

  const take = useCallback((incoming: unknown) => {
    const next = acceptPayload(latest.current, incoming);
    if (next === null) return;
    latest.current = next;
    setPayload(next);
  }, []);

  // 1. The payload: subscribed first, then the stored one taken like an event.
  useSubscription(
    (live) => {
      const subscribed = ops.onPillState(take);
      subscribed.then(() => {
        if (live()) ops.getPillState().then((stored) => live() && take(stored), () => {});
      }, () => {});
      return subscribed;
    },
    [ops, take],
  );

  // 2. The appearance, then `pill_ready` once (also when the stored appearance could not be read).
  useSubscription(
    (live) => {
      const adopt = (value: unknown) => {
        if (live() && isObject(value)) setAppearance(value);
      };
      const subscribed = ops.onPillAppearance(adopt);
      void subscribed
        .catch(() => {})
        .then(() => ops.getPillAppearance())
        .then(adopt, () => {})
        .finally(() => {
          if (live()) ops.pillReady().catch(() => {});
        });
      return subscribed;
    },
    [ops],
  );

  useLayoutEffect(() => {
    if (appearance) applyAppearance(document.documentElement, appearance);
  }, [appearance]);

  // `pill:hidden`: the dictation shown when the pill was hidden sleeps.
  useSubscription(
    () =>
      ops.onPillHidden(() => {
        const id = latest.current.dictationId;
        setFlags((f) => ({ ...f, hiddenDictation: typeof id === 'string' ? id : '' }));
      }),
    [ops],
  );

  // Levels and the elapsed time while recording.
  const pausedRef = useRef(false);
  pausedRef.current = payload.paused === true;
  useSubscription(
    () =>
      ops.onPillLevels((event) => {
        if (!isObject(event)) return;
        const paused = event['paused'] === true || pausedRef.current;
        const elapsed = typeof event['elapsedMs'] === 'number' ? Math.max(0, event['elapsedMs']) : 0;
        levels.push(event['levels'], paused, elapsed);
        if (!paused) setElapsedMs(elapsed);
      }),
    [ops, levels],
  );

  // A new dictation: fresh flags and the elapsed time from the payload.
  const dictationId = typeof payload.dictationId === 'string' ? payload.dictationId : '';
  const lastId = useRef(dictationId);
  useEffect(() => {
    if (lastId.current === dictationId) return;
    lastId.current = dictationId;
    setFlags((f) => ({ ...f, hovered: false, opened: false, chipPressed: false }));
    setElapsedMs(typeof payload.elapsedMs === 'number' ? Math.max(0, payload.elapsedMs) : 0);
  }, [dictationId, payload.elapsedMs]);

  const locale = typeof appearance?.['locale'] === 'string' && appearance['locale'] !== '' ? (appearance['locale'] as string) : 'de';
  const shown = useMemo(() => showPayload(payload, locale), [payload, locale]);
  const clickMode = appearance?.['expand'] === 'click';
  const d = derive(shown, { ...flags, clickMode }, locale);

  // Awake again: the hidden dictation is forgotten.
  useEffect(() => {
    if (!d.asleep && flags.hiddenDictation !== null) setFlags((f) => ({ ...f, hiddenDictation: null }));
  }, [d.asleep, flags.hiddenDictation]);

  // Fresh for two animation frames whenever the fresh key changes.
  const key = freshKey(shown, d.asleep);
  const lastKey = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (lastKey.current === key) return;
    lastKey.current = key;
    setFresh(true);
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setFresh(false));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [key]);

  const send = useCallback(
    (intent: Intent) => {
      ops.ownerIntent(intent).catch((error: unknown) => notify({ key: 'typing-command', kind: 'error', text: errorText(error) }));
    },
    [ops],
  );

  const phaseRef = useRef(d.phase);
  phaseRef.current = d.phase;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      const phase = phaseRef.current;
      send({ kind: phase === 'recording' || phase === 'processing' ? 'cancel' : 'dismiss' });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [send]);

  const setHovered = useCallback(
    (hovered: boolean) => {
      setFlags((f) => ({ ...f, hovered, chipPressed: hovered ? f.chipPressed : false }));
      send({ kind: 'hover', hovered });
    },
    [send],
  );

  return { shown, derived: d, flags, setFlags, appearance, locale, clickMode, send, setHovered, fresh, levels, elapsedMs, ops };
}

export type PillPage = ReturnType<typeof usePillPage>;
