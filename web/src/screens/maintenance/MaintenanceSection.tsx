// The maintenance cards of the settings (updates and reset) and the introduction's restart,
// shown in the application window while the settings are open.

import { pick } from '../../i18n/locale';
import { UPDATER_ENABLED } from '../../net/service';
import type { PlatformDefaults, Settings } from '../../settings/defaults';
import { FactoryResetCard } from '../reset/FactoryResetCard';
import { UpdatesCard } from '../updates/UpdatesCard';

export interface MaintenanceSectionProps {
  settings: Settings;
  platform: PlatformDefaults;
  onChange: (next: Settings) => void;
  onStartTour: () => void;
}

export function MaintenanceSection({ settings, platform, onChange, onStartTour }: MaintenanceSectionProps) {
  return (
    <section className="settings-window maintenance" aria-labelledby="maintenance-title">
      <h2 id="maintenance-title" className="settings-heading">
        {pick('Wartung', 'Maintenance')}
      </h2>
      {UPDATER_ENABLED && <UpdatesCard settings={settings} onChange={onChange} />}
      <FactoryResetCard settings={settings} platform={platform} />
      <section className="card" data-card="introduction">
        <div className="card-row">
          <span className="card-label">{pick('Einführung', 'Introduction')}</span>
          <button type="button" className="button" onClick={onStartTour}>
            {pick('Erneut anzeigen', 'Show again')}
          </button>
        </div>
      </section>
    </section>
  );
}
