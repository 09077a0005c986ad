// Boot of index.html, once per page load: error forwarding into the diagnostics log (installed
// with the bridge), the own-text-field tracking inside the app, and the first start-up mark.

import { bootBridge, insideShell, operations } from '../bridge';
import { mark } from '../perf/marks';
import { isEditableField } from './windowRules';

/** Tells the core whenever focus enters or leaves an editable field of the page (changes only). */
export function trackOwnTextFieldFocus(doc: Document, send: (focused: boolean) => Promise<unknown>): void {
  let last = false;
  const report = (focused: boolean) => {
    if (focused === last) return;
    last = focused;
    send(focused).catch(() => {});
  };
  doc.addEventListener('focusin', (e) => report(isEditableField(e.target as Element | null)));
  doc.addEventListener('focusout', (e) => report(isEditableField((e as FocusEvent).relatedTarget as Element | null)));
  report(isEditableField(doc.activeElement));
}

export function bootIndex(): void {
  bootBridge();
  if (insideShell()) trackOwnTextFieldFocus(document, (focused) => operations().setOwnTextFieldFocus(focused));
  mark('bundle-eval');
}
