// The guided tour of the typing view: each step highlights a marked element and explains it in a
// bubble beside it; missing targets are left out, and finishing returns the focus.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { text } from '../../i18n/locale';
import { wrapTab } from './focusTrap';
import { bubbleWidth, highlightBox, placeBubble, type Box, type Side } from './tourLayout';

interface TourStep {
  id: 'import' | 'chips' | 'handoff';
  side: Side;
  margin: number;
  circle: boolean;
  title: string;
  body: string;
}

const STEPS: readonly TourStep[] = [
  { id: 'import', side: 'top', margin: 6, circle: true, title: 'typingTourImportTitle', body: 'typingTourImportText' },
  { id: 'chips', side: 'top', margin: 4, circle: false, title: 'typingTourChipsTitle', body: 'typingTourChipsText' },
  { id: 'handoff', side: 'bottom', margin: 6, circle: false, title: 'typingTourHandoffTitle', body: 'typingTourHandoffText' },
];

const targetOf = (id: string) => document.querySelector(`[data-tour="${id}"]`);
const rootScale = () => (parseFloat(getComputedStyle(document.documentElement).fontSize) || 16) / 16;

export function Tour({ onDone }: { onDone: () => void }) {
  // The targets are looked up once the view under the tour has been drawn.
  const [steps, setSteps] = useState<readonly TourStep[] | null>(null);
  const [index, setIndex] = useState(0);
  const [box, setBox] = useState<Box | null>(null);
  const [bubbleHeight, setBubbleHeight] = useState<number | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const bubbleRef = useRef<HTMLDivElement>(null);
  const returnTo = useRef<Element | null>(null);
  const finished = useRef(false);
  const step = steps?.[index];

  const finish = () => {
    if (finished.current) return;
    finished.current = true;
    (returnTo.current as HTMLElement | null)?.focus?.();
    onDone();
  };
  const advance = () => (steps !== null && index + 1 < steps.length ? setIndex(index + 1) : finish());

  useLayoutEffect(() => {
    returnTo.current = document.activeElement;
    const found = STEPS.filter((s) => targetOf(s.id) !== null);
    setSteps(found);
    if (found.length === 0) finish();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Every frame: measure the target and the bubble; a vanished target moves the tour on. A
  // target at the end of the sideways-scrolling chip row is scrolled into view first.
  useEffect(() => {
    if (step === undefined) return;
    targetOf(step.id)?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
    let frame = 0;
    const measure = () => {
      const target = targetOf(step.id);
      if (target === null) {
        advance();
        return;
      }
      const r = target.getBoundingClientRect();
      setBox((b) =>
        b && b.left === r.left && b.top === r.top && b.width === r.width && b.height === r.height
          ? b
          : { left: r.left, top: r.top, width: r.width, height: r.height },
      );
      const h = bubbleRef.current?.offsetHeight;
      if (h !== undefined && h > 0) setBubbleHeight((old) => (old === h ? old : h));
      frame = requestAnimationFrame(measure);
    };
    measure();
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step, index]);

  // The first button of each step takes the focus once its bubble is drawn.
  const drawn = box !== null;
  useEffect(() => {
    if (drawn) rootRef.current?.querySelector<HTMLButtonElement>('.tour-bubble button')?.focus();
  }, [index, drawn]);

  if (steps === null || step === undefined || box === null) return <div className="tour-root" ref={rootRef} />;
  const scale = rootScale();
  const view = { width: window.innerWidth, height: window.innerHeight };
  const highlight = highlightBox(box, step.margin, scale);
  const width = bubbleWidth(scale, view);
  const placed = placeBubble(highlight, { width, height: bubbleHeight ?? 100 * scale }, view, step.side);
  const radius = step.circle ? '50%' : '14px';
  const last = index === steps.length - 1;

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      finish();
    } else wrapTab(event, bubbleRef.current);
  };

  return (
    <div className="tour-root" ref={rootRef} role="dialog" aria-modal="true" aria-label={text('tourAriaLabel')} onKeyDown={onKeyDown} data-tour-step={step.id}>
      <div className="tour-backdrop" onClick={advance} />
      <div
        className="tour-highlight"
        style={{ left: highlight.left, top: highlight.top, width: highlight.width, height: highlight.height, borderRadius: radius }}
      />
      <button
        type="button"
        className="tour-hit"
        aria-label={text('tourClickHint')}
        tabIndex={-1}
        style={{ left: highlight.left, top: highlight.top, width: highlight.width, height: highlight.height, borderRadius: radius }}
        onClick={advance}
      />
      <div ref={bubbleRef} className={`tour-bubble side-${placed.side}`} style={{ left: placed.left, top: placed.top, width }}>
        <span className="tour-arrow" style={placed.side === 'top' || placed.side === 'bottom' ? { left: placed.arrow } : { top: placed.arrow }} />
        <h3 className="tour-title">{text(step.title)}</h3>
        <p className="tour-text">{text(step.body)}</p>
        <div className="tour-footer">
          <span className="tour-dots" aria-hidden="true">
            {steps.map((s, i) => (
              <span key={s.id} className={`tour-dot${i === index ? ' is-current' : ''}`} />
            ))}
          </span>
          <button type="button" className="button is-quiet" onClick={finish}>
            {text('tourSkip')}
          </button>
          <button type="button" className="button is-primary" onClick={advance}>
            {last ? text('tourDone') : text('tourNext')}
          </button>
        </div>
      </div>
    </div>
  );
}
