// The service the page talks to: the build's service base URL (an override is honoured only by
// builds that allow one, which the core reports at run time), the deployment targets and the
// distribution channel.

import { text } from '../i18n/locale';

declare const __ORVI_SERVICE_BASE_URL__: string;

export const BUILD_SERVICE_BASE_URL: string = typeof __ORVI_SERVICE_BASE_URL__ === 'string' ? __ORVI_SERVICE_BASE_URL__ : '';
const trimUrl = (url: string): string => url.trim().replace(/\/+$/, '');

export function serviceBaseUrl(override?: string | null, allowed: boolean = false): string {
  if (allowed && typeof override === 'string' && override.trim() !== '') return trimUrl(override);
  return trimUrl(BUILD_SERVICE_BASE_URL);
}

/** The service facts the core reports in its app metadata. */
export interface ServiceFacts {
  /** The core's service base address (already trimmed), '' when unknown. */
  coreBase: string;
  /** Whether this build lets `service.baseUrl` of the settings replace the base. */
  overrideAllowed: boolean;
}

export function serviceFactsOf(meta: unknown): ServiceFacts {
  const m = (typeof meta === 'object' && meta !== null ? meta : {}) as { service_base_url?: unknown; service_override?: unknown };
  return {
    coreBase: typeof m.service_base_url === 'string' ? trimUrl(m.service_base_url) : '',
    overrideAllowed: m.service_override === true,
  };
}

/** The `service.baseUrl` text of a settings document, '' when it has none. */
export function settingsServiceOverride(settings: unknown): string {
  const service = typeof settings === 'object' && settings !== null ? (settings as Record<string, unknown>)['service'] : null;
  const value = typeof service === 'object' && service !== null ? (service as Record<string, unknown>)['baseUrl'] : null;
  return typeof value === 'string' ? value : '';
}

/**
 * The page's service base: the override of the settings where the build allows one, else the
 * build's constant, else the core's address. The facts are asked once; listeners hear every
 * change of the override.
 */
export function createServiceBase(askFacts: () => Promise<unknown>) {
  let facts: Promise<ServiceFacts> | null = null;
  let known: ServiceFacts | null = null;
  let override = '';
  const listeners = new Set<() => void>();
  const readFacts = (): Promise<ServiceFacts> => {
    if (facts === null) {
      const asked = askFacts().then(serviceFactsOf);
      facts = asked;
      asked.then(
        (f) => {
          known = f;
        },
        () => {
          if (facts === asked) facts = null;
        },
      );
    }
    return facts;
  };
  const resolve = (f: ServiceFacts, text: string): string => serviceBaseUrl(text, f.overrideAllowed) || f.coreBase;
  return {
    facts: readFacts,
    /** The base for the current override; the build's constant when the core cannot say. */
    baseUrl: (): Promise<string> =>
      readFacts().then(
        (f) => resolve(f, override),
        () => serviceBaseUrl(),
      ),
    /** The base for a given settings document, once the facts are known ('' before). */
    baseUrlFor: (settings: unknown): string => (known === null ? serviceBaseUrl() : resolve(known, settingsServiceOverride(settings))),
    overrideAllowed: (): Promise<boolean> => readFacts().then((f) => f.overrideAllowed),
    setOverride(text: string): void {
      if (text === override) return;
      override = text;
      for (const listener of [...listeners]) listener();
    },
    onChanged(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export type ServiceBase = ReturnType<typeof createServiceBase>;

const CHANNELS = {
  direct: { labelKey: 'channelDirect', updaterEnabled: true },
  store: { labelKey: 'channelStore', updaterEnabled: false },
} as const;

export type DistributionChannel = keyof typeof CHANNELS;

export function resolveChannel(name: string): DistributionChannel {
  if (name === 'direct' || name === 'store') return name;
  throw new Error(`Unbekannter Auslieferungskanal: ${name}`);
}

export const DISTRIBUTION_CHANNEL: DistributionChannel = resolveChannel('direct');
export const IS_STORE_CHANNEL = DISTRIBUTION_CHANNEL === 'store';
export const UPDATER_ENABLED = CHANNELS[DISTRIBUTION_CHANNEL].updaterEnabled;
export const channelLabel = (channel: DistributionChannel): string => text(CHANNELS[channel].labelKey);
