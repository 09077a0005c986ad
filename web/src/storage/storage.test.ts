// Stored values with their memory fallback, the factory-reset rules and idle scheduling.
import { describe, expect, it, vi } from 'vitest';
import { whenIdleIn, type IdleHost } from './idle';
import { createStoredValues, DICT_FAILURE_DISMISSED_KEY, FACTORY_RESET_FOLLOWER_KEY } from './storage';

class MemoryStorage {
  map = new Map<string, string>();
  failReads = false;
  failWrites = false;
  get length() {
    return this.map.size;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k: string) {
    if (this.failReads) throw new Error('read denied');
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new Error('quota');
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  clear() {
    this.map.clear();
  }
}

describe('stored values', () => {
  it('keep working from memory when local storage is disabled, until the page reloads', () => {
    const page = createStoredValues(() => {
      throw new Error('disabled');
    }, () => null);
    page.writeStored('orvi-typing.x', '1');
    expect(page.readStored('orvi-typing.x')).toBe('1');
    page.removeStored('orvi-typing.x');
    expect(page.readStored('orvi-typing.x')).toBeNull();
    const reloaded = createStoredValues(() => null, () => null);
    page.writeStored('k', 'v');
    expect(reloaded.readStored('k')).toBeNull();
  });

  it('answer the memory copy when a read fails after a good probe, and swallow failing writes', () => {
    const local = new MemoryStorage();
    const page = createStoredValues(() => local, () => null);
    page.writeStored('k', 'v1');
    expect(local.map.get('k')).toBe('v1');
    local.failWrites = true;
    page.writeStored('k', 'v2');
    local.failReads = true;
    expect(page.readStored('k')).toBe('v2');
    expect(local.map.has('__ctx_probe__')).toBe(false);
  });

  it('clear the app keys and the session on a factory reset, but keep the update keys', () => {
    const local = new MemoryStorage();
    const session = new MemoryStorage();
    const page = createStoredValues(() => local, () => session);
    page.writeStored(DICT_FAILURE_DISMISSED_KEY, 'fp');
    page.writeStored('orvi.updates.dismissed-version', '2.2.0');
    page.markFactoryResetFollower();
    session.setItem('orvi-token', 'window-secret');
    expect(session.map.get(FACTORY_RESET_FOLLOWER_KEY)).toBe('1');
    page.clearLocalAppData();
    expect([...session.map.entries()]).toEqual([['orvi-token', 'window-secret']]); // the page can still reconnect
    expect([...local.map.keys()]).toEqual(['orvi.updates.dismissed-version']);
    expect(page.readStored(DICT_FAILURE_DISMISSED_KEY)).toBeNull();
    expect(page.takeFactoryResetFollower()).toBe(false);
    page.markFactoryResetFollower();
    expect([page.takeFactoryResetFollower(), page.takeFactoryResetFollower()]).toEqual([true, false]);
  });
});

describe('whenIdle', () => {
  it('runs once when idle and never after cancel, with or without idle callbacks', () => {
    vi.useFakeTimers();
    const plain: IdleHost = { setTimeout: (cb, ms) => setTimeout(cb, ms), clearTimeout: (h) => clearTimeout(h) };
    const ran = vi.fn();
    whenIdleIn(plain, ran);
    whenIdleIn(plain, () => ran('cancelled'))();
    vi.runAllTimers();
    expect(ran.mock.calls).toEqual([[]]);

    const idle: Array<() => void> = [];
    const withIdle: IdleHost = {
      ...plain,
      requestIdleCallback: (cb) => idle.push(cb),
      cancelIdleCallback: () => {},
    };
    const cancel = whenIdleIn(withIdle, () => ran('idle-cancelled'));
    whenIdleIn(withIdle, () => ran('idle'));
    cancel();
    for (const cb of idle) cb();
    expect(ran.mock.calls).toEqual([[], ['idle']]);
    vi.useRealTimers();
  });
});
