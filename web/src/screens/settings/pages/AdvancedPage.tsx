// Advanced page: system and start-up, history, offline dictation, the AI provider choice, help,
// maintenance (updates, reset, diagnostics) and the version footer that unlocks the Lab.

import { useEffect, useRef, useState } from 'react';
import { operations, type AppMetadata, type InsertCapabilities } from '../../../bridge';
import { useSubscription } from '../../../bridge/useSubscription';
import { text } from '../../../i18n/locale';
import { channelLabel, resolveChannel } from '../../../net/service';
import { notify } from '../../../notices/store';
import type { PlatformDefaults } from '../../../settings/defaults';
import { FactoryResetCard } from '../../reset/FactoryResetCard';
import { UpdatesCard } from '../../updates/UpdatesCard';
import { AdvancedCard, Card, Confirm, Field, Segmented, Select, Toggle } from '../controls';
import { LEGAL_DOCUMENTS, openLegalDocument, openSupport, reportAiContentUrl, supportUrl } from '../helpLinks';
import { insertMethodOptions } from '../insertMethods';
import { LocalModelsCard } from '../localModels/LocalModelsCard';
import { AiProviderSection } from '../models/AiProviderSection';
import { sayer, withValue, type PageProps } from '../pageProps';
import { createVersionClicker, openAudioFolder } from '../panelLogic';

/** The label of a known distribution channel; an unknown name is shown as it is. */
function channelText(name: string): string {
  try {
    return channelLabel(resolveChannel(name));
  } catch {
    return name;
  }
}

export interface AdvancedProps extends PageProps {
  focus: 'diagnostics' | 'offline' | null;
  platform: PlatformDefaults;
  onStartTour?: () => void;
}

function useStartup() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    operations()
      .startupEnabled()
      .then((v) => live && setEnabled(v === true), () => {});
    return () => {
      live = false;
    };
  }, []);
  const change = (next: boolean) =>
    operations()
      .setStartupEnabled(next)
      .catch(() => {})
      .then(() => operations().startupEnabled())
      .then((v) => setEnabled(v === true), () => {});
  return { enabled, change };
}

function useInsertCapabilities() {
  const [caps, setCaps] = useState<InsertCapabilities | null>(null);
  useSubscription((live) => {
    const read = () => operations().insertCapabilities().then((c) => live() && setCaps(c), () => {});
    void read();
    return operations().onInsertionPermissionChanged(() => void read());
  }, []);
  return caps;
}

/** The stored audio as the storage line shows it: megabytes with one decimal and the file count. */
export function storageLine(stats: unknown, lang: string): string | null {
  const s = (typeof stats === 'object' && stats !== null ? stats : {}) as { bytes?: unknown; fileCount?: unknown };
  if (typeof s.bytes !== 'number' || typeof s.fileCount !== 'number') return null;
  const mb = (s.bytes / 1_048_576).toLocaleString(lang === 'de' ? 'de-DE' : 'en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const files = lang === 'de' ? (s.fileCount === 1 ? 'Datei' : 'Dateien') : s.fileCount === 1 ? 'file' : 'files';
  return `${mb} MB · ${s.fileCount} ${files}`;
}

function HistoryStorageCard({ settings, update, lang }: PageProps) {
  const say = sayer(lang);
  const history = settings.history;
  const ops = operations();
  const [stats, setStats] = useState<unknown>(null);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useSubscription(
    (live) => {
      const read = () => ops.audioStorageStats().then((v) => live() && setStats(v), () => live() && setStats(null));
      void read();
      return ops.onDictationEvent('dictations-changed', () => void read());
    },
    [ops],
  );
  const line = storageLine(stats, lang);
  const deleteAll = () => {
    setBusy(true);
    setError(null);
    ops.deleteAllDictations().then(
      () => {
        setBusy(false);
        setConfirming(false);
      },
      (e: unknown) => {
        setBusy(false);
        setError(typeof e === 'string' ? e : String((e as { message?: unknown })?.message ?? e));
      },
    );
  };
  return (
    <>
      <Toggle label={say('Save audio', 'Audiodateien speichern')} checked={history['saveAudio'] === true} onChange={(v) => update(withValue(settings, 'history', 'saveAudio', v), 'Advanced')} />
      <Segmented
        label={say('Keep dictations', 'Diktate aufbewahren')}
        value={history['retentionDays'] as number | string}
        options={[7, 30, 60, 'forever'].map((d) => ({ value: d, label: d === 'forever' ? '∞' : `${d} ${say('days', 'Tage')}` }))}
        onChange={(v) => update(withValue(settings, 'history', 'retentionDays', v), 'Advanced')}
      />
      <Field label={say('Storage', 'Speicher')}>
        <span className="st-value" data-storage>{line ?? say('Unavailable', 'Nicht verfügbar')}</span>
      </Field>
      <Field label={say('Audio', 'Audio')}>
        <button type="button" className="st-button" onClick={() => void openAudioFolder(ops, lang, notify)}>
          {say('Open audio folder', 'Audio-Ordner öffnen')}
        </button>
        <button type="button" className="st-button is-danger" onClick={() => setConfirming(true)}>
          {say('Delete all', 'Alles löschen')}
        </button>
      </Field>
      {confirming && (
        <Confirm
          title={say('Delete all dictations?', 'Alle Diktate löschen?')}
          message={say('All dictations and their audio are removed from this device.', 'Alle Diktate und ihr Audio werden von diesem Gerät entfernt.')}
          action={say('Delete all', 'Alles löschen')}
          danger
          busy={busy}
          error={error}
          onConfirm={deleteAll}
          onCancel={() => setConfirming(false)}
        />
      )}
    </>
  );
}

function DiagnosticsCard({ settings, update, lang, metadata }: PageProps & { metadata: AppMetadata | null }) {
  const say = sayer(lang);
  const [exporting, setExporting] = useState(false);
  const exportLog = () => {
    setExporting(true);
    operations()
      .exportDiagnostics()
      .then(
        (path) => notify({ key: 'diagnostics-export', kind: 'success', text: `${say('Diagnostic log saved:', 'Diagnoseprotokoll gespeichert:')} ${String(path)}` }),
        (error: unknown) =>
          notify({ key: 'diagnostics-export', kind: 'error', text: `${say('Export failed:', 'Export fehlgeschlagen:')} ${typeof error === 'string' ? error : String((error as { message?: unknown })?.message ?? error)}` }),
      )
      .finally(() => setExporting(false));
  };
  const upload = metadata?.diagnostics_upload === true;
  return (
    <Card title={say('Diagnostics', 'Diagnose')} id="settings-diagnostics">
      <Field label={say('Diagnostic log', 'Diagnoseprotokoll')}>
        <button type="button" className="st-button" disabled={exporting} aria-busy={exporting} onClick={exportLog}>
          {exporting ? say('Exporting…', 'Wird exportiert…') : say('Export', 'Exportieren')}
        </button>
      </Field>
      <Toggle
        label={upload ? say('Keep diagnostic log and send it to Orvi (beta)', 'Diagnoseprotokoll speichern und an Orvi senden (Beta)') : say('Keep local diagnostic log', 'Lokales Diagnoseprotokoll speichern')}
        checked={settings.diagnostics['enabled'] === true}
        onChange={(v) => {
          operations().setDiagnosticsEnabled(v).catch(() => {});
          update(withValue(settings, 'diagnostics', 'enabled', v), 'Advanced');
        }}
      />
    </Card>
  );
}

/** Support, the report of AI content and the vendor's legal documents. */
function HelpLinks({ lang }: { lang: 'de' | 'en' }) {
  const links = { openExternalUrl: (url: string) => operations().openExternalUrl(url), notify };
  return (
    <div className="st-help-links" data-help-links>
      <button type="button" className="st-button" data-link="support" onClick={() => void openSupport(links, supportUrl())}>
        {text('accountSupport')}
      </button>
      <button type="button" className="st-button" data-link="report-ai" onClick={() => void openSupport(links, reportAiContentUrl())}>
        {sayer(lang)('Report AI content', 'KI-Inhalt melden')}
      </button>
      {LEGAL_DOCUMENTS.map(([key, page]) => (
        <button key={page} type="button" className="st-button" data-link={page} onClick={() => void openLegalDocument(links, page, lang)}>
          {text(key)}
        </button>
      ))}
    </div>
  );
}

export function AdvancedPage(props: AdvancedProps) {
  const { settings, update, lang, capabilities, focus, platform, onStartTour } = props;
  const say = sayer(lang);
  const startup = useStartup();
  const insertCaps = useInsertCapabilities();
  const [metadata, setMetadata] = useState<AppMetadata | null>(null);
  useEffect(() => {
    operations().getAppMetadata().then(setMetadata, () => {});
  }, []);
  const clicker = useRef(createVersionClicker());
  const g = settings.general;
  const method = String(settings.insert['method']);
  const methods = insertMethodOptions(insertCaps, method, lang);
  const version = metadata === null ? '…' : [metadata.version, channelText(metadata.distribution_channel)].filter((p) => p !== '').join(' · ');

  return (
    <>
      <AdvancedCard title={say('System and startup', 'System und Start')} defaultOpen>
        {capabilities?.['startup'] === false ? (
          <p className="st-note">{say('Starting at login is not available on this system.', 'Automatisches Starten bei der Anmeldung ist auf diesem System nicht verfügbar.')}</p>
        ) : (
          startup.enabled !== null && <Toggle label={capabilities?.['os'] === 'windows' ? say('Start with Windows', 'Mit Windows starten') : say('Start at login', 'Bei der Anmeldung starten')} checked={startup.enabled} onChange={startup.change} />
        )}
        <Toggle label={say('Keep running in tray', 'Im Infobereich weiterlaufen')} checked={g['keepRunningInTray'] === true} onChange={(v) => update(withValue(settings, 'general', 'keepRunningInTray', v), 'Advanced')} />
        <Toggle label={say('Always on top', 'Immer im Vordergrund')} checked={g['alwaysOnTop'] === true} onChange={(v) => update(withValue(settings, 'general', 'alwaysOnTop', v), 'Advanced')} />
        {methods.length > 1 && (
          <Select label={say('Insertion method', 'Einfügemethode')} value={method} options={methods} onChange={(v) => update(withValue(settings, 'insert', 'method', v), 'Advanced')} />
        )}
      </AdvancedCard>
      <AdvancedCard title={say('History', 'Verlauf')}>
        <HistoryStorageCard {...props} />
      </AdvancedCard>
      <AdvancedCard title={say('Offline dictation', 'Offline-Diktat')} defaultOpen={focus === 'offline'} id="settings-offline">
        <LocalModelsCard settings={settings} lang={lang} />
      </AdvancedCard>
      <AdvancedCard title={say('AI provider', 'KI-Anbieter')} defaultOpen={settings['modelSource'] === 'byok'}>
        <AiProviderSection {...props} />
      </AdvancedCard>
      <AdvancedCard title={say('Help & legal', 'Hilfe & Rechtliches')}>
        <Field label={say('Introduction', 'Einführung')}>
          <button type="button" className="st-button" disabled={onStartTour === undefined} onClick={() => onStartTour?.()}>
            {say('Show again', 'Erneut anzeigen')}
          </button>
        </Field>
        <HelpLinks lang={lang} />
      </AdvancedCard>
      <AdvancedCard title={say('Maintenance', 'Wartung')} defaultOpen={focus === 'diagnostics'}>
        <UpdatesCard settings={settings} onChange={(next) => update(next, 'Advanced')} />
        <FactoryResetCard settings={settings} platform={platform} />
        <DiagnosticsCard {...props} metadata={metadata} />
      </AdvancedCard>
      <footer className="st-footer">
        <p>Orvi Software</p>
        <button
          type="button"
          className="st-version"
          data-testid="settings-version"
          onClick={() => {
            if (!clicker.current(Date.now(), g['showLab'] === true)) return;
            notify({ key: 'lab-unlocked', kind: 'success', text: say('Lab enabled.', 'Lab freigeschaltet.') });
            update(withValue(settings, 'general', 'showLab', true), 'Lab');
          }}
        >
          {`Version ${version}`}
        </button>
      </footer>
    </>
  );
}
