// The service the page talks to: the build's service base URL (an override is honoured only by
// builds that allow one; this one does not), the deployment targets and the distribution channel.

import { pick } from '../i18n/locale';

declare const __ORVI_SERVICE_BASE_URL__: string;

export const BUILD_SERVICE_BASE_URL: string =
  typeof __ORVI_SERVICE_BASE_URL__ === 'string' ? __ORVI_SERVICE_BASE_URL__ : '';
export const SERVICE_OVERRIDE_ALLOWED = false;

const trimUrl = (url: string): string => url.trim().replace(/\/+$/, '');

export function serviceBaseUrl(override?: string | null, allowed: boolean = SERVICE_OVERRIDE_ALLOWED): string {
  if (allowed && typeof override === 'string' && override.trim() !== '') return trimUrl(override);
  return trimUrl(BUILD_SERVICE_BASE_URL);
}

export const DEPLOYMENT_TARGETS = {
  prod: { label: 'Produktion (oeffentliche App-API und Website)' },
  beta: { label: 'Beta-Kanal auf dem Live-Server (nur freigeschaltete Beta-Nutzer)' },
} as const;

const CHANNELS = {
  direct: { label: 'Direkt geladen', labelEn: 'Direct download', updaterEnabled: true },
  store: { label: 'Microsoft Store', labelEn: 'Microsoft Store', updaterEnabled: false },
} as const;

export type DistributionChannel = keyof typeof CHANNELS;

export function resolveChannel(name: string): DistributionChannel {
  if (name === 'direct' || name === 'store') return name;
  throw new Error(`Unbekannter Auslieferungskanal: ${name}`);
}

export const DISTRIBUTION_CHANNEL: DistributionChannel = resolveChannel('direct');
export const IS_STORE_CHANNEL = DISTRIBUTION_CHANNEL === 'store';
export const UPDATER_ENABLED = CHANNELS[DISTRIBUTION_CHANNEL].updaterEnabled;
export const channelLabel = (channel: DistributionChannel): string => pick(CHANNELS[channel].label, CHANNELS[channel].labelEn);
