// Build facts of the front end, worked out when the pages are built (vite.config.ts): the
// service base address written into the build fingerprint of index.html. The address is the
// core's built-in one, read from the core's account protocol header, so that the fingerprint
// names the service the program talks to; ORVI_SERVICE_BASE_URL replaces it for builds that
// point elsewhere. Pure functions over texts: the config reads the files.

/** The core header that holds the built-in service base address, relative to web/. */
export const CORE_SERVICE_HEADER = '../src/account/detail/account_protocol.hpp';

const BUILT_IN = /kBuiltInServiceBaseUrl\s*=\s*"([^"\\]+)"/;

/** The built-in service base address of the core header's text; throws when it holds none. */
export function builtInServiceBaseUrl(headerText: string): string {
  const found = BUILT_IN.exec(headerText)?.[1]?.trim();
  if (found === undefined || !/^https?:\/\/[^\s/]+/.test(found)) {
    throw new Error(`${CORE_SERVICE_HEADER} holds no built-in service base address (kBuiltInServiceBaseUrl)`);
  }
  return found.replace(/\/+$/, '');
}

/** The build's service base address: the override when it is not blank, else the core's. */
export function buildServiceBaseUrl(override: string | undefined, headerText: () => string): string {
  if (override !== undefined && override.trim() !== '') return override.trim().replace(/\/+$/, '');
  return builtInServiceBaseUrl(headerText());
}

export const FINGERPRINT_PLACEHOLDER = '%ORVI_SERVICE_BASE_URL%';

/** index.html with the build's service base address in its fingerprint. */
export function fillFingerprint(html: string, serviceBaseUrl: string): string {
  return html.replaceAll(FINGERPRINT_PLACEHOLDER, serviceBaseUrl);
}
