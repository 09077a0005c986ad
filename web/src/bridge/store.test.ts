// The page's store file: one load per file, a failed load retried, absent keys read as null.
import { describe, expect, it } from 'vitest';
import { storeFile } from './store';

function fakeShell(failLoads = 0) {
  const sent: Array<[string, unknown]> = [];
  const entries = new Map<string, unknown>();
  let loadsLeftToFail = failLoads;
  const invoke = <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    sent.push([cmd, args]);
    if (cmd === 'plugin:store|load') {
      if (loadsLeftToFail-- > 0) return Promise.reject(new Error('Command plugin:store|load not allowed by ACL'));
      return Promise.resolve(4 as T);
    }
    const key = String(args['key']);
    if (cmd === 'plugin:store|get') return Promise.resolve((entries.has(key) ? [entries.get(key), true] : [null, false]) as T);
    if (cmd === 'plugin:store|set') entries.set(key, args['value']);
    return Promise.resolve(null as T);
  };
  return { sent, invoke };
}

describe('storeFile', () => {
  it('loads once and addresses the store by the answered id', async () => {
    const shell = fakeShell();
    const file = storeFile(shell.invoke, 'catalog.json', { autoSave: false });
    expect(await Promise.all([file.get('entry'), file.get('other')])).toEqual([null, null]);
    await file.set('entry', { schema: 14 });
    await file.save();
    expect(await file.get('entry')).toEqual({ schema: 14 });
    expect(shell.sent.filter(([cmd]) => cmd === 'plugin:store|load')).toEqual([
      ['plugin:store|load', { path: 'catalog.json', options: { autoSave: false } }],
    ]);
    expect(shell.sent.slice(3, 5)).toEqual([
      ['plugin:store|set', { rid: 4, key: 'entry', value: { schema: 14 } }],
      ['plugin:store|save', { rid: 4 }],
    ]);
  });

  it('a refused load fails the call and is tried again by the next one', async () => {
    const shell = fakeShell(1);
    const file = storeFile(shell.invoke, 'settings.json');
    await expect(file.set('settings.backup', { a: 1 })).rejects.toThrow('not allowed by ACL');
    await file.set('settings.backup', { a: 1 });
    expect(await file.get('settings.backup')).toEqual({ a: 1 });
    expect(shell.sent.filter(([cmd]) => cmd === 'plugin:store|load')).toHaveLength(2);
  });
});
