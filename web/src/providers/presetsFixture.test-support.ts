// The core's presets document as the core hands it to the front end (tests only).

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { createPresets, type PresetsDocument } from './presets';

const file = fileURLToPath(new URL('../../../src/provider_presets/provider_presets.json', import.meta.url));
const raw = JSON.parse(readFileSync(file, 'utf8')) as PresetsDocument;
export const PRESETS_DOC: PresetsDocument = { presets: raw.presets, failureSignals: raw.failureSignals };
export const presets = createPresets(PRESETS_DOC);
