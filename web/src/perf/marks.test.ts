// Start-up marks print only with perf=1 and never throw.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mark } from './marks';

afterEach(() => vi.restoreAllMocks());

describe('mark', () => {
  it('prints the mark with perf=1 and stays quiet otherwise', () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    mark('bundle-eval', '?perf=1');
    mark('settings-ready', '?perf=0');
    expect(debug).toHaveBeenCalledTimes(1);
    expect(debug.mock.calls[0]?.[0]).toMatch(/^\[perf\] mark bundle-eval @ \d+\.\dms$/);
  });

  it('swallows a failing performance API', () => {
    vi.spyOn(performance, 'mark').mockImplementation(() => {
      throw new Error('no marks');
    });
    expect(() => mark('reveal-window', '?perf=1')).not.toThrow();
  });
});
