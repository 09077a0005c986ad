// Ending a subscription whatever its state: arrived, still on its way, failed or page-local.
import { describe, expect, it } from 'vitest';
import { unsubscriber, unsubscribers, type Subscribed } from './subscription';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function pending() {
  let arrive: (u: () => void) => void = () => {};
  let fail: (e: unknown) => void = () => {};
  const promise = new Promise<() => void>((resolve, reject) => {
    arrive = resolve;
    fail = reject;
  });
  return { promise, arrive, fail };
}

describe('unsubscriber', () => {
  it.each<[string, (u: () => void) => Subscribed]>([
    ['that arrived before the end', (u) => Promise.resolve(u)],
    ['of the page', (u) => u],
  ])('ends a subscription %s at once and only once', async (_name, make) => {
    let calls = 0;
    const end = unsubscriber(make(() => void calls++));
    await flush();
    expect(calls).toBe(0);
    end();
    expect(calls).toBe(1);
    end();
    await flush();
    expect(calls).toBe(1);
  });

  it('ends a subscription that arrives after the end on its arrival', async () => {
    let calls = 0;
    const sub = pending();
    const end = unsubscriber(sub.promise);
    end();
    end();
    expect(calls).toBe(0);
    sub.arrive(() => void calls++);
    await flush();
    expect(calls).toBe(1);
  });

  it('takes a failed subscription without an unhandled rejection, and its end does nothing', async () => {
    const sub = pending();
    const end = unsubscriber(sub.promise);
    sub.fail(new Error('not allowed'));
    await flush();
    expect(() => end()).not.toThrow();
  });
});

describe('unsubscribers', () => {
  it('ends each in its order, the late ones on arrival', async () => {
    const order: string[] = [];
    const late = pending();
    const end = unsubscribers([Promise.resolve(() => void order.push('a')), late.promise, () => void order.push('c')]);
    await flush();
    end();
    expect(order).toEqual(['a', 'c']);
    late.arrive(() => void order.push('b'));
    await flush();
    expect(order).toEqual(['a', 'c', 'b']);
  });
});
