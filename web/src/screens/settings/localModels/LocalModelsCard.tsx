// The offline dictation card: the switch, the catalogue with download, resume, retry, cancel,
// use and remove, and the progress of running downloads. It follows `local-models-changed` and
// keeps the newest snapshot by revision. Switching on asks before it downloads a model (saying no
// lists the catalogue to choose from); the core's failure texts go to the log, the user reads the
// card's own texts.

import { useEffect, useRef, useState } from 'react';
import { operations, type LocalModelCatalogEntry, type LocalModelPackageState, type LocalModelsSnapshot } from '../../../bridge';
import { useSubscription } from '../../../bridge/useSubscription';
import { text } from '../../../i18n/locale';
import { notify } from '../../../notices/store';
import { Icon } from '../../typing/Icon';
import { Confirm, Toggle } from '../controls';
import { group } from '../pageProps';
import type { Settings } from '../../../settings/defaults';
import {
  cardText,
  checkLanguages,
  deviceText,
  displayName,
  downloadErrorText,
  downloadPercent,
  downloadQuestion,
  EMPTY_SNAPSHOT,
  languageName,
  listedModels,
  newerSnapshot,
  progressText,
  rowAction,
  sizeText,
  switchOnAction,
  switchShowsOn,
  tierLabel,
} from './localModelsLogic';

type Lang = 'de' | 'en';

function detailOf(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : (JSON.stringify(error) ?? String(error));
}

const log = (message: string) => {
  void operations().logDiagnostics('warn', message);
};

export interface ListActions {
  select: (id: string) => void;
  download: (id: string) => void;
  cancel: (id: string) => void;
  remove: (id: string) => void;
}

/** The rows of the card for one snapshot; `on` is what the switch shows. */
export function LocalModelsList({
  snapshot,
  on,
  lang,
  language,
  busy,
  actions,
}: {
  snapshot: LocalModelsSnapshot;
  on: boolean;
  lang: Lang;
  language: string;
  busy: string | null;
  actions: ListActions;
}) {
  const removeButton = (id: string, disabled: boolean) => (
    <button
      type="button"
      className="st-button lm-remove"
      title={text('localModelsRemoveModel', lang)}
      aria-label={`${text('localModelsRemove', lang)}: ${displayName(id)}`}
      disabled={disabled}
      onClick={() => actions.remove(id)}
    >
      <Icon name="trash" size={16} />
    </button>
  );

  const row = (model: LocalModelCatalogEntry, pkg: LocalModelPackageState | undefined) => {
    const action = rowAction(pkg);
    const rowBusy = busy === model.id;
    const active = action === 'use' && model.id === snapshot.selectedModelId && snapshot.enabled;
    const check = checkLanguages(model, language);
    const failure = pkg && !pkg.downloading ? downloadErrorText(model, pkg, lang) : null;
    const state =
      action === 'progress' ? 'downloading' : action === 'use' ? 'installed' : failure !== null ? 'failed' : action === 'resume' ? 'partial' : 'available';
    const installedOnly = !on && action === 'use';
    const device = action === 'use' ? deviceText(pkg, lang) : null;
    return (
      <li key={model.id} className="lm-row" data-model={model.id} data-state={state}>
        <div className="lm-description">
          {installedOnly ? (
            <>
              {displayName(model.id)} · {sizeText(model.bytes, lang)}
            </>
          ) : (
            <>
              <strong>{tierLabel(model.tier, lang)}</strong>{' '}
              <span>
                {displayName(model.id)} · {sizeText(model.bytes, lang)}
              </span>
              {check.language !== null && (
                <span className="lm-language">
                  {' '}
                  {text('localModelsDictatesIn', lang)}
                  {languageName(check.language, lang)}.
                </span>
              )}
            </>
          )}
          {device !== null && <span className="lm-device">{device}</span>}
        </div>
        <div className="lm-actions">
          {action === 'use' && pkg ? (
            <>
              {on && (
                <button
                  type="button"
                  className={`st-button${active ? ' is-primary' : ''}`}
                  aria-pressed={active}
                  disabled={rowBusy || pkg.downloading || pkg.pendingRemoval}
                  onClick={() => actions.select(model.id)}
                >
                  {active ? text('localModelsActive', lang) : text('localModelsUse', lang)}
                </button>
              )}
              {removeButton(model.id, rowBusy || pkg.pendingRemoval)}
            </>
          ) : action === 'progress' ? (
            <button type="button" className="st-button lm-cancel" disabled={busy === `cancel:${model.id}`} onClick={() => actions.cancel(model.id)}>
              {text('localModelsStop', lang)}
            </button>
          ) : (
            <button type="button" className="st-button lm-download" disabled={rowBusy} onClick={() => actions.download(model.id)}>
              {action === 'retry'
                ? cardText(lang, 'localModelsRetry')
                : action === 'resume'
                  ? text('localModelsResume', lang)
                  : text('localModelsDownload', lang)}
            </button>
          )}
        </div>
        {action === 'progress' && pkg && (
          <div className="lm-progress">
            <div
              className="lm-bar"
              role="progressbar"
              aria-label={displayName(model.id)}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={downloadPercent(model, pkg)}
            >
              <div className="lm-bar-fill" style={{ width: `${downloadPercent(model, pkg)}%` }} />
            </div>
            <p className="lm-progress-text" aria-live="polite">
              {progressText(model, pkg, lang)}
            </p>
          </div>
        )}
        {failure !== null && (
          <p className="st-inline-error lm-error" role="alert">
            {failure}
          </p>
        )}
      </li>
    );
  };

  return (
    <ul className="lm-list">
      {listedModels(snapshot, on).map((model) =>
        row(
          model,
          snapshot.packages.find((p) => p.id === model.id),
        ),
      )}
    </ul>
  );
}

export function LocalModelsCard({ settings, lang }: { settings: Settings; lang: Lang }) {
  const language = String(group(settings, 'models')['language'] ?? 'auto');
  const [snapshot, setSnapshot] = useState<LocalModelsSnapshot>(EMPTY_SNAPSHOT);
  const [busy, setBusy] = useState<string | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  // After the question was answered no, the catalogue stays listed so that another model can be
  // chosen by its own button.
  const [browsing, setBrowsing] = useState(false);
  const busyRef = useRef<string | null>(null);
  const logged = useRef(new Map<string, string>());
  const apply = (next: LocalModelsSnapshot | void | null | undefined) => {
    if (next && typeof next === 'object' && 'revision' in next) setSnapshot((current) => newerSnapshot(current, next));
  };

  useSubscription((live) => {
    const ops = operations();
    const subscribed = ops.onLocalModelsChanged((next) => live() && apply(next));
    subscribed
      .then(() => ops.localModelsSnapshot())
      .then((first) => live() && apply(first))
      .catch((error) => {
        if (!live()) return;
        log(`local models: reading the state failed: ${detailOf(error)}`);
        notify({ key: 'local-models', kind: 'error', text: cardText(lang, 'localModelsLoadFailed') });
      });
    return subscribed;
    // The language only picks the text of a failure notice; a change does not re-subscribe.
  }, []);

  // Each recorded failure goes to the log once, with the core's own text.
  useEffect(() => {
    for (const pkg of snapshot.packages) {
      const error = pkg.error ?? null;
      if (error === null) logged.current.delete(pkg.id);
      else if (logged.current.get(pkg.id) !== error) {
        logged.current.set(pkg.id, error);
        log(`local models: download of ${pkg.id} failed (${pkg.errorKind ?? 'unknown'}): ${error}`);
      }
    }
  }, [snapshot]);

  const ops = operations();
  const run = (key: string, failureKey: string, action: () => Promise<LocalModelsSnapshot | void>, modelId?: string) => {
    busyRef.current = key;
    setBusy(key);
    action()
      .then(apply)
      .catch(async (error) => {
        log(`local models: ${key} failed: ${detailOf(error)}`);
        if (modelId !== undefined && failureKey === 'localModelsDownloadFailed') {
          // A failure of the transfer is recorded for the model and shown in its row.
          const now = await ops.localModelsSnapshot().catch(() => null);
          apply(now);
          if (now?.packages.some((p) => p.id === modelId && p.error !== null && p.error !== undefined)) return;
        }
        notify({ key: key === 'disable' ? 'local-model:disable' : `local-model:${key}`, kind: 'error', text: cardText(lang, failureKey) });
      })
      .finally(() => {
        if (busyRef.current === key) {
          busyRef.current = null;
          setBusy(null);
        }
      });
  };
  const download = (id: string) => run(id, 'localModelsDownloadFailed', () => ops.localModelsDownload(id, true), id);

  const on = switchShowsOn(snapshot);
  // A switch that goes off by itself (a stopped or failed download) leaves the user choosing:
  // the catalogue stays listed. Only the user's own switching off shortens the list.
  const shownOn = useRef(on);
  const userOff = useRef(false);
  useEffect(() => {
    if (shownOn.current && !on && !userOff.current) setBrowsing(true);
    shownOn.current = on;
  }, [on]);
  const toggle = (next: boolean) => {
    setBrowsing(false);
    userOff.current = !next;
    if (!next) return run('disable', 'localModelsDisableFailed', () => ops.localModelsDisable());
    const action = switchOnAction(snapshot, language);
    if (action.kind === 'select') return run(action.modelId, 'localModelsSelectFailed', () => ops.localModelsSelect(action.modelId));
    if (action.kind === 'download') return setAsking(action.modelId);
    notify({
      key: 'local-model-language',
      kind: 'info',
      text: text('localModelsNoneAvailable', lang),
    });
  };

  const askedModel = asking === null ? undefined : snapshot.catalog.find((m) => m.id === asking);
  const question = askedModel
    ? downloadQuestion(
        askedModel,
        snapshot.packages.find((p) => p.id === askedModel.id),
        language,
        lang,
      )
    : null;

  return (
    <div className="lm-card" data-card="local-models">
      <Toggle label={text('localModelsUseOffline', lang)} checked={on} disabled={busy === 'disable' || snapshot.catalog.length === 0} onChange={toggle} />
      <LocalModelsList
        snapshot={snapshot}
        on={on || browsing}
        lang={lang}
        language={language}
        busy={busy}
        actions={{
          select: (id) => run(id, 'localModelsSelectFailed', () => ops.localModelsSelect(id)),
          download,
          cancel: (id) => run(`cancel:${id}`, 'localModelsCancelFailed', () => ops.localModelsCancelDownload(id)),
          remove: (id) => run(id, 'localModelsRemoveFailed', () => ops.localModelsRemove(id)),
        }}
      />
      {askedModel && question && (
        <Confirm
          title={question.title}
          message={question.body}
          action={question.action}
          onCancel={() => {
            setAsking(null);
            setBrowsing(true);
          }}
          onConfirm={() => {
            setAsking(null);
            download(askedModel.id);
          }}
        />
      )}
    </div>
  );
}
