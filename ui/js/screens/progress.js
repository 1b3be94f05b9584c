// Progress of every scan this page follows, newest first; a finished scan
// offers its results.
import { invoke } from '../bridge.js';
import { el, bdi, replace } from '../dom.js';
import { showAlert, clearAlert, sizeText, progressBar, facts, liveRegion, swapKeepingFocus } from '../ui.js';
import { formatCount, formatDuration, announcementStep, JOB_STATUS_TEXT } from '../format.js';

const STATUS_TEXT = { running: 'Running', done: 'Finished', failed: 'Failed', cancelled: 'Cancelled' };

export function create(ctx, { alert, body, section }) {
  const live = liveRegion();
  const list = el('div', { class: 'job-cards' });
  const steps = new Map();
  replace(body, live, list);

  function announce(job) {
    const p = job.progress;
    const phase = job.status === 'running' ? (p ? p.phase : 'starting') : job.status;
    const step = announcementStep(steps.get(job.id), phase, p ? p.fraction : null);
    steps.set(job.id, step);
    if (!step.announce) return;
    const label = job.meta.label || job.id;
    if (job.status === 'running') {
      live.textContent = p && p.fraction !== null && p.fraction !== undefined
        ? `${label}: ${phase}, ${p.fraction} percent` : `${label}: ${phase}`;
    } else {
      live.textContent = `${label}: scan ${STATUS_TEXT[job.status].toLowerCase()}`;
    }
  }

  async function cancel(job, button) {
    button.disabled = true;
    try {
      await invoke('cancel_scan', { jobId: job.id });
    } catch (error) {
      showAlert(alert, error);
      button.disabled = false;
    }
  }

  function card(job) {
    const p = job.progress;
    const summary = job.summary;
    const title = el('h3', {}, bdi(job.meta.label || (summary ? summary.sourcePath : job.id)));
    const rows = [];
    if (job.status === 'running') {
      rows.push(el('p', { class: 'phase' }, p ? p.phase : 'Starting…'));
      rows.push(progressBar(p ? p.fraction : null, `Progress of ${job.meta.label || job.id}`));
      rows.push(facts([
        ['Entries examined', p ? formatCount(p.scannedEntries) : '0'],
        ['Files found', p ? formatCount(p.discoveredItems) : '0'],
        ['Data read', p ? [sizeText(p.processedBytes), p.totalBytes !== null && p.totalBytes !== undefined
          ? [' of ', sizeText(p.totalBytes)] : null] : null],
        ['Time left', p && p.estimatedRemainingMs !== null && p.estimatedRemainingMs !== undefined
          ? formatDuration(p.estimatedRemainingMs) : null],
        ['Now reading', p && p.currentPath ? el('code', { class: 'path' }, bdi(p.currentPath)) : null],
      ]));
      const cancelButton = el('button', { type: 'button', class: 'secondary', dataset: { focus: 'cancel' } }, 'Cancel scan');
      cancelButton.addEventListener('click', () => cancel(job, cancelButton));
      rows.push(el('div', { class: 'actions' }, cancelButton));
    } else {
      rows.push(el('p', { class: `phase status-${job.status}` }, STATUS_TEXT[job.status],
        summary && summary.status ? ` (${JOB_STATUS_TEXT[summary.status] || summary.status})` : null));
      if (summary) {
        rows.push(facts([
          ['Files found', formatCount(summary.itemCount)],
          ['Recoverable', formatCount(summary.recoverableCount)],
          ['Size', sizeText(summary.totalBytes)],
          ['Entries examined', formatCount(summary.scannedEntries)],
        ]));
      }
      if (job.error) {
        const box = el('div', { class: 'inline-alert' });
        rows.push(box);
        showAlert(box, job.error);
      }
      if (job.warnings.length) {
        rows.push(el('details', {}, el('summary', {}, `Warnings (${job.warnings.length})`),
          el('ul', {}, job.warnings.map((w) => el('li', {}, bdi(w))))));
      }
      if (summary && (job.status === 'done' || Number(summary.itemCount) > 0)) {
        rows.push(el('div', { class: 'actions' }, el('button', { type: 'button', dataset: { focus: 'open' }, on: { click: () => {
          ctx.state.job = summary;
          ctx.go('results');
        } } }, 'Show results')));
      }
    }
    return el('article', { class: 'card job-card', 'aria-label': `Scan of ${job.meta.label || job.id}` }, title, rows);
  }

  const cards = new Map();
  const dirty = new Set();
  let frame = 0;

  function render() {
    const jobs = ctx.tracker.list('scan').sort((a, b) => b.startedAt - a.startedAt);
    cards.clear();
    dirty.clear();
    if (!jobs.length) {
      replace(list, el('p', {}, 'No scan is running. Start one from the Sources screen.'));
      return;
    }
    replace(list, jobs.map((job) => {
      const node = card(job);
      cards.set(job.id, node);
      return node;
    }));
  }

  function flush() {
    frame = 0;
    for (const id of dirty) {
      const old = cards.get(id);
      const job = ctx.tracker.get(id);
      if (!old || !job) { render(); return; }
      const fresh = card(job);
      swapKeepingFocus(old, fresh);
      cards.set(id, fresh);
    }
    dirty.clear();
  }

  ctx.tracker.subscribe((job) => {
    if (job.kind !== 'scan') return;
    announce(job);
    if (section.hidden) return;
    dirty.add(job.id);
    if (!frame) frame = setTimeout(flush, 60);
  });

  return { show() { clearAlert(alert); render(); } };
}
