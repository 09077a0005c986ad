import { describe, expect, it } from 'vitest';
import { presets } from '../../../providers/presetsFixture.test-support';
import type { Settings } from '../../../settings/defaults';
import { addablePresets, addProvider, clampTextSlot, providersOf, removeProvider, slotOf, slotProviderOptions, withBaseUrl, withSlot } from './modelsLogic';

const lang = 'en' as const;
let n = 0;
const uuid = () => `id-${++n}`;
const base = {
  providers: [],
  byokSlots: { transcription: { provider: '', model: '' }, text: { provider: '', model: '', reasoning: 'low' } },
} as unknown as Settings;
const withTwo = () => addProvider(addProvider(base, 'openai', presets, uuid), 'groq', presets, uuid);

describe('models page rules', () => {
  it('offers used presets no more, but custom any number of times', () => {
    const s = withTwo();
    expect(addablePresets(providersOf(s), presets)).toEqual(['openrouter', 'mistral', 'deepseek', 'xai', 'ollama', 'lmstudio', 'custom']);
    expect(providersOf(addProvider(s, 'openai', presets, uuid))).toHaveLength(2);
    const customs = addProvider(addProvider(s, 'custom', presets, uuid), 'custom', presets, uuid);
    expect(providersOf(customs).map((p) => p.preset)).toEqual(['openai', 'groq', 'custom', 'custom']);
    expect(providersOf(s)[0]).toMatchObject({ name: 'OpenAI', baseUrl: 'https://api.openai.com/v1', enabled: true, keyPresent: false });
  });

  it('hides the other slot’s provider and greys disabled or audio-less ones', () => {
    let s = addProvider(withTwo(), 'deepseek', presets, uuid);
    const [openai, groq, deepseek] = providersOf(s);
    s = withSlot(s, 'transcription', { provider: openai!.id, model: 'whisper-1' });
    expect(slotProviderOptions(s, 'text', presets, lang).map((o) => o.value)).toEqual([groq!.id, deepseek!.id]);
    const transcription = slotProviderOptions(s, 'transcription', presets, lang);
    expect(transcription.find((o) => o.value === deepseek!.id)).toEqual({
      value: deepseek!.id,
      label: 'DeepSeek — This provider has no audio path.',
      disabled: true,
    });
  });

  it('empties both slots when their provider goes', () => {
    let s = withTwo();
    const id = providersOf(s)[0]!.id;
    s = withSlot(withSlot(s, 'transcription', { provider: id, model: 'a' }), 'text', { provider: id, model: 'b', reasoning: 'low' });
    const after = removeProvider(s, id);
    expect([slotOf(after, 'transcription'), slotOf(after, 'text')]).toEqual([
      { provider: '', model: '' },
      { provider: '', model: '', reasoning: 'low' },
    ]);
    expect(providersOf(after)).toHaveLength(1);
  });

  it('a custom address follows its preset; a level the provider lacks becomes low', () => {
    const s = addProvider(base, 'custom', presets, uuid);
    const id = providersOf(s)[0]!.id;
    expect(providersOf(withBaseUrl(s, id, 'http://localhost:11434/v1', presets))[0]?.preset).toBe('ollama');
    const providers = providersOf(addProvider(base, 'openai', presets, uuid));
    expect(clampTextSlot({ provider: providers[0]!.id, model: 'm', reasoning: 'high' }, providers, presets)).toEqual({
      slot: { provider: providers[0]!.id, model: 'm', reasoning: 'low' },
      reset: true,
    });
  });
});
