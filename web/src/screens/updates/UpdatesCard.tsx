// The "Updates" card of Settings › Maintenance: the manual check, "Update now" with the install
// progress, and the daily automatic check switch.

import { useEffect, useState, useSyncExternalStore } from 'react';
import { operations } from '../../bridge';
import { fill, text } from '../../i18n/locale';
import { notify } from '../../notices/store';
import type { Settings } from '../../settings/defaults';
import { createUpdatesCard, installStatus, type CardState } from './updatesCard';
import { windowUpdates } from './windowUpdates';

export function UpdatesCard({ settings, onChange }: { settings: Settings; onChange: (next: Settings) => void }) {
  const { check, controller } = windowUpdates();
  const [model] = useState(() =>
    createUpdatesCard({
      check,
      controller,
      notify,
      texts: () => ({
        updateUpToDate: text('updateUpToDate'),
        updateCheckFailed: text('updateCheckFailed'),
        updateInstallFailed: text('updateInstallFailed'),
      }),
    }),
  );
  const [state, setState] = useState<CardState>(model.state());
  useEffect(() => {
    const off = model.subscribe(setState);
    return () => {
      off();
      model.dispose();
    };
  }, [model]);
  const snapshot = useSyncExternalStore(controller.onAppUpdateInstallChanged, controller.getAppUpdateInstallSnapshot);
  const status = installStatus(snapshot, { updateDownloading: text('updateDownloading'), updateInstalling: text('updateInstalling') });
  const autoCheck = settings.advanced['autoCheckUpdates'] !== false;
  // Null until the build has said whether it can install updates.
  const [installable, setInstallable] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    operations()
      .getAppMetadata()
      .then(
        (meta) => live && setInstallable(meta.updates_installable !== false),
        () => live && setInstallable(false),
      );
    return () => {
      live = false;
    };
  }, []);

  return (
    <section className="card" data-card="updates" data-phase={state.phase} data-install={snapshot.phase} aria-labelledby="updates-card-title">
      <h3 id="updates-card-title" className="card-title">
        Updates
      </h3>
      <div className="card-row">
        <button type="button" className="button" disabled={model.busy(snapshot)} onClick={() => void model.checkNow()}>
          {state.phase === 'checking' ? text('updateChecking') : text('checkForUpdates')}
        </button>
        {installable === true && state.phase === 'available' && state.update !== null && status === null && (
          <button type="button" className="button is-primary" onClick={() => void model.installNow()}>
            {text('updateNow')}
          </button>
        )}
      </div>
      {installable === false && (
        <p className="card-status" data-testid="updates-not-installable">
          {text('updateNotInstallable')}
        </p>
      )}
      {state.update !== null && status === null && (
        <p className="card-status" role="status">
          {fill(text('updateAvailable'), 'version', state.update.version)}
        </p>
      )}
      {status !== null && (
        <div className="card-status" role="status">
          <span>{status.text}</span>
          {status.percent !== null && <progress className="update-progress" max={100} value={status.percent} />}
        </div>
      )}
      <label className="card-row switch-row">
        <span className="card-label">{text('updateAutoCheck')}</span>
        <input
          type="checkbox"
          role="switch"
          className="switch"
          checked={autoCheck}
          onChange={(event) =>
            onChange({ ...settings, advanced: { ...settings.advanced, autoCheckUpdates: event.target.checked } })
          }
        />
      </label>
    </section>
  );
}
