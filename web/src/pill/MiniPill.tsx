// The compact pill: a round anchor, the level wave in the centre, a second button and a chip
// column that unfolds above or below. Springs move every part; each frame writes the model's
// lengths (units of 0.05 rem), opacities and scales as inline styles. The stage is laid out in
// the model's coordinates: x = 0 is the anchor slot's left edge, 4 units left of the card.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Icon, Spinner } from './icons';
import { ChipRow } from './FullPill';
import { LevelWave } from './LevelWave';
import { miniContent, type MiniAction } from './miniContent';
import {
  BAR_COUNT,
  bindTargets,
  chipNeedOf,
  ChipRowController,
  frameOf,
  INSET,
  makeSprings,
  MEASURE_WIDTH,
  STAGE_LEFT,
  type Glyph,
  type MiniModel,
} from './miniModel';
import type { PillPage } from './usePillPage';

const u = (units: number) => `${(units * 0.05).toFixed(4)}rem`;
const reducedMotion = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

type PressKey = 'anchorPress' | 'centrePress' | 'secondPress';

export function MiniPill({ page }: { page: PillPage }) {
  const { shown: s, derived: d, locale, send, flags, clickMode, ops, levels, appearance } = page;
  const glyph = useRef<Glyph>('check');
  const content = miniContent(s, d, appearance?.['position'] === 'bottom', glyph.current, locale);
  const { model, chipsAvailable } = content;
  glyph.current = model.glyph;
  const [opened, setOpened] = useState(false);
  const [refused, setRefused] = useState(false);
  const [created, setCreated] = useState(false);
  const wanted = chipsAvailable && !refused && (opened || (!clickMode && flags.hovered && !d.asleep));

  // A new dictation, or falling asleep, clears opened and refused.
  const id = s.dictationId ?? '';
  useEffect(() => {
    setOpened(false);
    setRefused(false);
  }, [id, d.asleep]);
  if (wanted && !created) setCreated(true);

  const springs = useMemo(() => makeSprings(), []);
  const root = useRef<HTMLDivElement | null>(null);
  const nodes = useRef<Record<string, HTMLElement | SVGElement | null>>({});
  const chipNeed = useRef(0);
  const bound = useRef<MiniModel | null>(null);
  const modelRef = useRef(model);
  modelRef.current = model;
  const frame = useRef(0);
  const last = useRef(0);
  const pending = useRef<{ target: number; done: () => void } | null>(null);

  const write = useCallback(() => {
    const n = nodes.current;
    const m = modelRef.current;
    const chipEls = root.current ? Array.from(root.current.querySelectorAll<HTMLElement>('.pill-chip')) : [];
    // Counted from the card edge: above the card the last chip is the nearest.
    const ordered = m.above ? [...chipEls].reverse() : chipEls;
    const f = frameOf(springs, m, chipNeed.current, ordered.length, reducedMotion());
    const set = (key: string, style: Record<string, string>) => {
      const el = n[key];
      if (el) Object.assign(el.style, style);
    };
    const scale = (v: number) => `scale(${v.toFixed(4)})`;
    set('card', { width: u(f.cardWidth), height: u(f.cardHeight), transform: scale(f.stageScale) });
    set('disc', { opacity: f.discOpacity.toFixed(3), transform: scale(f.discScale) });
    root.current?.style.setProperty('--mini-fail', f.failMix.toFixed(3));
    set('stop', { opacity: f.stopOpacity.toFixed(3), transform: scale(f.stopScale) });
    set('spinner', { opacity: f.spinnerOpacity.toFixed(3), transform: scale(f.spinnerScale) });
    n['spinner']?.toggleAttribute('data-spinning', f.spinning);
    set('result', { opacity: f.resultOpacity.toFixed(3), transform: scale(f.resultScale) });
    set('ring', { opacity: f.ringOpacity.toFixed(3) });
    set('wave', { transform: `translateX(${u(f.waveShift)}) scaleY(${f.waveScaleY.toFixed(4)})` });
    n['wave']?.querySelectorAll<HTMLElement>('.pill-bar').forEach((bar, j) => {
      bar.style.opacity = (f.barOpacity[j] ?? 0).toFixed(3);
    });
    set('mark', { opacity: f.markOpacity.toFixed(3), transform: scale(f.markScale) });
    set('second', { transform: `translateX(${u(f.secondShift)})` });
    set('secondDisc', { opacity: f.secondDiscOpacity.toFixed(3), transform: scale(f.secondDiscScale) });
    const press = springs.secondPress.value;
    set('close', { opacity: f.closeOpacity.toFixed(3), transform: scale(press) });
    set('retry', { opacity: f.retryOpacity.toFixed(3), transform: scale(press) });
    set('badge', { opacity: f.badgeOpacity.toFixed(3), transform: scale(press) });
    set('chips', { width: u(f.chipRowWidth) });
    ordered.forEach((el, k) => {
      const c = f.chips[k];
      if (!c) return;
      el.style.opacity = c.opacity.toFixed(3);
      // Away from the card while it fades in.
      el.style.transform = `translateY(${u((m.above ? -1 : 1) * c.shiftUnits)})`;
    });
  }, [springs]);

  const loop = useCallback(() => {
    const all = Object.values(springs);
    const instant = reducedMotion() || d.asleep || typeof requestAnimationFrame !== 'function';
    const resolvePending = () => {
      const p = pending.current;
      if (p && springs.unfold.value === p.target && springs.unfold.velocity === 0) {
        pending.current = null;
        p.done();
      }
    };
    if (instant) {
      if (frame.current !== 0) cancelAnimationFrame(frame.current);
      frame.current = 0;
      last.current = 0;
      for (const sp of all) sp.settle();
      write();
      resolvePending();
      return;
    }
    const run = (now: number) => {
      const dt = last.current === 0 ? 1 / 60 : (now - last.current) / 1000;
      last.current = now;
      for (const sp of all) sp.step(dt);
      write();
      resolvePending();
      if (all.some((sp) => sp.moving) || pending.current) frame.current = requestAnimationFrame(run);
      else {
        frame.current = 0;
        last.current = 0;
      }
    };
    if (frame.current === 0) frame.current = requestAnimationFrame(run);
  }, [springs, write, d.asleep]);
  useEffect(
    () => () => {
      if (frame.current !== 0) cancelAnimationFrame(frame.current);
      frame.current = 0;
    },
    [],
  );

  const unfoldTo = useCallback(
    (target: number, done: () => void) => {
      const to = target > 0 && modelRef.current.chips === 0 ? 0 : target;
      springs.unfold.target = to;
      pending.current = { target: to, done };
      loop();
    },
    [springs, loop],
  );

  const [folded, setFolded] = useState(true);
  const controller = useMemo(
    () =>
      new ChipRowController(
        (open) => ops.pillMiniChips(open),
        (target, done) => unfoldTo(target, done),
        (run) => {
          let second = 0;
          const first = requestAnimationFrame(() => (second = requestAnimationFrame(run)));
          return () => {
            cancelAnimationFrame(first);
            cancelAnimationFrame(second);
          };
        },
        () => {
          // Refused: the row never unfolded, so its chips go again at once.
          setRefused(true);
          setFolded(true);
        },
        () => setFolded(true),
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [ops],
  );
  useEffect(() => () => controller.dispose(), [controller]);
  useEffect(() => {
    if (wanted) setFolded(false);
    controller.set(wanted);
  }, [wanted, controller]);

  // The chips' need: the row's content width with its maximum at 194 units.
  const chipLabels = s.actions.map((c) => c.label).join('\n');
  const chipsShown = created && !folded;
  const measureChips = useCallback(() => {
    const row = nodes.current['chips'];
    if (!(row instanceof HTMLElement)) return;
    const rootPx = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
    const width = row.style.width;
    row.style.maxWidth = u(MEASURE_WIDTH);
    row.style.width = 'max-content';
    const contentPx = row.getBoundingClientRect().width;
    row.style.maxWidth = '';
    row.style.width = width;
    chipNeed.current = chipNeedOf(contentPx, rootPx);
    loop();
  }, [loop]);
  useLayoutEffect(() => {
    measureChips();
    // The labels' font may still be on its way: measured again once it is there.
    let live = true;
    const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
    if (fonts && fonts.status !== 'loaded') void fonts.ready.then(() => live && measureChips());
    return () => {
      live = false;
    };
  }, [chipsShown, chipLabels, locale, measureChips]);

  // Bind the model's targets on every render.
  useLayoutEffect(() => {
    bindTargets(springs, model, bound.current);
    bound.current = model;
    loop();
  });
  // Fresh (a new dictation, or awake again): settled at once, then the pill pops in.
  useLayoutEffect(() => {
    if (!page.fresh) return;
    for (const sp of Object.values(springs)) sp.settle();
    springs.appear.snap(0.6);
    springs.appear.target = 1;
    loop();
  }, [page.fresh, springs, loop]);

  const press = (key: PressKey, down: boolean) => {
    springs[key].target = down ? 0.92 : 1;
    loop();
  };
  const toggle = () => {
    if (!chipsAvailable) return;
    setOpened(!wanted);
    setRefused(wanted);
  };
  const run = (action: MiniAction) => {
    if (action.kind === 'intent') send(action.intent);
    else if (action.kind === 'toggle') toggle();
  };
  const longPress = useRef<{ timer: number; fired: boolean }>({ timer: 0, fired: false });
  const stopLongPress = () => window.clearTimeout(longPress.current.timer);
  const pointer = (key: PressKey) => ({
    onPointerDown: (e: React.PointerEvent) => {
      if (e.button !== 0) return;
      press(key, true);
      if (e.pointerType === 'touch') {
        longPress.current.fired = false;
        stopLongPress();
        longPress.current.timer = window.setTimeout(() => {
          longPress.current.fired = true;
          toggle();
        }, 450);
      }
    },
    onPointerUp: () => {
      press(key, false);
      stopLongPress();
    },
    onPointerLeave: () => press(key, false),
    onPointerCancel: () => {
      press(key, false);
      stopLongPress();
    },
    onContextMenu: (e: React.MouseEvent) => {
      e.preventDefault();
      toggle();
    },
  });
  // The click that follows a long press is swallowed.
  const click = (action: MiniAction) => () => {
    if (longPress.current.fired) {
      longPress.current.fired = false;
      return;
    }
    run(action);
  };

  const { anchor, centre, second } = content;
  const secondShown = second.role !== 'hidden';
  const ringPaused = flags.hovered || wanted;
  const ref = (key: string) => (el: HTMLElement | SVGElement | null) => void (nodes.current[key] = el);

  return (
    <div
      className="mini"
      ref={root}
      data-phase={d.phase}
      data-above={model.above ? '1' : undefined}
      data-fail={model.fail ? (d.phase === 'error' ? 'danger' : 'neutral') : undefined}
      onMouseLeave={() => {
        setRefused(false);
        setOpened(false);
      }}
    >
      <div className="mini-card" data-window-shape="" ref={ref('card')} style={{ marginLeft: u(STAGE_LEFT + INSET) }}>
        <div className="mini-stage">
          <button
            type="button"
            className="mini-anchor"
            title={anchor.name}
            aria-label={anchor.name}
            {...pointer('anchorPress')}
            onClick={click(anchor.action)}
          >
            <span className="mini-disc" ref={ref('disc')} />
            <span className="mini-glyph mini-stop" ref={ref('stop')}>
              <Icon name="stop" />
            </span>
            <span className="mini-glyph mini-spinner" ref={ref('spinner')}>
              <Spinner />
            </span>
            <span className="mini-glyph mini-result" ref={ref('result')} data-glyph={model.glyph}>
              <Icon name={model.glyph} />
            </span>
            {content.autoCloseMs !== null ? (
              <svg className="mini-ring" viewBox="0 0 48 48" aria-hidden="true" ref={ref('ring')}>
                <circle
                  key={String(s.closeSeq)}
                  cx="24"
                  cy="24"
                  r="22"
                  pathLength={100}
                  style={{ animationDuration: `${content.autoCloseMs}ms` }}
                  data-paused={ringPaused ? '1' : undefined}
                />
              </svg>
            ) : null}
          </button>
          <button
            type="button"
            className="mini-centre"
            title={centre?.name}
            aria-label={centre?.name}
            aria-hidden={centre === null ? true : undefined}
            tabIndex={centre === null ? -1 : 0}
            data-live={d.phase === 'recording' ? '1' : undefined}
            {...pointer('centrePress')}
            onClick={click(centre?.action ?? { kind: 'none' })}
          >
            <span className="mini-mark" ref={ref('mark')}>
              <Icon name="spark" />
            </span>
            <span className="mini-wave" ref={ref('wave')}>
              <LevelWave feed={levels} bars={BAR_COUNT} paused={s.paused === true} className="mini-bars" />
            </span>
          </button>
          <button
            type="button"
            className="mini-second"
            ref={ref('second')}
            data-role={second.role}
            title={secondShown ? second.name : undefined}
            aria-label={secondShown ? second.name : undefined}
            aria-hidden={secondShown ? undefined : true}
            tabIndex={secondShown ? 0 : -1}
            disabled={second.disabled}
            {...pointer('secondPress')}
            onClick={click(second.action)}
          >
            <span className="mini-second-disc" ref={ref('secondDisc')} />
            <span className="mini-glyph" ref={ref('close')}>
              <Icon name="close" />
            </span>
            <span className="mini-glyph" ref={ref('retry')}>
              <Icon name="retry" />
            </span>
            <span className="mini-glyph mini-badge" ref={ref('badge')}>
              <Icon name="device" />
            </span>
          </button>
        </div>
        {chipsShown ? (
          <div className="mini-fold">
            <div className="mini-chips" ref={ref('chips')}>
              <ChipRow
                page={page}
                onChip={(pointerType) => {
                  // A chip tapped by touch closes the row before its intent goes out.
                  if (pointerType !== 'touch') return;
                  setOpened(false);
                  setRefused(true);
                }}
              />
            </div>
          </div>
        ) : null}
      </div>
    </div>
  );
}
