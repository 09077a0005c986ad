// The "Reset" card of Settings › Maintenance: "Reset all data" behind a confirmation in the
// danger tone; a failed reset re-enables the button and says so in a notice.

import { useState } from 'react';
import { account } from '../../account';
import { operations } from '../../bridge';
import { text } from '../../i18n/locale';
import { notify } from '../../notices/store';
import type { PlatformDefaults, Settings } from '../../settings/defaults';
import { settingsClient } from '../../settings/windowClient';
import { clearLocalAppData } from '../../storage/storage';
import { ConfirmDialog } from './ConfirmDialog';
import { addressAfterReset, providerIdsOf, run_factory_reset, type ResetOperations } from './factoryReset';

export const FACTORY_RESET_NOTICE = 'factory-reset';

export function resetOperations(settings: Settings, _platform: PlatformDefaults): ResetOperations {
  const ops = operations();
  return {
    providerIds: providerIdsOf(settings),
    // The account client clears this window's session as well as the stored one.
    logout: () => account().logout(),
    deleteProviderKey: (id) => ops.deleteProviderApiKey(id),
    deleteLegacyApiKey: () => ops.setApiKey(''),
    deleteSearchKey: (id) => ops.deleteSearchApiKey(id),
    deleteAllDictations: () => ops.deleteAllDictations(),
    deleteAllDictionaryData: () => ops.deleteAllDictionaryData(),
    disableLocalModels: () => ops.localModelsDisable().then(() => {}),
    saveFreshSettings: () =>
      settingsClient()
        .resetSettings()
        .then(() => {}),
    clearLocalAppData,
    closeOtherChatWindows: () => ops.closeOtherChatWindows(),
    broadcastFactoryReset: () => ops.broadcastFactoryReset(),
    reload: () => location.replace(addressAfterReset(location.href)),
  };
}

export function FactoryResetCard({ settings, platform }: { settings: Settings; platform: PlatformDefaults }) {
  const [confirming, setConfirming] = useState(false);
  const [resetting, setResetting] = useState(false);
  const run = () => {
    setConfirming(false);
    setResetting(true);
    run_factory_reset(resetOperations(settings, platform)).catch(() => {
      setResetting(false);
      notify({
        key: FACTORY_RESET_NOTICE,
        kind: 'error',
        text: text('factoryResetFailed'),
      });
    });
  };
  return (
    <section className="card" data-card="reset" aria-labelledby="reset-card-title">
      <h3 id="reset-card-title" className="card-title">
        {text('factoryResetTitle')}
      </h3>
      <div className="card-row">
        <span className="card-label">{text('factoryResetApp')}</span>
        <button type="button" className="button is-danger" disabled={resetting} onClick={() => setConfirming(true)}>
          {resetting ? text('factoryResetResetting') : text('factoryResetAllData')}
        </button>
      </div>
      {confirming && (
        <ConfirmDialog
          tone="danger"
          title={text('confirmFactoryResetTitle')}
          message={text('confirmFactoryResetBody')}
          confirmLabel={text('confirmFactoryResetAction')}
          onConfirm={run}
          onCancel={() => setConfirming(false)}
        />
      )}
    </section>
  );
}
