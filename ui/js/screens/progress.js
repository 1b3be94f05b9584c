// Progress of every scan and recovery this page follows, newest first; a
// finished scan offers its results. A recovery found running after a reload
// is shown here too, with its own Cancel.
import { invoke } from '../bridge.js';
import { el, bdi, replace } from '../dom.js';
import { showAlert, clearAlert, sizeText, progressBar, facts, liveRegion, swapKeepingFocus, pathText } from '../ui.js';
import { formatCount, formatDuration, announcementStep } from '../format.js';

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
      live.textContent = `${label}: ${job.kind === 'recovery' ? 'recovery' : 'scan'} ${STATUS_TEXT[job.status].toLowerCase()}`;
    }
  }

  async function cancel(job, button) {
    button.disabled = true;
    try {
      if (job.kind === 'recovery') await invoke('cancel_recovery', { jobId: job.meta.jobId });
      else await invoke('cancel_scan', { jobId: job.id });
    } catch (error) {
      showAlert(alert, error);
      button.disabled = false;
    }
  }

  // Deep scans of a live source image it first: their byte total counts the
  // imaging and the scan of the image, twice the source's size.
  function dataRow(job, p) {
    if (!p) return ['Data read', null];
    const total = p.totalBytes !== null && p.totalBytes !== undefined ? [' of ', sizeText(p.totalBytes)] : null;
    if (job.meta.scanKind === 'deep' && (job.meta.live || job.meta.sourceKind === 'device')) {
      return ['Work done', [sizeText(p.processedBytes), total, ' (imaging, then scanning the image)']];
    }
    return ['Data read', [sizeText(p.processedBytes), total]];
  }

  function recoveryCard(job) {
    const p = job.progress;
    const label = job.meta.label || job.meta.jobId;
    const rows = [];
    if (job.status === 'running') {
      rows.push(el('p', { class: 'phase' }, 'Recovering files'));
      rows.push(progressBar(p && p.total ? Math.floor((100 * p.completed) / p.total) : null, `Recovery of ${label}`));
      rows.push(facts([
        ['Files', p ? `${formatCount(p.completed)} of ${formatCount(p.total)}` : null],
        ['Written', p ? [sizeText(p.bytesWritten), ' of ', sizeText(p.totalBytes)] : null],
        ['Now copying', p && p.displayName ? bdi(p.displayName) : null],
      ]));
      const cancelButton = el('button', { type: 'button', class: 'secondary', dataset: { focus: 'cancel' } }, 'Cancel recovery');
      cancelButton.addEventListener('click', () => cancel(job, cancelButton));
      rows.push(el('div', { class: 'actions' }, cancelButton));
    } else {
      rows.push(el('p', { class: `phase status-${job.status}` }, `Recovery ${STATUS_TEXT[job.status].toLowerCase()}`));
      if (job.error) {
        const box = el('div', { class: 'inline-alert' });
        rows.push(box);
        showAlert(box, job.error);
      }
      if (job.summary) {
        rows.push(el('div', { class: 'actions' }, el('button', { type: 'button', dataset: { focus: 'open' }, on: { click: () => {
          ctx.state.job = job.summary;
          ctx.go('results');
        } } }, 'Show results')));
      }
    }
    return el('article', { class: 'card job-card', 'aria-label': `Recovery of ${label}` },
      el('h3', {}, bdi(label)), rows);
  }

  function card(job) {
    if (job.kind === 'recovery') return recoveryCard(job);
    const p = job.progress;
    const summary = job.summary;
    const title = el('h3', {}, bdi(job.meta.label || (summary ? summary.sourcePath : job.id)));
    const rows = [];
    if (job.status === 'running') {
      rows.push(el('p', { class: 'phase' }, p ? p.phase : 'Starting…'));
      rows.push(progressBar(p ? p.fraction : null, `Progress of ${job.meta.label || job.id}`));
      rows.push(facts([
        ['Entries examined', p ? formatCount(p.scannedEntries) : '0'],
        // A carving engine counts its files in its own line until indexing.
        ['Files found', p && (Number(p.discoveredItems) > 0 || job.meta.scanKind !== 'deep') ? formatCount(p.discoveredItems) : null],
        dataRow(job, p),
        ['Time left', p && p.estimatedRemainingMs !== null && p.estimatedRemainingMs !== undefined
          ? formatDuration(p.estimatedRemainingMs) : null],
        ['Now reading', p && p.currentPath ? pathText(p.currentPath) : null],
      ]));
      const cancelButton = el('button', { type: 'button', class: 'secondary', dataset: { focus: 'cancel' } }, 'Cancel scan');
      cancelButton.addEventListener('click', () => cancel(job, cancelButton));
      rows.push(el('div', { class: 'actions' }, cancelButton));
    } else {
      // The tracker's word only: the job's own status word said the same again.
      rows.push(el('p', { class: `phase status-${job.status}` }, STATUS_TEXT[job.status]));
      // An earlier session's imaging ended: what the job allows now.
      if (job.meta.earlierBroker && job.message && !job.error) rows.push(el('p', {}, job.message));
      if (summary && !job.meta.earlierBroker) {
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
      if (summary && !job.meta.earlierBroker && (job.status === 'done' || Number(summary.itemCount) > 0)) {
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
    const jobs = ctx.tracker.list().filter((j) => j.kind === 'scan' || j.kind === 'recovery').sort((a, b) => b.startedAt - a.startedAt);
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
    if (job.kind !== 'scan' && job.kind !== 'recovery') return;
    announce(job);
    if (section.hidden) return;
    dirty.add(job.id);
    if (!frame) frame = setTimeout(flush, 60);
  });

  return { show() { clearAlert(alert); render(); } };
}
