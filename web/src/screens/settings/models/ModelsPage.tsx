// The Models page of the settings: the two slots (speech recognition, text editing) and the
// own-key providers with their keys and connection checks. `createProviderScreens` makes the
// provider list and the model picker from their services so other screens can reuse them.

import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { operations } from '../../../bridge';
import { fill, text, type Locale } from '../../../i18n/locale';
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
  if (!(error instanceof ProviderModelsError)) return text('modelsPageListFailed', lang);
  switch (error.code) {
    case 'missing_key':
      return text('modelsPageMissingKey', lang);
    case 'unauthorized':
      return text('modelsPageKeyRejected', lang);
    case 'rate_limited':
      return text('modelsPageRateLimited', lang);
    case 'no_endpoint':
      return text('modelsPageNoModelList', lang);
    case 'invalid_endpoint':
      return text('modelsPageInvalidEndpoint', lang);
    case 'redirect':
      return text('modelsPageListRedirect', lang);
    case 'invalid_response':
      return text('modelsPageInvalidResponse', lang);
    default:
      return text('modelsPageUnreachable', lang);
  }
}

/** The text of a failed connection check, by the check's code; an unknown code reads as a refused request. */
const CHECK_FAILURE_KEYS: Record<string, string> = {
  invalid_endpoint: 'modelsPageInvalidEndpoint',
  missing_key: 'modelsPageMissingKey',
  key_invalid: 'modelsPageKeyRejected',
  quota_exhausted: 'modelsPageQuotaExhausted',
  endpoint_missing: 'modelsPageEndpointMissing',
  redirect: 'modelsPageCheckRedirect',
  rate_limited: 'modelsPageRateLimited',
  unreachable: 'modelsPageUnreachable',
  provider_failed: 'modelsPageProviderFailed',
};

export function checkResultText(result: ProviderCheckResult, lang: Locale): string {
  if (result.status === 'ok') return text('modelsPageKeyAccepted', lang);
  if (result.status === 'reachable') return text('modelsPageReachable', lang);
  const key = CHECK_FAILURE_KEYS[result.code] ?? 'modelsPageProviderFailed';
  return fill(text(key, lang), 'status', result.httpStatus === null ? '' : String(result.httpStatus));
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
    const levelLabel: Record<string, string> = {
      low: text('modelsPageLevelLow', lang),
      medium: text('modelsPageLevelMedium', lang),
      high: text('modelsPageLevelHigh', lang),
    };
    const CUSTOM = '__custom__';
    const providerSelect = useId();
    return (
      <Card title={name === 'transcription' ? text('modelsPageSpeechRecognition', lang) : text('modelsPageTextEditing', lang)}>
        <Field label={text('modelsPageProvider', lang)} htmlFor={providerSelect}>
          <select
            id={providerSelect}
            aria-label={name === 'transcription' ? text('modelsPageSpeechRecognitionProvider', lang) : text('modelsPageTextEditingProvider', lang)}
            className="st-select"
            value={slot.provider}
            onChange={(e) => onChange(withSlot(settings, name, { ...slot, provider: e.currentTarget.value, model: '' }))}
          >
            <option value="">{text('modelsPageChooseProvider', lang)}</option>
            {options.map((o) => (
              <option key={o.value} value={o.value} disabled={o.disabled}>
                {o.label}
              </option>
            ))}
          </select>
        </Field>
        <Select
          label={text('modelsPageModel', lang)}
          name={name === 'transcription' ? text('modelsPageSpeechRecognitionModel', lang) : text('modelsPageTextEditingModel', lang)}
          value={slot.model}
          options={[
            { value: '', label: text('modelsPageChooseModel', lang) },
            ...discovered.map((m) => ({ value: m, label: m })),
            ...(custom ? [{ value: slot.model, label: slot.model }] : []),
            { value: CUSTOM, label: text('modelsPageCustomModelIdChoice', lang) },
          ]}
          onChange={(value) => onChange(withSlot(settings, name, { ...slot, model: value === CUSTOM ? '' : value }))}
        />
        {!discovered.includes(slot.model) && (
          <Text
            label={text('modelsPageCustomModelId', lang)}
            value={slot.model}
            placeholder={text('modelsPageModelId', lang)}
            onChange={(value) => onChange(withSlot(settings, name, { ...slot, model: value }))}
          />
        )}
        {showLevel && (
          <Segmented
            label={text('modelsPageThinking', lang)}
            value={level}
            options={levels.map((l) => ({ value: l, label: levelLabel[l] ?? l }))}
            onChange={(value) => onChange(withSlot(settings, name, { ...slot, reasoning: value }))}
          />
        )}
        {provider !== null && !provider.enabled && <p className="st-note">{text('modelsPageProviderDisabled', lang)}</p>}
        {support !== null && !support.supported && <p className="st-note">{transcriptionReason(support.reason, lang)}</p>}
        {provider !== null &&
          (list.error !== null ? (
            <InlineError>{list.error}</InlineError>
          ) : list.loading ? (
            <p className="st-note">{text('modelsPageLoadingModels', lang)}</p>
          ) : discovered.length === 0 && slot.model === '' ? (
            <p className="st-note">{text('modelsPageNoModelsFound', lang)}</p>
          ) : null)}
        {name === 'text' && provider !== null && resetFor === provider.id ? (
          <p className="st-note">{text('modelsPageThinkingReset', lang)}</p>
        ) : (
          showLevel && levels.length === 1 && <p className="st-note">{text('modelsPageProviderDefault', lang)}</p>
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
        const message = typeof error === 'string' && error !== '' ? error : text('modelsPageKeyRemoveFailed', lang);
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
      <Card title={text('modelsPageCustomProviders', lang)}>
        <div className="st-row st-add-provider" data-testid="add-provider">
          <Select
            label={text('modelsPageAddProvider', lang)}
            value={current}
            options={addable.map((id) => ({ value: id, label: presets.presetDisplayName(id) }))}
            onChange={setChoice}
          />
          <button type="button" className="st-button" onClick={() => onChange(addProvider(settings, current, presets, () => crypto.randomUUID()))}>
            {text('modelsPageAdd', lang)}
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
                    label={text('modelsPageName', lang)}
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
                    label={text('modelsPageBaseUrl', lang)}
                    value={p.baseUrl}
                    onChange={(baseUrl) => {
                      if (baseUrl !== p.baseUrl) services.discovery.invalidateProviderModels(p.id);
                      onChange(withBaseUrl(settings, p.id, baseUrl, presets));
                    }}
                  />
                </>
              )}
              <AutoSaveSecret
                label={fill(text('modelsPageApiKeyNamed', lang), 'name', p.name)}
                stored={p.keyPresent}
                placeholder={local ? text('modelsPageNoKeyNeeded', lang) : text('modelsPageApiKey', lang)}
                save={(value) => saveKey(p, value)}
              />
              <div className="st-row">
                <span className="st-field-label">{text('modelsPageConnection', lang)}</span>
                <button
                  type="button"
                  className="st-button"
                  aria-label={fill(text('modelsPageCheckNamed', lang), 'name', p.name)}
                  disabled={checking[p.id] === true}
                  onClick={() => void check(p)}
                >
                  {shown ? text('modelsPageCheckAgain', lang) : text('modelsPageCheck', lang)}
                </button>
                {shown !== undefined && (
                  <span
                    className={`st-check${shown.status === 'failed' ? ' is-danger' : ''}`}
                    data-check={shown.status}
                    title={shown.status === 'ok' ? checkResultText(shown, lang) : undefined}
                  >
                    {shown.status === 'ok' ? text('modelsPageWorking', lang) : checkResultText(shown, lang)}
                  </span>
                )}
              </div>
              <button
                type="button"
                className="st-button is-danger"
                title={text('modelsPageDeleteProvider', lang)}
                aria-label={fill(text('modelsPageDeleteNamed', lang), 'name', p.name)}
                onClick={() => setDeleting(p)}
              >
                {text('modelsPageDelete', lang)}
              </button>
              {deleteErrors[p.id] !== undefined && <InlineError>{deleteErrors[p.id]}</InlineError>}
            </section>
          );
        })}
        {deleting !== null && (
          <Confirm
            title={fill(text('modelsPageDeleteQuestion', lang), 'name', deleting.name)}
            message={text('modelsPageDeleteKeyToo', lang)}
            action={text('modelsPageDelete', lang)}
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
  if (failed) return <InlineError>{text('modelsPageProviderListFailed', props.lang)}</InlineError>;
  if (screens === null) return null;
  return <screens.ModelsCards settings={props.settings} update={props.update} lang={props.lang} />;
}
