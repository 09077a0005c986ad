// The text wipe component: the next text written over the previous one from left to right. In
// static mode each change of either text runs one animation (a running one is cancelled); in
// streaming mode (streaming when first shown) one animation follows the growing text for the
// component's whole life and the streaming flag turning false finishes it.

import { useEffect, useLayoutEffect, useRef } from 'react';
import { SETTLE_MS } from './layout';
import { WipeRun, type WipeEnv } from './wipeRun';

export interface TextWipeProps {
  previous?: string | null;
  next: string;
  streaming?: boolean;
  className?: string;
  immediateEnd?: boolean;
  onDone?: (scrollTop: number) => void;
  durationScale?: number;
}

function pageEnv(): WipeEnv {
  return {
    raf: (cb) => window.requestAnimationFrame(() => cb()),
    caf: (handle) => window.cancelAnimationFrame(handle),
    now: () => performance.now(),
    setTimeout: (cb, ms) => window.setTimeout(cb, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    skip: () => document.hidden || window.matchMedia('(prefers-reduced-motion: reduce)').matches,
    observeResize: (elements, cb) => {
      if (typeof ResizeObserver === 'undefined') return () => {};
      let first = true;
      const observer = new ResizeObserver(() => {
        // The first report is the initial size, already measured.
        if (first) first = false;
        else cb();
      });
      for (const el of elements) observer.observe(el);
      return () => observer.disconnect();
    },
  };
}

export function TextWipe({ previous, next, streaming = false, className, immediateEnd = false, onDone, durationScale = 1 }: TextWipeProps) {
  const container = useRef<HTMLDivElement>(null);
  const nextLayer = useRef<HTMLSpanElement>(null);
  const previousLayer = useRef<HTMLSpanElement>(null);
  const bar = useRef<HTMLSpanElement>(null);
  const streamingMode = useRef(streaming);
  const run = useRef<WipeRun | null>(null);
  const done = useRef(onDone);
  done.current = onDone;
  const hasPrevious = previous !== undefined && previous !== null && previous !== '';

  const startRun = () => {
    run.current?.cancel();
    const els = {
      container: container.current as HTMLDivElement,
      next: nextLayer.current as HTMLSpanElement,
      previous: previousLayer.current,
      bar: bar.current as HTMLSpanElement,
    };
    const mode = streamingMode.current ? 'streaming' : 'static';
    run.current = new WipeRun(els, mode, pageEnv(), (top) => done.current?.(top), durationScale);
    run.current.start();
  };

  // Static mode: one run per change of either text.
  useLayoutEffect(() => {
    if (!streamingMode.current) startRun();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [previous, next]);

  // Streaming mode: one run for the component's life.
  useLayoutEffect(() => {
    if (streamingMode.current) startRun();
    return () => run.current?.cancel();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (streamingMode.current) run.current?.push();
  }, [next]);
  useEffect(() => {
    if (streamingMode.current && !streaming) run.current?.finish(immediateEnd);
  }, [streaming, immediateEnd]);

  return (
    <div
      ref={container}
      className={`text-wipe${className === undefined ? '' : ` ${className}`}`}
      aria-hidden="true"
      style={{ ['--wipe-settle' as string]: `${SETTLE_MS}ms` }}
    >
      <span ref={nextLayer} className="text-wipe-layer is-next">
        {next}
      </span>
      {hasPrevious && (
        <span ref={previousLayer} className="text-wipe-layer is-previous">
          {previous}
        </span>
      )}
      <span ref={bar} className="text-wipe-bar" />
    </div>
  );
}
