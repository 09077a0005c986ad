// The page's service base: the core's facts, the settings' override where the build allows it.
import { describe, expect, it, vi } from 'vitest';
import { createServiceBase, serviceBaseUrl, settingsServiceOverride } from './service';

const meta = (overrideAllowed: boolean) => ({ service_base_url: ' https://api.vendor.test/v1/ ', service_override: overrideAllowed });

describe('service base', () => {
  it.each([
    ['a build without the option ignores the override', false, 'http://127.0.0.1:5/v1', 'https://api.vendor.test/v1'],
    ['a build with it takes the override, trimmed', true, ' http://127.0.0.1:5/v1// ', 'http://127.0.0.1:5/v1'],
    ['a blank override leaves the core address', true, '   ', 'https://api.vendor.test/v1'],
  ])('%s', async (_name, allowed, override, expected) => {
    const base = createServiceBase(() => Promise.resolve(meta(allowed)));
    base.setOverride(override);
    expect(await base.baseUrl()).toBe(expected);
    expect(base.baseUrlFor({ service: { baseUrl: override } })).toBe(expected);
    expect(await base.overrideAllowed()).toBe(allowed);
  });

  it('asks the core once, tells listeners of a changed override and follows it', async () => {
    const ask = vi.fn(() => Promise.resolve(meta(true)));
    const base = createServiceBase(ask);
    const heard = vi.fn();
    const off = base.onChanged(heard);
    expect(await base.baseUrl()).toBe('https://api.vendor.test/v1');
    base.setOverride('http://localhost:9/v1');
    base.setOverride('http://localhost:9/v1');
    expect(heard).toHaveBeenCalledTimes(1);
    expect(await base.baseUrl()).toBe('http://localhost:9/v1');
    off();
    base.setOverride('');
    expect(heard).toHaveBeenCalledTimes(1);
    expect(await base.baseUrl()).toBe('https://api.vendor.test/v1');
    expect(ask).toHaveBeenCalledTimes(1);
  });

  it('a core that cannot answer is asked again; meanwhile the build constant (none here) stands', async () => {
    const ask = vi.fn().mockRejectedValueOnce(new Error('no core')).mockResolvedValue(meta(false));
    const base = createServiceBase(ask);
    expect(await base.baseUrl()).toBe('');
    expect(await base.baseUrl()).toBe('https://api.vendor.test/v1');
    expect(ask).toHaveBeenCalledTimes(2);
  });

  it('reads the override of a settings document', () => {
    expect(settingsServiceOverride({ service: { baseUrl: 'x' } })).toBe('x');
    expect(settingsServiceOverride({ service: { baseUrl: 5 } })).toBe('');
    expect(settingsServiceOverride(null)).toBe('');
    expect(serviceBaseUrl('http://a.test/v1/', false)).toBe('');
  });
});
