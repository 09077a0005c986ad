// The application window's own banner for the typing view, the first that applies: what the
// user has to set up (own provider, microphone, sign-in), the service's system message, a
// service state other than "ok", the dictionary plan while no dictation runs; else none.
// Persistent notices may still take the slot (see chooseBanner).

import { text, translate } from '../i18n/locale';
import type { Banner } from '../notices/banner';
import type { Readiness } from '../dictation/readiness';
import type { DictionaryPlan } from '../dictionary/noticePlan';

export type BannerSection = 'Account' | 'Models' | 'Recording';

export interface TopBannerFacts {
  readiness: Readiness;
  /** The catalogue's system status message, else the account's; null when blank. */
  systemMessage: string | null;
  serviceState: string;
  plan: DictionaryPlan | null;
  dictationActive: boolean;
}

export interface TopBannerActions {
  openSettings(section: BannerSection): void;
  acceptPlan(plan: DictionaryPlan): void;
  declinePlan(plan: DictionaryPlan): void;
}

/** The first non-blank of the catalogue's and the account's status messages. */
export function systemMessageOf(...messages: Array<string | null | undefined>): string | null {
  for (const message of messages) if (typeof message === 'string' && message.trim() !== '') return message;
  return null;
}

const READINESS_BANNERS: Partial<Record<Readiness, { kind: string; textKey: string; actionKey?: string; section: BannerSection }>> = {
  byok_incomplete: { kind: 'warning', textKey: 'typingStateByokIncomplete', actionKey: 'typingStateOpenSettings', section: 'Models' },
  no_microphone: { kind: 'warning', textKey: 'typingStateNoMicrophone', actionKey: 'typingStateOpenSettings', section: 'Recording' },
  signed_out: { kind: 'info', textKey: 'typingStateSignedOut', actionKey: 'typingStateSignIn', section: 'Account' },
  // Not a sign-in prompt: the session may well be there once the keyring answers.
  session_reading: { kind: 'info', textKey: 'typingStateSessionReading', section: 'Account' },
  // Signing in again would meet the same keyring: the user unlocks it, the session follows.
  keyring_unavailable: { kind: 'warning', textKey: 'authStoreKeyringUnavailable', section: 'Account' },
};

function planText(plan: DictionaryPlan): string {
  const entry = translate(plan.proven ? 'dictionaryNoticeProven' : 'dictionaryNoticeUnproven');
  return typeof entry === 'function' ? entry(plan.term) : entry;
}

export function topBanner(facts: TopBannerFacts, actions: TopBannerActions): Banner | null {
  const ready = READINESS_BANNERS[facts.readiness];
  if (ready !== undefined) {
    const banner: Banner = { key: `readiness:${facts.readiness}`, kind: ready.kind, text: text(ready.textKey) };
    const actionKey = ready.actionKey;
    if (actionKey !== undefined) banner.primaryAction = { label: text(actionKey), run: () => actions.openSettings(ready.section) };
    return banner;
  }
  if (facts.systemMessage !== null) return { key: 'system', kind: 'status', text: facts.systemMessage };
  // "offline" only without a connection: a service that answered with a failure is no lost connection.
  if (facts.serviceState !== 'ok') {
    const key = facts.serviceState === 'service_down' ? 'serviceStateBannerDown' : 'serviceStateBanner';
    return { key: `service:${facts.serviceState}`, kind: 'warning', text: text(key) };
  }
  const plan = facts.plan;
  if (plan !== null && !facts.dictationActive) {
    const banner: Banner = {
      key: `dictionary:${plan.id}`,
      kind: 'dictionary',
      text: planText(plan),
      term: plan.term,
      primaryAction: { label: text(plan.proven ? 'dictionaryNoticeAdd' : 'dictionaryNoticeReview'), run: () => actions.acceptPlan(plan) },
      secondaryAction: { label: text('dictionaryNoticeDecline'), run: () => actions.declinePlan(plan) },
    };
    if (plan.reason !== undefined) banner.detail = plan.reason;
    return banner;
  }
  return null;
}
