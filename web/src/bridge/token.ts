// The window token: the app puts it into the page address as "#orvi-token=<token>". It is read
// once, kept in sessionStorage so a reload still works, and removed from the visible address.

export const TOKEN_FRAGMENT_KEY = 'orvi-token';
export const TOKEN_STORAGE_KEY = 'orvi-token';

export interface TokenLocation {
  readonly hash: string;
  readonly pathname: string;
  readonly search: string;
}

export interface TokenHistory {
  readonly state: unknown;
  replaceState(data: unknown, unused: string, url?: string): void;
}

export interface TokenStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The token in a fragment like "#orvi-token=ab12" (other fragment parameters are kept apart). */
export function tokenFromFragment(hash: string): { token: string | null; rest: string } {
  const params = new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
  const token = params.get(TOKEN_FRAGMENT_KEY);
  params.delete(TOKEN_FRAGMENT_KEY);
  const rest = params.toString();
  return { token: token !== null && token !== '' ? token : null, rest: rest === '' ? '' : `#${rest}` };
}

/**
 * Reads the token from the address, else from storage. A token found in the address is stored
 * and dropped from the address; storage failures (disabled storage) leave the token usable.
 */
export function takeToken(
  location: TokenLocation,
  history: TokenHistory | null,
  storage: TokenStorage | null,
): string | null {
  const { token, rest } = tokenFromFragment(location.hash);
  if (token !== null) {
    try {
      storage?.setItem(TOKEN_STORAGE_KEY, token);
    } catch {
      // Storage unavailable: the token still works until the page is reloaded.
    }
    history?.replaceState(history.state, '', `${location.pathname}${location.search}${rest}`);
    return token;
  }
  try {
    const stored = storage?.getItem(TOKEN_STORAGE_KEY) ?? null;
    return stored !== null && stored !== '' ? stored : null;
  } catch {
    return null;
  }
}
