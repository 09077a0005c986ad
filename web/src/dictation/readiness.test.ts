import { describe, expect, it } from 'vitest';
import { presets } from '../providers/presetsFixture.test-support';
import type { Catalog } from '../catalog';
import { readinessOf, type ReadinessFacts } from './readiness';

const direct = { models: [{ id: 'dictation-direct-primary', kind: 'asr' }] } as unknown as Catalog;
const without = { models: [{ id: 'quick-1', kind: 'chat' }] } as unknown as Catalog;
const byok = (keyPresent?: boolean) => ({
  modelSource: 'byok',
  providers: [{ id: 'p', preset: 'openai', baseUrl: 'https://api.openai.com/v1', enabled: true, ...(keyPresent === undefined ? {} : { keyPresent }) }],
  byokSlots: { transcription: { provider: 'p', model: 'whisper-1' } },
});
const facts = (over: Partial<ReadinessFacts>): ReadinessFacts => ({ signedIn: true, settings: {}, presets, microphones: 1, catalogue: direct, ...over });

describe('readiness', () => {
  it.each<[string, Partial<ReadinessFacts>, string]>([
    ['signed in with a microphone and direct dictation', {}, 'ready'],
    ['signed out', { signedIn: false, microphones: 0 }, 'signed_out'],
    ['session still being read', { signedIn: false, sessionReading: true, microphones: 0 }, 'session_reading'],
    [
      'session read failed for the keyring while a read was under way',
      { signedIn: false, sessionReading: true, keyringUnavailable: true },
      'keyring_unavailable',
    ],
    ['session unreadable for a locked or silent keyring', { signedIn: false, keyringUnavailable: true, microphones: 0 }, 'keyring_unavailable'],
    ['own provider set up, keyring locked', { signedIn: false, keyringUnavailable: true, settings: byok(true) }, 'ready'],
    ['no microphone', { microphones: 0 }, 'no_microphone'],
    ['microphones not known yet', { microphones: null }, 'ready'],
    ['a catalogue without direct dictation', { catalogue: without }, 'demo'],
    ['no catalogue loaded', { catalogue: null }, 'ready'],
    ['own provider without its key, signed out', { signedIn: false, settings: byok(false) }, 'byok_incomplete'],
    ['own provider with its key needs no sign-in and no catalogue', { signedIn: false, settings: byok(true), catalogue: without }, 'ready'],
    ['own provider whose key is not known yet', { settings: byok() }, 'ready'],
    ['own provider before the presets are loaded', { settings: byok(false), presets: null }, 'ready'],
    ['own provider set up, no microphone', { settings: byok(true), microphones: 0 }, 'no_microphone'],
  ])('%s', (_name, over, want) => expect(readinessOf(facts(over))).toBe(want));
});
