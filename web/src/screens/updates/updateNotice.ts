// The update notice of the application window: shows one found update with "Update now",
// follows the install (progress, busy, failure) and remembers a closed version as dismissed.
// The notice owns the handle of the update it shows; every other handle is closed at once.

import type { Notice } from '../../notices/store';
import type { StoredValues } from '../../storage/storage';
import type { AppUpdate, InstallController, InstallSnapshot } from './appUpdate';
import type { UpdateNotification } from './autoCheck';
import { markUpdateNoticeDismissed, readDismissedUpdateVersion } from './schedule';

export const UPDATE_NOTICE_KEY = 'update-auto';

export interface UpdateNoticeTexts {
  updateAvailable: string; // with {version}
  updateNow: string;
  updateInstallFailed: string;
}

export interface NoticeSink {
  notify(notice: Notice): void;
  dismiss(key: string): void;
}

export function createUpdateNotice(
  sink: NoticeSink,
  controller: InstallController,
  values: StoredValues,
  texts: () => UpdateNoticeTexts,
) {
  let shown: AppUpdate | null = null;

  const render = (update: AppUpdate, snapshot: InstallSnapshot | null) => {
    const t = texts();
    const mine = snapshot !== null && snapshot.update === update;
    const phase = mine ? snapshot.phase : 'idle';
    const install = () => {
      controller.installAppUpdate(update).catch(() => undefined);
    };
    const base: Notice = {
      key: UPDATE_NOTICE_KEY,
      kind: 'info',
      text: t.updateAvailable.replace('{version}', update.version),
      persistent: true,
      action: { label: t.updateNow, run: install },
      onClose: () => {
        if (shown !== update) return;
        shown = null;
        markUpdateNoticeDismissed(values, update.version);
        void controller.closeAppUpdate(update);
      },
    };
    if (phase === 'downloading') {
      const ratio = snapshot!.total ? snapshot!.downloaded / snapshot!.total : 0;
      sink.notify({
        ...base,
        dismissible: false,
        progress: Math.min(1, Math.max(0, ratio)),
        action: { ...base.action!, loading: true },
      });
    } else if (phase === 'installing') {
      sink.notify({ ...base, dismissible: false, progress: 1, action: { ...base.action!, loading: true } });
    } else if (phase === 'failed') {
      sink.notify({
        ...base,
        kind: 'error',
        text: t.updateInstallFailed,
        onClose: () => {
          if (shown !== update) return;
          shown = null;
          void controller.closeAppUpdate(update);
        },
      });
    } else {
      sink.notify(base);
    }
  };

  const unsubscribe = controller.onAppUpdateInstallChanged((snapshot) => {
    if (shown !== null) render(shown, snapshot);
  });

  // The notify handler of the automatic checks: true when the notice took the handle.
  const notify = (n: UpdateNotification): boolean => {
    const { update } = n;
    if (readDismissedUpdateVersion(values) === n.version || controller.isAppUpdateInstallInProgress()) return false;
    if (shown !== null && shown.version === n.version) return shown === update;
    const older = shown;
    shown = update;
    if (older !== null) void controller.closeAppUpdate(older);
    render(update, controller.getAppUpdateInstallSnapshot());
    return true;
  };

  const dispose = () => {
    unsubscribe();
    if (shown !== null) {
      const update = shown;
      shown = null;
      void controller.closeAppUpdate(update);
    }
  };

  return { notify, dispose };
}
