// The update check and the per-window install controller around the updater facility.
//
// Install snapshot phases:  idle --install--> downloading --finished/completed--> installing
//                                                  \--error--> failed --install--> downloading
// "installing" lasts until the process restarts.

export type UpdateProgressEvent =
  | { kind: 'started'; total: number | null }
  | { kind: 'progress'; downloaded: number; total: number | null }
  | { kind: 'finished' };

export interface AppUpdate {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string;
  downloadAndInstall(onProgress: (event: UpdateProgressEvent) => void): Promise<void>;
  close(): Promise<void>;
}

// What the updater facility answers and takes; events as the facility sends them.
export type FacilityEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface FacilityUpdate {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  downloadAndInstall(onEvent: (event: FacilityEvent) => void): Promise<void>;
  close(): Promise<void>;
}

export interface UpdaterFacility {
  check(options: { headers: Record<string, string>; timeoutMs: number }): Promise<FacilityUpdate | null>;
  restart(): Promise<void>;
}

export type LogLevel = 'error' | 'warn' | 'info';
export type UpdateLog = (level: LogLevel, message: string) => void;

const TOKEN_WAIT_MS = 5000;
const CHECK_TIMEOUT_MS = 5000;

function withinLimit<T>(promise: Promise<T>, ms: number): Promise<T | null> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      () => {
        clearTimeout(timer);
        resolve(null);
      },
    );
  });
}

export async function checkForAppUpdate(
  facility: UpdaterFacility,
  accessToken: () => Promise<string | null>,
): Promise<AppUpdate | null> {
  const token = await withinLimit(accessToken(), TOKEN_WAIT_MS);
  const headers: Record<string, string> = token ? { Authorization: `Bearer ${token}` } : {};
  const found = await facility.check({ headers, timeoutMs: CHECK_TIMEOUT_MS });
  if (found === null) return null;
  return {
    version: found.version,
    currentVersion: found.currentVersion,
    date: found.date ?? null,
    body: found.body ?? '',
    async downloadAndInstall(onProgress) {
      let downloaded = 0;
      let total: number | null = null;
      await found.downloadAndInstall((event) => {
        if (event.event === 'Started') {
          total = event.data.contentLength ?? null;
          onProgress({ kind: 'started', total });
        } else if (event.event === 'Progress') {
          downloaded += event.data.chunkLength;
          onProgress({ kind: 'progress', downloaded, total });
        } else {
          onProgress({ kind: 'finished' });
        }
      });
      await facility.restart();
    },
    close: () => found.close(),
  };
}

// The check used by the automatic checks: logs its answer once per change of text.
export function createLoggedCheck(check: () => Promise<AppUpdate | null>, log: UpdateLog) {
  let lastLogged: string | null = null;
  return async (): Promise<AppUpdate | null> => {
    const update = await check();
    const text = update
      ? `update check: ${update.version} available (current ${update.currentVersion})`
      : 'update check: up to date';
    if (text !== lastLogged) {
      lastLogged = text;
      log('info', text);
    }
    return update;
  };
}

export interface InstallSnapshot {
  phase: 'idle' | 'downloading' | 'installing' | 'failed';
  update: AppUpdate | null;
  downloaded: number;
  total: number | null;
}

const INITIAL: InstallSnapshot = { phase: 'idle', update: null, downloaded: 0, total: null };

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function createInstallController(log: UpdateLog) {
  let snapshot: InstallSnapshot = INITIAL;
  let inFlight: { update: AppUpdate; promise: Promise<void> } | null = null;
  const listeners = new Set<(s: InstallSnapshot) => void>();
  const set = (next: InstallSnapshot) => {
    snapshot = next;
    for (const listener of [...listeners]) listener(snapshot);
  };
  const busyWith = (update: AppUpdate) =>
    (inFlight !== null && inFlight.update === update) || (snapshot.phase === 'installing' && snapshot.update === update);

  return {
    getAppUpdateInstallSnapshot: () => snapshot,
    onAppUpdateInstallChanged(listener: (s: InstallSnapshot) => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    isAppUpdateInstallInProgress: () => inFlight !== null || snapshot.phase === 'installing',
    installAppUpdate(update: AppUpdate): Promise<void> {
      if (inFlight !== null) return inFlight.promise;
      if (snapshot.phase === 'installing') return Promise.resolve();
      set({ phase: 'downloading', update, downloaded: 0, total: null });
      const promise = (async () => {
        await Promise.resolve(); // registers the flight before any of it runs
        try {
          await update.downloadAndInstall((event) => {
            if (event.kind === 'started') set({ phase: 'downloading', update, downloaded: 0, total: event.total });
            else if (event.kind === 'progress')
              set({ phase: 'downloading', update, downloaded: event.downloaded, total: event.total });
            else set({ phase: 'installing', update, downloaded: 0, total: null });
          });
          if (snapshot.phase === 'downloading' && snapshot.update === update) {
            set({ phase: 'installing', update, downloaded: 0, total: null });
          }
        } catch (error) {
          set({ phase: 'failed', update, downloaded: 0, total: null });
          log('error', `app update installation failed: ${messageOf(error)}`);
          throw error;
        } finally {
          inFlight = null;
        }
      })();
      inFlight = { update, promise };
      return promise;
    },
    async closeAppUpdate(update: AppUpdate): Promise<void> {
      if (busyWith(update)) return;
      if (snapshot.update === update) set(INITIAL);
      await update.close().catch(() => undefined);
    },
  };
}

export type InstallController = ReturnType<typeof createInstallController>;
