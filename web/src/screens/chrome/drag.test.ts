import { describe, expect, it } from 'vitest';
import { DRAG_EXCLUSIONS, startsWindowDrag } from './drag';

// A few elements with just what `closest` needs: a selector list of tags, classes and
// attribute tests (`[a]`, `[a="v"]`, `:not([a="v"])`), as the exclusions are written.
interface FakeElement {
  nodeType: 1;
  tag: string;
  attrs: Record<string, string>;
  parentElement: FakeElement | null;
  isContentEditable: boolean;
  closest(selectors: string): FakeElement | null;
}

function matchesOne(el: FakeElement, selector: string): boolean {
  const parts = selector.match(/:not\(\[[^\]]*\]\)|\[[^\]]*\]|\.[\w-]+|^[\w-]+/g) ?? [];
  if (parts.join('') !== selector) throw new Error(`selector not understood: ${selector}`);
  return parts.every((part) => {
    const negated = part.startsWith(':not(');
    const body = negated ? part.slice(5, -1) : part;
    let hit: boolean;
    if (body.startsWith('.')) hit = (el.attrs['class'] ?? '').split(' ').includes(body.slice(1));
    else if (body.startsWith('[')) {
      const [, name, value] = /^\[([\w-]+)(?:="([^"]*)")?\]$/.exec(body) ?? [];
      hit = name !== undefined && name in el.attrs && (value === undefined || el.attrs[name] === value);
    } else hit = el.tag === body;
    return negated ? !hit : hit;
  });
}

function element(tag: string, attrs: Record<string, string> = {}, parent: FakeElement | null = null): FakeElement {
  const el: FakeElement = {
    nodeType: 1,
    tag,
    attrs,
    parentElement: parent,
    isContentEditable: false,
    closest(selectors) {
      const list = selectors.split(',');
      for (let at: FakeElement | null = el; at !== null; at = at.parentElement) {
        const here = at;
        if (list.some((s) => matchesOne(here, s))) return at;
      }
      return null;
    },
  };
  return el;
}

const press = (target: FakeElement, button = 0) => ({ button, target: target as unknown as EventTarget });

describe('window drag from a press', () => {
  const shell = element('div', { class: 'app-shell' });
  const surface = element('div', { class: 'chat-surface' }, shell);
  const card = element('details', { class: 'st-advanced' }, shell);
  const header = element('summary', { class: 'st-advanced-title' }, card);
  const headerText = element('span', {}, header);

  it.each([
    ['the plain surface', true, surface],
    ['the shell itself', true, shell],
    ['a section header (summary)', false, header],
    ['text inside a section header', false, headerText],
    ['the body of a collapsible section', false, element('p', {}, card)],
    ['a tab', false, element('div', { role: 'tab' }, surface)],
    ['a switch', false, element('div', { role: 'switch' }, surface)],
    ['a slider', false, element('div', { role: 'slider' }, surface)],
    ['an option', false, element('div', { role: 'option' }, surface)],
    ['a focusable row', false, element('div', { tabindex: '0' }, surface)],
    ['a heading focused by the code', false, element('h2', { tabindex: '-1' }, surface)],
    ['a link', false, element('a', { href: '#' }, surface)],
    ['a video', false, element('video', {}, surface)],
    ['a status line', true, element('div', { role: 'status' }, surface)],
    ['text that is not editable', true, element('div', { contenteditable: 'false' }, surface)],
    ['editable text', false, element('div', { contenteditable: 'true' }, surface)],
  ])('%s: drags %s', (_name, drags, target) => {
    expect(startsWindowDrag(press(target))).toBe(drags);
  });

  it('takes only the primary button and element targets', () => {
    expect(startsWindowDrag(press(surface, 1))).toBe(false);
    expect(startsWindowDrag(press(surface, 2))).toBe(false);
    expect(startsWindowDrag({ button: 0, target: null })).toBe(false);
  });

  it('is a selector list the fake above reads whole', () => {
    for (const selector of DRAG_EXCLUSIONS.split(',')) expect(() => matchesOne(surface, selector)).not.toThrow();
  });
});
