// Named bridge operations: one per command of the core (argument records built with exactly the
// listed keys), the event subscriptions the front end makes and the few local operations of the
// bridge. Screens call these, never command names. Only the platform capabilities are cached.

import type { Bridge, Unlisten } from './bridge';

type Invoke = Bridge['invoke'];
type Listen = Bridge['listen'];
type Emit = Bridge['emit'];
export type BridgeCore = { invoke: Invoke; listen: Listen; emit: Emit };

export const FACTORY_RESET_EVENT = 'factory-reset';
export const CAPABILITIES_CHANGED_EVENT = 'linux-platform-capabilities-changed';

/** One catalogue model of the local models (`local_models_snapshot`). */
export interface LocalModelCatalogEntry {
  id: string;
  revision: string;
  file: string;
  bytes: number;
  sha256: string;
  languages: string[];
  automaticLanguage: boolean;
  runtimeVersion: string;
  tier: string;
}

export interface LocalModelPackageState {
  id: string;
  installed: boolean;
  selected: boolean;
  loaded: boolean;
  activeJobs: number;
  pendingRemoval: boolean;
  partialBytes: number;
  downloading: boolean;
  downloadedBytes: number;
  error: string | null;
  /** The kind of the recorded failure: "network", "server", "verification", "diskFull", "storage" or "cancelled". */
  errorKind?: string | null;
  /** A download refused for want of space: the bytes it needs free and the bytes that were free. */
  errorNeededBytes?: number | null;
  errorFreeBytes?: number | null;
  /** The running download's rate, 0 when not downloading. */
  bytesPerSecond?: number;
  /** A running download between tries: "network" while the machine reports no network, "connection" while a failed try waits for the next. */
  waitingFor?: 'network' | 'connection' | null;
  /** Where the model last ran in this run of the program: the engine's backend ("CPU", "Vulkan0", ...) and the device's name. */
  device?: { backend: string; name: string } | null;
}

/** The local models' state; the newest revision wins. */
export interface LocalModelsSnapshot {
  revision: number;
  enabled: boolean;
  selectedModelId: string | null;
  activatingModelId: string | null;
  catalog: LocalModelCatalogEntry[];
  packages: LocalModelPackageState[];
  unavailableReason?: string | null;
}

export const LOCAL_MODELS_CHANGED_EVENT = 'local-models-changed';

export interface SystemColors {
  accent: string;
  colorPrevalence: boolean;
  appsUseLightTheme: boolean;
  highContrast: boolean;
}

export interface PlatformCapabilities {
  defaultShortcuts?: { showWindow?: string; recording?: string };
  primaryModifier?: string;
  nativeWindowDecorations?: boolean;
  [key: string]: unknown;
}

export interface PillAppearance {
  mode: 'light' | 'dark';
  followsSystem: boolean;
  accentHex: string;
  highContrast: boolean;
  scale: number;
  position: unknown;
  enabled: unknown;
  style: unknown;
  expand: unknown;
  locale: unknown;
}

export interface AppMetadata {
  version: string;
  build_date: string;
  executable: string;
  distribution_channel: string;
  os: string;
  updater_enabled: boolean;
  /** False for a build without an update key: it can look for updates but not install them. */
  updates_installable?: boolean;
  diagnostics_upload: boolean;
  /** The core's service base address. */
  service_base_url?: string;
  /** Whether this build lets `service.baseUrl` of the settings replace the service base. */
  service_override?: boolean;
}

/** Which insertion methods this system offers, and why the others are not. */
export interface InsertCapabilities {
  auto: boolean;
  pasteCtrlV: boolean;
  pasteCtrlShiftV: boolean;
  pasteShiftInsert: boolean;
  sendInput: boolean;
  accessibility: boolean;
  /** The text can always be left on the clipboard. */
  clipboardOnly: boolean;
  unavailableReasons?: Partial<Record<string, string>>;
}

/** A shortcut the system refused, by role; a role without a warning is left out. */
export type HotkeyWarnings = { showWindow?: string; recording?: string };

/** Reads a settings member by path; undefined when any step is missing. */
function at(settings: unknown, ...path: string[]): unknown {
  let value: unknown = settings;
  for (const key of path) {
    if (typeof value !== 'object' || value === null) return undefined;
    value = (value as Record<string, unknown>)[key];
  }
  return value;
}

/** The one argument of `register_hotkeys`, built from the settings. */
export function hotkeyArgs(settings: unknown, speedFactor: number, mockTranscription: boolean): Record<string, unknown> {
  const recording = (at(settings, 'recording') ?? {}) as Record<string, unknown>;
  return {
    showWindowAccelerator: at(settings, 'shortcuts', 'showWindow', 'accelerator'),
    recordingAccelerator: recording['accelerator'],
    recording: {
      ...recording,
      speedFactor,
      adaptiveStopTail: at(settings, 'lab', 'adaptiveStopTail'),
      soundEnabled: at(settings, 'general', 'soundEnabled'),
      soundStyle: at(settings, 'general', 'soundStyle'),
      soundVolume: at(settings, 'general', 'soundVolume'),
    },
    transcription: {
      mockTranscription,
      mockDelayMs: at(settings, 'lab', 'mockTranscriptionDelayMs'),
      artificialError: at(settings, 'lab', 'artificialError'),
      keepTrimmedAudio: at(settings, 'lab', 'keepTrimmedAudio'),
    },
    saveAudio: at(settings, 'history', 'saveAudio'),
  };
}

/** The tempo factor stored in an Ogg/Opus comment header ("ORVI_SPEED="), within 1..2; else 1. */
export function recordingSpeed(bytes: Uint8Array): number {
  let latin1 = '';
  for (let i = 0; i < bytes.length; i++) latin1 += String.fromCharCode(bytes[i] as number);
  const tags = latin1.indexOf('OpusTags');
  if (tags < 0) return 1;
  const m = /ORVI_SPEED=([0-9]+(?:\.[0-9]+)?)/.exec(latin1.slice(tags));
  if (m === null) return 1;
  const speed = Number(m[1]);
  return Number.isFinite(speed) && speed >= 1 && speed <= 2 ? speed : 1;
}

/** `recordingSpeed` of the first 4,096 bytes at a URL; any failure answers 1. */
export async function audioSourceSpeed(url: string, fetchImpl: typeof fetch = fetch): Promise<number> {
  try {
    const response = await fetchImpl(url);
    if (!response.ok || response.body === null) return 1;
    const reader = response.body.getReader();
    const parts: Uint8Array[] = [];
    let size = 0;
    while (size < 4096) {
      const { done, value } = await reader.read();
      if (done || value === undefined) break;
      parts.push(value);
      size += value.length;
    }
    reader.cancel().catch(() => {});
    const head = new Uint8Array(Math.min(size, 4096));
    let offset = 0;
    for (const part of parts) {
      const take = Math.min(part.length, head.length - offset);
      head.set(part.subarray(0, take), offset);
      offset += take;
      if (offset >= head.length) break;
    }
    return recordingSpeed(head);
  } catch {
    return 1;
  }
}

export function releaseAudioSource(url: string): void {
  if (url.startsWith('blob:')) URL.revokeObjectURL(url);
}

export interface UpdaterFound {
  handle: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string;
}

export type UpdaterProgress =
  | { handle: number; event: 'Started'; data: { contentLength: number | null } }
  | { handle: number; event: 'Progress'; data: { chunkLength: number } }
  | { handle: number; event: 'Finished'; data: Record<string, never> };

export interface ShortcutCaptured {
  sessionId: string;
  accelerator: string;
}

/** The run's phase as the core publishes it: idle, recording, or turning a recording into text. */
export type RunPhase = 'ready' | 'recording' | 'working';

/** The dictation state the windows receive (`dictation:state`); only the members the screens read. */
export interface DictationState {
  run?: number;
  origin?: string;
  phase?: RunPhase;
  paused?: boolean;
  dictationId?: string | null;
  stageStep?: unknown;
  text?: string;
  error?: string | null;
  errorCode?: string | null;
  insertedAt?: unknown;
  /** The stored dictation record (snake_case members). */
  dictation?: { insert_result?: string | null; [member: string]: unknown } | null;
  [key: string]: unknown;
}

export interface Microphone {
  id: string;
  label: string;
}

export interface Point {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Monitor {
  position: Point;
  size: Size;
  /** The part windows may use (without panels). */
  workArea: { position: Point; size: Size };
  scaleFactor: number;
}

export type ResizeDirection = 'North' | 'South' | 'West' | 'East' | 'NorthWest' | 'NorthEast' | 'SouthWest' | 'SouthEast';

/** One dictionary term as the core lists it. */
export interface DictTermEntry {
  termKey: string;
  term: string;
  origin: string;
  createdAt: string;
  lastUsedAt: string | null;
  useCount: number;
  archivedAt: string | null;
}
export interface DictTermImport {
  term: string;
  origin: 'manual' | 'suggested';
}
/** One dictation a candidate was heard in. */
export interface DictCandidateHit {
  dictationId: string;
  title: string | null;
  dictationExists: boolean;
  signal: string;
  observed: string;
  suggested: string | null;
  context: string | null;
  points: number;
  createdAt: string;
  evidenceJson: string | null;
}
/** A candidate of the learning pipeline. */
export interface DictCandidate {
  termKey: string;
  displayTerm: string;
  targetTerm: string | null;
  targetSource: string | null;
  targetOrigin: string | null;
  variants: string[];
  score: number;
  hitCount: number;
  dictationCount: number;
  correctionCount: number;
  autoEligible: boolean;
  manualOnly: boolean;
  firstSeenAt: string;
  lastSeenAt: string;
  lastSeenSeq: number;
  state: string;
  cooldownUntil: string | null;
  proposedAt: string | null;
  reason: string | null;
  reviewedAt: string | null;
  hits: DictCandidateHit[];
}

export function createOperations(core: BridgeCore) {
  const { invoke, listen, emit } = core;
  let capabilities: Promise<PlatformCapabilities> | null = null;
  let resetStartedHere = false;
  const on =
    <T>(event: string) =>
    (handler: (payload: T) => void): Promise<Unlisten> =>
      listen<T>(event, (e) => handler(e.payload));

  const ops = {
    // Settings, windows and system.
    typingSettingsLoad: () => invoke<unknown>('typing_settings_load'),
    typingSettingsSave: (base: unknown, value: unknown) => invoke<unknown>('typing_settings_save', { base, value }),
    typingSettingsReset: (value: unknown) => invoke<unknown>('typing_settings_reset', { value }),
    emitSettingsChanged: (payload: unknown) => invoke<void>('emit_settings_changed', { payload }),
    applyChatWindowSettings: (settings: unknown) => invoke<void>('apply_chat_window_settings', { settings }),
    registerHotkeys: (args: Record<string, unknown>) => invoke<HotkeyWarnings>('register_hotkeys', { args }),
    showChatWindow: () => invoke<void>('show_chat_window'),
    hideWindow: () => invoke<void>('hide_chat_window'),
    minimizeWindow: () => invoke<void>('minimize_chat_window'),
    discardChatWindow: () => invoke<void>('discard_chat_window'),
    closeOtherChatWindows: () => invoke<void>('close_other_chat_windows'),
    // The shell's own window functions (plugin commands of the window component).
    startDragging: () => invoke<void>('plugin:window|start_dragging'),
    startResizeDragging: (value: ResizeDirection) => invoke<void>('plugin:window|start_resize_dragging', { value }),
    cursorPosition: () => invoke<Point>('plugin:window|cursor_position'),
    monitorFromPoint: (x: number, y: number) => invoke<Monitor | null>('plugin:window|monitor_from_point', { x, y }),
    availableMonitors: () => invoke<Monitor[]>('plugin:window|available_monitors'),
    outerPosition: () => invoke<Point>('plugin:window|outer_position'),
    outerSize: () => invoke<Size>('plugin:window|outer_size'),
    setPosition: (value: Point) => invoke<void>('plugin:window|set_position', { value }),
    restartApp: () => invoke<void>('restart_app'),
    // Shortcut recording.
    setShortcutCapture: (active: boolean, sessionId: string) => invoke<void>('set_shortcut_capture', { active, sessionId }),
    onShortcutCaptured: on<ShortcutCaptured>('shortcut-captured'),
    // Dictation run and history.
    /** One intent {kind, …members} for the dictation run. */
    ownerIntent: (intent: { kind: string; [member: string]: unknown }) => invoke<unknown>('owner_intent', { intent }),
    cancelRecording: (recordingId: string) => invoke<void>('cancel_recording', { recordingId }),
    microphoneAvailable: () => invoke<boolean>('microphone_available'),
    listMicrophones: () => invoke<Microphone[]>('list_microphones'),
    onDictationState: on<DictationState>('dictation:state'),
    loadDictation: (id: string) => invoke<unknown>('load_dictation', { id }),
    setDictationModelTitle: (id: string, title: string) => invoke<unknown>('set_dictation_model_title', { id, title }),
    onTranscribeDone: on<{ dictationId?: unknown; response?: { text?: unknown } | null }>('transcribe:done'),
    onActionPreview: on<unknown>('dictation:action-preview'),
    onTypingActionCompleted: on<unknown>('typing-action-completed'),
    deleteAllDictations: () => invoke<void>('delete_all_dictations'),
    getOwnerState: () => invoke<unknown>('get_owner_state'),
    listDictations: (query: string | null, limit: number, offset: number) => invoke<unknown>('list_dictations', { query, limit, offset }),
    statsOverviews: () => invoke<unknown>('stats_overviews'),
    renameDictation: (id: string, title: string) => invoke<unknown>('rename_dictation', { id, title }),
    deleteDictation: (id: string) => invoke<unknown>('delete_dictation', { id }),
    saveDictationAudio: (id: string, suggestedName: string) => invoke<unknown>('save_dictation_audio', { id, suggestedName }),
    updateDictationText: (id: string, text: string, source: string) => invoke<unknown>('update_dictation_text', { id, text, source }),
    finishDictationEdit: (id: string) => invoke<unknown>('finish_dictation_edit', { id }),
    pendingDictationEdits: () => invoke<unknown>('pending_dictation_edits'),
    selectDictationRun: (args: { id: string; runId: string; expectedRevision?: unknown; actionGeneration?: unknown }) =>
      invoke<unknown>('select_dictation_run', args),
    replaceDictation: (request: Record<string, unknown>) => invoke<unknown>('replace_dictation', { request }),
    insertDictation: (request: Record<string, unknown>) => invoke<unknown>('insert_dictation', { request }),
    copyTextToClipboard: (text: string) => invoke<unknown>('copy_text_to_clipboard', { text }),
    prepareOrvikiHandoff: (text: string) => invoke<unknown>('prepare_orviki_handoff', { text }),
    hidePill: () => invoke<unknown>('hide_pill'),
    pickAudioFile: () => invoke<unknown>('pick_audio_file'),
    previewAudioFile: (path: string) => invoke<unknown>('preview_audio_file', { path }),
    discardAudioPreview: (id: string) => invoke<unknown>('discard_audio_preview', { id }),
    getAppDataPath: () => invoke<string>('get_app_data_path'),
    audioStorageStats: () => invoke<unknown>('audio_storage_stats'),
    deleteAllDictionaryData: () => invoke<void>('delete_all_dictionary_data'),
    // Dictionary: terms, proposals and rejections.
    dictListTerms: (includeArchived: boolean) => invoke<DictTermEntry[]>('dict_list_terms', { includeArchived }),
    dictAddTerm: (term: string, origin: 'manual' | 'suggested', replaceKey?: string) =>
      invoke<DictTermEntry>('dict_add_term', replaceKey === undefined ? { term, origin } : { term, origin, replaceKey }),
    dictImportTerms: (entries: DictTermImport[]) => invoke<DictTermEntry[]>('dict_import_terms', { entries }),
    dictRemoveTerm: (termKey: string) => invoke<boolean>('dict_remove_term', { termKey }),
    dictRestoreTerm: (termKey: string) => invoke<boolean>('dict_restore_term', { termKey }),
    dictListProposals: () => invoke<DictCandidate[]>('dict_list_proposals'),
    dictListRejected: () => invoke<string[]>('dict_list_rejected'),
    dictAccept: (termKey: string, finalTerm: string) => invoke<void>('dict_accept', { termKey, finalTerm }),
    dictReject: (termKey: string) => invoke<void>('dict_reject', { termKey }),
    dictRestoreRejected: (termKey: string) => invoke<void>('dict_restore_rejected', { termKey }),
    onDictionaryChanged: on<null>('dictionary-changed'),
    // Dictionary learning: the controller's rounds, the schedule, the lab's listings and checks.
    dictRequestPass: (forceModel: boolean, allHistory: boolean, overview: boolean) => invoke<void>('dict_request_pass', { forceModel, allHistory, overview }),
    dictPrepareCollection: (allHistory: boolean) => invoke<unknown>('dict_prepare_collection', { allHistory }),
    dictLearningPending: () => invoke<unknown>('dict_learning_pending'),
    dictCommitLearning: (id: string, revision: number, observations: unknown[]) => invoke<boolean>('dict_commit_learning', { id, revision, observations }),
    dictFinishCollection: (at: string, statusJson: string) => invoke<void>('dict_finish_collection', { at, statusJson }),
    dictExpireProposals: (now: string) => invoke<number>('dict_expire_proposals', { now }),
    dictBeginPass: (at: string, manual: boolean) => invoke<unknown>('dict_begin_pass', { at, manual }),
    dictReserveAttempt: (runId: string) => invoke<boolean>('dict_reserve_attempt', { runId }),
    dictValidateReviews: (runId: string, reviews: unknown[]) => invoke<string[]>('dict_validate_reviews', { runId, reviews }),
    dictFinishPass: (runId: string, at: string, statusJson: string, success: boolean, reviews: unknown[]) =>
      invoke<unknown>('dict_finish_pass', { runId, at, statusJson, success, reviews }),
    dictBeginOverview: (at: string, language: string) => invoke<unknown>('dict_begin_overview', { at, language }),
    dictContinueOverview: (runId: string, at: string, language: string) => invoke<unknown>('dict_continue_overview', { runId, at, language }),
    dictOverviewModelInput: (runId: string) => invoke<unknown>('dict_overview_model_input', { runId }),
    dictOverviewRound: (runId: string, round: 'first' | 'repair') => invoke<void>('dict_overview_round', { runId, round }),
    dictReadOverviewEntries: (values: unknown[]) => invoke<unknown>('dict_read_overview_entries', { values }),
    dictValidateOverview: (runId: string, entries: unknown[]) => invoke<unknown>('dict_validate_overview', { runId, entries }),
    dictNoteSendOutcome: (runId: string, result: string) => invoke<void>('dict_note_send_outcome', { runId, result }),
    dictOverviewCanRepair: (runId: string) => invoke<boolean>('dict_overview_can_repair', { runId }),
    dictFinishOverview: (runId: string, at: string, entries: unknown[] | null, error: string | null) =>
      invoke<unknown>('dict_finish_overview', { runId, at, entries, error }),
    dictOverviewContinuation: (runId: string, language: string) => invoke<unknown>('dict_overview_continuation', { runId, language }),
    dictOverviewFailureRetries: (language: string) => invoke<unknown>('dict_overview_failure_retries', { language }),
    dictStateTimes: () => invoke<unknown>('dict_state_times'),
    dictSetStateTimes: (lastNoticeAt: string) => invoke<void>('dict_set_state_times', { lastNoticeAt }),
    dictListCandidates: (filter: string | null) => invoke<unknown>('dict_list_candidates', { filter }),
    dictListRejections: (limit: number) => invoke<unknown>('dict_list_rejections', { limit }),
    dictListObserved: () => invoke<unknown>('dict_list_observed'),
    dictResolveLearned: (terms: string[], undo: boolean) => invoke<void>('dict_resolve_learned', { terms, undo }),
    onDictionaryWorkReady: on<null>('dictionary-work-ready'),
    onDictionaryPassRequest: on<{ forceModel?: boolean; allHistory?: boolean; overview?: boolean } | null>('dictionary-pass-request'),
    onDictionaryPostreadStatus: on<{ status?: string; reason?: string; at?: string } | null>('dictionary-postread-status'),
    localModelsDisable: () => invoke<LocalModelsSnapshot>('local_models_disable'),
    localModelsSnapshot: () => invoke<LocalModelsSnapshot>('local_models_snapshot'),
    localModelsSelect: (modelId: string) => invoke<LocalModelsSnapshot>('local_models_select', { modelId }),
    localModelsDownload: (modelId: string, activate: boolean) => invoke<LocalModelsSnapshot>('local_models_download', { modelId, activate }),
    localModelsCancelDownload: (modelId: string) => invoke<void>('local_models_cancel_download', { modelId }),
    localModelsRemove: (modelId: string) => invoke<LocalModelsSnapshot>('local_models_remove', { modelId }),
    onLocalModelsChanged: on<LocalModelsSnapshot>(LOCAL_MODELS_CHANGED_EVENT),
    setOwnTextFieldFocus: (focused: boolean) => invoke<void>('set_own_text_field_focus', { focused }),
    setPracticeStepShowing: (showing: boolean) => invoke<void>('set_practice_step_showing', { showing }),
    pushPillAppearance: (appearance: PillAppearance) => invoke<void>('set_pill_appearance', { appearance }),
    // The status window's own commands and events.
    getPillState: () => invoke<unknown>('get_pill_state'),
    getPillAppearance: () => invoke<unknown>('get_pill_appearance'),
    pillReady: () => invoke<void>('pill_ready'),
    pillMiniChips: (open: boolean) => invoke<void>('pill_mini_chips', { open }),
    onPillState: on<unknown>('pill:state'),
    onPillAppearance: on<unknown>('pill:appearance'),
    onPillHidden: on<unknown>('pill:hidden'),
    onPillLevels: on<{ levels?: unknown; paused?: unknown; elapsedMs?: unknown }>('pill:levels'),
    getPlatformCapabilities: (): Promise<PlatformCapabilities> => {
      if (capabilities === null) {
        const request = invoke<PlatformCapabilities>('platform_capabilities');
        capabilities = request;
        request.catch(() => {
          if (capabilities === request) capabilities = null;
        });
      }
      return capabilities;
    },
    /** Drops the cached capabilities and asks again (after a capabilities-changed event). */
    refreshPlatformCapabilities: (): Promise<PlatformCapabilities> => {
      capabilities = null;
      return ops.getPlatformCapabilities();
    },
    getSystemColors: () => invoke<SystemColors>('get_system_colors'),
    refreshSystemColorsCache: () => invoke<void>('refresh_system_colors_cache'),
    getAppMetadata: () => invoke<AppMetadata>('app_metadata'),
    startupEnabled: () => invoke<boolean>('startup_enabled'),
    setStartupEnabled: (enabled: boolean) => invoke<void>('set_startup_enabled', { enabled }),
    insertCapabilities: () => invoke<InsertCapabilities>('insert_capabilities'),
    onInsertionPermissionChanged: on<unknown>('typing-insertion-permission-changed'),
    // Linux set-up: the insertion permission state, the desktop portal and the tray icon.
    getLinuxInsertionPermission: () => invoke<unknown>('get_linux_insertion_permission'),
    requestLinuxInsertionPermission: () => invoke<unknown>('request_linux_insertion_permission'),
    revokeLinuxInsertionPermission: () => invoke<unknown>('revoke_linux_insertion_permission'),
    updateLinuxPortal: () => invoke<unknown>('update_linux_portal'),
    setUpTrayIcon: () => invoke<unknown>('set_up_tray_icon'),

    // Sounds and history figures of the settings pages.
    previewSoundStyle: (style: string, volume: number) => invoke<void>('preview_sound_style', { style, volume }),
    labStats: () => invoke<unknown>('lab_stats'),
    openFolder: (path: string) => invoke<void>('open_folder', { path }),
    /** Creates the audio folder when it is missing and opens it. */
    openAudioFolder: () => invoke<void>('open_audio_folder'),
    // Updater: a found update is held by the core under a handle until it is closed.
    updaterCheck: (headers: Record<string, string>, timeoutMs: number) => invoke<UpdaterFound | null>('updater_check', { headers, timeoutMs }),
    updaterDownloadAndInstall: (handle: number) => invoke<void>('updater_download_and_install', { handle }),
    updaterClose: (handle: number) => invoke<void>('updater_close', { handle }),
    onUpdaterProgress: on<UpdaterProgress>('updater-download-progress'),
    openExternalUrl: (url: string) => invoke<void>('open_external_url', { url }),
    exportDiagnostics: () => invoke<unknown>('diagnostics_export'),
    setDiagnosticsEnabled: (enabled: boolean) => invoke<void>('diagnostics_set_enabled', { enabled }),
    setDiagnosticsTrace: (trace: boolean) => invoke<void>('diagnostics_set_trace', { trace }),
    logFrontendDiagnostics: (source: string, message: string) => invoke<void>('diagnostics_log_frontend', { source, message }),
    logDiagnostics: (source: string, message: string): Promise<void> => invoke<void>('diagnostics_log_frontend', { source, message }).catch(() => {}),
    startBackgroundMaintenance: (retentionDays: number | null, protectUnexportedLab = false) =>
      invoke<void>('start_background_maintenance', { retentionDays, protectUnexportedLab }),

    // Account and keys.
    getApiKey: () => invoke<string | null>('get_api_key'),
    setApiKey: (value: string) => invoke<void>('set_api_key', { value }),
    authRefresh: (force = false) => invoke<unknown>('auth_refresh', { force }),
    authLoginChallenge: () => invoke<unknown>('auth_login_challenge'),
    authExchange: (code: string, state: string) => invoke<unknown>('auth_exchange', { code, state }),
    authConfirmAccountSwitch: () => invoke<unknown>('auth_confirm_account_switch'),
    authRejectAccountSwitch: () => invoke<unknown>('auth_reject_account_switch'),
    getAuthSession: () => invoke<unknown>('get_auth_session'),
    setAuthSession: (value: unknown) => invoke<void>('set_auth_session', { value: value === null || value === undefined ? '' : JSON.stringify(value) }),
    deleteAuthSession: () => invoke<void>('auth_logout'),
    takePendingDeepLinks: () => invoke<string[]>('take_pending_deep_links'),
    discardPendingDeepLinks: (urls: string[]) => invoke<void>('discard_pending_deep_links', { urls }),
    getProviderApiKey: (providerId: string) => invoke<string | null>('get_provider_api_key', { providerId }),
    setProviderApiKey: (providerId: string, value: string) => invoke<void>('set_provider_api_key', { providerId, value }),
    deleteProviderApiKey: (providerId: string) => invoke<void>('delete_provider_api_key', { providerId }),
    setSearchApiKey: (sourceId: string, value: string) => invoke<void>('set_search_api_key', { sourceId, value }),
    deleteSearchApiKey: (sourceId: string) => invoke<void>('delete_search_api_key', { sourceId }),

    // Events.
    onSettingsChanged: on<unknown>('settings-changed'),
    onSystemColorsChanged: on<SystemColors>('system-colors-changed'),
    onAuthSessionChanged: on<unknown>('auth-session-changed'),
    onDeepLinkOpened: on<string[]>('deep-link-opened'),
    onCapabilitiesChanged: on<unknown>(CAPABILITIES_CHANGED_EVENT),
    onDictationEvent: <T = unknown>(event: string, handler: (payload: T) => void) => on<T>(event)(handler),
    onFactoryReset: on<null>(FACTORY_RESET_EVENT),
    broadcastFactoryReset: () => {
      resetStartedHere = true;
      return emit(FACTORY_RESET_EVENT, null);
    },
    startedFactoryReset: () => resetStartedHere,
  };
  return ops;
}

export type Operations = ReturnType<typeof createOperations>;
