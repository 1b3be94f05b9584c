// Jobs: the catalog's job history with the actions each job's state allows.
import { invoke } from '../bridge.js';
import { el, bdi, replace } from '../dom.js';
import { showAlert, clearAlert, sizeText, confirmDialog, pathParts } from '../ui.js';
import { formatCount, formatTime, JOB_STATUS_TEXT, SOURCE_KIND_TEXT, isAnalysisKind, ACTIVE_STATUSES } from '../format.js';
import { stillImaging, imageScanAgain } from '../job-actions.js';

const OPAQUE_ID = /^(windows|macos):(device|volume):[0-9a-f]{32}$/;

// A job whose run failed after it found files: they are still in its list.
function keptAfterFailure(job) {
  return job.status === 'failed' && Number(job.itemCount) > 0 && !isAnalysisKind(job.sourceKind);
}

export function create(ctx, { alert, body }) {
  // An image-first job names its source by the drive's id: show the label
  // the Sources screen listed for it.
  function sourceName(job) {
    if (!OPAQUE_ID.test(job.sourcePath)) return job.sourcePath;
    const labels = ctx.state.sourceLabels;
    return labels && labels.get(job.sourcePath) ? labels.get(job.sourcePath) : 'A drive that is not listed now';
  }

  function statusCell(job) {
    const recovery = ctx.tracker.get(`recovery:${job.id}`);
    let word = recovery && recovery.status === 'failed' && job.status === 'failed'
      ? 'Recovery failed' : (JOB_STATUS_TEXT[job.status] || job.status);
    if (stillImaging(job)) word = 'Still imaging';
    return [word, keptAfterFailure(job)
      ? el('p', { class: 'hint' }, `Its ${formatCount(job.itemCount)} found files are kept.`) : null];
  }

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
      body: [el('p', {}, 'The job ', el('strong', {}, bdi(sourceName(job))),
        ' and its list of found files will be removed from this computer\'s history.'),
      el('p', {}, 'Files already recovered are not touched.'),
      job.savedImagePath ? el('p', {}, 'The saved image of the source is deleted too.') : null],
      confirmLabel: 'Delete job',
      danger: true,
    });
    if (!ok) return;
    await act(() => invoke('delete_scan_job', { jobId: job.id }), () => remove(job));
  }

  // A stopped deep scan of an image, or of the image a live scan kept: that
  // image into the same destination folder (the scan's own folder is made
  // inside it).
  async function scanAgain(request) {
    const id = await invoke('start_scan', { request });
    ctx.tracker.started(id, 'scan', { label: request.source.path, scanKind: 'deep', sourceKind: 'image', live: false });
    ctx.go('progress');
  }

  function actions(job) {
    // A broker of an earlier session is stopped like a running scan.
    const imaging = stillImaging(job);
    const active = ACTIVE_STATUSES.has(job.status) || imaging;
    const cell = el('div', { class: 'row-actions' });
    const name = sourceName(job);
    if (!isAnalysisKind(job.sourceKind) && !['queued', 'scanning', 'indexing'].includes(job.status)) {
      const again = keptAfterFailure(job);
      cell.append(el('button', { type: 'button', class: again ? '' : 'secondary',
        'aria-label': `${again ? 'Recover again from' : 'Open results of'} ${name}`,
        on: { click: () => { ctx.state.job = job; ctx.go('results'); } } }, again ? 'Recover again' : 'Open'));
    }
    const rescan = imageScanAgain(job);
    if (rescan) {
      const saved = job.sourceKind !== 'disk_image';
      cell.append(el('button', { type: 'button', class: saved ? '' : 'secondary',
        'aria-label': saved ? `Deep-scan the saved image of ${name}` : `Scan ${name} again`,
        on: { click: () => act(() => scanAgain(rescan), () => scanAgain(rescan)) } },
      saved ? 'Deep-scan saved image' : 'Scan again'));
    }
    if (isAnalysisKind(job.sourceKind) && ctx.reports.load(job.id)) {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Open the report of ${name}`,
        on: { click: () => ctx.go('analysis', { jobId: job.id }) } }, 'Open report'));
    }
    if (job.acquisitionResumeAvailable && !imaging) {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Resume ${sourceName(job)}`,
        on: { click: () => act(async () => {
          // Registered before the call: a resumed scan can end before its reply.
          await ctx.tracker.restart(job.id, 'scan', { label: sourceName(job), sourceKind: job.sourceKind, scanKind: 'deep', live: true },
            () => invoke('resume_scan', { jobId: job.id }));
          ctx.go('progress');
        }) } }, 'Resume'));
    }
    if (active) {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Cancel ${sourceName(job)}`,
        on: { click: () => act(() => cancel(job)) } }, 'Cancel'));
    } else {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Delete ${sourceName(job)}`,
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
        el('td', { class: 'wrap' }, pathParts(sourceName(job)),
          job.errorMessage ? el('p', { class: 'error-text' }, job.errorMessage) : null),
        el('td', {}, statusCell(job)),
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
