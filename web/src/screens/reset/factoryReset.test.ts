import { describe, expect, it } from 'vitest';
import { addressAfterReset, providerIdsOf, run_factory_reset, type ResetOperations } from './factoryReset';

function recorder(providerIds: string[], failing: Set<string> = new Set()) {
  const calls: string[] = [];
  const step = (name: string) => async () => {
    calls.push(name);
    if (failing.has(name)) throw new Error(`${name} failed`);
  };
  const named = (prefix: string) => async (id: string) => step(`${prefix}:${id}`)();
  const ops: ResetOperations = {
    providerIds,
    logout: step('logout'),
    deleteProviderKey: named('provider'),
    deleteLegacyApiKey: step('legacy'),
    deleteSearchKey: named('search'),
    deleteAllDictations: step('dictations'),
    deleteAllDictionaryData: step('dictionary'),
    disableLocalModels: step('models'),
    saveFreshSettings: step('settings'),
    clearLocalAppData: () => void calls.push('storage'),
    closeOtherChatWindows: step('close-others'),
    broadcastFactoryReset: step('broadcast'),
    reload: () => void calls.push('reload'),
  };
  return { ops, calls };
}

const DATA = ['dictations', 'dictionary', 'models', 'settings', 'storage'];
const SEARCH = ['search:exa', 'search:tavily', 'search:serper'];

describe('factory reset', () => {
  it('without providers deletes the legacy key and the three search keys, then reloads', async () => {
    const { ops, calls } = recorder([]);
    await run_factory_reset(ops);
    expect(calls).toEqual(['logout', 'legacy', ...SEARCH, ...DATA, 'close-others', 'broadcast', 'reload']);
  });

  it('a key that cannot be deleted leaves the data reset but the windows open', async () => {
    const { ops, calls } = recorder(['openai', 'groq'], new Set(['provider:openai', 'search:tavily']));
    await expect(run_factory_reset(ops)).rejects.toThrow('Factory reset could not remove credentials: API key of provider openai, search key tavily.');
    expect(calls).toEqual(['logout', 'provider:openai', 'provider:groq', 'legacy', ...SEARCH, ...DATA]);
  });

  it.each(['logout', 'dictations', 'settings', 'close-others'])('a failure of %s ends the reset there', async (name) => {
    const { ops, calls } = recorder([], new Set([name]));
    await expect(run_factory_reset(ops)).rejects.toThrow(`${name} failed`);
    expect(calls.at(-1)).toBe(name);
    expect(calls).not.toContain('reload');
  });

  it('reads provider ids and cleans the address', () => {
    expect(providerIdsOf({ providers: [{ id: 'a' }, { name: 'x' }, null, { id: 'b' }] })).toEqual(['a', 'b']);
    expect(providerIdsOf({})).toEqual([]);
    expect(addressAfterReset('http://127.0.0.1:5/index.html?mode=onboarding&startup_ms=9&capture=1&x=2#t')).toBe('http://127.0.0.1:5/index.html?x=2#t');
    expect(addressAfterReset('http://127.0.0.1:5/index.html?mode=onboarding#view=settings&page=Advanced&step=tour')).toBe(
      'http://127.0.0.1:5/index.html#view=settings&page=Advanced',
    );
    expect(addressAfterReset('http://127.0.0.1:5/index.html#step=login')).toBe('http://127.0.0.1:5/index.html');
  });
});
