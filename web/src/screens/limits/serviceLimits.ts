// Upload limits of the vendor transcription service, kept per service base URL in memory and in
// local storage. Refreshes for one base URL share a request; a refresh for another base URL
// makes an earlier one's answer stale (generation counter), so only the latest is published.

import { fetchVendor } from '../../net';
import type { ResilientInit } from '../../net/resilientFetch';
import { readStored, writeStored } from '../../storage/storage';

export interface ServiceLimits {
  baseUrl: string;
  maxFileBytes: number;
  maxBodyBytes: number;
  fetchedAt: number;
}

export const SERVICE_LIMITS_KEY = 'orvi-typing.service-limits.v1';
export const DEFAULT_MAX_FILE_BYTES = 26_214_400;

type Fetch = (input: string, init: ResilientInit) => Promise<Response>;
interface Store {
  readStored(key: string): string | null;
  writeStored(key: string, value: string): void;
}

const normalise = (baseUrl: string) => baseUrl.trim().replace(/\/+$/, '');
const isSize = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 1024;

export function parseServiceLimits(baseUrl: string, reply: unknown, now: number = Date.now()): ServiceLimits {
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) throw new Error('service-limits: kein Objekt');
  const { max_file_bytes: file, max_body_bytes: body } = reply as Record<string, unknown>;
  if (!isSize(file)) throw new Error('service-limits: max_file_bytes fehlt oder ist ungültig');
  if (!isSize(body)) throw new Error('service-limits: max_body_bytes fehlt oder ist ungültig');
  if (file > body) throw new Error('service-limits: max_file_bytes überschreitet max_body_bytes');
  return { baseUrl: normalise(baseUrl), maxFileBytes: file, maxBodyBytes: body, fetchedAt: now };
}

function storedRecord(text: string | null): ServiceLimits | null {
  if (text === null) return null;
  try {
    const entry = JSON.parse(text) as { schema?: unknown; limits?: Record<string, unknown> };
    const l = entry?.limits;
    if (entry?.schema !== 1 || !l || typeof l.baseUrl !== 'string') return null;
    if (typeof l.fetchedAt !== 'number' || !Number.isFinite(l.fetchedAt)) return null;
    if (!isSize(l.maxFileBytes) || !isSize(l.maxBodyBytes) || l.maxFileBytes > l.maxBodyBytes) return null;
    return { baseUrl: l.baseUrl, maxFileBytes: l.maxFileBytes, maxBodyBytes: l.maxBodyBytes, fetchedAt: l.fetchedAt };
  } catch {
    return null;
  }
}

function isAbort(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name;
  return name === 'AbortError' || name === 'TimeoutError';
}

export function createServiceLimits(fetcher: Fetch, store: Store, now: () => number = Date.now) {
  let current: ServiceLimits | null = null;
  let loaded = false;
  let inFlight: { baseUrl: string; result: Promise<ServiceLimits | null> } | null = null;
  let generation = 0;
  let lastError: string | null = null;
  const listeners = new Set<(limits: ServiceLimits | null) => void>();

  const publish = (limits: ServiceLimits | null) => {
    current = limits;
    for (const listener of [...listeners]) listener(limits);
  };
  const serviceLimitsFor = (baseUrl: string): ServiceLimits | null => {
    if (baseUrl.trim() === '' || current === null) return null;
    return normalise(baseUrl) === current.baseUrl ? current : null;
  };

  const run = async (base: string, mine: number): Promise<ServiceLimits | null> => {
    if (!loaded) {
      loaded = true;
      let text: string | null = null;
      try {
        text = store.readStored(SERVICE_LIMITS_KEY);
      } catch {
        text = null;
      }
      const stored = storedRecord(text);
      if (stored) publish(stored);
    }
    if (base === '') return current;
    try {
      const response = await fetcher(`${base}/capabilities`, { profile: 'metadata', headers: { accept: 'application/json' } });
      if (generation !== mine) {
        await response.body?.cancel().catch(() => undefined);
        return serviceLimitsFor(base);
      }
      if (!response.ok) {
        await response.body?.cancel().catch(() => undefined);
        lastError = `HTTP ${response.status}`;
        return serviceLimitsFor(base);
      }
      const limits = parseServiceLimits(base, await response.json(), now());
      if (generation !== mine) return serviceLimitsFor(base);
      lastError = null;
      publish(limits);
      try {
        store.writeStored(SERVICE_LIMITS_KEY, JSON.stringify({ schema: 1, limits }));
      } catch {
        // Kept in memory only.
      }
      return limits;
    } catch (error) {
      if (generation === mine) lastError = isAbort(error) ? 'Zeitüberschreitung' : error instanceof Error ? error.message : String(error);
      return serviceLimitsFor(base);
    }
  };

  return {
    refreshServiceLimits(baseUrl: string): Promise<ServiceLimits | null> {
      const base = normalise(baseUrl);
      if (inFlight !== null && inFlight.baseUrl === base) return inFlight.result;
      const mine = ++generation;
      const flight = { baseUrl: base, result: Promise.resolve<ServiceLimits | null>(null) };
      flight.result = run(base, mine).finally(() => {
        if (inFlight === flight) inFlight = null;
      });
      inFlight = flight;
      return flight.result;
    },
    serviceLimitsFor,
    serviceMaxFileBytes: (baseUrl: string) => serviceLimitsFor(baseUrl)?.maxFileBytes ?? DEFAULT_MAX_FILE_BYTES,
    serviceBodyLimitFor: (baseUrl: string) => serviceLimitsFor(baseUrl)?.maxBodyBytes ?? null,
    serviceBodyFits(baseUrl: string, size: number) {
      const limit = serviceLimitsFor(baseUrl)?.maxBodyBytes;
      return limit === undefined || size <= limit;
    },
    getServiceLimits: () => current,
    lastServiceLimitsError: () => lastError,
    onServiceLimitsChanged(listener: (limits: ServiceLimits | null) => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// The window's one instance, over the vendor fetch and the page's stored values.
const windowLimits = createServiceLimits((input, init) => fetchVendor(input, init), { readStored, writeStored });
export const {
  refreshServiceLimits,
  serviceLimitsFor,
  serviceMaxFileBytes,
  serviceBodyLimitFor,
  serviceBodyFits,
  getServiceLimits,
  lastServiceLimitsError,
  onServiceLimitsChanged,
} = windowLimits;
