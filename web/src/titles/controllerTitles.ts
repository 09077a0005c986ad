// The controller window's title queue over the page's bridge, account, catalogue and network
// layer: it follows `dictation:state`, `transcribe:done` and `typing-action-completed`.

import { account, accountBaseUrl, serviceBase } from '../account';
import { operations, type DictationState } from '../bridge';
import { unsubscribers } from '../bridge/subscription';
import { catalog } from '../catalog';
import type { ChatRouteDeps } from '../llm/chatRoute';
import { fetchProvider, fetchVendor } from '../net';
import { loadPresets, presets, type FailureSignals, type Presets } from '../providers';
import { createTitleQueue, type MirroredState, type TitleRecord } from './titleJobs';

type Unlisten = () => void;

const NO_SIGNALS: FailureSignals = {
  quota: { codes: [], messages: [] },
  model: { codes: [], messages: [] },
  format: { codes: [], messages: [] },
  key: { codes: [], messages: [] },
};

/** The presets once the core answered; until then (or when it never does) none. */
function loadedPresets(): Presets | null {
  try {
    return presets();
  } catch {
    return null;
  }
}
export const failureSignals = (): FailureSignals => loadedPresets()?.presetFailureSignals() ?? NO_SIGNALS;

/** The route dependencies of the page; the vendor base is the core's when the build has none. */
export function pageRouteDeps(vendorBase: () => string): ChatRouteDeps {
  const ops = operations();
  return {
    presetById: (id) => loadedPresets()?.presetById(id) ?? null,
    failureSignals,
    vendorBaseUrl: (settings) => serviceBase().baseUrlFor(settings) || vendorBase(),
    getProviderApiKey: (providerId) => ops.getProviderApiKey(providerId),
    requestModelId: (baseUrl, purpose, signal) => catalog().requestModelId(baseUrl, purpose, signal),
    ensureAccessToken: async (baseUrl, signal) => {
      const cancelled = () => signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError');
      const race = <T>(work: Promise<T>): Promise<T> =>
        signal === undefined
          ? work
          : new Promise<T>((resolve, reject) => {
              if (signal.aborted) return reject(cancelled());
              signal.addEventListener('abort', () => reject(cancelled()), { once: true });
              work.then(resolve, reject);
            });
      await race(account().initAccount());
      if (signal?.aborted) throw cancelled();
      return race(account().getAccessToken(baseUrl));
    },
    fetchVendor: (url, init) => fetchVendor(url, init),
    fetchProvider: (url, init) => fetchProvider(url, init),
  };
}

const revisionOf = (state: DictationState): number | null => (typeof state['revision'] === 'number' ? state['revision'] : null);

/** Starts the controller's titles; answers the function that stops them. */
export function startControllerTitles(settings: () => Record<string, unknown>): Unlisten {
  const ops = operations();
  let mirrored: MirroredState | null = null;
  let lastRevision: number | null = null;
  let vendorBase = '';
  accountBaseUrl().then(
    (base) => {
      vendorBase = base;
    },
    () => {},
  );
  const queue = createTitleQueue({
    loadDictation: (id) => ops.loadDictation(id) as Promise<TitleRecord | null>,
    setModelTitle: (id, title) => ops.setDictationModelTitle(id, title),
    ownerIntent: (intent) => ops.ownerIntent(intent as { kind: string }),
    settings,
    accountGeneration: () => account().getAccountGeneration(),
    dictationState: () => mirrored,
    routes: pageRouteDeps(() => vendorBase),
    signals: failureSignals,
    now: () => performance.now(),
  });
  return unsubscribers([
    ops.onDictationState((state) => {
      const revision = revisionOf(state);
      if (revision !== null && lastRevision !== null && revision < lastRevision) return;
      if (revision !== null) lastRevision = revision;
      mirrored = state as MirroredState;
      queue.poke();
    }),
    ops.onTranscribeDone((payload) => {
      const id = payload?.dictationId;
      const text = payload?.response?.text;
      if (typeof id !== 'string' || id === '' || typeof text !== 'string') return;
      // The route needs the presets: the announcement waits for them (in order).
      void loadPresets()
        .catch(() => null)
        .then(() => queue.announce(id, text));
    }),
    // A text action ended: a title job held back by it may start.
    ops.onTypingActionCompleted(() => queue.poke()),
  ]);
}
