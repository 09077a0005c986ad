// Lab page: experimental switches, the measurements (read once when the page is created) and
// hiding the Lab again.

import { useEffect, useState } from 'react';
import { operations } from '../../../bridge';
import { pick } from '../../../i18n/locale';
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
      <Card title={pick('Aufnahmeende', 'Recording end', lang)}>
        <Toggle
          label={pick('Letzte Silbe automatisch schützen', 'Protect the last syllable automatically', lang)}
          checked={lab['adaptiveStopTail'] === true}
          onChange={(v) => update(withValue(settings, 'lab', 'adaptiveStopTail', v), 'Lab')}
          note={pick(
            'Nimmt nach Stop bei Bedarf bis zu 300 ms weiter auf; bereits erfasste Stille verkürzt die Wartezeit. Aus: sofort abschließen und das Audio ohne Nachlauf senden.',
            'Uses up to 300 ms after Stop when needed; silence already captured shortens the wait. Off: finish immediately and send the audio without a protective tail.',
            lang,
          )}
        />
      </Card>
      <Card title={pick('Lokal zuerst', 'Local first', lang)}>
        <Toggle
          label={pick('Lokales Modell bei jedem Diktat starten', 'Start the local model for every dictation', lang)}
          checked={lab['forceLocalFirst'] === true}
          onChange={(v) => update(withValue(settings, 'lab', 'forceLocalFirst', v), 'Lab')}
          note={pick(
            'Liefert zuerst das lokale Ergebnis aus, auch wenn die Cloud schnell war, und bietet die Cloud-Fassung an, wenn sie später eintrifft. Die Cloud läuft weiter und rechnet Credits ab; braucht ein installiertes, aktiviertes lokales Modell.',
            'Delivers the local result first even when the cloud is quick, and offers the cloud text when it arrives later. Cloud keeps running and charges credits; needs an installed, enabled local model.',
            lang,
          )}
        />
      </Card>
      <Card title={pick('Zahlen', 'Numbers', lang)}>
        {rows === null ? (
          <p className="st-note" data-testid="lab-no-stats">
            {pick('Noch keine Messwerte.', 'No measurements yet.', lang)}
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
      <Card title={pick('Lab-Reiter', 'Lab tab', lang)}>
        <Field
          label={pick('Verfügbarkeit', 'Availability', lang)}
          note={pick(
            'Zum Zurückholen fünfmal schnell auf die Versionsnummer klicken (unter Erweitert).',
            'To bring it back, click the version number five times in a row (Advanced).',
            lang,
          )}
        >
          <button type="button" className="st-button" onClick={() => update(withValue(settings, 'general', 'showLab', false), 'Lab')}>
            {pick('Lab ausblenden', 'Hide Lab', lang)}
          </button>
        </Field>
      </Card>
    </>
  );
}
