// Notice codes as the pill shows them: the hint text, and for some a problem (the done row's
// status icon and label) or a tag after the title. The texts are the pill table's entries
// "notice_<text>", "noticeProblem_<text>" and "noticeTag_<text>".

export type ProblemKind = 'failed' | 'offline' | 'credits' | 'rateLimit' | 'signIn' | 'model';

export interface NoticeTag {
  kind: 'info' | 'error';
  fades: boolean;
  opensHistory: boolean;
}

export interface NoticeEntry {
  /** The name of the entry's texts in the pill table (codes that say the same share one). */
  text: string;
  problem?: ProblemKind;
  tag?: NoticeTag;
}

const plain = (text: string): NoticeEntry => ({ text });
const action = (text: string, problem: ProblemKind): NoticeEntry => ({ text, problem });

export const PILL_NOTICES: Readonly<Record<string, NoticeEntry>> = {
  clipboard_restore_failed: plain('clipboard_restore_failed'),
  insert_no_target: plain('insert_no_target'),
  history_save_failed: plain('history_save_failed'),
  insert_uncertain: plain('insert_uncertain'),
  insert_uncertain_copied: plain('insert_uncertain'),
  insert_unavailable: plain('insert_unavailable'),
  insert_unavailable_copied: plain('insert_unavailable_copied'),
  launch_controls: plain('launch_controls'),
  copied: plain('copied'),
  dispatched: plain('dispatched'),
  dispatched_copied: plain('dispatched'),
  original_used: { text: 'original_used', tag: { kind: 'info', fades: true, opensHistory: false } },
  action_failed: action('action_failed', 'failed'),
  action_offline: action('action_offline', 'offline'),
  action_stalled: action('action_stalled', 'failed'),
  action_no_credits: action('action_no_credits', 'credits'),
  action_rate_limited: action('action_rate_limited', 'rateLimit'),
  action_signed_out: action('action_signed_out', 'signIn'),
  action_key_invalid: action('action_key_invalid', 'model'),
  action_provider_no_credits: action('action_provider_no_credits', 'credits'),
  action_model_missing: action('action_model_missing', 'model'),
  action_provider_address: action('action_provider_address', 'model'),
  insert_failed: plain('insert_failed'),
  queued_failed: { text: 'queued_failed', tag: { kind: 'info', fades: false, opensHistory: true } },
  text_action_not_configured: action('text_action_not_configured', 'model'),
  delivery_unavailable: { text: 'delivery_unavailable', tag: { kind: 'info', fades: true, opensHistory: false } },
  delivery_copied: plain('delivery_copied'),
};
