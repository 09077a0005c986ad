import { describe, expect, it } from 'vitest';
import { checkProviderEndpoint } from './presets';
import { presets, PRESETS_DOC } from './presetsFixture.test-support';
import { classifyProviderFailure, failureParts, readProviderFailure } from './providerFailure';

describe('preset lookups', () => {
  it.each([
    ['https://api.openai.com/v1/', 'openai'],
    ['https://api.openai.com/v1/audio', 'openai'],
    ['https://api.openai.com/v2', 'custom'],
    ['', 'custom'],
    ['HTTP://LOCALHOST:11434/V1', 'ollama'],
    ['https://openrouter.ai/api/v1', 'openrouter'],
  ])('detectPresetForBaseUrl(%s) = %s', (url, id) => expect(presets.detectPresetForBaseUrl(url)).toBe(id));

  it.each([
    ['http://127.0.0.1:9/v1', { ok: true, loopback: true }],
    ['http://example.org/v1', { ok: false, reason: 'insecure_scheme' }],
    ['https://x.test/v1?a=1#f', { ok: false, reason: 'query_in_url' }],
    ['https://x.test/v1#f', { ok: false, reason: 'fragment_in_url' }],
    ['https://u:p@x.test/v1?a=1', { ok: false, reason: 'credentials_in_url' }],
    ['  ', { ok: false, reason: 'invalid_url' }],
  ])('checkProviderEndpoint(%s)', (url, want) => expect(checkProviderEndpoint(url)).toMatchObject(want));

  it('builds headers by auth kind and never for a blank key', () => {
    expect(presets.providerAuthHeaders('openai', '   ')).toEqual({});
    expect(presets.providerAuthHeaders('deepgram', ' k ')).toEqual({ Authorization: 'Token k' });
    expect(presets.providerAuthHeaders('elevenlabs', 'k')).toEqual({ 'xi-api-key': 'k' });
    expect(presets.providerAuthHeaders('unknown', 'k')).toEqual({ Authorization: 'Bearer k' });
  });

  it.each([
    ['fireworks', false, 'no_wire'],
    ['deepgram', false, 'unverified'],
    ['openai', true, undefined],
    ['custom', true, undefined],
    ['nope', false, 'no_wire'],
  ])('presetTranscriptionSupport(%s)', (id, supported, reason) => {
    const support = presets.presetTranscriptionSupport(id);
    expect([support.supported, support.reason]).toEqual([supported, reason]);
  });

  it('key policy, URLs, reasoning and identity', () => {
    expect(presets.isProviderKeyRequired('custom', 'http://127.0.0.1:8/v1')).toBe(false);
    expect(presets.isProviderKeyRequired('custom', 'https://x.test/v1')).toBe(true);
    expect(presets.keyCheckUrl('https://openrouter.ai/api/v1/', 'openrouter')).toBe('https://openrouter.ai/api/v1/key');
    expect(presets.keyCheckUrl('http://localhost:11434/v1', 'ollama')).toBe(null);
    expect(presets.keyCheckUrl('https://api.openai.com/v1', 'openai')).toBe('https://api.openai.com/v1/models');
    expect(presets.transcriptionModelsListUrl('https://openrouter.ai/api/v1', 'openrouter')).toBe(
      'https://openrouter.ai/api/v1/models?output_modalities=transcription',
    );
    expect(presets.presetReasoningLevels('openai')).toEqual(['low']);
    expect(presets.presetReasoningLevels('ollama')).toEqual(['low', 'medium', 'high']);
    expect(presets.presetReasoningParameters('ollama', 'low')).toEqual({});
    expect(presets.providerIdentity({ id: 'p1', baseUrl: ' HTTPS://X.test/V1/ ' })).toBe('p1|https://x.test/v1');
    expect(presets.presetDisplayName('mystery')).toBe('mystery');
  });
});

describe('provider failure classification', () => {
  const signals = PRESETS_DOC.failureSignals;
  const classify = (status: number, body: string) => {
    const { codes, message } = failureParts(body.slice(0, 4096));
    return classifyProviderFailure(status, codes, message, signals);
  };
  it.each([
    [401, '{}', 'key_invalid', false],
    [401, '{"error":{"code":"insufficient_quota"}}', 'quota_exhausted', false],
    [403, '{"error":{"code":"invalid_api_key"}}', 'key_invalid', false],
    [403, '{"error":{"message":"Invalid API key provided"}}', 'provider_failed', false],
    [404, '{"error":{"message":"The model foo does not exist"}}', 'model_missing', false],
    [404, '<html>Not Found</html>', 'endpoint_missing', false],
    [429, '', 'rate_limited', true],
    [503, '', 'provider_failed', true],
    [302, '{"error":{"code":"insufficient_quota"}}', 'redirect', false],
    [500, '{"error":{"code":"insufficient_quota"}}', 'quota_exhausted', false],
  ])('%d %s → %s', (status, body, code, retryable) => expect(classify(status, body)).toEqual({ code, retryable, status }));

  it('matches only the first 4,096 characters and redacts the key from the detail', async () => {
    const long = `{"error":{"message":"${'x'.repeat(5000)} does not exist model"}}`;
    expect(classify(404, long).code).toBe('endpoint_missing');
    const { failure, detail } = await readProviderFailure(
      new Response('{"error":"bad key sk-secret\n\n here"}', { status: 400 }),
      ' sk-secret ',
      signals,
    );
    expect(failure.code).toBe('provider_failed');
    expect(detail).toBe('{"error":"bad key [redacted] here"}');
  });
});
