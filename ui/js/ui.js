// Pieces shared by the screens: alerts, confirmations, sizes, progress bars.
import { el, bdi, replace, clear } from './dom.js';
import { describeRejection } from './errors.js';
import { formatBytes, exactBytes, formatCount, recoveryFacts } from './format.js';

// `options.place` names where free space is short, in the page's words;
// `options.outcome` is a line on what was done before the failure;
// `options.remedies` maps what a refusal that no retry can help asks to
// change ("destination", "source") to the button that does it, {label, run}.
export function showAlert(region, rejection, retry = null, options = {}) {
  const shown = describeRejection(rejection, options);
  const box = el('div', { class: 'alert-box' }, el('h3', {}, shown.heading));
  if (options.outcome) box.append(el('p', { class: 'alert-outcome' }, options.outcome));
  // `shownBeside`: a sentence the screen already shows next to the banner.
  const repeats = (text) => options.shownBeside !== undefined && text === options.shownBeside;
  if (shown.action && !repeats(shown.action)) box.append(el('p', { class: 'alert-action' }, shown.action));
  if (shown.message !== null && !repeats(shown.message)) box.append(el('p', { class: 'alert-message' }, shown.message));
  if (shown.details !== null) {
    box.append(el('details', {}, el('summary', {}, 'Details'), el('p', { class: 'alert-details' }, shown.details)));
  }
  const remedy = !shown.retryable && shown.remedy && options.remedies ? options.remedies[shown.remedy] : null;
  if (shown.retryable && retry) {
    box.append(el('button', { type: 'button', on: { click: () => { clear(region); retry(); } } }, 'Try again'));
  } else if (remedy) {
    box.append(el('button', { type: 'button', on: { click: () => remedy.run() } }, remedy.label));
  }
  replace(region, box);
}

// A remedy that puts the person in the field to change, its text selected.
export function focusField(label, input) {
  return { label, run: () => { input.focus(); input.select(); } };
}

// The text of a required path field, or null after saying what is missing.
export function requiredPath(region, input, missing) {
  if (input.value.trim() !== '') return input.value;
  showAlert(region, missing);
  input.focus();
  return null;
}

// A button whose press waits on the application (a start that checks the
// drives, a read of many rows): it says so in `words` and cannot be pressed
// again until `run` has ended; then it reads as before. `run`'s result.
export async function whileBusy(button, words, run) {
  const said = button.textContent;
  button.disabled = true;
  button.textContent = words;
  try {
    return await run();
  } finally {
    button.disabled = false;
    button.textContent = said;
  }
}

// `action`, when given, is the button that helps: {label, run}. A notice
// of what was done, not of something that went wrong, has the tone 'info'.
export function showNotice(region, heading, message, action = null, { tone = 'warning' } = {}) {
  replace(region, el('div', { class: tone === 'info' ? 'alert-box info' : 'alert-box' }, el('h3', {}, heading),
    message ? el('p', {}, message) : null,
    action ? el('button', { type: 'button', on: { click: () => action.run() } }, action.label) : null));
}

// A banner that came below the window's lower edge (under a long form's
// button) is scrolled up into view; one in view stays where it is, so
// nothing moves under the person's pointer.
export function revealAlert(region) {
  const box = region.getBoundingClientRect();
  if (box.height === 0 || (box.top >= 0 && box.bottom <= window.innerHeight)) return;
  region.scrollIntoView({ block: 'nearest' });
}

export function clearAlert(region) {
  clear(region);
}

export function sizeText(bytes) {
  return el('span', { title: exactBytes(bytes), class: 'size' }, formatBytes(bytes));
}

export function badge(text, tone = 'neutral') {
  return el('span', { class: `badge badge-${tone}` }, text);
}

export function progressBar(fraction, label) {
  const bar = el('progress', { max: '100', 'aria-label': label });
  setProgress(bar, fraction);
  return bar;
}

// A bar without a fraction is indeterminate, which only a missing value says.
export function setProgress(bar, fraction) {
  if (fraction === null || fraction === undefined) bar.removeAttribute('value');
  else bar.value = Math.max(0, Math.min(100, Number(fraction)));
}

// Facts that change while a job runs (progress figures). The rows are made
// once, in order, and their values replaced in place; a row without a value
// is hidden. Values are text or nodes, never controls.
export function liveFacts(terms) {
  const list = el('dl', { class: 'facts' });
  const rows = new Map();
  for (const term of terms) {
    const dd = el('dd');
    const row = el('div', { hidden: true }, el('dt', {}, term), dd);
    rows.set(term, { row, dd, text: null });
    list.append(row);
  }
  function set(pairs) {
    for (const [term, value] of pairs) {
      const entry = rows.get(term);
      if (!entry) continue;
      const empty = value === null || value === undefined || value === '';
      entry.row.hidden = empty;
      if (empty) continue;
      // Text that did not change is left alone (a screen reader or a
      // selection may be on it).
      const text = typeof value === 'string' ? value : null;
      if (text !== null && text === entry.text) continue;
      entry.text = text;
      replace(entry.dd, value);
    }
  }
  return { node: list, set };
}

// Facts shown as a small definition list; values may be nodes.
export function facts(pairs) {
  const list = el('dl', { class: 'facts' });
  for (const [term, value] of pairs) {
    if (value === null || value === undefined || value === '') continue;
    list.append(el('div', {}, el('dt', {}, term), el('dd', {}, value)));
  }
  return list;
}

// A recovery's figures as its last progress event gave them, for `facts`
// or `liveFacts`: files handled of the run's files, bytes written of the
// run's bytes. The event that ends a run is always sent, so after the end
// they are the run's last figures ("starting" and "—" before any event).
export function recoveryRunPairs(p) {
  return [
    ['Files', p ? `${formatCount(p.completed)} of ${formatCount(p.total)}` : 'starting'],
    ['Written', p ? [sizeText(p.bytesWritten), ' of ', sizeText(p.totalBytes)] : '—'],
  ];
}

// The rows of `recoveryFacts` as `facts` takes them.
export function recoveryFactPairs(result, options) {
  return recoveryFacts(result, options).map(([term, value, kind]) => [term,
    kind === 'bytes' ? sizeText(value) : kind === 'text' ? bdi(value) : formatCount(value)]);
}

// Long paths wrap after their separators rather than inside a name.
export function pathParts(path) {
  const text = path === null || path === undefined ? '' : String(path);
  return text.split(/(?<=[/\\])/).map((part, i) => [i ? el('wbr') : null, bdi(part)]);
}

export function pathText(path) {
  return el('code', { class: 'path' }, pathParts(path));
}

let dialogOpen = false;
export function isDialogOpen() {
  return dialogOpen;
}

// A modal confirmation; Escape or Cancel answers false. Focus starts on Cancel:
// a stray Enter must not delete or write anything.
export function confirmDialog({ title, body, confirmLabel, danger = false }) {
  return new Promise((resolve) => {
    const heading = el('h2', { id: 'confirm-title' }, title);
    const cancel = el('button', { type: 'button', class: 'secondary' }, 'Cancel');
    const confirm = el('button', { type: 'button', class: danger ? 'danger' : '' }, confirmLabel);
    const dialog = el('dialog', { class: 'confirm', 'aria-labelledby': 'confirm-title' },
      heading, el('div', { class: 'confirm-body' }, body),
      el('div', { class: 'actions' }, cancel, confirm));
    const finish = (answer) => {
      dialogOpen = false;
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    cancel.addEventListener('click', () => finish(false));
    confirm.addEventListener('click', () => finish(true));
    dialog.addEventListener('cancel', (event) => { event.preventDefault(); finish(false); });
    document.body.append(dialog);
    dialogOpen = true;
    dialog.showModal();
    cancel.focus();
  });
}

export function liveRegion() {
  return el('p', { class: 'visually-hidden', 'aria-live': 'polite', role: 'status' });
}

// Swaps a rebuilt node in while keeping keyboard focus on the control with
// the same data-focus key, so progress updates never steal the focus.
export function swapKeepingFocus(oldNode, newNode) {
  const active = document.activeElement;
  const key = active && oldNode.contains(active) && active.dataset ? active.dataset.focus : null;
  oldNode.replaceWith(newNode);
  if (key) {
    const again = newNode.querySelector(`[data-focus="${key}"]`);
    if (again) again.focus();
  }
}
