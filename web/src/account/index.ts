// The page's account client, made on first use over the page's bridge, network layer and notices.

import { operations } from '../bridge';
import { currentLocale, translate } from '../i18n/locale';
import { createServiceBase, fetchVendor, type ServiceBase } from '../net';
import { notify } from '../notices/store';
import { readStored, removeStored, writeStored } from '../storage/storage';
import { createAccountClient, type AccountClient } from './accountClient';

export const ACCOUNT_IDENTITY = 'orvi-typing';
export const ACCOUNT_PROTOCOL = 'orvityping';

/** Offers a text as a file through a temporary object link. */
function offerDownload(text: string, type: string, fileName: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

let instance: AccountClient | null = null;

export function account(): AccountClient {
  instance ??= createAccountClient({
    identity: ACCOUNT_IDENTITY,
    protocol: ACCOUNT_PROTOCOL,
    commands: operations(),
    language: currentLocale,
    t: translate,
    notice: notify,
    resilientFetch: (url, init) => fetchVendor(url, init),
    // The desktop saves nothing itself: the export is offered as a download.
    saveAccountExport: async () => false,
    download: offerDownload,
    stored: { readStored, writeStored, removeStored },
  });
  return instance;
}

export * from './accountClient';

let services: ServiceBase | null = null;

/** The page's service base (the core's facts asked once). */
export function serviceBase(): ServiceBase {
  services ??= createServiceBase(() => operations().getAppMetadata());
  return services;
}

/**
 * The service base address: the settings' override where the build allows one, else the build's
 * constant, else the core's (which is the one the core itself signs in and refreshes against).
 */
export function accountBaseUrl(): Promise<string> {
  return serviceBase().baseUrl();
}
