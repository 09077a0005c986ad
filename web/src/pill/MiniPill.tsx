// The compact pill: a round anchor, the level wave in the centre, a second button and a chip
// column that unfolds above or below. Springs move every part; each frame writes the model's
// lengths (units of 0.05 rem), opacities and scales as inline styles.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { pillText } from '../i18n/pillTexts';
import { Icon, Spinner } from './icons';
import { ChipRow } from './FullPill';
import { LevelWave } from './LevelWave';
import {
  bindTargets,
  chipNeedOf,
  ChipRowController,
  frameOf,
  makeSprings,
  MEASURE_WIDTH,
  type Glyph,
  type MiniModel,
  type MiniPhase,
} from './miniModel';
import type { PillPage } from './usePillPage';

const RETRYABLE = new Set(['transcribe', 'insert', 'load']);
const u = (units: number) => `${(units * 0.05).toFixed(4)}rem`;
const reducedMotion = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export function miniModelOf(page: PillPage, previousGlyph: Glyph, chipsAvailable: boolean): MiniModel {
  const { shown: s, derived: d, appearance } = page;
  const phase: MiniPhase = d.phase === 'recording' ? 'recording' : d.phase === 'processing' ? 'processing' : 'result';
  const code = s.errorCode ?? '';
  const retry = d.phase === 'error' && RETRYABLE.has(s.retryAction) && code !== 'no_credits' && code !== 'unauthorized';
  const bare = d.phase === 'done' && s.recognitionSource === 'local';
  let glyph: Glyph = previousGlyph;
  if (d.phase === 'done') glyph = s.delivery === 'copied' || s.delivery === 'notInserted' ? 'copy' : 'check';
  else if (d.phase === 'error') glyph = 'warning';
  return {
    phase,
    second: retry || bare,
    fail: d.phase === 'error' || (d.phase === 'done' && s.delivery === 'notInserted' && !d.cloudOffer),
    retry,
    bare,
    busy: d.phase === 'done' && d.busy,
    glyph,
    marked: d.phase === 'recording' && d.chosenChip !== null,
    chips: chipsAvailable ? s.actions.length + 1 : 0,
    above: appearance?.['position'] === 'bottom',
  };
}

export function MiniPill({ page }: { page: PillPage }) {
  const { shown: s, derived: d, locale, send, flags, clickMode, ops, levels } = page;
  const t = (key: string) => pillText(key, locale);
  const offer = s.deliveryOffer && typeof s.deliveryOffer === 'object' ? s.deliveryOffer : null;
  const chipsAvailable = d.phase !== 'error' && s.actions.length > 0 && (offer === null || offer.scope === 'pill');
  const [opened, setOpened] = useState(false);
  const [refused, setRefused] = useState(false);
  const [created, setCreated] = useState(false);
  const glyph = useRef<Glyph>('check');
  const model = miniModelOf(page, glyph.current, chipsAvailable);
  glyph.current = model.glyph;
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
  const nodes = useRef<Record<string, HTMLElement | null>>({});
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
    const ordered = m.above ? [...chipEls].reverse() : chipEls;
    const f = frameOf(springs, m, chipNeed.current, ordered.length, reducedMotion());
    const set = (key: string, style: Partial<CSSStyleDeclaration>) => {
      const el = n[key];
      if (el) Object.assign(el.style, style);
    };
    set('card', { width: u(f.cardWidth), height: u(f.cardHeight) });
    set('stage', { transform: `scale(${f.stageScale.toFixed(4)})` });
    set('disc', { opacity: f.discOpacity.toFixed(3), transform: `scale(${f.discScale.toFixed(4)})` });
    root.current?.style.setProperty('--mini-fail', f.failMix.toFixed(3));
    set('stop', { opacity: f.stopOpacity.toFixed(3), transform: `scale(${f.stopScale.toFixed(4)})` });
    set('spinner', { opacity: f.spinnerOpacity.toFixed(3), transform: `scale(${f.spinnerScale.toFixed(4)})` });
    n['spinner']?.toggleAttribute('data-spinning', f.spinning);
    set('result', { opacity: f.resultOpacity.toFixed(3), transform: `scale(${f.resultScale.toFixed(4)})` });
    set('ring', { opacity: f.ringOpacity.toFixed(3) });
    set('wave', { transform: `translateX(${u(f.waveShift)}) scaleY(${f.waveScaleY.toFixed(4)})` });
    n['wave']?.querySelectorAll<HTMLElement>('.pill-bar').forEach((bar, j) => {
      bar.style.opacity = (f.barOpacity[j] ?? 0).toFixed(3);
    });
    set('mark', { opacity: f.markOpacity.toFixed(3), transform: `scale(${f.markScale.toFixed(4)})` });
    set('second', {
      width: u(f.secondSize),
      height: u(f.secondSize),
      transform: `translateX(${u(f.secondShift)}) scale(${f.secondDiscScale.toFixed(4)})`,
      opacity: Math.max(f.secondDiscOpacity, f.badgeOpacity).toFixed(3),
    });
    set('close', { opacity: f.closeOpacity.toFixed(3) });
    set('retry', { opacity: f.retryOpacity.toFixed(3) });
    set('badge', { opacity: f.badgeOpacity.toFixed(3) });
    set('chips', { width: u(f.chipRowWidth) });
    ordered.forEach((el, k) => {
      const c = f.chips[k];
      if (!c) return;
      el.style.opacity = c.opacity.toFixed(3);
      el.style.transform = `translateY(${u((m.above ? 1 : -1) * c.shiftUnits)})`;
    });
  }, [springs]);

  const loop = useCallback(() => {
    const all = Object.values(springs);
    const instant = reducedMotion() || d.asleep || typeof requestAnimationFrame !== 'function';
    const run = (now: number) => {
      const dt = last.current === 0 ? 1 / 60 : (now - last.current) / 1000;
      last.current = now;
      for (const sp of all) sp.step(dt);
      write();
      const p = pending.current;
      if (p && springs.unfold.value === p.target && springs.unfold.velocity === 0) {
        pending.current = null;
        p.done();
      }
      if (all.some((sp) => sp.moving) || pending.current) frame.current = requestAnimationFrame(run);
      else {
        frame.current = 0;
        last.current = 0;
      }
    };
    if (instant) {
      for (const sp of all) sp.settle();
      write();
      const p = pending.current;
      pending.current = null;
      p?.done();
      return;
    }
    if (frame.current === 0) frame.current = requestAnimationFrame(run);
  }, [springs, write, d.asleep]);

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
        () => setRefused(true),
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

  // Bind the model's targets on every render; measure the chips once they exist.
  useLayoutEffect(() => {
    const chipsEl = nodes.current['chips'];
    if (chipsEl) {
      // The widest chip's content and padding, whatever width the column has now.
      const rootPx = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
      let widest = 0;
      for (const chip of chipsEl.querySelectorAll<HTMLElement>('.pill-chip')) {
        const range = document.createRange();
        range.selectNodeContents(chip);
        const style = getComputedStyle(chip);
        widest = Math.max(widest, range.getBoundingClientRect().width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight));
      }
      const pad = parseFloat(getComputedStyle(chipsEl).paddingLeft) + parseFloat(getComputedStyle(chipsEl).paddingRight);
      chipNeed.current = chipNeedOf(Math.min(widest + pad, MEASURE_WIDTH * 0.05 * rootPx), rootPx);
    }
    bindTargets(springs, model, bound.current);
    bound.current = model;
    loop();
  });
  useLayoutEffect(() => {
    if (!page.fresh) return;
    for (const sp of Object.values(springs)) sp.settle();
    springs.appear.snap(0.6);
    springs.appear.target = 1;
    loop();
  }, [page.fresh, springs, loop]);

  const press = (key: 'anchorPress' | 'centrePress' | 'secondPress', down: boolean) => {
    springs[key].target = down ? 0.92 : 1;
    loop();
  };
  const toggle = () => {
    if (!chipsAvailable) return;
    setOpened(!wanted);
    setRefused(wanted);
  };
  const longPress = useRef<{ timer: number; fired: boolean }>({ timer: 0, fired: false });
  const pointer = (key: 'anchorPress' | 'centrePress' | 'secondPress') => ({
    onPointerDown: (e: React.PointerEvent) => {
      if (e.button !== 0) return;
      press(key, true);
      if (e.pointerType === 'touch') {
        longPress.current.fired = false;
        longPress.current.timer = window.setTimeout(() => {
          longPress.current.fired = true;
          toggle();
        }, 450);
      }
    },
    onPointerUp: () => {
      press(key, false);
      window.clearTimeout(longPress.current.timer);
    },
    onPointerLeave: () => press(key, false),
    onPointerCancel: () => {
      press(key, false);
      window.clearTimeout(longPress.current.timer);
    },
    onContextMenu: (e: React.MouseEvent) => {
      e.preventDefault();
      toggle();
    },
  });
  const swallowLong = (run: () => void) => () => {
    if (longPress.current.fired) {
      longPress.current.fired = false;
      return;
    }
    run();
  };

  // The anchor: what it shows, says and does in each phase.
  const title = d.shownTitle;
  let anchorTip = '';
  let anchorClick: () => void = () => {};
  if (d.phase === 'recording') {
    anchorTip = t('stop');
    anchorClick = () => send({ kind: 'stop' });
  } else if (d.phase === 'processing') {
    anchorTip = chipsAvailable ? t('chips') : t('uploading');
    anchorClick = toggle;
  } else if (d.phase === 'done') {
    const cloud = d.cloudOffer;
    const hint = s.noticeCode === 'insert_no_target' || s.noticeCode === 'insert_unavailable' ? s.notice : '';
    const status =
      s.delivery === 'notInserted' ? t('copy') : s.delivery === 'copied' ? t('copied') : s.delivery === 'sent' ? t('sent') : s.delivery === 'inserted' ? t('inserted') : '';
    anchorTip = cloud ? t('cloudUpgrade') : [hint || status, title].filter((x) => x !== '').join(' — ') || t('done');
    anchorClick = () => {
      if (cloud) send({ kind: 'cloudUpgrade', dictationId: s.dictationId });
      else if (s.delivery === 'notInserted' || !chipsAvailable) {
        if (s.text !== '') send({ kind: 'copy' });
      } else toggle();
    };
  } else {
    anchorTip = s.error || s.errorShort;
    anchorClick = () => send(s.errorCode === 'unauthorized' ? { kind: 'openApp', target: 'account' } : { kind: 'openApp' });
  }
  let secondTip = '';
  let secondClick: (() => void) | null = null;
  if (d.phase === 'recording') {
    secondTip = t('cancelEsc');
    secondClick = () => send({ kind: 'cancel' });
  } else if (d.phase === 'processing') {
    secondTip = t('cancel');
    secondClick = () => send({ kind: 'cancel' });
  } else if (model.retry) {
    secondTip = t('retry');
    secondClick = () => send({ kind: 'retry' });
  }
  const badgeOffer = d.pillOffer || d.cloudOffer;
  const autoClose =
    typeof s.autoCloseMs === 'number' && s.autoCloseMs > 0 && (d.phase === 'error' || (d.phase === 'done' && !d.busy)) ? s.autoCloseMs : null;
  const ref = (key: string) => (el: HTMLElement | null) => void (nodes.current[key] = el);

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
      <div className="mini-card" data-window-shape="" ref={ref('card')}>
        <div className="mini-stage" ref={ref('stage')}>
          <button
            type="button"
            className="mini-anchor"
            title={anchorTip}
            aria-label={anchorTip}
            {...pointer('anchorPress')}
            onClick={swallowLong(anchorClick)}
          >
            <span className="mini-disc" ref={ref('disc')} />
            <span className="mini-glyph mini-stop" ref={ref('stop')}>
              <Icon name="stop" />
            </span>
            <span className="mini-glyph" ref={ref('spinner')}>
              <Spinner />
            </span>
            <span className="mini-glyph" ref={ref('result')} data-glyph={model.glyph}>
              <Icon name={model.glyph} />
            </span>
            {autoClose !== null ? (
              <svg className="mini-ring" viewBox="0 0 48 48" aria-hidden="true" ref={ref('ring') as never}>
                <circle
                  key={String(s.closeSeq)}
                  cx="24"
                  cy="24"
                  r="22"
                  pathLength={100}
                  style={{ animationDuration: `${autoClose}ms` }}
                  data-paused={flags.hovered || wanted ? '1' : undefined}
                />
              </svg>
            ) : null}
          </button>
          <button
            type="button"
            className="mini-centre"
            title={chipsAvailable ? t('chips') : undefined}
            aria-label={chipsAvailable ? t('chips') : t('stop')}
            tabIndex={d.phase === 'recording' ? 0 : -1}
            {...pointer('centrePress')}
            onClick={swallowLong(chipsAvailable ? toggle : () => {})}
          >
            <span className="mini-mark" ref={ref('mark')}>
              <Icon name="spark" />
            </span>
            <span className="mini-wave" ref={ref('wave')}>
              <LevelWave feed={levels} bars={8} paused={s.paused === true} className="mini-bars" />
            </span>
          </button>
          <button
            type="button"
            className="mini-second"
            ref={ref('second')}
            title={model.bare ? t('localResult') : secondTip}
            aria-label={model.bare ? t('localResult') : secondTip || t('close')}
            disabled={model.bare ? !badgeOffer || d.busy : secondClick === null}
            {...pointer('secondPress')}
            onClick={swallowLong(() => {
              if (model.bare) {
                if (d.pillOffer) send({ kind: 'acceptDelivery', dictationId: offer?.dictationId });
                else if (d.cloudOffer) send({ kind: 'cloudUpgrade', dictationId: s.dictationId });
              } else secondClick?.();
            })}
          >
            <span className="mini-glyph" ref={ref('close')}>
              <Icon name="close" />
            </span>
            <span className="mini-glyph" ref={ref('retry')}>
              <Icon name="retry" />
            </span>
            <span className="mini-glyph" ref={ref('badge')}>
              <Icon name="device" />
            </span>
          </button>
        </div>
        {created && !folded ? (
          <div className="mini-chips" ref={ref('chips')}>
            <ChipRow
              page={page}
              onChip={() => {
                setOpened(false);
                setRefused(true);
              }}
            />
          </div>
        ) : null}
      </div>
    </div>
  );
}
