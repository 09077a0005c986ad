// The updater facility over the core's updater commands: a check answers the update with its
// handle; its install follows the progress events of that handle only.

import type { UpdaterFound, UpdaterProgress } from '../../bridge/operations';
import type { FacilityEvent, FacilityUpdate, UpdaterFacility } from './appUpdate';

type Unlisten = () => void;

export interface UpdaterOps {
  updaterCheck(headers: Record<string, string>, timeoutMs: number): Promise<UpdaterFound | null>;
  updaterDownloadAndInstall(handle: number): Promise<void>;
  updaterClose(handle: number): Promise<void>;
  onUpdaterProgress(handler: (payload: UpdaterProgress) => void): Promise<Unlisten>;
}

function toEvent(payload: UpdaterProgress): FacilityEvent {
  if (payload.event === 'Started') return { event: 'Started', data: { contentLength: payload.data.contentLength } };
  if (payload.event === 'Progress') return { event: 'Progress', data: { chunkLength: payload.data.chunkLength } };
  return { event: 'Finished' };
}

export function createUpdaterFacility(ops: UpdaterOps, restart: () => Promise<void>): UpdaterFacility {
  return {
    restart,
    async check({ headers, timeoutMs }) {
      const found = await ops.updaterCheck(headers, timeoutMs);
      if (found === null) return null;
      let closed = false;
      const update: FacilityUpdate = {
        version: found.version,
        currentVersion: found.currentVersion,
        date: found.date,
        body: found.body,
        async downloadAndInstall(onEvent) {
          const unlisten = await ops.onUpdaterProgress((payload) => {
            if (payload.handle === found.handle) onEvent(toEvent(payload));
          });
          try {
            await ops.updaterDownloadAndInstall(found.handle);
          } finally {
            unlisten();
          }
        },
        async close() {
          if (closed) return;
          closed = true;
          await ops.updaterClose(found.handle);
        },
      };
      return update;
    },
  };
}
