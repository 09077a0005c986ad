// Runs background work when the page is next idle (a zero-delay timer where the engine has no
// idle callbacks); the answer cancels it, after which the task never runs.

export interface IdleHost {
  requestIdleCallback?: (cb: () => void) => number;
  cancelIdleCallback?: (handle: number) => void;
  setTimeout: (cb: () => void, ms: number) => unknown;
  clearTimeout: (handle: never) => void;
}

export function whenIdleIn(host: IdleHost, task: () => void): () => void {
  let cancelled = false;
  const run = () => {
    if (!cancelled) {
      cancelled = true;
      task();
    }
  };
  if (typeof host.requestIdleCallback === 'function') {
    const handle = host.requestIdleCallback(run);
    return () => {
      cancelled = true;
      host.cancelIdleCallback?.(handle);
    };
  }
  const handle = host.setTimeout(run, 0);
  return () => {
    cancelled = true;
    host.clearTimeout(handle as never);
  };
}

export function whenIdle(task: () => void): () => void {
  return whenIdleIn(globalThis as unknown as IdleHost, task);
}
