// Service limits: reply validation, shared and stale refreshes, stored entry and errors.
import { describe, expect, it, vi } from 'vitest';
import { createServiceLimits, parseServiceLimits, SERVICE_LIMITS_KEY } from './serviceLimits';

function memoryStore(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return { map, readStored: (k: string) => map.get(k) ?? null, writeStored: (k: string, v: string) => void map.set(k, v) };
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

describe('parseServiceLimits', () => {
  it.each([
    [[], 'service-limits: kein Objekt'],
    [{ max_file_bytes: 1023, max_body_bytes: 4096 }, 'service-limits: max_file_bytes fehlt oder ist ungültig'],
    [{ max_file_bytes: 2048, max_body_bytes: 1024.5 }, 'service-limits: max_body_bytes fehlt oder ist ungültig'],
    [{ max_file_bytes: 2048, max_body_bytes: 1024 }, 'service-limits: max_file_bytes überschreitet max_body_bytes'],
  ])('%j', (reply, text) => {
    expect(() => parseServiceLimits('https://s', reply)).toThrow(text);
  });
  it('accepts equal sizes of 1024', () => {
    expect(parseServiceLimits(' https://s/ ', { max_file_bytes: 1024, max_body_bytes: 1024 }, 5)).toEqual({
      baseUrl: 'https://s',
      maxFileBytes: 1024,
      maxBodyBytes: 1024,
      fetchedAt: 5,
    });
  });
});

describe('refreshServiceLimits', () => {
  it('shares one request per normalised base URL and stores the answer', async () => {
    const fetcher = vi.fn(async () => json({ max_file_bytes: 2048, max_body_bytes: 4096 }));
    const store = memoryStore();
    const limits = createServiceLimits(fetcher, store, () => 7);
    const heard = vi.fn();
    limits.onServiceLimitsChanged(heard);
    const [a, b] = await Promise.all([limits.refreshServiceLimits('https://s/'), limits.refreshServiceLimits('https://s')]);
    expect(fetcher).toHaveBeenCalledOnce();
    expect(fetcher).toHaveBeenCalledWith('https://s/capabilities', { profile: 'metadata', headers: { accept: 'application/json' } });
    expect(a).toEqual(b);
    expect(heard).toHaveBeenCalledOnce();
    expect(limits.serviceMaxFileBytes('https://s/')).toBe(2048);
    expect(limits.serviceBodyFits('https://s', 4097)).toBe(false);
    expect(JSON.parse(store.map.get(SERVICE_LIMITS_KEY)!)).toEqual({ schema: 1, limits: a });
  });

  it('drops the answer of a base URL that was replaced meanwhile', async () => {
    let answerA!: (r: Response) => void;
    const fetcher = vi.fn((url: string) =>
      url.startsWith('https://a')
        ? new Promise<Response>((resolve) => (answerA = resolve))
        : Promise.resolve(json({ max_file_bytes: 3000, max_body_bytes: 3000 })),
    );
    const limits = createServiceLimits(fetcher, memoryStore());
    const a = limits.refreshServiceLimits('https://a');
    await limits.refreshServiceLimits('https://b');
    answerA(json({ max_file_bytes: 1024, max_body_bytes: 1024 }));
    expect(await a).toBeNull();
    expect(limits.getServiceLimits()?.baseUrl).toBe('https://b');
  });

  it('keeps the last good record and notes errors', async () => {
    const replies = [json({ max_file_bytes: 2048, max_body_bytes: 4096 }), json({}, 503), json({ max_file_bytes: 1 })];
    const limits = createServiceLimits(async () => replies.shift()!, memoryStore());
    await limits.refreshServiceLimits('https://s');
    expect(await limits.refreshServiceLimits('https://s')).toMatchObject({ maxFileBytes: 2048 });
    expect(limits.lastServiceLimitsError()).toBe('HTTP 503');
    await limits.refreshServiceLimits('https://s');
    expect(limits.lastServiceLimitsError()).toBe('service-limits: max_file_bytes fehlt oder ist ungültig');
    expect(limits.serviceMaxFileBytes('https://s')).toBe(2048);
    expect(limits.serviceMaxFileBytes('https://other')).toBe(26_214_400);
    expect(limits.serviceBodyFits('https://other', 10 ** 12)).toBe(true);
  });

  it('names a time-out and reads a valid stored entry on the first refresh only', async () => {
    const stored = { schema: 1, limits: { baseUrl: 'https://s', maxFileBytes: 5000, maxBodyBytes: 6000, fetchedAt: 1 } };
    const limits = createServiceLimits(
      async () => {
        throw new DOMException('aborted', 'AbortError');
      },
      memoryStore({ [SERVICE_LIMITS_KEY]: JSON.stringify(stored) }),
    );
    expect(await limits.refreshServiceLimits('https://s')).toEqual(stored.limits);
    expect(limits.lastServiceLimitsError()).toBe('Zeitüberschreitung');
    const broken = createServiceLimits(async () => json({}, 500), memoryStore({ [SERVICE_LIMITS_KEY]: '{"schema":2}' }));
    expect(await broken.refreshServiceLimits('')).toBeNull();
  });
});
