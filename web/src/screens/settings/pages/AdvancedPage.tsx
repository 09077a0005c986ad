// Advanced page: system and start-up, history, offline dictation, the AI provider choice, help,
// maintenance (development controls in builds that allow them, updates, reset, diagnostics) and
// the version footer that unlocks the Lab.

import { useEffect, useRef, useState } from 'react';
import { accountBaseUrl } from '../../../account';
import { operations, type AppMetadata, type InsertCapabilities } from '../../../bridge';
import { useSubscription } from '../../../bridge/useSubscription';
import { catalog } from '../../../catalog';
import { text, type Locale } from '../../../i18n/locale';
import { channelLabel, resolveChannel } from '../../../net/service';
import { dismiss, notify } from '../../../notices/store';
import type { PlatformDefaults } from '../../../settings/defaults';
import { refreshServiceLimits } from '../../limits/serviceLimits';
import { FactoryResetCard } from '../../reset/FactoryResetCard';
import { UpdatesCard } from '../../updates/UpdatesCard';
import { AdvancedCard, Card, Confirm, Field, Segmented, Select, Toggle } from '../controls';
import { LEGAL_DOCUMENTS, openLegalDocument, openSupport, reportAiContentUrl, supportUrl } from '../helpLinks';
import { insertMethodOptions } from '../insertMethods';
import { LocalModelsCard } from '../localModels/LocalModelsCard';
import { AiProviderSection } from '../models/AiProviderSection';
import { withValue, type PageProps } from '../pageProps';
import { createVersionClicker, openAudioFolder, refreshCatalogAndLimits } from '../panelLogic';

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
      .then(
        (v) => live && setEnabled(v === true),
        () => {},
      );
    return () => {
      live = false;
    };
  }, []);
  const change = (next: boolean) =>
    operations()
      .setStartupEnabled(next)
      .catch(() => {})
      .then(() => operations().startupEnabled())
      .then(
        (v) => setEnabled(v === true),
        () => {},
      );
  return { enabled, change };
}

function useInsertCapabilities() {
  const [caps, setCaps] = useState<InsertCapabilities | null>(null);
  useSubscription((live) => {
    const read = () =>
      operations()
        .insertCapabilities()
        .then(
          (c) => live() && setCaps(c),
          () => {},
        );
    void read();
    return operations().onInsertionPermissionChanged(() => void read());
  }, []);
  return caps;
}

/** The stored audio as the storage line shows it: megabytes with one decimal and the file count. */
export function storageLine(stats: unknown, lang: Locale): string | null {
  const s = (typeof stats === 'object' && stats !== null ? stats : {}) as { bytes?: unknown; fileCount?: unknown };
  if (typeof s.bytes !== 'number' || typeof s.fileCount !== 'number') return null;
  const mb = (s.bytes / 1_048_576).toLocaleString(lang === 'de' ? 'de-DE' : 'en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const files = s.fileCount === 1 ? text('settingsPageFile', lang) : text('settingsPageFiles', lang);
  return `${mb} MB · ${s.fileCount} ${files}`;
}

function HistoryStorageCard({ settings, update, lang }: PageProps) {
  const history = settings.history;
  const ops = operations();
  const [stats, setStats] = useState<unknown>(null);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useSubscription(
    (live) => {
      const read = () =>
        ops.audioStorageStats().then(
          (v) => live() && setStats(v),
          () => live() && setStats(null),
        );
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
      <Toggle
        label={text('settingsPageSaveAudio', lang)}
        checked={history['saveAudio'] === true}
        onChange={(v) => update(withValue(settings, 'history', 'saveAudio', v), 'Advanced')}
      />
      <Segmented
        label={text('settingsPageKeepDictations', lang)}
        value={history['retentionDays'] as number | string}
        options={[7, 30, 60, 'forever'].map((d) => ({ value: d, label: d === 'forever' ? '∞' : `${d} ${text('settingsPageDays', lang)}` }))}
        onChange={(v) => update(withValue(settings, 'history', 'retentionDays', v), 'Advanced')}
      />
      <Field label={text('settingsPageStorage', lang)}>
        <span className="st-value" data-storage>
          {line ?? text('settingsPageUnavailable', lang)}
        </span>
      </Field>
      <Field label={text('settingsPageAudio', lang)}>
        <button type="button" className="st-button" onClick={() => void openAudioFolder(ops, lang, notify)}>
          {text('settingsPageOpenAudioFolder', lang)}
        </button>
        <button type="button" className="st-button is-danger" onClick={() => setConfirming(true)}>
          {text('settingsPageDeleteAll', lang)}
        </button>
      </Field>
      {confirming && (
        <Confirm
          title={text('settingsPageDeleteAllDictations', lang)}
          message={text('settingsPageAllDictationsAndTheir', lang)}
          action={text('settingsPageDeleteAll', lang)}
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

const LOG_LEVELS = [
  { value: 'error', label: 'Error' },
  { value: 'warn', label: 'Warn' },
  { value: 'info', label: 'Info' },
  { value: 'debug', label: 'Debug' },
];

/** Development controls, shown only by builds that let the settings name the service address. */
function DevelopmentCard({ settings, update, lang }: PageProps) {
  const [refreshing, setRefreshing] = useState(false);
  const busy = useRef(false);
  const refresh = () => {
    if (busy.current) return;
    busy.current = true;
    setRefreshing(true);
    const client = catalog();
    void refreshCatalogAndLimits(
      {
        base: accountBaseUrl,
        refreshCatalog: (base) => client.refreshCatalog(base),
        refreshLimits: (base) => refreshServiceLimits(base),
        catalogNow: () => client.getCatalog(),
        lastCatalogError: () => client.lastCatalogError(),
        notify,
        dismiss,
        unavailableText: () => text('catalogUnavailable'),
        retryLabel: () => text('retry'),
      },
      refresh,
    ).finally(() => {
      busy.current = false;
      setRefreshing(false);
    });
  };
  return (
    <Card title={text('settingsPageDevelopment', lang)} id="settings-development">
      <Select
        label={text('settingsPageLogLevel', lang)}
        value={String(settings.advanced['logLevel'])}
        options={LOG_LEVELS}
        onChange={(v) => update(withValue(settings, 'advanced', 'logLevel', v), 'Advanced')}
      />
      <Field label={text('settingsPageModelCatalog', lang)}>
        <button type="button" className="st-button" disabled={refreshing} aria-busy={refreshing} onClick={refresh}>
          {refreshing ? text('settingsPageRefreshing', lang) : text('settingsPageRefreshCatalog', lang)}
        </button>
      </Field>
    </Card>
  );
}

function DiagnosticsCard({ settings, update, lang, metadata }: PageProps & { metadata: AppMetadata | null }) {
  const development = metadata?.service_override === true;
  const [exporting, setExporting] = useState(false);
  const exportLog = () => {
    setExporting(true);
    operations()
      .exportDiagnostics()
      .then(
        (path) =>
          notify({
            key: 'diagnostics-export',
            kind: 'success',
            text: `${text('settingsPageDiagnosticLogSaved', lang)} ${String(path)}`,
          }),
        (error: unknown) =>
          notify({
            key: 'diagnostics-export',
            kind: 'error',
            text: `${text('settingsPageExportFailed', lang)} ${typeof error === 'string' ? error : String((error as { message?: unknown })?.message ?? error)}`,
          }),
      )
      .finally(() => setExporting(false));
  };
  const upload = metadata?.diagnostics_upload === true;
  return (
    <Card title={text('settingsPageDiagnostics', lang)} id="settings-diagnostics">
      <Field label={text('settingsPageDiagnosticLog', lang)}>
        <button type="button" className="st-button" disabled={exporting} aria-busy={exporting} onClick={exportLog}>
          {exporting ? text('settingsPageExporting', lang) : text('settingsPageExport', lang)}
        </button>
      </Field>
      <Toggle
        label={upload ? text('settingsPageKeepDiagnosticLogAnd', lang) : text('settingsPageKeepLocalDiagnosticLog', lang)}
        checked={settings.diagnostics['enabled'] === true}
        onChange={(v) => {
          operations()
            .setDiagnosticsEnabled(v)
            .catch(() => {});
          update(withValue(settings, 'diagnostics', 'enabled', v), 'Advanced');
        }}
      />
      {development && (
        <Toggle
          label={text('settingsPageVerboseLogTRACE', lang)}
          checked={settings.diagnostics['trace'] === true}
          onChange={(v) => {
            operations()
              .setDiagnosticsTrace(v)
              .catch(() => {});
            update(withValue(settings, 'diagnostics', 'trace', v), 'Advanced');
          }}
        />
      )}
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
        {text('settingsPageReportAIContent', lang)}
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
  const startup = useStartup();
  const insertCaps = useInsertCapabilities();
  const [metadata, setMetadata] = useState<AppMetadata | null>(null);
  useEffect(() => {
    operations()
      .getAppMetadata()
      .then(setMetadata, () => {});
  }, []);
  const clicker = useRef(createVersionClicker());
  const g = settings.general;
  const method = String(settings.insert['method']);
  const methods = insertMethodOptions(insertCaps, method, lang);
  const version = metadata === null ? '…' : [metadata.version, channelText(metadata.distribution_channel)].filter((p) => p !== '').join(' · ');

  return (
    <>
      <AdvancedCard title={text('settingsPageSystemAndStartup', lang)} defaultOpen>
        {capabilities?.['startup'] === false ? (
          <p className="st-note">{text('settingsPageStartingAtLoginIs', lang)}</p>
        ) : (
          startup.enabled !== null && (
            <Toggle
              label={capabilities?.['os'] === 'windows' ? text('settingsPageStartWithWindows', lang) : text('settingsPageStartAtLogin', lang)}
              checked={startup.enabled}
              onChange={startup.change}
            />
          )
        )}
        <Toggle
          label={text('settingsPageKeepRunningInTray', lang)}
          checked={g['keepRunningInTray'] === true}
          onChange={(v) => update(withValue(settings, 'general', 'keepRunningInTray', v), 'Advanced')}
        />
        <Toggle
          label={text('settingsPageAlwaysOnTop', lang)}
          checked={g['alwaysOnTop'] === true}
          onChange={(v) => update(withValue(settings, 'general', 'alwaysOnTop', v), 'Advanced')}
        />
        {methods.length > 1 && (
          <Select
            label={text('settingsPageInsertionMethod', lang)}
            value={method}
            options={methods}
            onChange={(v) => update(withValue(settings, 'insert', 'method', v), 'Advanced')}
          />
        )}
      </AdvancedCard>
      <AdvancedCard title={text('settingsPageHistory', lang)}>
        <HistoryStorageCard {...props} />
      </AdvancedCard>
      <AdvancedCard title={text('settingsPageOfflineDictation', lang)} defaultOpen={focus === 'offline'} id="settings-offline">
        <LocalModelsCard settings={settings} lang={lang} />
      </AdvancedCard>
      <AdvancedCard title={text('settingsPageAIProvider', lang)} defaultOpen={settings['modelSource'] === 'byok'}>
        <AiProviderSection {...props} />
      </AdvancedCard>
      <AdvancedCard title={text('settingsPageHelpLegal', lang)}>
        <Field label={text('settingsPageIntroduction', lang)}>
          <button type="button" className="st-button" disabled={onStartTour === undefined} onClick={() => onStartTour?.()}>
            {text('settingsPageShowAgain', lang)}
          </button>
        </Field>
        <HelpLinks lang={lang} />
      </AdvancedCard>
      <AdvancedCard title={text('settingsPageMaintenance', lang)} defaultOpen={focus === 'diagnostics'}>
        {metadata?.service_override === true && <DevelopmentCard {...props} />}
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
            notify({ key: 'lab-unlocked', kind: 'success', text: text('settingsPageLabEnabled', lang) });
            update(withValue(settings, 'general', 'showLab', true), 'Lab');
          }}
        >
          {`Version ${version}`}
        </button>
      </footer>
    </>
  );
}
