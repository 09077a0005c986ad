// The built-in text-action prompts and their earlier wordings, read from the core's own prompt
// document at build time (one copy for both sides).

import document from '../../../src/text_action_prompt/action_defaults.json';

type PromptDocument = Record<string, unknown> & { legacy: Record<string, readonly string[]> };
const prompts = document as PromptDocument;

/** The current built-in prompt of an action, or the empty text for an id without one. */
export function defaultActionPrompt(id: string): string {
  const value = id === 'legacy' ? undefined : prompts[id];
  return typeof value === 'string' ? value : '';
}

/** True when the prompt, trimmed, equals one of the earlier built-in prompts of the action. */
export function isEarlierActionPrompt(id: string, prompt: string): boolean {
  const earlier = prompts.legacy[id] ?? [];
  const trimmed = prompt.trim();
  return earlier.some((text) => text.trim() === trimmed);
}
