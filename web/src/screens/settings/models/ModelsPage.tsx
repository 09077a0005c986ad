// The Models page of the settings: the two slots (speech recognition, text editing) and the
// own-key providers with their keys and connection checks. `createProviderScreens` makes the
// provider list and the model picker from their services so other screens can reuse them.

import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { operations } from '../../../bridge';
import { pick, type Locale } from '../../../i18n/locale';
import { notify } from '../../../notices/store';
import { discovery, loadPresets, ProviderModelsError, type Discovery, type ProviderCheckResult, type Presets } from '../../../providers';
import type { Settings } from '../../../settings/defaults';
import './models.css';
import { AutoSaveSecret, Card, Confirm, Field, InlineError, Segmented, Select, Text } from '../controls';
import type { PageProps } from '../pageProps';
import {
  addablePresets,
  addProvider,
  clampTextSlot,
  providersOf,
  removeProvider,
  slotOf,
  slotProviderOptions,
  transcriptionReason,
  withBaseUrl,
  withProviders,
  withSlot,
  type ProviderRow,
  type SlotName,
} from './modelsLogic';

interface ModelList {
  chat: string[];
  transcription: string[];
  loading: boolean;
  error: string | null;
}

export interface ProviderServices {
  getKey: (id: string) => Promise<string | null>;
  setKey: (id: string, value: string) => Promise<void>;
  deleteKey: (id: string) => Promise<void>;
  discovery: Discovery;
}

const EMPTY: ModelList = { chat: [], transcription: [], loading: false, error: null };

export function discoveryErrorText(error: unknown, lang: Locale): string {
  if (!(error instanceof ProviderModelsError)) return pick('Die Modellliste konnte nicht geladen werden.', 'The model list could not be loaded.', lang);
  switch (error.code) {
    case 'missing_key':
      return pick('Es ist noch kein API-Schlüssel gespeichert.', 'No API key saved yet.', lang);
    case 'unauthorized':
      return pick('Der Anbieter hat den API-Schlüssel abgelehnt.', 'The provider rejected the API key.', lang);
    case 'rate_limited':
      return pick('Der Anbieter begrenzt gerade die Anfragen.', 'The provider is limiting requests right now.', lang);
    case 'no_endpoint':
      return pick('Für diesen Anbieter ist keine Modellliste bekannt.', 'This provider has no known model list.', lang);
    case 'invalid_endpoint':
      return pick(
        'Diese Adresse ist nicht erlaubt. Verwende HTTPS oder eine lokale Adresse.',
        'This address is not allowed. Use HTTPS or a local address.',
        lang,
      );
    case 'redirect':
      return pick(
        'Der Anbieter hat die Anfrage umgeleitet. Umleitungen werden nicht verfolgt.',
        'The provider redirected the request. Requests are not followed.',
        lang,
      );
    case 'invalid_response':
      return pick(
        'Der Anbieter hat eine unlesbare Antwort gesendet. Modell-ID manuell eintragen.',
        'The provider sent an unreadable answer. Enter the model ID manually.',
        lang,
      );
    default:
      return pick('Der Anbieter war nicht erreichbar.', 'The provider could not be reached.', lang);
  }
}

export function checkResultText(result: ProviderCheckResult, lang: Locale): string {
  if (result.status === 'ok') return pick('Der Anbieter hat den API-Schlüssel angenommen.', 'The provider accepted the API key.', lang);
  if (result.status === 'reachable')
    return pick('Erreichbar. Dieser Server prüft Schlüssel bei der Modellliste nicht.', 'Reachable. This server does not check keys on its model list.', lang);
  const texts: Record<string, [string, string]> = {
    invalid_endpoint: [
      'This address is not allowed. Use HTTPS or a local address.',
      'Diese Adresse ist nicht erlaubt. Verwende HTTPS oder eine lokale Adresse.',
    ],
    missing_key: ['No API key saved yet.', 'Es ist noch kein API-Schlüssel gespeichert.'],
    key_invalid: ['The provider rejected the API key.', 'Der Anbieter hat den API-Schlüssel abgelehnt.'],
    quota_exhausted: ['The provider account has no credit left.', 'Beim Anbieter ist kein Guthaben mehr vorhanden.'],
    endpoint_missing: ['Address not found. Does it end with /v1?', 'Adresse nicht gefunden. Endet sie auf /v1?'],
    redirect: [
      'The provider redirected the request. Redirects are not followed.',
      'Der Anbieter hat die Anfrage umgeleitet. Umleitungen werden nicht verfolgt.',
    ],
    rate_limited: ['The provider is limiting requests right now.', 'Der Anbieter begrenzt gerade die Anfragen.'],
    unreachable: ['The provider could not be reached.', 'Der Anbieter war nicht erreichbar.'],
    provider_failed: ['The provider refused the request (HTTP {status}).', 'Der Anbieter hat die Anfrage abgelehnt (HTTP {status}).'],
  };
  const [en, de] = texts[result.code] ?? (texts['provider_failed'] as [string, string]);
  return pick(de, en, lang).replace('{status}', result.httpStatus === null ? '' : String(result.httpStatus));
}

const identityOf = (p: ProviderRow) => `${p.preset}|${p.baseUrl}|${p.keyPresent}`;

export function createProviderScreens(services: ProviderServices, presets: Presets) {
  /** Model lists per provider, newest request wins, dropped after the page closes. */
  function useModelLists(providers: readonly ProviderRow[], wanted: readonly string[]) {
    const [lists, setLists] = useState<Record<string, ModelList>>({});
    const seq = useRef(new Map<string, number>());
    const generation = useRef(0);
    const asked = useRef(new Map<string, string>());
    const load = useCallback((provider: ProviderRow) => {
      if (provider.baseUrl.trim() === '') return;
      const number = (seq.current.get(provider.id) ?? 0) + 1;
      seq.current.set(provider.id, number);
      const page = generation.current;
      setLists((l) => ({ ...l, [provider.id]: { ...(l[provider.id] ?? EMPTY), loading: true, error: null } }));
      services.discovery.discoverProviderModels(provider).then(
        (models) => {
          if (page !== generation.current || seq.current.get(provider.id) !== number) return;
          setLists((l) => ({ ...l, [provider.id]: { ...models, loading: false, error: null } }));
        },
        (error: unknown) => {
          if (page !== generation.current || seq.current.get(provider.id) !== number) return;
          setLists((l) => ({ ...l, [provider.id]: { ...EMPTY, error: discoveryErrorText(error, langRef.current) } }));
        },
      );
    }, []);
    const langRef = useRef<Locale>('en');
    useEffect(() => {
      for (const id of wanted) {
        const provider = providers.find((p) => p.id === id);
        if (provider === undefined) continue;
        const identity = presets.providerIdentity(provider);
        const before = asked.current.get(id);
        if (before === identity) continue;
        if (before !== undefined) services.discovery.invalidateProviderModels(id);
        asked.current.set(id, identity);
        load(provider);
      }
    }, [providers, wanted, load]);
    useEffect(
      () => () => {
        generation.current += 1;
        seq.current.clear();
        services.discovery.clearProviderModels();
      },
      [],
    );
    const reload = (provider: ProviderRow) => {
      services.discovery.invalidateProviderModels(provider.id);
      asked.current.set(provider.id, presets.providerIdentity(provider));
      load(provider);
    };
    return { lists, reload, langRef };
  }

  function ModelPicker({
    settings,
    name,
    lang,
    onChange,
    lists,
    resetFor,
  }: {
    settings: Settings;
    name: SlotName;
    lang: Locale;
    onChange: (next: Settings) => void;
    lists: Record<string, ModelList>;
    resetFor: string | null;
  }) {
    const providers = providersOf(settings);
    const slot = slotOf(settings, name);
    const provider = providers.find((p) => p.id === slot.provider) ?? null;
    const list = (provider && lists[provider.id]) ?? EMPTY;
    const discovered = name === 'transcription' ? list.transcription : list.chat;
    // A stored model the provider did not list stays choosable; any model not listed is edited as text.
    const custom = slot.model !== '' && !discovered.includes(slot.model);
    const options = slotProviderOptions(settings, name, presets, lang);
    const levels = provider ? presets.presetReasoningLevels(provider.preset) : ['low'];
    const level = levels.includes(slot.reasoning ?? 'low') ? (slot.reasoning ?? 'low') : 'low';
    const support = provider && name === 'transcription' ? presets.presetTranscriptionSupport(provider.preset) : null;
    const showLevel = name === 'text' && provider !== null && provider.enabled && slot.model !== '';
    const levelLabel: Record<string, string> = { low: pick('Niedrig', 'Low', lang), medium: pick('Mittel', 'Medium', lang), high: pick('Hoch', 'High', lang) };
    const CUSTOM = '__custom__';
    const providerSelect = useId();
    return (
      <Card title={name === 'transcription' ? pick('Spracherkennung', 'Speech recognition', lang) : pick('Textbearbeitung', 'Text editing', lang)}>
        <Field label={pick('Anbieter', 'Provider', lang)} htmlFor={providerSelect}>
          <select
            id={providerSelect}
            aria-label={
              name === 'transcription'
                ? pick('Anbieter für Spracherkennung', 'Speech recognition provider', lang)
                : pick('Anbieter für Textbearbeitung', 'Text editing provider', lang)
            }
            className="st-select"
            value={slot.provider}
            onChange={(e) => onChange(withSlot(settings, name, { ...slot, provider: e.currentTarget.value, model: '' }))}
          >
            <option value="">{pick('Anbieter wählen', 'Choose provider', lang)}</option>
            {options.map((o) => (
              <option key={o.value} value={o.value} disabled={o.disabled}>
                {o.label}
              </option>
            ))}
          </select>
        </Field>
        <Select
          label={pick('Modell', 'Model', lang)}
          name={
            name === 'transcription'
              ? pick('Modell für Spracherkennung', 'Speech recognition model', lang)
              : pick('Modell für Textbearbeitung', 'Text editing model', lang)
          }
          value={slot.model}
          options={[
            { value: '', label: pick('Modell wählen', 'Choose model', lang) },
            ...discovered.map((m) => ({ value: m, label: m })),
            ...(custom ? [{ value: slot.model, label: slot.model }] : []),
            { value: CUSTOM, label: pick('Eigene Modell-ID…', 'Custom model ID…', lang) },
          ]}
          onChange={(value) => onChange(withSlot(settings, name, { ...slot, model: value === CUSTOM ? '' : value }))}
        />
        {!discovered.includes(slot.model) && (
          <Text
            label={pick('Eigene Modell-ID', 'Custom model ID', lang)}
            value={slot.model}
            placeholder={pick('Modell-ID', 'Model ID', lang)}
            onChange={(value) => onChange(withSlot(settings, name, { ...slot, model: value }))}
          />
        )}
        {showLevel && (
          <Segmented
            label={pick('Denken', 'Thinking', lang)}
            value={level}
            options={levels.map((l) => ({ value: l, label: levelLabel[l] ?? l }))}
            onChange={(value) => onChange(withSlot(settings, name, { ...slot, reasoning: value }))}
          />
        )}
        {provider !== null && !provider.enabled && (
          <p className="st-note">
            {pick('Dieser Anbieter ist deaktiviert und kann nicht verwendet werden.', 'This provider is disabled and cannot be used.', lang)}
          </p>
        )}
        {support !== null && !support.supported && <p className="st-note">{transcriptionReason(support.reason, lang)}</p>}
        {provider !== null &&
          (list.error !== null ? (
            <InlineError>{list.error}</InlineError>
          ) : list.loading ? (
            <p className="st-note">{pick('Modelle werden geladen…', 'Loading models…', lang)}</p>
          ) : discovered.length === 0 && slot.model === '' ? (
            <p className="st-note">{pick('Keine Modelle gefunden. Modell-ID eintragen.', 'No models found. Enter a model ID.', lang)}</p>
          ) : null)}
        {name === 'text' && provider !== null && resetFor === provider.id ? (
          <p className="st-note">
            {pick(
              'Das Denken wurde auf Niedrig zurückgesetzt: Für die vorherige Stufe hat dieser Anbieter keinen belegten Parameter.',
              'Thinking was reset to Low: this provider has no verified parameter for the previous level.',
              lang,
            )}
          </p>
        ) : (
          showLevel &&
          levels.length === 1 && (
            <p className="st-note">{pick('Der Anbieter verwendet seine Standardeinstellung.', 'The provider uses its default setting.', lang)}</p>
          )
        )}
      </Card>
    );
  }

  function ProviderList({
    settings,
    lang,
    onChange,
    onKeyChanged,
  }: {
    settings: Settings;
    lang: Locale;
    onChange: (next: Settings) => void;
    onKeyChanged: (provider: ProviderRow) => void;
  }) {
    const providers = providersOf(settings);
    const addable = addablePresets(providers, presets);
    const [choice, setChoice] = useState<string>(addable[0] ?? 'custom');
    const [checks, setChecks] = useState<Record<string, { identity: string; result: ProviderCheckResult }>>({});
    const [checking, setChecking] = useState<Record<string, boolean>>({});
    const [deleting, setDeleting] = useState<ProviderRow | null>(null);
    const [deleteErrors, setDeleteErrors] = useState<Record<string, string>>({});
    const current = addable.includes(choice) ? choice : (addable[0] ?? 'custom');

    const check = async (p: ProviderRow) => {
      setChecking((c) => ({ ...c, [p.id]: true }));
      const result = await services.discovery.checkProvider(p).catch(() => ({ status: 'failed', code: 'unreachable', httpStatus: null }) as const);
      setChecks((c) => ({ ...c, [p.id]: { identity: identityOf(p), result } }));
      setChecking((c) => ({ ...c, [p.id]: false }));
    };
    const saveKey = async (p: ProviderRow, value: string) => {
      await services.setKey(p.id, value);
      const back = await services.getKey(p.id);
      if ((back ?? '') !== value) throw new Error('provider key read-back mismatch');
      setChecks((c) => {
        const { [p.id]: _dropped, ...rest } = c;
        return rest;
      });
      const next = providers.map((q) => (q.id === p.id ? { ...q, keyPresent: value !== '' } : q));
      onChange(withProviders(settings, next));
      onKeyChanged({ ...p, keyPresent: value !== '' });
    };
    const confirmDelete = async (p: ProviderRow) => {
      try {
        await services.deleteKey(p.id);
      } catch (error) {
        const message =
          typeof error === 'string' && error !== ''
            ? error
            : pick('Der API-Schlüssel konnte nicht entfernt werden.', 'The API key could not be removed.', lang);
        setDeleteErrors((e) => ({ ...e, [p.id]: message }));
        notify({ key: `provider-key-delete-${p.id}`, kind: 'error', text: message });
        setDeleting(null);
        return;
      }
      services.discovery.invalidateProviderModels(p.id);
      services.discovery.notifyProviderKeyChanged();
      setDeleting(null);
      onChange(removeProvider(settings, p.id));
    };

    return (
      <Card title={pick('Eigene Anbieter', 'Custom providers', lang)}>
        <div className="st-row st-add-provider" data-testid="add-provider">
          <Select
            label={pick('Anbieter hinzufügen', 'Add provider', lang)}
            value={current}
            options={addable.map((id) => ({ value: id, label: presets.presetDisplayName(id) }))}
            onChange={setChoice}
          />
          <button type="button" className="st-button" onClick={() => onChange(addProvider(settings, current, presets, () => crypto.randomUUID()))}>
            {pick('Hinzufügen', 'Add', lang)}
          </button>
        </div>
        {providers.map((p) => {
          const shown = checks[p.id]?.identity === identityOf(p) ? checks[p.id]?.result : undefined;
          const local = presets.isPresetLocal(p.preset) || !presets.isProviderKeyRequired(p.preset, p.baseUrl);
          return (
            <section key={p.id} className="st-provider" data-provider={p.id}>
              <h4>{p.name}</h4>
              {p.preset === 'custom' && (
                <>
                  <Text
                    label={pick('Name', 'Name', lang)}
                    value={p.name}
                    onChange={(name) =>
                      onChange(
                        withProviders(
                          settings,
                          providers.map((q) => (q.id === p.id ? { ...q, name } : q)),
                        ),
                      )
                    }
                  />
                  <Text
                    label={pick('Basis-URL', 'Base URL', lang)}
                    value={p.baseUrl}
                    onChange={(baseUrl) => {
                      if (baseUrl !== p.baseUrl) services.discovery.invalidateProviderModels(p.id);
                      onChange(withBaseUrl(settings, p.id, baseUrl, presets));
                    }}
                  />
                </>
              )}
              <AutoSaveSecret
                label={pick(`${p.name}-API-Schlüssel`, `${p.name} API key`, lang)}
                stored={p.keyPresent}
                placeholder={local ? pick('Kein Schlüssel nötig', 'No key needed', lang) : pick('API-Schlüssel', 'API key', lang)}
                save={(value) => saveKey(p, value)}
              />
              <div className="st-row">
                <span className="st-field-label">{pick('Verbindung', 'Connection', lang)}</span>
                <button
                  type="button"
                  className="st-button"
                  aria-label={pick(`${p.name} prüfen`, `Check ${p.name}`, lang)}
                  disabled={checking[p.id] === true}
                  onClick={() => void check(p)}
                >
                  {shown ? pick('Erneut prüfen', 'Check again', lang) : pick('Prüfen', 'Check', lang)}
                </button>
                {shown !== undefined && (
                  <span
                    className={`st-check${shown.status === 'failed' ? ' is-danger' : ''}`}
                    data-check={shown.status}
                    title={shown.status === 'ok' ? checkResultText(shown, lang) : undefined}
                  >
                    {shown.status === 'ok' ? pick('Funktioniert', 'Working', lang) : checkResultText(shown, lang)}
                  </span>
                )}
              </div>
              <button
                type="button"
                className="st-button is-danger"
                title={pick('Anbieter löschen', 'Delete provider', lang)}
                aria-label={pick(`${p.name} löschen`, `Delete ${p.name}`, lang)}
                onClick={() => setDeleting(p)}
              >
                {pick('Löschen', 'Delete', lang)}
              </button>
              {deleteErrors[p.id] !== undefined && <InlineError>{deleteErrors[p.id]}</InlineError>}
            </section>
          );
        })}
        {deleting !== null && (
          <Confirm
            title={pick(`${deleting.name} löschen?`, `Delete ${deleting.name}?`, lang)}
            message={pick('Der gespeicherte API-Schlüssel wird mitgelöscht.', 'The saved API key goes with it.', lang)}
            action={pick('Löschen', 'Delete', lang)}
            danger
            onConfirm={() => void confirmDelete(deleting)}
            onCancel={() => setDeleting(null)}
          />
        )}
      </Card>
    );
  }

  function ModelsCards({ settings, update, lang }: Pick<PageProps, 'settings' | 'update' | 'lang'>) {
    const providers = providersOf(settings);
    const wanted = [slotOf(settings, 'transcription').provider, slotOf(settings, 'text').provider].filter((id) => id !== '');
    const { lists, reload, langRef } = useModelLists(providers, wanted);
    langRef.current = lang;
    const [resetFor, setResetFor] = useState<string | null>(null);
    const change = (next: Settings) => {
      const text = slotOf(next, 'text');
      const before = slotOf(settings, 'text');
      const { slot, reset } = clampTextSlot(text, providersOf(next), presets);
      const changedText = text.provider !== before.provider || text.model !== before.model || text.reasoning !== before.reasoning;
      if (changedText) setResetFor(reset ? slot.provider : null);
      update(slot === text ? next : withSlot(next, 'text', slot), 'Models');
    };
    return (
      <div className="st-page" data-page="Models">
        <ModelPicker settings={settings} name="transcription" lang={lang} onChange={change} lists={lists} resetFor={null} />
        <ModelPicker settings={settings} name="text" lang={lang} onChange={change} lists={lists} resetFor={resetFor} />
        <ProviderList
          settings={settings}
          lang={lang}
          onChange={change}
          onKeyChanged={(p) => {
            reload(p);
            services.discovery.notifyProviderKeyChanged();
          }}
        />
      </div>
    );
  }

  return { ProviderList, ModelPicker, ModelsCards };
}

/** The Models page over the page's services; waits for the presets of the core. */
export function ModelsPage(props: PageProps) {
  const [screens, setScreens] = useState<ReturnType<typeof createProviderScreens> | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    loadPresets().then(
      (presets) => {
        if (!live) return;
        const ops = operations();
        setScreens(
          createProviderScreens(
            {
              getKey: (id) => ops.getProviderApiKey(id),
              setKey: (id, value) => ops.setProviderApiKey(id, value),
              deleteKey: (id) => ops.deleteProviderApiKey(id),
              discovery: discovery(),
            },
            presets,
          ),
        );
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);
  if (failed) return <InlineError>{pick('Die Anbieterliste konnte nicht geladen werden.', 'The provider list could not be loaded.', props.lang)}</InlineError>;
  if (screens === null) return null;
  return <screens.ModelsCards settings={props.settings} update={props.update} lang={props.lang} />;
}
