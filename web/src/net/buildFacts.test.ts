// The build fingerprint's service address, over the real core header and the real index.html.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { buildServiceBaseUrl, builtInServiceBaseUrl, CORE_SERVICE_HEADER, fillFingerprint } from './buildFacts';

const web = resolve(import.meta.dirname, '..', '..');
const header = () => readFileSync(resolve(web, CORE_SERVICE_HEADER), 'utf8');
const fingerprintOf = (html: string) => /name="orvi-typing-build-fingerprint" content="([^"]*)"/.exec(html)?.[1];

describe('build fingerprint', () => {
  it("names the core's built-in service in index.html", () => {
    const html = fillFingerprint(readFileSync(resolve(web, 'index.html'), 'utf8'), buildServiceBaseUrl(undefined, header));
    expect(fingerprintOf(html)).toBe('ORVI_TYPING_BUILD_FINGERPRINT=service=https://api.orvi-daruza.de/v1;channel=direct;version=2.1.0;');
  });

  it.each([
    ['http://127.0.0.1:8080/v1/', 'http://127.0.0.1:8080/v1'],
    ['  ', 'https://api.orvi-daruza.de/v1'],
    ['', 'https://api.orvi-daruza.de/v1'],
  ])('override %j gives %s', (override, want) => expect(buildServiceBaseUrl(override, header)).toBe(want));

  it('refuses a header without the address instead of building an empty fingerprint', () => {
    expect(() => builtInServiceBaseUrl('inline constexpr int kOther = 1;')).toThrow(/kBuiltInServiceBaseUrl/);
    expect(() => builtInServiceBaseUrl('kBuiltInServiceBaseUrl = "not a url"')).toThrow();
  });
});
