import { describe, expect, it } from 'vitest';
import type { ShortcutCaptured } from '../../bridge/operations';
import { startCaptureSession, type CaptureOps } from './captureSession';

function fakeCore(lateFirstStart = false) {
  const calls: string[] = [];
  const handlers = new Set<(p: ShortcutCaptured) => void>();
  let release: (() => void) | null = null;
  const ops: CaptureOps = {
    // The first start answers late: the stop that follows must still reach the core after it.
    setShortcutCapture: (active, id) =>
      new Promise<void>((resolve) => {
        const done = () => {
          calls.push(`${active ? 'on' : 'off'}:${id}`);
          resolve();
        };
        if (lateFirstStart && calls.length === 0 && release === null && active) release = done;
        else done();
      }),
    onShortcutCaptured: async (handler) => {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
  };
  const emit = (p: ShortcutCaptured) => [...handlers].forEach((h) => h(p));
  return { ops, calls, emit, releaseFirst: () => release?.() };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('capture session', () => {
  it('reaches the core in order even when a start answers late', async () => {
    const core = fakeCore(true);
    const stopA = startCaptureSession(core.ops, () => {}, undefined, 'a');
    stopA();
    const stopB = startCaptureSession(core.ops, () => {}, undefined, 'b');
    await tick();
    expect(core.calls).toEqual([]);
    core.releaseFirst();
    await tick();
    expect(core.calls).toEqual(['on:a', 'off:a', 'on:b']);
    stopB();
    await tick();
    expect(core.calls.at(-1)).toBe('off:b');
  });

  it('hands over only its own accelerators, and none after it stopped', async () => {
    const core = fakeCore();
    const got: string[] = [];
    const stop = startCaptureSession(core.ops, (a) => got.push(a), undefined, 'mine');
    await tick();
    core.emit({ sessionId: 'other', accelerator: 'CmdOrCtrl+K' });
    core.emit({ sessionId: 'mine', accelerator: 'CmdOrCtrl+Alt+R' });
    stop();
    core.emit({ sessionId: 'mine', accelerator: 'F9' });
    expect(got).toEqual(['CmdOrCtrl+Alt+R']);
  });

  it('passes a refused start on as a message', async () => {
    const errors: string[] = [];
    const ops: CaptureOps = {
      setShortcutCapture: (active) => (active ? Promise.reject('Windows shortcut recording is unavailable in this session.') : Promise.resolve()),
      onShortcutCaptured: async () => () => {},
    };
    startCaptureSession(
      ops,
      () => {},
      (m) => errors.push(m),
      'x',
    );
    await tick();
    await tick();
    expect(errors).toEqual(['Windows shortcut recording is unavailable in this session.']);
  });

  it('reports a failed stop even after the session ended', async () => {
    const errors: string[] = [];
    const ops: CaptureOps = {
      setShortcutCapture: (active) => (active ? Promise.resolve() : Promise.reject(new Error('Shortcut recording lock failed.'))),
      onShortcutCaptured: async () => () => {},
    };
    const stop = startCaptureSession(
      ops,
      () => {},
      (m) => errors.push(m),
      'y',
    );
    await tick();
    stop();
    await tick();
    await tick();
    expect(errors).toEqual(['Shortcut recording lock failed.']);
  });
});
