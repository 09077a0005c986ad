// The page's account client, made on first use over the page's bridge, network layer and notices.

import { operations } from '../bridge';
import { currentLocale, translate } from '../i18n/locale';
import { BUILD_SERVICE_BASE_URL, fetchVendor, serviceBaseUrl } from '../net';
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

let base: Promise<string> | null = null;

/**
 * The service base address: the build's constant, or, when the build has none, the core's (which
 * is the one the core itself signs in and refreshes against).
 */
export function accountBaseUrl(): Promise<string> {
  if (BUILD_SERVICE_BASE_URL !== '') return Promise.resolve(serviceBaseUrl());
  if (base === null) {
    const asked = operations()
      .getAppMetadata()
      .then((meta) => {
        const value = (meta as { service_base_url?: unknown }).service_base_url;
        return typeof value === 'string' ? serviceBaseUrl(value, true) : '';
      });
    base = asked;
    asked.catch(() => {
      if (base === asked) base = null;
    });
  }
  return base;
}
