import { describe, expect, it } from 'vitest';
import { latestRead } from './useDictationState';

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('latestRead', () => {
  it('takes only the latest answer, whatever order the answers come in', async () => {
    const pending: Array<{ resolve: (v: string) => void; reject: (e: unknown) => void }> = [];
    const taken: string[] = [];
    const failed: unknown[] = [];
    const read = latestRead(
      () => new Promise<string>((resolve, reject) => pending.push({ resolve, reject })),
      (v) => taken.push(v),
      (e) => failed.push(e),
    );
    read(); // before the sign-out
    read(); // after it
    pending[1]!.resolve('signed out');
    pending[0]!.resolve('signed in');
    await settle();
    expect(taken).toEqual(['signed out']);

    read();
    read();
    pending[2]!.reject(new Error('stale failure'));
    pending[3]!.reject(new Error('keyring locked'));
    await settle();
    expect(failed.map((e) => (e as Error).message)).toEqual(['keyring locked']);
  });
});
