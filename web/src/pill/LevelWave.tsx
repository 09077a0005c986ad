// The level bars of a recording: 16 bands per `pill:levels` event mapped onto the bars, eased
// per animation frame; the loop stops once every bar has settled and restarts with the next event.

import { useEffect, useRef } from 'react';
import { levelTargets, stepBar, type BarMotion } from './pillState';
import type { LevelFeed } from './usePillPage';

export function LevelWave({ feed, bars, paused, className }: { feed: LevelFeed; bars: number; paused: boolean; className?: string }) {
  const refs = useRef<(HTMLSpanElement | null)[]>([]);
  const pausedRef = useRef(paused);
  pausedRef.current = paused;
  useEffect(() => {
    const motion: BarMotion[] = Array.from({ length: bars }, () => ({ smoothed: 0, height: 0 }));
    const drawn: number[] = Array.from({ length: bars }, () => -1);
    let frame = 0;
    let last = 0;
    const tick = (now: number) => {
      const dt = last === 0 ? 1 / 60 : Math.min(0.1, (now - last) / 1000);
      last = now;
      const targets = levelTargets(feed.levels, bars, feed.paused || pausedRef.current);
      let moving = false;
      for (let i = 0; i < bars; i++) {
        const next = stepBar(motion[i]!, targets[i]!, dt);
        motion[i] = next;
        const goal = Math.pow(targets[i]!, 0.7);
        const reached = next.height === goal;
        if (!reached) moving = true;
        if (Math.abs(next.height - drawn[i]!) >= 0.0005 || reached) {
          drawn[i] = next.height;
          const el = refs.current[i];
          if (el) el.style.transform = `scaleY(${Math.max(0.08, next.height).toFixed(4)})`;
        }
      }
      frame = moving ? requestAnimationFrame(tick) : 0;
      if (!moving) last = 0;
    };
    const wake = () => {
      if (frame === 0) frame = requestAnimationFrame(tick);
    };
    wake();
    const unsubscribe = feed.subscribe(wake);
    return () => {
      unsubscribe();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [feed, bars]);
  return (
    <span className={className ?? 'pill-wave'} aria-hidden="true" data-bars={bars}>
      {Array.from({ length: bars }, (_, i) => (
        <span key={i} className="pill-bar" ref={(el) => void (refs.current[i] = el)} />
      ))}
    </span>
  );
}
