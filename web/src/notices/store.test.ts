// Notice store: replacement, lifetime, crowding and callbacks; the banner slot's choice.
import { describe, expect, it, vi } from 'vitest';
import { chooseBanner } from './banner';
import { NoticeStore, type Notice } from './store';

function fixture() {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  const store = new NoticeStore({
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
  const keys = () => store.getNotices().map((n) => n.key);
  return { store, keys };
}
const n = (key: string, extra: Partial<Notice> = {}): Notice => ({ key, kind: 'info', text: key, ...extra });

describe('NoticeStore', () => {
  it('keeps the lifetime of an unchanged notice and restarts it for a new text', () => {
    const { store, keys } = fixture();
    store.notify(n('a'));
    vi.advanceTimersByTime(5_000);
    store.notify(n('a', { action: { label: 'x', run: () => {} } }));
    expect(store.getDismissAt('a')).toBe(7_000);
    expect(store.getNotices()[0]?.action?.label).toBe('x');
    vi.advanceTimersByTime(2_000);
    expect(keys()).toEqual([]);

    store.notify(n('b'));
    vi.advanceTimersByTime(5_000);
    store.notify(n('b', { text: 'other' }));
    expect(store.getDismissAt('b')).toBe(19_000);
    vi.advanceTimersByTime(6_999);
    expect(keys()).toEqual(['b']);
    vi.useRealTimers();
  });

  it('crowds out the oldest transient notice; persistent ones stay and keep their place', () => {
    const { store, keys } = fixture();
    const crowded = vi.fn();
    store.notify(n('p', { persistent: true }));
    store.notify(n('t1', { onExpire: crowded, onClose: crowded }));
    store.notify(n('t2'));
    store.notify(n('t3'));
    store.notify(n('t4'));
    expect(keys()).toEqual(['p', 't2', 't3', 't4']);
    // Replacing keeps the place.
    store.notify(n('t2', { kind: 'error' }));
    expect(keys()).toEqual(['p', 't2', 't3', 't4']);
    vi.advanceTimersByTime(60_000);
    expect(keys()).toEqual(['p']);
    expect(store.getDismissAt('p')).toBeNull();
    expect(crowded).not.toHaveBeenCalled();
    vi.useRealTimers();
  });

  it('calls onExpire once on expiry and nothing on dismiss; listeners see every change', () => {
    const { store } = fixture();
    const expire = vi.fn();
    const seen: string[][] = [];
    const off = store.onNoticesChanged((list) => seen.push(list.map((x) => x.key)));
    store.notify(n('a', { onExpire: expire }));
    store.notify(n('b', { onExpire: expire }));
    store.dismiss('b');
    store.dismiss('missing');
    vi.advanceTimersByTime(7_000);
    expect(expire).toHaveBeenCalledTimes(1);
    store.notifyIf(true, n('c'));
    store.notifyIf(false, n('c'));
    off();
    store.notify(n('d'));
    expect(seen).toEqual([['a'], ['a', 'b'], ['a'], [], ['c'], []]);
    vi.useRealTimers();
  });
});

describe('chooseBanner', () => {
  const own = { key: 'readiness:signed_out', kind: 'info', text: 'Sign in' };
  it('lets a non-dismissible persistent notice displace the view banner, a dismissible one only fill in', () => {
    const dismiss = vi.fn();
    const soft = n('soft', { persistent: true, kind: 'info', progress: 1.7 });
    const hard = n('hard', { persistent: true, dismissible: false, kind: 'warn' });
    expect(chooseBanner([soft], own, dismiss)).toBe(own);
    const filled = chooseBanner([soft, n('transient')], null, dismiss);
    expect([filled?.key, filled?.kind, filled?.progress]).toEqual(['soft', 'status', 1]);
    const forced = chooseBanner([soft, hard], own, dismiss);
    expect([forced?.key, forced?.kind, forced?.onDismiss]).toEqual(['hard', 'warn', undefined]);
    filled?.onDismiss?.();
    expect(dismiss).toHaveBeenCalledWith('soft');
    expect(chooseBanner([], null, dismiss)).toBeNull();
  });
});
