// Token handling: reading the fragment, keeping it in session storage, cleaning the address.
import { describe, expect, it } from 'vitest';
import { takeToken, TOKEN_STORAGE_KEY } from './token';

function env(hash: string, stored: string | null, failingStorage = false) {
  const map = new Map<string, string>(stored === null ? [] : [[TOKEN_STORAGE_KEY, stored]]);
  const replaced: string[] = [];
  const storage = {
    getItem: (k: string) => {
      if (failingStorage) throw new Error('denied');
      return map.get(k) ?? null;
    },
    setItem: (k: string, v: string) => {
      if (failingStorage) throw new Error('denied');
      map.set(k, v);
    },
  };
  const history = { state: { kept: true }, replaceState: (_d: unknown, _u: string, url?: string) => void replaced.push(url ?? '') };
  const location = { hash, pathname: '/index.html', search: '?mode=settings' };
  return { map, replaced, token: () => takeToken(location, history, storage) };
}

describe('takeToken', () => {
  it.each([
    // hash, stored, expected token, stored afterwards, address after replaceState (null: untouched)
    ['#orvi-token=ab12', null, 'ab12', 'ab12', '/index.html?mode=settings'],
    ['#orvi-token=new', 'old', 'new', 'new', '/index.html?mode=settings'],
    ['#orvi-token=ab12&view=x', null, 'ab12', 'ab12', '/index.html?mode=settings#view=x'],
    ['', 'stored', 'stored', 'stored', null],
    ['#orvi-token=', 'stored', 'stored', 'stored', null],
    ['#other=1', null, null, undefined, null],
    ['', null, null, undefined, null],
  ] as const)('hash %j with stored %j', (hash, stored, token, after, address) => {
    const e = env(hash, stored);
    expect(e.token()).toBe(token);
    expect(e.map.get(TOKEN_STORAGE_KEY)).toBe(after);
    expect(e.replaced).toEqual(address === null ? [] : [address]);
  });

  it('keeps a token from the address usable when storage is unavailable', () => {
    const e = env('#orvi-token=ab12', null, true);
    expect(e.token()).toBe('ab12');
    expect(e.replaced).toEqual(['/index.html?mode=settings']);
    expect(env('', null, true).token()).toBeNull();
  });
});
