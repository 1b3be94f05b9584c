// Results of one scan: pages of 200 by cursor, filters, a debounced search,
// the summary, ticks for recovery and a preview of the focused row.
import { invoke } from '../bridge.js';
import { el, bdi, replace, clear } from '../dom.js';
import { showAlert, clearAlert, sizeText, facts, showNotice, pathText } from '../ui.js';
import { formatCount, formatTime, formatBytes, CATEGORY_WORDS, RECOVERY_STATE_TEXT, ORIGIN_TEXT,
  JOB_STATUS_TEXT, itemTitle } from '../format.js';
import { jobStatusWords } from '../job-actions.js';

export const PAGE_SIZE = 200;
const SEARCH_DELAY_MS = 300;
const PREVIEW_DELAY_MS = 150;

export function create(ctx, { alert, body }) {
  let job = null;
  let cursors = [0];     // cursor of each page shown so far; Previous pops
  let page = null;
  let generation = 0;    // drops answers of queries overtaken by newer ones
  let searchTimer = 0;
  let previewTimer = 0;
  let previewFor = null;
  let returnFocus = null;

  const header = el('div', { class: 'results-header' });
  const summaryBox = el('div', { class: 'summary', 'aria-live': 'polite' });
  const selectionNote = el('p', { class: 'hint selection-note', role: 'status' });
  // The selection's buttons are made once, on a line of their own, before
  // the count: a longer count or a note never moves them under the pointer.
  const selectionCount = el('p', { class: 'selection-count' });
  const selectAll = el('button', { type: 'button', class: 'secondary', on: { click: () => {
    ctx.selection.selectAllMatching(currentFilter(), ctx.state.summary);
    selectionNote.textContent = '';
    renderRows();
    renderSelection();
  } } }, 'Select all matching');
  const clearButton = el('button', { type: 'button', class: 'secondary', on: { click: () => {
    ctx.selection.clear();
    selectionNote.textContent = '';
    renderRows();
    renderSelection();
  } } }, 'Clear selection');
  const recoverButton = el('button', { type: 'button', on: { click: () => ctx.go('recover') } }, 'Recover selected…');
  const keepButton = el('button', { type: 'button', class: 'secondary',
    on: { click: () => ctx.go('recover', { keepEverything: true }) } }, 'Keep Everything…');
  const selectionBar = el('div', { class: 'selection-bar' },
    el('div', { class: 'selection-actions' }, selectAll, clearButton, recoverButton, keepButton, selectionCount),
    selectionNote);
  const table = el('table', { class: 'results' });
  const pager = el('div', { class: 'pager' });
  const previewBody = el('div', { class: 'preview-body' });
  const previewTitle = el('h3', { id: 'preview-title', tabindex: '-1' }, 'Preview');
  const previewClose = el('button', { type: 'button', class: 'secondary', on: { click: () => closePreview() } },
    'Close preview');
  const preview = el('aside', { class: 'preview', 'aria-labelledby': 'preview-title', hidden: true },
    el('div', { class: 'preview-head' }, previewTitle, previewClose), previewBody);

  const category = el('select', { id: 'filter-category' }, el('option', { value: '' }, 'All kinds'),
    CATEGORY_WORDS.map(([word, text]) => el('option', { value: word }, text)));
  const confidence = el('select', { id: 'filter-confidence' }, el('option', { value: '' }, 'Any confidence'),
    el('option', { value: 'high' }, 'High'), el('option', { value: 'medium' }, 'Medium'),
    el('option', { value: 'low' }, 'Low'));
  const recoverable = el('select', { id: 'filter-recoverable' }, el('option', { value: '' }, 'All files'),
    el('option', { value: 'true' }, 'Recoverable only'), el('option', { value: 'false' }, 'Not recoverable'));
  const existing = el('input', { type: 'checkbox', id: 'filter-existing', checked: false });
  const search = el('input', { type: 'search', id: 'filter-search', autocomplete: 'off', spellcheck: 'false' });

  const filters = el('form', { class: 'filters', role: 'search', on: { submit: (e) => e.preventDefault() } },
    el('div', { class: 'field' }, el('label', { for: 'filter-search' }, 'Search names and paths'), search),
    el('div', { class: 'field' }, el('label', { for: 'filter-category' }, 'Kind'), category),
    el('div', { class: 'field' }, el('label', { for: 'filter-confidence' }, 'Confidence'), confidence),
    el('div', { class: 'field' }, el('label', { for: 'filter-recoverable' }, 'Recoverable'), recoverable),
    el('div', { class: 'field check' }, existing, el('label', { for: 'filter-existing' }, 'Include existing files')));

  function currentFilter() {
    const f = { includeExistingFiles: existing.checked };
    if (category.value) f.category = category.value;
    if (confidence.value) f.confidence = confidence.value;
    if (recoverable.value) f.recoverable = recoverable.value === 'true';
    if (search.value.trim() !== '') f.search = search.value;
    return f;
  }

  function filterChanged() {
    if (ctx.selection.filterChanged(currentFilter())) {
      selectionNote.textContent = 'The filters changed, so "Select all matching" was cleared.';
    }
    cursors = [0];
    load();
  }

  for (const control of [category, confidence, recoverable, existing]) control.addEventListener('change', filterChanged);
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(filterChanged, SEARCH_DELAY_MS);
  });

  async function load() {
    if (!job) return;
    const mine = ++generation;
    clearAlert(alert);
    const filter = currentFilter();
    const cursor = cursors[cursors.length - 1];
    table.setAttribute('aria-busy', 'true');
    try {
      const [result, summary, all] = await Promise.all([
        invoke('list_scan_results', { request: { jobId: job.id, filter, cursor, limit: PAGE_SIZE } }),
        invoke('summarize_scan_results', { request: { jobId: job.id, filter } }),
        filter.includeExistingFiles ? null
          : invoke('summarize_scan_results', { request: { jobId: job.id, filter: { ...filter, includeExistingFiles: true } } }),
      ]);
      if (mine !== generation) return;
      page = result;
      ctx.state.summary = summary;
      renderSummary(summary, all);
      renderRows();
    } catch (error) {
      if (mine !== generation) return;
      showAlert(alert, error, load);
    } finally {
      if (mine === generation) table.setAttribute('aria-busy', 'false');
    }
  }

  function renderSummary(summary, all) {
    const hidden = all ? Math.max(0, Number(all.itemCount) - Number(summary.itemCount)) : 0;
    replace(summaryBox, facts([
      ['Matching files', formatCount(summary.itemCount)],
      ['Recoverable', formatCount(summary.recoverableCount)],
      ['Total size', sizeText(summary.totalBytes)],
      ['Existing files hidden', all ? formatCount(hidden) : null],
    ]));
    renderSelection();
  }

  function renderSelection() {
    const s = ctx.selection;
    const count = s.count();
    const bytes = s.bytes();
    const text = s.mode === 'allMatching'
      ? `All matching files selected${count !== null ? ` (${formatCount(count)})` : ''}`
      : `${formatCount(count)} selected`;
    selectionCount.textContent = `${text}${bytes !== null && count ? ` · ${formatBytes(bytes)}` : ''}`;
    clearButton.disabled = s.isCleared();
    recoverButton.disabled = s.isEmpty();
    // Nothing that matches can be recovered: there is nothing to select.
    const summary = ctx.state.summary;
    selectAll.disabled = Boolean(summary) && Number(summary.recoverableCount) === 0;
    keepButton.hidden = !['device', 'disk_image'].includes(job.sourceKind);
    selectionBar.hidden = false;
  }

  function tick(entry, box) {
    const refusal = ctx.selection.set(entry.item.id, entry.item.size, box.checked);
    if (refusal) {
      box.checked = false;
      selectionNote.textContent = refusal;
    } else if (ctx.selection.mode === 'explicit') {
      selectionNote.textContent = '';
    }
    renderSelection();
  }

  function row(entry) {
    const item = entry.item;
    const box = el('input', { type: 'checkbox', id: `tick-${entry.cursor}`, checked: ctx.selection.isTicked(item.id),
      disabled: !item.recoverable });
    box.addEventListener('change', () => tick(entry, box));
    const name = el('button', { type: 'button', class: 'link name', dataset: { cursor: String(entry.cursor) },
      'aria-describedby': `path-${entry.cursor}` }, bdi(itemTitle(item)));
    name.addEventListener('focus', () => schedulePreview(entry, name));
    name.addEventListener('click', () => openPreview(entry, name, true));
    const state = entry.recovery ? entry.recovery.state : 'notRequested';
    return el('tr', {},
      el('td', { class: 'tick' }, box, el('label', { for: `tick-${entry.cursor}`, class: 'visually-hidden' },
        `Select ${itemTitle(item)}`)),
      el('td', { class: 'name-cell' }, name,
        el('span', { class: 'sub', id: `path-${entry.cursor}` }, bdi(item.formatName), ' · ', bdi(item.sourcePath))),
      el('td', { class: 'num' }, sizeText(item.size)),
      el('td', {}, item.confidence),
      el('td', {}, ORIGIN_TEXT[item.origin] || item.origin),
      el('td', {}, formatTime(item.modifiedUnixMs)),
      el('td', { class: `state state-${state}`, title: entry.recovery && entry.recovery.error ? entry.recovery.error : null },
        RECOVERY_STATE_TEXT[state] || state));
  }

  function renderRows() {
    const results = page ? page.results : [];
    replace(table,
      el('caption', { class: 'visually-hidden' }, 'Files found by this scan'),
      el('colgroup', {}, el('col', { class: 'c-tick' }), el('col', { class: 'c-name' }), el('col', { class: 'c-size' }),
        el('col', { class: 'c-conf' }), el('col', { class: 'c-origin' }), el('col', { class: 'c-time' }),
        el('col', { class: 'c-state' })),
      el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, el('span', { class: 'visually-hidden' }, 'Selected')),
        el('th', { scope: 'col' }, 'Name'), el('th', { scope: 'col' }, 'Size'), el('th', { scope: 'col' }, 'Confidence'),
        el('th', { scope: 'col' }, 'Found as'), el('th', { scope: 'col' }, 'Modified'), el('th', { scope: 'col' }, 'Recovery'))),
      el('tbody', {}, results.length ? results.map(row)
        : el('tr', {}, el('td', { colspan: '7' }, 'No files match these filters.'))));
    const pageNumber = cursors.length;
    const summary = ctx.state.summary;
    const pages = summary ? Math.max(pageNumber, Math.ceil(Number(summary.itemCount) / PAGE_SIZE)) : null;
    // A new page starts at its first row, not where the pager was.
    const turn = async () => {
      await load();
      table.scrollIntoView({ block: 'start' });
    };
    replace(pager,
      el('button', { type: 'button', class: 'secondary', disabled: cursors.length <= 1, on: { click: () => {
        cursors.pop();
        turn();
      } } }, 'Previous page'),
      el('span', {}, pages ? `Page ${formatCount(pageNumber)} of ${formatCount(pages)}` : `Page ${formatCount(pageNumber)}`),
      el('button', { type: 'button', class: 'secondary', disabled: !(page && page.hasMore), on: { click: () => {
        cursors.push(page.nextCursor);
        turn();
      } } }, 'Next page'));
  }

  function schedulePreview(entry, origin) {
    clearTimeout(previewTimer);
    if (preview.hidden) return;
    previewTimer = setTimeout(() => openPreview(entry, origin, false), PREVIEW_DELAY_MS);
  }

  async function openPreview(entry, origin, moveFocus) {
    returnFocus = origin;
    previewFor = entry.item.id;
    preview.hidden = false;
    replace(previewTitle, 'Preview of ', bdi(itemTitle(entry.item)));
    replace(previewBody, el('p', { class: 'loading' }, 'Loading preview…'));
    if (moveFocus) previewClose.focus();
    try {
      const shown = await invoke('preview_recovery_file', { jobId: job.id, itemId: entry.item.id });
      if (previewFor !== entry.item.id) return;
      renderPreview(entry.item, shown);
    } catch (error) {
      if (previewFor !== entry.item.id) return;
      clear(previewBody);
      const box = el('div', { class: 'inline-alert', role: 'alert' });
      previewBody.append(box);
      showAlert(box, error, () => openPreview(entry, origin, false));
    }
  }

  function renderPreview(item, shown) {
    const parts = [];
    if (shown.kind === 'image' && typeof shown.dataUrl === 'string' && shown.dataUrl.startsWith('data:image/')) {
      parts.push(el('img', { src: shown.dataUrl, alt: `Preview of ${itemTitle(item)}`, class: 'preview-image' }));
    } else if (shown.kind === 'text' && typeof shown.text === 'string') {
      parts.push(el('pre', { class: 'preview-text', tabindex: '0', 'aria-label': `Text of ${itemTitle(item)}` }, shown.text));
      if (shown.truncated) parts.push(el('p', { class: 'hint' }, 'Only the beginning of this file is shown.'));
    } else {
      parts.push(el('p', {}, 'There is no preview for this kind of file.'));
    }
    if (shown.warning) parts.push(el('p', { class: 'notice' }, shown.warning));
    parts.push(facts([['Type', bdi(item.formatName)], ['Size', sizeText(item.size)],
      ['Media type', shown.mimeType], ['Path', pathText(shown.path)]]));
    replace(previewBody, parts);
  }

  function closePreview() {
    clearTimeout(previewTimer);
    previewFor = null;
    preview.hidden = true;
    clear(previewBody);
    if (returnFocus && returnFocus.isConnected) returnFocus.focus();
  }

  function renderHeader() {
    replace(header, el('p', {}, el('strong', {}, bdi(job.sourcePath)), ' · ',
      jobStatusWords(job, JOB_STATUS_TEXT).word, ' · started ', formatTime(job.createdAtMs)));
  }

  function latestEndedScan() {
    const ended = ctx.tracker.list('scan').filter((j) => j.status !== 'running' && j.summary && !j.meta.earlierBroker
      && (j.status === 'done' || Number(j.summary.itemCount) > 0));
    ended.sort((a, b) => b.startedAt - a.startedAt);
    return ended.length ? ended[0].summary : null;
  }

  selectionBar.hidden = true;
  replace(body, header, filters, el('div', { class: 'summary-row' }, summaryBox), selectionBar,
    el('div', { class: 'table-wrap' }, table), pager, preview);

  return {
    show() {
      // Opened from the sidebar with no scan chosen: the newest scan that
      // ended with files, which is what the person just watched finish.
      if (!ctx.state.job) ctx.state.job = latestEndedScan();
      const chosen = ctx.state.job;
      if (!chosen) {
        clear(header);
        showNotice(alert, 'No scan is open', 'Open a finished scan from the Progress or Jobs screen.');
        clear(table);
        clear(pager);
        clear(summaryBox);
        selectionBar.hidden = true;
        return;
      }
      if (!job || job.id !== chosen.id) {
        // Another scan starts with clean filters: a search typed for the
        // last one would show this one empty.
        if (job) {
          clearTimeout(searchTimer);
          for (const select of [category, confidence, recoverable]) select.value = '';
          search.value = '';
          existing.checked = false;
        }
        job = chosen;
        // Recover again may have chosen what a stopped run left of this job.
        if (ctx.state.selectionFor !== chosen.id) ctx.selection.clear();
        selectionNote.textContent = '';
        cursors = [0];
        closePreview();
      } else {
        job = chosen;
      }
      // Recover again with the selection gone (a restart): the files to
      // choose again include the existing ones a recovery may have copied.
      if (ctx.state.showExistingFiles) existing.checked = true;
      ctx.state.showExistingFiles = false;
      ctx.state.selectionFor = null;
      renderHeader();
      load();
    },
    escape(event) {
      if (!preview.hidden) {
        event.preventDefault();
        closePreview();
      }
    },
  };
}
