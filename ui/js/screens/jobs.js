// Jobs: the catalog's job history with the actions each job's state allows.
import { invoke } from '../bridge.js';
import { el, bdi, replace } from '../dom.js';
import { showAlert, clearAlert, sizeText, confirmDialog } from '../ui.js';
import { formatCount, formatTime, JOB_STATUS_TEXT, SOURCE_KIND_TEXT, isAnalysisKind, ACTIVE_STATUSES } from '../format.js';

export function create(ctx, { alert, body }) {
  const table = el('table', { class: 'jobs' });
  const refresh = el('button', { type: 'button', class: 'secondary' }, 'Refresh');
  refresh.addEventListener('click', load);
  replace(body, el('div', { class: 'actions' }, refresh), el('div', { class: 'table-wrap' }, table));

  async function act(fn, retry) {
    clearAlert(alert);
    try {
      await fn();
    } catch (error) {
      showAlert(alert, error, retry);
    }
    load();
  }

  function cancel(job) {
    if (job.status === 'recovering') return invoke('cancel_recovery', { jobId: job.id });
    if (isAnalysisKind(job.sourceKind)) return invoke('cancel_filesystem_operation', { jobId: job.id });
    return invoke('cancel_scan', { jobId: job.id });
  }

  async function remove(job) {
    const ok = await confirmDialog({
      title: 'Delete this job?',
      body: [el('p', {}, 'The job ', el('strong', {}, bdi(job.sourcePath)),
        ' and its list of found files will be removed from this computer\'s history.'),
      el('p', {}, 'Files already recovered are not touched.')],
      confirmLabel: 'Delete job',
      danger: true,
    });
    if (!ok) return;
    await act(() => invoke('delete_scan_job', { jobId: job.id }), () => remove(job));
  }

  function actions(job) {
    const active = ACTIVE_STATUSES.has(job.status);
    const cell = el('div', { class: 'row-actions' });
    if (!isAnalysisKind(job.sourceKind) && !['queued', 'scanning', 'indexing'].includes(job.status)) {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Open results of ${job.sourcePath}`,
        on: { click: () => { ctx.state.job = job; ctx.go('results'); } } }, 'Open'));
    }
    if (job.acquisitionResumeAvailable) {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Resume ${job.sourcePath}`,
        on: { click: () => act(async () => {
          // Registered before the call: a resumed scan can end before its reply.
          await ctx.tracker.restart(job.id, 'scan', { label: job.sourcePath, sourceKind: job.sourceKind, scanKind: 'deep' },
            () => invoke('resume_scan', { jobId: job.id }));
          ctx.go('progress');
        }) } }, 'Resume'));
    }
    if (active) {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Cancel ${job.sourcePath}`,
        on: { click: () => act(() => cancel(job)) } }, 'Cancel'));
    } else {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Delete ${job.sourcePath}`,
        on: { click: () => remove(job) } }, 'Delete'));
    }
    return cell;
  }

  function render(jobs) {
    replace(table,
      el('caption', { class: 'visually-hidden' }, 'Scan and analysis jobs, newest first'),
      el('colgroup', {}, el('col', { class: 'j-kind' }), el('col', { class: 'j-source' }), el('col', { class: 'j-status' }),
        el('col', { class: 'j-counts' }), el('col', { class: 'j-times' }), el('col', { class: 'j-actions' })),
      el('thead', {}, el('tr', {}, ['Kind', 'Source', 'Status', 'Found', 'Times', 'Actions']
        .map((h) => el('th', { scope: 'col' }, h)))),
      el('tbody', {}, jobs.length ? jobs.map((job) => el('tr', {},
        el('td', {}, SOURCE_KIND_TEXT[job.sourceKind] || job.sourceKind),
        el('td', { class: 'wrap' }, bdi(job.sourcePath),
          job.errorMessage ? el('p', { class: 'error-text' }, job.errorMessage) : null),
        el('td', {}, JOB_STATUS_TEXT[job.status] || job.status),
        el('td', {}, `${formatCount(job.itemCount)} files, ${formatCount(job.recoverableCount)} recoverable`,
          el('br'), sizeText(job.totalBytes), ` · ${formatCount(job.scannedEntries)} entries`),
        el('td', {}, `Started ${formatTime(job.createdAtMs)}`, el('br'),
          job.finishedAtMs !== null ? `Ended ${formatTime(job.finishedAtMs)}` : `Updated ${formatTime(job.updatedAtMs)}`),
        el('td', {}, actions(job))))
        : el('tr', {}, el('td', { colspan: '6' }, 'No jobs yet.'))));
  }

  async function load() {
    table.setAttribute('aria-busy', 'true');
    try {
      const jobs = await invoke('list_scan_jobs', { limit: 100 });
      render(Array.isArray(jobs) ? jobs : []);
    } catch (error) {
      showAlert(alert, error, load);
    } finally {
      table.setAttribute('aria-busy', 'false');
    }
  }

  return { show() { clearAlert(alert); load(); } };
}
