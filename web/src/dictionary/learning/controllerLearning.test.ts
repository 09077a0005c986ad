import { afterEach, describe, expect, it, vi } from 'vitest';

const presets = vi.hoisted(() => ({ load: vi.fn<() => Promise<unknown>>() }));

vi.mock('../../providers', () => ({
  loadPresets: () => presets.load(),
  presets: () => {
    throw new Error('provider presets are not loaded yet');
  },
}));
vi.mock('../../account', () => ({ account: () => ({}), accountBaseUrl: () => Promise.resolve('https://service.test/v1') }));
vi.mock('../../bridge', () => ({ operations: () => ({}), listen: vi.fn(), emitTo: vi.fn() }));

import { pageRoundDeps } from './controllerLearning';

const settled = async (promise: Promise<unknown>): Promise<boolean> => {
  let done = false;
  void promise.then(() => (done = true));
  for (let i = 0; i < 5; i++) await Promise.resolve();
  return done;
};

describe('the controller round dependencies', () => {
  afterEach(() => presets.load.mockReset());

  it('make a round wait for the provider presets its route is resolved from', async () => {
    let release: (value: unknown) => void = () => {};
    presets.load.mockReturnValue(new Promise((resolve) => (release = resolve)));
    const { ready } = pageRoundDeps();
    const waiting = ready();
    expect(await settled(waiting)).toBe(false);
    release({});
    expect(await settled(waiting)).toBe(true);
  });

  it('let a round go on after a failed presets load and ask again for the next one', async () => {
    presets.load.mockRejectedValueOnce(new Error('no presets')).mockResolvedValueOnce({});
    const { ready } = pageRoundDeps();
    await expect(ready()).resolves.toBeUndefined();
    await expect(ready()).resolves.toBeUndefined();
    expect(presets.load).toHaveBeenCalledTimes(2);
  });
});
