// Records the controller's learning rounds exchange with the core, and the command layer they
// call (`LearningCommands`): the bridge implements it in the app, tests script it.

export type RoundMode = 'collect' | 'review' | 'overview';
export type RoundStatus = 'idle' | 'running' | 'complete' | 'failed' | 'aborted';
export type RoundPhase = 'collect' | 'model' | 'parse' | 'store';

/** The result record of one round; stored by the core as outcome and collection status. */
export interface LearningRoundResult {
  ran: boolean;
  dictations: number;
  stored: number;
  rejected: number;
  ripe: number;
  proposed: number;
  learned: number;
  expired: number;
  evaluated: number;
  filtered: number;
  status: RoundStatus;
  updatedDictations: string[];
  learnedTerms: string[];
  phase?: RoundPhase;
  modelError?: string;
  unverifiable?: number;
  repairBlocked?: string;
  overviewStatusLabel?: string;
  overviewResultKind?: string;
  invalidEntries?: number;
  deferredEntries?: number;
  repaired?: boolean;
}

export const initialResult = (): LearningRoundResult => ({
  ran: false,
  dictations: 0,
  stored: 0,
  rejected: 0,
  ripe: 0,
  proposed: 0,
  learned: 0,
  expired: 0,
  evaluated: 0,
  filtered: 0,
  status: 'idle',
  updatedDictations: [],
  learnedTerms: [],
});

export interface DictCorrection {
  original: string;
  corrected: string;
  source: string;
}
export interface ChipAction {
  id: string;
  before: string;
  after: string;
  instruction?: string | null;
}
export interface PendingWorkItem {
  dictation: { id: string };
  revision: number;
  correction?: DictCorrection | null;
  action?: ChipAction | null;
}

export interface Observation {
  id: string;
  source: string;
  before: string;
  after: string;
  instruction?: string;
}

export interface PassWorkItem {
  dictation: { id: string; [member: string]: unknown };
  revision: number;
  observations: Observation[];
  retryTerm?: string | null;
}
export interface PassStart {
  runId?: string | null;
  work?: PassWorkItem[];
  relatedEvidence?: unknown;
}

export interface SpellingChange {
  before: string;
  after: string;
  kind: string;
  term: string | null;
  dictionary: boolean;
  reason: string;
}
export interface ObservationReview {
  id: string;
  status: string;
  reason: string;
  changes: SpellingChange[];
}
export interface DictReview {
  dictationId: string;
  revision: number;
  observations: ObservationReview[];
}
export interface PassFinish {
  proposed?: number;
  learned?: number;
  filtered?: number;
  learnedTerms?: string[];
  updatedDictations?: string[];
}

export interface CollectionPrepared {
  queued: number;
  skipped: number;
  allHistory: boolean;
  [member: string]: unknown;
}

export interface OverviewStart {
  runId?: string | null;
  input?: { dictations?: unknown[] } | null;
  modelInput?: unknown;
  parentRunId?: string | null;
}

export interface OverviewEvidence {
  reference?: string;
  dictationId: string;
  versionId: string;
  revision: string;
  quote: string;
  variant: string;
}
export interface OverviewSuggestion {
  term: string;
  variants: string[];
  evidence: OverviewEvidence[];
  reason: string;
}
export interface OverviewEntry {
  entryId: string;
  suggestion: OverviewSuggestion;
}
export interface OverviewEntryReading {
  entryId?: string;
  valid?: boolean;
  entry?: { suggestion?: OverviewSuggestion | null } | null;
  code?: string | null;
}
export interface OverviewVerdictEntry {
  entryId: string;
  state: string;
  codes?: string[];
  targetOrigin?: string;
}
export interface OverviewValidation {
  usable: boolean;
  planError?: string | null;
  entries?: OverviewVerdictEntry[];
}
export interface OverviewFinish {
  proposed?: number;
  filtered?: number;
  dictations?: unknown[];
  statusLabel?: string;
  resultKind?: string;
  invalid?: number;
  deferredContext?: number;
}

export type SendOutcome = 'ok' | 'unusable' | 'transport_error';

/** The core commands of a round (bridge names in the comments of the bridge). */
export interface LearningCommands {
  prepareCollection(allHistory: boolean): Promise<CollectionPrepared>;
  learningPending(): Promise<PendingWorkItem[]>;
  commitLearning(id: string, revision: number, observations: Observation[]): Promise<boolean>;
  finishCollection(at: string, statusJson: string): Promise<unknown>;
  expireProposals(now: string): Promise<number>;
  beginPass(at: string, manual: boolean): Promise<PassStart | null>;
  listTerms(includeArchived: boolean): Promise<{ term: string }[]>;
  listRejected(): Promise<string[]>;
  listProposals(): Promise<{ targetTerm?: string | null; displayTerm?: string | null }[]>;
  reserveAttempt(runId: string): Promise<boolean>;
  validateReviews(runId: string, reviews: DictReview[]): Promise<string[]>;
  finishPass(runId: string, at: string, statusJson: string, success: boolean, reviews: DictReview[]): Promise<PassFinish>;
  beginOverview(at: string, language: string): Promise<OverviewStart | null>;
  overviewModelInput(runId: string): Promise<unknown>;
  overviewRound(runId: string, round: 'first' | 'repair'): Promise<unknown>;
  readOverviewEntries(values: unknown[]): Promise<OverviewEntryReading[]>;
  validateOverview(runId: string, entries: OverviewEntry[]): Promise<OverviewValidation>;
  noteSendOutcome(runId: string, result: SendOutcome): Promise<unknown>;
  overviewCanRepair(runId: string): Promise<boolean>;
  finishOverview(runId: string, at: string, entries: OverviewEntry[] | null, error: string | null): Promise<OverviewFinish>;
  logFrontend(source: 'error' | 'info', message: string): Promise<unknown>;
}

/** The learning schedule of `dict_state_times`; only the members the front end reads. */
export interface DictStateTimes {
  pendingReviewCount?: number;
  failedReviewCount?: number;
  exhaustedReviewCount?: number;
  reviewMinimum?: number;
  reviewThreshold?: number;
  reviewIntervalHours?: number;
  reviewMaxAttempts?: number;
  autoLearnThreshold?: number;
  nextReviewAt?: string | null;
  lastPassAt?: string | null;
  lastAttemptAt?: string | null;
  lastOutcome?: string | null;
  lastCollectedAt?: string | null;
  lastCollection?: string | null;
  lastPostReadStatus?: string | null;
  lastOverview?: LastOverview | null;
  overviewProgress?: { processed?: number; rulesVersion?: string | null; limitReached?: boolean }[];
  lastNoticeAt?: string | null;
  learnedNotice?: string[];
}
export interface LastOverview {
  runId?: string | null;
  at?: string | null;
  status?: string | null;
  resultKind?: string | null;
  statusLabel?: string | null;
  error?: string | null;
  dictations?: unknown[];
  proposed?: number;
  known?: number;
  invalid?: number;
  deferredContext?: number;
  deferred?: number;
  oversized?: number;
  exhausted?: number;
  contextOmitted?: number;
  filtered?: number;
}

/** The text of a failure as a round records it. */
export function failureText(error: unknown): string {
  if (error instanceof SyntaxError) return 'Modellantwort enthält ungültiges JSON.';
  if (error instanceof Error) return error.message !== '' ? error.message : String(error);
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return String(error);
}

/** The current time as ISO 8601 text with milliseconds and Z. */
export const isoNow = (now: () => number): string => new Date(now()).toISOString();

export const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
export const codePoints = (s: string): number => {
  let n = 0;
  for (const _ of s) n++;
  return n;
};
