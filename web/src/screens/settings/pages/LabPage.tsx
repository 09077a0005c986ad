// Lab page: experimental switches, the measurements (read once when the page is created) and
// hiding the Lab again.

import { useEffect, useState } from 'react';
import { operations } from '../../../bridge';
import { text } from '../../../i18n/locale';
import { Card, Field, Toggle } from '../controls';
import { withValue, type PageProps } from '../pageProps';
import { labRows, readLabStats, type LabStats } from '../panelLogic';

function Figures({ rows }: { rows: Array<[string, string]> }) {
  return (
    <dl className="st-figures">
      {rows.map(([label, value]) => (
        <div key={label} className="st-figure">
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function LabPage({ settings, update, lang }: PageProps) {
  const [stats, setStats] = useState<LabStats | null>(null);
  useEffect(() => {
    let live = true;
    operations()
      .labStats()
      .then(
        (value) => live && setStats(readLabStats(value)),
        () => {},
      );
    return () => {
      live = false;
    };
  }, []);
  const lab = settings.lab;
  // Before the first dictation there is nothing to measure.
  const rows = stats === null || stats.dictationCount === 0 ? null : labRows(stats, lang);

  return (
    <>
      <Card title={text('settingsPageRecordingEnd', lang)}>
        <Toggle
          label={text('settingsPageProtectTheLastSyllable', lang)}
          checked={lab['adaptiveStopTail'] === true}
          onChange={(v) => update(withValue(settings, 'lab', 'adaptiveStopTail', v), 'Lab')}
          note={text('settingsPageUsesUpTo300', lang)}
        />
      </Card>
      <Card title={text('settingsPageLocalFirst', lang)}>
        <Toggle
          label={text('settingsPageStartTheLocalModel', lang)}
          checked={lab['forceLocalFirst'] === true}
          onChange={(v) => update(withValue(settings, 'lab', 'forceLocalFirst', v), 'Lab')}
          note={text('settingsPageDeliversTheLocalResult', lang)}
        />
      </Card>
      <Card title={text('settingsPageNumbers', lang)}>
        {rows === null ? (
          <p className="st-note" data-testid="lab-no-stats">
            {text('settingsPageNoMeasurementsYet', lang)}
          </p>
        ) : (
          <>
            <Figures rows={rows.totals} />
            {rows.recipes.map((recipe) => (
              <div key={recipe.id} className="st-recipe">
                <h4>{recipe.title}</h4>
                <Figures rows={recipe.rows} />
              </div>
            ))}
          </>
        )}
      </Card>
      <Card title={text('settingsPageLabTab', lang)}>
        <Field label={text('settingsPageAvailability', lang)} note={text('settingsPageToBringItBack', lang)}>
          <button type="button" className="st-button" onClick={() => update(withValue(settings, 'general', 'showLab', false), 'Lab')}>
            {text('settingsPageHideLab', lang)}
          </button>
        </Field>
      </Card>
    </>
  );
}
