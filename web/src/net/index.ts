// The page's network layer: `appFetch` (through the core inside the app, the page's fetch
// outside) and the resilient fetches for the vendor's service and own-key providers.

import { bridge } from '../bridge';
import { createShellFetch, type AppFetchInit } from './appFetch';
import { providerFetch, vendorFetch, type ResilientInit, type Transport } from './resilientFetch';

let shellFetch: Transport | null = null;

export function appFetch(input: RequestInfo | URL, init?: AppFetchInit): Promise<Response> {
  const b = bridge();
  if (!b.insideShell()) return fetch(input, init);
  shellFetch ??= createShellFetch((cmd, args) => b.invoke(cmd, args));
  return shellFetch(input, init);
}

// Redirects are answered, never followed: a key in a header must not travel to where a server
// points it.
export const fetchVendor = (input: RequestInfo | URL, init: ResilientInit): Promise<Response> =>
  vendorFetch(appFetch, input, { maxRedirections: 0, ...init });
export const fetchProvider = (input: RequestInfo | URL, init: ResilientInit): Promise<Response> =>
  providerFetch(appFetch, input, { maxRedirections: 0, ...init });

export { bearerHeader } from './resilientFetch';
export { TimeoutError, TIMEOUT_MESSAGE } from './errors';
export { PROFILES, type ProfileName } from './profiles';
export * from './service';
