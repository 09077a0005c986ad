// A number shown as it moves: the saved time of the statistics line counts from its old to its
// new value.

import { useEffect, useRef } from 'react';

/** Counts the saved time from the old to the new value over 400 ms, unless the range changed. */
export function useAnimatedValue(value: number | null, range: string | null, set: (v: number | null) => void) {
  const previous = useRef<{ value: number | null; range: string | null }>({ value, range });
  useEffect(() => {
    const before = previous.current;
    previous.current = { value, range };
    const reduced = typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
    if (value === null || before.value === null || before.range !== range || reduced || before.value === value) {
      set(value);
      return;
    }
    const from = before.value;
    const start = performance.now();
    let frame = 0;
    const step = (now: number) => {
      const t = Math.min(1, (now - start) / 400);
      set(Math.round(from + (value - from) * (1 - Math.pow(1 - t, 3))));
      if (t < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [value, range, set]);
}
