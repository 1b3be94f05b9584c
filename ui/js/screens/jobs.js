// Jobs: the catalog's job history with the actions each job's state allows.
import { invoke } from '../bridge.js';
import { el, bdi, replace } from '../dom.js';
import { showAlert, clearAlert, showNotice, sizeText, confirmDialog, pathParts, whileBusy } from '../ui.js';
import { formatCount, formatTime, JOB_STATUS_TEXT, SOURCE_KIND_TEXT, isAnalysisKind, ACTIVE_STATUSES } from '../format.js';
import { stillImaging, imageScanAgain, recoveryEnded, jobStatusWords, resumeOffered, openRecoverAgain, stopReason }
  from '../job-actions.js';
import { plainMessage } from '../errors.js';
import { resolveFolder } from '../folders.js';

const OPAQUE_ID = /^(windows|macos):(device|volume):[0-9a-f]{32}$/;

// A job whose run failed after it found files, or whose recovery stopped:
// its files are still in its list, and recovering them is what is left to do.
function recoverAgain(job) {
  return Boolean(recoveryEnded(job))
    || (job.status === 'failed' && Number(job.itemCount) > 0 && !isAnalysisKind(job.sourceKind));
}

export function create(ctx, { alert, body, section }) {
  // An image-first job names its source by the drive's id: show the label
  // the Sources screen listed for it.
  function sourceName(job) {
    if (!OPAQUE_ID.test(job.sourcePath)) return job.sourcePath;
    const labels = ctx.state.sourceLabels;
    return labels && labels.get(job.sourcePath) ? labels.get(job.sourcePath) : 'A drive that is not listed now';
  }

  // Cancel was pressed for a row whose job still runs: by the row's own
  // button, or on another screen (the tracker's entry).
  function cancelling(job, ref) {
    if (!ACTIVE_STATUSES.has(job.status) && !stillImaging(job)) return false;
    const tracked = ctx.tracker.get(job.status === 'recovering' ? `recovery:${job.id}` : job.id);
    return Boolean((ref && ref.cancelling) || (tracked && tracked.status === 'running' && tracked.cancelling));
  }

  function statusCell(job, ref) {
    if (cancelling(job, ref)) return 'Cancelling…';
    const { word, hint } = jobStatusWords(job, JOB_STATUS_TEXT);
    return [word, hint ? el('p', { class: 'hint' }, hint) : null];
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

  // The folder a deep scan carved into, which its delete empties of the
  // engine's own files and removes once nothing else is in it.
  function scanFolder(job) {
    const deep = job.sourceKind === 'disk_image' || job.sourceKind === 'device';
    return deep && job.workingOutputPath ? job.workingOutputPath : null;
  }

  // Whether a folder is there, as the application finds it: true, false
  // (gone), or null when it cannot tell.
  async function folderThere(path) {
    return (await resolveFolder(path)).there;
  }

  // What a deep scan's delete left in its folder, asked after the delete:
  // the folder stays only when it still holds something (the files the scan
  // found, or others put there), so a folder that is gone says nothing.
  async function folderNotice(job) {
    const folder = scanFolder(job);
    if (!folder) return;
    const there = await folderThere(folder);
    if (there === false) return;
    const said = there === null ? 'The job was deleted. Whatever is left in its folder stays there: '
      : Number(job.itemCount) > 0 ? 'The job was deleted. The files it found stay in its folder: '
        : 'The job was deleted. Its folder stays, with what is left in it: ';
    showNotice(alert, 'The scan\'s folder stays', `${said}${folder}`, null, { tone: 'info' });
  }

  async function remove(job) {
    const report = isAnalysisKind(job.sourceKind) && ctx.reports.load(job.id) !== null;
    const ok = await confirmDialog({
      title: 'Delete this job?',
      body: [el('p', {}, 'The job ', el('strong', {}, bdi(sourceName(job))),
        ' and its list of found files will be removed from this computer\'s history.'),
      el('p', {}, 'Files already recovered are not touched.'),
      job.savedImagePath ? el('p', {}, 'The saved image of the source is deleted too.') : null,
      report ? el('p', {}, 'Its analysis report is removed too.') : null],
      confirmLabel: 'Delete job',
      danger: true,
    });
    if (!ok) return;
    await act(async () => {
      const deleted = await invoke('delete_scan_job', { jobId: job.id });
      // The application deleted nothing: no such job is in its history now.
      if (deleted !== true) {
        showNotice(alert, 'Nothing was deleted', 'This job is no longer in the history.', null, { tone: 'info' });
        return;
      }
      // The delete takes a deep scan's own files from its folder; what else
      // is there stays, and the person is told where.
      await folderNotice(job);
      // Its Progress card and any recovery of it go with it.
      ctx.tracker.forget(job.id);
      ctx.tracker.forget(`recovery:${job.id}`);
      // Its report, whose undelete needs the job.
      ctx.reports.forget(job.id);
      // Results and Recover no longer offer a scan that is gone.
      if (ctx.state.job && ctx.state.job.id === job.id) {
        ctx.state.job = null;
        ctx.selection.clear();
      }
    }, () => remove(job));
  }

  // A stopped deep scan of an image, or of the image a live scan kept: that
  // image into the same destination folder (the scan's own folder is made
  // inside it).
  async function scanAgain(request) {
    const id = await invoke('start_scan', { request });
    ctx.tracker.started(id, 'scan', { label: request.source.path, scanKind: 'deep', sourceKind: 'image', live: false });
    ctx.go('progress');
  }

  // A row's actions read the newest row through `ref`: a row whose actions
  // stay the same keeps its buttons when the list is read again.
  function actions(ref) {
    const job = ref.job;
    // A broker of an earlier session is stopped like a running scan.
    const imaging = stillImaging(job);
    const active = ACTIVE_STATUSES.has(job.status) || imaging;
    const cell = el('div', { class: 'row-actions' });
    const name = sourceName(job);
    if (!isAnalysisKind(job.sourceKind) && !['queued', 'scanning', 'indexing'].includes(job.status)) {
      const again = recoverAgain(job);
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Open results of ${name}`,
        on: { click: () => { ctx.state.job = ref.job; ctx.go('results'); } } }, again ? 'Open results' : 'Open'));
      if (again) {
        cell.append(el('button', { type: 'button', 'aria-label': `Recover again from ${name}`,
          on: { click: (event) => {
            const pressed = event.currentTarget;
            openRecoverAgain(ctx, ref.job, (run) => whileBusy(pressed, 'Opening…', run));
          } } }, 'Recover again'));
      }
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
        on: { click: () => ctx.go('analysis', { jobId: ref.job.id }) } }, 'Open report'));
    }
    if (resumeOffered(job)) {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Resume ${name}`,
        on: { click: () => act(async () => {
          const row = ref.job;
          // Registered before the call: a resumed scan can end before its reply.
          await ctx.tracker.restart(row.id, 'scan', { label: sourceName(row), sourceKind: row.sourceKind, scanKind: 'deep', live: true },
            () => invoke('resume_scan', { jobId: row.id }));
          ctx.go('progress');
        }) } }, 'Resume'));
    }
    if (active) {
      const stopping = cancelling(job, ref);
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Cancel ${name}`, disabled: stopping,
        on: { click: (event) => pressCancel(ref, event.currentTarget) } }, stopping ? 'Cancelling…' : 'Cancel'));
    } else {
      cell.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Delete ${name}`,
        on: { click: () => remove(ref.job) } }, 'Delete'));
    }
    // What the buttons are and which command Cancel sends.
    const key = JSON.stringify([job.status, imaging, rescan, [...cell.children]
      .map((b) => [b.getAttribute('aria-label'), b.textContent, b.disabled])]);
    return { cell, key };
  }

  // Cancel taken: the row says so at once and the button cannot be pressed
  // twice; the list read after the command keeps saying so until the job ends.
  function pressCancel(ref, button) {
    ref.cancelling = true;
    button.disabled = true;
    button.textContent = 'Cancelling…';
    const entry = rows.get(ref.job.id);
    if (entry) entry.tr.children[2].textContent = 'Cancelling…';
    act(async () => {
      try {
        await cancel(ref.job);
      } catch (error) {
        ref.cancelling = false;
        throw error;
      }
    });
  }

  function cells(job, ref) {
    return [
      el('td', {}, SOURCE_KIND_TEXT[job.sourceKind] || job.sourceKind),
      el('td', { class: 'wrap' }, pathParts(sourceName(job)),
        // A scan that stopped early says why under its status instead.
        job.errorMessage && !(job.status === 'ready' && stopReason(job.errorMessage))
          ? el('p', { class: 'error-text', title: job.errorMessage }, plainMessage(job.errorMessage)) : null),
      el('td', {}, statusCell(job, ref)),
      // An analysis lists partitions in its report, not files: its zero
      // counts would read as a scan that found nothing.
      isAnalysisKind(job.sourceKind) && !Number(job.itemCount) ? el('td', {}, 'Partition report')
        : el('td', {}, `${formatCount(job.itemCount)} files, ${formatCount(job.recoverableCount)} recoverable`,
          el('br'), sizeText(job.totalBytes), ` · ${formatCount(job.scannedEntries)} entries`),
      el('td', {}, `Started ${formatTime(job.createdAtMs)}`, el('br'),
        job.finishedAtMs !== null ? `Ended ${formatTime(job.finishedAtMs)}` : `Updated ${formatTime(job.updatedAtMs)}`),
    ];
  }

  // Rows by job id: { tr, ref, key, text }. The list is read again while a
  // job runs, so a row is changed in place and its buttons are kept unless
  // what they do changed: a row rebuilt under a person's press of Cancel
  // would take the button away before the release.
  const rows = new Map();
  const tbody = el('tbody');

  function row(job) {
    let entry = rows.get(job.id);
    const made = cells(job, entry ? entry.ref : null);
    const text = made.map((td) => td.textContent).join('\u0000');
    if (!entry) {
      const ref = { job };
      const { cell, key } = actions(ref);
      const actionCell = el('td', {}, cell);
      entry = { tr: el('tr', { dataset: { job: job.id } }, made, actionCell), ref, key, text, actionCell };
      rows.set(job.id, entry);
      return entry.tr;
    }
    entry.ref.job = job;
    if (!ACTIVE_STATUSES.has(job.status) && !stillImaging(job)) entry.ref.cancelling = false;
    if (text !== entry.text || entry.tr.children[2].textContent !== made[2].textContent) {
      for (const [i, td] of made.entries()) entry.tr.children[i].replaceWith(td);
      entry.text = text;
    }
    const again = actions(entry.ref);
    if (again.key !== entry.key) {
      replace(entry.actionCell, again.cell);
      entry.key = again.key;
    }
    return entry.tr;
  }

  function render(jobs) {
    if (!table.firstChild) {
      replace(table,
        el('caption', { class: 'visually-hidden' }, 'Scan and analysis jobs, newest first'),
        el('colgroup', {}, el('col', { class: 'j-kind' }), el('col', { class: 'j-source' }), el('col', { class: 'j-status' }),
          el('col', { class: 'j-counts' }), el('col', { class: 'j-times' }), el('col', { class: 'j-actions' })),
        el('thead', {}, el('tr', {}, ['Kind', 'Source', 'Status', 'Found', 'Times', 'Actions']
          .map((h) => el('th', { scope: 'col' }, h)))),
        tbody);
    }
    if (!jobs.length) {
      rows.clear();
      replace(tbody, el('tr', {}, el('td', { colspan: '6' }, 'No jobs yet.')));
      return;
    }
    const wanted = jobs.map(row);
    const ids = new Set(jobs.map((j) => j.id));
    for (const id of [...rows.keys()]) if (!ids.has(id)) rows.delete(id);
    // Nodes move only when the order changed.
    const same = wanted.length === tbody.children.length && wanted.every((tr, i) => tbody.children[i] === tr);
    if (!same) replace(tbody, wanted);
  }

  // The list is read again soon after a followed job changes state, and every
  // two seconds while a listed job runs, so the rows follow the events.
  let timer = 0;
  let timerAt = 0;
  let reads = 0;
  function readSoon(ms) {
    const at = Date.now() + ms;
    if (timer && timerAt <= at) return;
    clearTimeout(timer);
    timerAt = at;
    timer = setTimeout(() => {
      timer = 0;
      if (!section.hidden) load();
    }, ms);
  }
  const seen = new Map();
  ctx.tracker.subscribe((job) => {
    if (seen.get(job.id) === job.status) return;
    seen.set(job.id, job.status);
    if (!section.hidden) readSoon(200);
  });

  async function load() {
    const mine = ++reads;
    table.setAttribute('aria-busy', 'true');
    try {
      const jobs = await invoke('list_scan_jobs', { limit: 100 });
      if (mine !== reads) return;
      const list = Array.isArray(jobs) ? jobs : [];
      render(list);
      if (list.some((job) => ACTIVE_STATUSES.has(job.status) || stillImaging(job))) readSoon(2000);
    } catch (error) {
      if (mine === reads) showAlert(alert, error, load);
    } finally {
      if (mine === reads) table.setAttribute('aria-busy', 'false');
    }
  }

  return { show() { clearAlert(alert); load(); } };
}
