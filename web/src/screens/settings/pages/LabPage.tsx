// Lab page: experimental switches, the measurements (read once when the page is created) and
// hiding the Lab again.

import { useEffect, useState } from 'react';
import { operations } from '../../../bridge';
import { Card, Field, Toggle } from '../controls';
import { sayer, withValue, type PageProps } from '../pageProps';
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
  const say = sayer(lang);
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
      <Card title={say('Recording end', 'Aufnahmeende')}>
        <Toggle
          label={say('Protect the last syllable automatically', 'Letzte Silbe automatisch schützen')}
          checked={lab['adaptiveStopTail'] === true}
          onChange={(v) => update(withValue(settings, 'lab', 'adaptiveStopTail', v), 'Lab')}
          note={say(
            'Uses up to 300 ms after Stop when needed; silence already captured shortens the wait. Off: finish immediately and send the audio without a protective tail.',
            'Nimmt nach Stop bei Bedarf bis zu 300 ms weiter auf; bereits erfasste Stille verkürzt die Wartezeit. Aus: sofort abschließen und das Audio ohne Nachlauf senden.',
          )}
        />
      </Card>
      <Card title={say('Local first', 'Lokal zuerst')}>
        <Toggle
          label={say('Start the local model for every dictation', 'Lokales Modell bei jedem Diktat starten')}
          checked={lab['forceLocalFirst'] === true}
          onChange={(v) => update(withValue(settings, 'lab', 'forceLocalFirst', v), 'Lab')}
          note={say(
            'Delivers the local result first even when the cloud is quick, and offers the cloud text when it arrives later. Cloud keeps running and charges credits; needs an installed, enabled local model.',
            'Liefert zuerst das lokale Ergebnis aus, auch wenn die Cloud schnell war, und bietet die Cloud-Fassung an, wenn sie später eintrifft. Die Cloud läuft weiter und rechnet Credits ab; braucht ein installiertes, aktiviertes lokales Modell.',
          )}
        />
      </Card>
      <Card title={say('Numbers', 'Zahlen')}>
        {rows === null ? (
          <p className="st-note" data-testid="lab-no-stats">{say('No measurements yet.', 'Noch keine Messwerte.')}</p>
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
      <Card title={say('Lab tab', 'Lab-Reiter')}>
        <Field
          label={say('Availability', 'Verfügbarkeit')}
          note={say('To bring it back, click the version number five times in a row (Advanced).', 'Zum Zurückholen fünfmal schnell auf die Versionsnummer klicken (unter Erweitert).')}
        >
          <button type="button" className="st-button" onClick={() => update(withValue(settings, 'general', 'showLab', false), 'Lab')}>
            {say('Hide Lab', 'Lab ausblenden')}
          </button>
        </Field>
      </Card>
    </>
  );
}
