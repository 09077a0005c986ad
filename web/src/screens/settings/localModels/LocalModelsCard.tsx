// The offline dictation card: the switch, the catalogue with download, resume, cancel, use and
// remove, and the progress of running downloads. It follows `local-models-changed` and keeps the
// newest snapshot by revision.

import { useEffect, useRef, useState } from 'react';
import { operations, type LocalModelsSnapshot } from '../../../bridge';
import { notify } from '../../../notices/store';
import { Toggle } from '../controls';
import { group, sayer } from '../pageProps';
import type { Settings } from '../../../settings/defaults';
import {
  checkLanguages,
  displayName,
  downloadPercent,
  EMPTY_SNAPSHOT,
  languageName,
  newerSnapshot,
  sizeText,
  switchOnAction,
  switchShowsOn,
  tierLabel,
} from './localModelsLogic';

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

export function LocalModelsCard({ settings, lang }: { settings: Settings; lang: 'de' | 'en' }) {
  const say = sayer(lang);
  const language = String(group(settings, 'models')['language'] ?? 'auto');
  const [snapshot, setSnapshot] = useState<LocalModelsSnapshot>(EMPTY_SNAPSHOT);
  const [busy, setBusy] = useState<string | null>(null);
  const busyRef = useRef<string | null>(null);
  const apply = (next: LocalModelsSnapshot | void | null | undefined) => {
    if (next && typeof next === 'object' && 'revision' in next) setSnapshot((current) => newerSnapshot(current, next));
  };

  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    const ops = operations();
    ops
      .onLocalModelsChanged((next) => live && apply(next))
      .then((stop) => {
        if (!live) stop();
        else unlisten = stop;
        return ops.localModelsSnapshot();
      })
      .then((first) => live && apply(first))
      .catch((error) => live && notify({ key: 'local-models', kind: 'error', text: errorText(error) }));
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  const run = (key: string, action: () => Promise<LocalModelsSnapshot | void>) => {
    busyRef.current = key;
    setBusy(key);
    action()
      .then(apply)
      .catch((error) => notify({ key: key === 'disable' ? 'local-model:disable' : `local-model:${key}`, kind: 'error', text: errorText(error) }))
      .finally(() => {
        if (busyRef.current === key) {
          busyRef.current = null;
          setBusy(null);
        }
      });
  };

  const ops = operations();
  const on = switchShowsOn(snapshot);
  const toggle = (next: boolean) => {
    if (!next) return run('disable', () => ops.localModelsDisable());
    const action = switchOnAction(snapshot, language);
    if (action.kind === 'select') return run(action.modelId, () => ops.localModelsSelect(action.modelId));
    if (action.kind === 'download') return run(action.modelId, () => ops.localModelsDownload(action.modelId, true));
    notify({
      key: 'local-model-language',
      kind: 'info',
      text: say('No local model is available for download yet.', 'Es steht noch kein lokales Modell zum Herunterladen bereit.'),
    });
  };

  const packageOf = (id: string) => snapshot.packages.find((p) => p.id === id);
  const removeButton = (id: string, disabled: boolean) => (
    <button
      type="button"
      className="st-button lm-remove"
      title={say('Remove model', 'Modell entfernen')}
      aria-label={`${say('Remove', 'Entfernen')}: ${displayName(id)}`}
      disabled={disabled}
      onClick={() => run(id, () => ops.localModelsRemove(id))}
    >
      🗑
    </button>
  );

  return (
    <div className="lm-card" data-card="local-models">
      <Toggle
        label={say('Use offline dictation', 'Offline diktieren')}
        checked={on}
        disabled={busy === 'disable' || snapshot.catalog.length === 0}
        onChange={toggle}
      />
      <ul className="lm-list">
        {on
          ? snapshot.catalog.map((model) => {
              const pkg = packageOf(model.id);
              const check = checkLanguages(model, language);
              const active = pkg?.installed === true && model.id === snapshot.selectedModelId && snapshot.enabled;
              const rowBusy = busy === model.id;
              return (
                <li key={model.id} className="lm-row" data-model={model.id}>
                  <div className="lm-description">
                    <strong>{tierLabel(model.tier, lang)}</strong>{' '}
                    <span>
                      {displayName(model.id)} · {sizeText(model.bytes, lang)}
                    </span>
                    {check.language !== null && (
                      <span className="lm-language">
                        {' '}
                        {say('Dictates in ', 'Diktiert auf ')}
                        {languageName(check.language, lang)}.
                      </span>
                    )}
                  </div>
                  <div className="lm-actions">
                    {pkg?.installed ? (
                      <>
                        <button
                          type="button"
                          className={`st-button${active ? ' is-primary' : ''}`}
                          aria-pressed={active}
                          disabled={rowBusy || pkg.downloading || pkg.pendingRemoval}
                          onClick={() => run(model.id, () => ops.localModelsSelect(model.id))}
                        >
                          {active ? say('Active', 'Aktiv') : say('Use', 'Nutzen')}
                        </button>
                        {removeButton(model.id, rowBusy || pkg.pendingRemoval)}
                      </>
                    ) : pkg?.downloading ? (
                      <button
                        type="button"
                        className="st-button lm-progress"
                        data-percent={downloadPercent(model, pkg)}
                        onClick={() => run(`cancel:${model.id}`, () => ops.localModelsCancelDownload(model.id))}
                      >
                        {downloadPercent(model, pkg)}% · {say('Cancel', 'Stopp')}
                      </button>
                    ) : (
                      <button
                        type="button"
                        className="st-button"
                        disabled={rowBusy}
                        onClick={() => run(model.id, () => ops.localModelsDownload(model.id, true))}
                      >
                        {pkg && pkg.partialBytes > 0 ? say('Resume', 'Fortsetzen') : say('Download', 'Download')}
                      </button>
                    )}
                  </div>
                  {pkg?.error && <p className="st-inline-error">{pkg.error}</p>}
                </li>
              );
            })
          : snapshot.packages
              .filter((pkg) => pkg.installed)
              .map((pkg) => {
                const model = snapshot.catalog.find((m) => m.id === pkg.id);
                return (
                  <li key={pkg.id} className="lm-row" data-model={pkg.id}>
                    <div className="lm-description">
                      {displayName(pkg.id)}
                      {model ? ` · ${sizeText(model.bytes, lang)}` : ''}
                    </div>
                    <div className="lm-actions">{removeButton(pkg.id, busy === pkg.id || pkg.pendingRemoval)}</div>
                  </li>
                );
              })}
      </ul>
    </div>
  );
}
