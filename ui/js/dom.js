// Every text of this page goes in through text nodes: names, paths and engine
// lines come from the disk being recovered and may hold markup or direction
// overrides. Names and paths also sit in <bdi>, so their direction cannot leak
// into the text around them, and their direction controls are shown as marks,
// so an override inside a name cannot make "gnp.exe" read as "exe.png".
import { bidiSegments } from './format.js';

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'on') {
      for (const [event, handler] of Object.entries(value)) node.addEventListener(event, handler);
    } else if (key === 'checked' || key === 'disabled' || key === 'value' || key === 'hidden'
        || key === 'indeterminate' || key === 'selected') {
      node[key] = value;
    } else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// A name, path or engine line from the disk.
export function bdi(text, attrs = {}) {
  const segments = bidiSegments(text === null || text === undefined ? '' : text);
  return el('bdi', attrs, segments.map((s) => (typeof s === 'string' ? s
    : el('span', { class: 'bidi-mark', title: `Hidden text-direction character ${s.control}` }, `[${s.control}]`))));
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

export function replace(node, ...children) {
  clear(node);
  append(node, children);
  return node;
}

export function fieldId(prefix) {
  fieldId.next = (fieldId.next || 0) + 1;
  return `${prefix}-${fieldId.next}`;
}

// A labelled text field with an optional Browse button.
export function pathField({ label, name, value = '', browse = null, hint = null }) {
  const id = fieldId(name);
  const hintId = hint ? `${id}-hint` : null;
  const input = el('input', { type: 'text', id, name, value, spellcheck: 'false',
    autocomplete: 'off', 'aria-describedby': hintId, class: 'path-input' });
  const row = el('div', { class: 'path-row' }, input);
  if (browse) {
    row.append(el('button', { type: 'button', class: 'secondary', on: { click: async () => {
      const picked = await browse(input.value);
      if (typeof picked === 'string') {
        input.value = picked;
        input.dispatchEvent(new Event('change', { bubbles: true }));
      }
    } }, 'aria-label': `Browse for ${label.toLowerCase()}` }, 'Browse…'));
  }
  const wrap = el('div', { class: 'field' }, el('label', { for: id }, label), row,
    hint ? el('p', { id: hintId, class: 'hint' }, hint) : null);
  return { wrap, input };
}
