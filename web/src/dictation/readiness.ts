// Whether the user can dictate now, and when not, what to set up first: the own provider when
// the model source is "byok", else the sign-in; then a microphone; a signed-in user whose
// catalogue offers no direct dictation dictates in the demo (mock transcription). A session that
// cannot be read because the keyring is locked or silent is not a sign-out. Unknown facts
// (the presets, a key's presence, the microphones, the catalogue not loaded yet) never hold
// the user back.

import { useEffect, useState } from 'react';
import { operations } from '../bridge';
import { catalog, offersDirectDictation, type Catalog } from '../catalog';
import { loadPresets, ownKeyTranscriptionReady, type Presets } from '../providers';

export type Readiness = 'ready' | 'no_microphone' | 'signed_out' | 'session_reading' | 'keyring_unavailable' | 'byok_incomplete' | 'demo';

export interface ReadinessFacts {
  signedIn: boolean;
  /** The stored session could not be read: the keyring is locked, missing or silent. */
  keyringUnavailable?: boolean;
  /** The stored session is still being read (a slow keyring may take seconds): no sign-out yet. */
  sessionReading?: boolean;
  settings: Record<string, unknown>;
  presets: Presets | null;
  /** The number of microphones; null while unknown. */
  microphones: number | null;
  catalogue: Catalog | null;
}

/** The providers' stored key marks: only a stored boolean counts as known. */
function keyMarks(settings: Record<string, unknown>): Map<string, boolean> {
  const marks = new Map<string, boolean>();
  const rows = Array.isArray(settings['providers']) ? (settings['providers'] as unknown[]) : [];
  for (const row of rows) {
    if (typeof row !== 'object' || row === null) continue;
    const { id, keyPresent } = row as { id?: unknown; keyPresent?: unknown };
    if (typeof id === 'string' && typeof keyPresent === 'boolean') marks.set(id, keyPresent);
  }
  return marks;
}

export function readinessOf(facts: ReadinessFacts): Readiness {
  const byok = facts.settings['modelSource'] === 'byok';
  if (byok) {
    const ready = facts.presets === null ? null : ownKeyTranscriptionReady(facts.settings, keyMarks(facts.settings), facts.presets);
    if (ready === false) return 'byok_incomplete';
  } else if (!facts.signedIn) {
    if (facts.keyringUnavailable === true) return 'keyring_unavailable';
    return facts.sessionReading === true ? 'session_reading' : 'signed_out';
  }
  if (facts.microphones === 0) return 'no_microphone';
  if (!byok && facts.catalogue !== null && !offersDirectDictation(facts.catalogue)) return 'demo';
  return 'ready';
}

/** The window's readiness: the presets once, the microphones at start and on focus, the catalogue as it changes. */
export function useReadiness(settings: Record<string, unknown>, signedIn: boolean, keyringUnavailable = false, sessionReading = false): Readiness {
  const [presets, setPresets] = useState<Presets | null>(null);
  const [microphones, setMicrophones] = useState<number | null>(null);
  const [catalogue, setCatalogue] = useState<Catalog | null>(() => catalog().getCatalog());
  useEffect(() => {
    let live = true;
    loadPresets().then(
      (p) => live && setPresets(p),
      () => {},
    );
    const count = () =>
      operations()
        .listMicrophones()
        .then(
          (list) => live && setMicrophones(Array.isArray(list) ? list.length : null),
          () => live && setMicrophones(null),
        );
    void count();
    window.addEventListener('focus', count);
    const off = catalog().onCatalogChanged((next) => live && setCatalogue(next));
    setCatalogue(catalog().getCatalog());
    return () => {
      live = false;
      window.removeEventListener('focus', count);
      off();
    };
  }, []);
  return readinessOf({ signedIn, keyringUnavailable, sessionReading, settings, presets, microphones, catalogue });
}
