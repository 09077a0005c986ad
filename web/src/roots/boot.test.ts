// Own-text-field tracking: which elements count and that only changes are sent.
import { describe, expect, it } from 'vitest';
import { trackOwnTextFieldFocus } from './boot';
import { isEditableField } from './windowRules';

type Fake = { tagName: string; readOnly?: boolean; disabled?: boolean; type?: string; isContentEditable?: boolean };
const el = (f: Fake) => ({ ...f, getAttribute: (name: string) => (name === 'type' ? (f.type ?? null) : null) }) as unknown as Element;

describe('own text fields', () => {
  it.each<[Fake, boolean]>([
    [{ tagName: 'TEXTAREA' }, true],
    [{ tagName: 'TEXTAREA', readOnly: true }, false],
    [{ tagName: 'INPUT' }, true],
    [{ tagName: 'INPUT', type: 'Password' }, true],
    [{ tagName: 'INPUT', type: 'checkbox' }, false],
    [{ tagName: 'INPUT', type: 'text', disabled: true }, false],
    [{ tagName: 'DIV', isContentEditable: true }, true],
    [{ tagName: 'BUTTON' }, false],
  ])('%j counts: %s', (fake, editable) => {
    expect(isEditableField(el(fake))).toBe(editable);
  });

  it('tells the core about changes only, judging the element that receives focus on focus-out', () => {
    const listeners: Record<string, (e: unknown) => void> = {};
    const doc = {
      activeElement: el({ tagName: 'BODY' }),
      addEventListener: (name: string, fn: (e: unknown) => void) => (listeners[name] = fn),
    } as unknown as Document;
    const sent: boolean[] = [];
    trackOwnTextFieldFocus(doc, async (focused) => void sent.push(focused));
    const field = el({ tagName: 'INPUT' });
    listeners['focusin']?.({ target: field });
    listeners['focusin']?.({ target: field });
    listeners['focusout']?.({ relatedTarget: el({ tagName: 'TEXTAREA' }) });
    listeners['focusout']?.({ relatedTarget: null });
    expect(sent).toEqual([true, false]);
  });
});
