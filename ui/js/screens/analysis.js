// Filesystem analysis: start on a disk image or on a live source with a
// workspace, follow it, show the report (kept for the tab's session) and
// undelete from a partition that allows it, after a confirmation.
import { invoke, browse } from '../bridge.js';
import { el, bdi, replace, clear, pathField } from '../dom.js';
import { showAlert, clearAlert, sizeText, facts, confirmDialog, liveRegion, showNotice, progressBar, requiredPath, pathText, pathParts, focusField } from '../ui.js';
import { PAGE_TEXTS } from '../errors.js';
import { watchFolderField } from '../folders.js';
import { undeleteEnd } from '../job-actions.js';
import { formatCount, stageText, undeleteWords, undeleteNeedsDeepScan, DEEP_SCAN_POINTER, engineLineText } from '../format.js';

function partitionName(c) {
  const parts = [c.index !== null && c.index !== undefined ? `Partition ${c.index}` : 'Partition',
    c.filesystem];
  return parts.join(', ');
}

function candidateBytes(c) {
  if (c.byteLength !== null && c.byteLength !== undefined) return c.byteLength;
  if (c.sectorSize) return Number(c.sectorCount) * Number(c.sectorSize);
  return null;
}

// The outcome card's heading, by how the undelete ended.
const UNDELETE_HEADINGS = Object.freeze({ cancelled: 'Undelete cancelled', failed: 'Undelete failed',
  incomplete: 'Undelete incomplete', finished: 'Undelete finished' });

const SHOWN_KEY = 'holvenmarsh.analysis.shown';

// The analysis whose report this window's session shows (a reload keeps the
// tab's session storage, a restart does not): sets it, or reads it.
function shownThisSession(jobId) {
  try {
    if (jobId === undefined) return window.sessionStorage.getItem(SHOWN_KEY);
    window.sessionStorage.setItem(SHOWN_KEY, jobId);
  } catch {
    // Without a session storage a reload starts clean too.
  }
  return jobId ?? null;
}

export function create(ctx, { alert, body, section }) {
  let current = null; // {jobId, label}
  let starting = false;

  const live = liveRegion();
  const sourceBox = el('div', { class: 'analysis-source' });
  const image = pathField({ label: 'Disk image file', name: 'analysis-image',
    browse: (p) => browse({ title: 'Choose a disk image', directory: false, defaultPath: p }) });
  const workspace = pathField({ label: 'Image workspace', name: 'analysis-workspace',
    hint: 'A folder on another physical drive; the source is imaged there first, read-only.',
    browse: (p) => browse({ title: 'Choose the image workspace', directory: true, defaultPath: p }) });
  const thorough = el('input', { type: 'checkbox', id: 'analysis-thorough', checked: true });
  const ack = el('input', { type: 'checkbox', id: 'analysis-ack-system', checked: false });
  const ackRow = el('div', { class: 'choice' }, ack,
    el('label', { for: 'analysis-ack-system' }, 'I understand the risk of working on the running system\'s drive'));
  const startButton = el('button', { type: 'submit' }, 'Start analysis');
  // The form's refusals go under its button, as the Recover screen's do: a
  // banner that comes never moves the fields or the button under the
  // pointer. The screen's own notice (the engine is missing) stays on top.
  const startAlert = el('div', { class: 'alert', role: 'alert' });
  const form = el('form', { class: 'card', on: { submit: (e) => { e.preventDefault(); start(); } } },
    sourceBox, el('div', { class: 'choice' }, thorough,
      el('label', { for: 'analysis-thorough' }, 'Thorough search (slower; also finds deleted partitions)')),
    el('div', { class: 'actions' }, startButton), startAlert);
  const runBox = el('div', { class: 'analysis-run' });
  const reportBox = el('div', { class: 'report' });
  const undeleteDest = pathField({ label: 'Undelete destination', name: 'undelete-destination',
    hint: 'Files undeleted from a partition are written into this folder.',
    browse: (p) => browse({ title: 'Choose where undeleted files go', directory: true, defaultPath: p }) });
  // A destination folder that is not there is said below its field, and
  // no Undelete… is pressed while it says so.
  const undeleteCheck = watchFolderField(undeleteDest.input, { onChange: syncUndeletes });
  undeleteDest.wrap.append(undeleteCheck.line);
  function syncUndeletes() {
    for (const b of reportBox.querySelectorAll('button[data-undelete]')) b.disabled = undeleteCheck.missing();
  }
  const undeleteAlert = el('div', { class: 'alert', role: 'alert' });
  const undeleteBox = el('div', { class: 'undelete-run' });
  const earlier = el('div', { class: 'earlier' });
  // A banner is about what was in the form: changing it ends the banner.
  for (const input of [image.input, workspace.input]) input.addEventListener('input', () => clearAlert(startAlert));

  replace(body, live, form, runBox, reportBox, undeleteBox, earlier);

  function liveSource() {
    const s = ctx.state.source;
    return s && s.live && s.allowed && s.allowed.analysis ? s : null;
  }

  function renderSource() {
    const s = ctx.state.source;
    const liveChoice = liveSource();
    const imageChoice = s && s.kind === 'image' ? s : null;
    if (imageChoice) image.input.value = imageChoice.ref.path;
    const radios = el('fieldset', {}, el('legend', {}, 'What to analyse'),
      el('div', { class: 'choice' }, el('input', { type: 'radio', name: 'analysis-kind', id: 'analysis-kind-image',
        value: 'image', checked: !liveChoice }), el('label', { for: 'analysis-kind-image' }, 'A disk image file')),
      image.wrap,
      liveChoice ? [el('div', { class: 'choice' }, el('input', { type: 'radio', name: 'analysis-kind', id: 'analysis-kind-live',
        value: 'live', checked: true }), el('label', { for: 'analysis-kind-live' }, 'The source chosen on the Sources screen: ',
        el('strong', {}, bdi(liveChoice.label)))), workspace.wrap,
      liveChoice.system ? [ackRow, liveChoice.safetyDetail ? el('p', { class: 'hint' }, liveChoice.safetyDetail) : null] : null]
        : null);
    replace(sourceBox, radios);
  }

  async function start() {
    if (starting) return;
    clearAlert(startAlert);
    const kind = form.querySelector('input[name="analysis-kind"]:checked');
    const liveChoice = liveSource();
    let request;
    let label;
    if (kind && kind.value === 'live' && liveChoice) {
      request = { source: liveChoice.ref, workspacePath: workspace.input.value === '' ? null : workspace.input.value,
        acknowledgeSystemVolumeRisk: liveChoice.system ? ack.checked : false, thorough: thorough.checked };
      label = liveChoice.label;
    } else {
      const path = requiredPath(startAlert, image.input, 'Type or browse for a disk image first.');
      if (path === null) return;
      request = { source: { kind: 'diskImage', path }, thorough: thorough.checked };
      label = path;
    }
    starting = true;
    startButton.disabled = true;
    try {
      // Synchronous on the window's thread: its events may be queued before the reply.
      const id = await invoke('start_filesystem_analysis', { request });
      current = { jobId: id, label };
      ctx.tracker.started(id, 'analysis', { label });
      clear(reportBox);
      clear(undeleteBox);
      renderRun(ctx.tracker.get(id));
    } catch (error) {
      showAlert(startAlert, error, start);
    } finally {
      starting = false;
      syncStart();
    }
  }

  // One analysis at a time: the screen follows one run, and a second engine
  // on the same source would only race the first. Start analysis waits
  // while one starts or runs (or while the engine is missing).
  let engineMissing = false;
  function syncStart() {
    const running = ctx.tracker.list().some((j) => j.kind === 'analysis' && j.status === 'running');
    startButton.disabled = starting || running || engineMissing;
    if (running) startButton.title = 'An analysis is running. Wait for it to end, or cancel it.';
    else startButton.removeAttribute('title');
  }

  // A running card is made once per job and only its texts change: one
  // rebuilt on every event would replace Cancel between a press and release.
  // After Cancel the card says "Cancelling…" until the job's end replaces it.
  function runningCard(box, job, heading, barLabel, cancelText, kind) {
    if (box.firstChild && box.firstChild.runningJob === job) return box.firstChild;
    const cancel = el('button', { type: 'button', class: 'secondary' }, cancelText);
    const phase = el('p', { class: 'phase' });
    let stopping = false;
    cancel.addEventListener('click', async () => {
      cancel.disabled = true;
      stopping = true;
      phase.textContent = 'Cancelling…';
      try {
        await invoke('cancel_filesystem_operation', { jobId: job.id });
      } catch (error) {
        stopping = false;
        cancel.disabled = false;
        showAlert(kind === 'undelete' ? undeleteAlert : startAlert, error);
      }
    });
    // One line, there from the start: a line that came, grew or wrapped
    // would move Cancel under a pointer on its way there.
    const message = el('p', { class: 'engine-line' });
    const card = el('div', { class: 'card' }, el('h3', {}, heading), progressBar(null, barLabel), phase, message,
      el('div', { class: 'actions' }, cancel));
    card.runningJob = job;
    let stage = null;
    card.show = (now) => {
      stage = stageText(now.phase, { kind, previous: stage });
      const text = stopping ? 'Cancelling…' : stage;
      if (phase.textContent !== text) phase.textContent = text;
      const line = engineLineText(now.message) ?? '';
      if (message.textContent !== line) replace(message, line ? bdi(line) : '');
      message.title = line;
    };
    replace(box, card);
    return card;
  }

  function renderRun(job) {
    if (!job) { clear(runBox); return; }
    if (job.status === 'running') {
      runningCard(runBox, job, ['Analysing ', bdi(job.meta.label)], 'Analysis progress', 'Cancel analysis', 'analysis')
        .show(job);
      return;
    }
    clear(runBox);
  }

  function finished(job) {
    const entry = { jobId: job.id, sourceLabel: job.meta.label || null, report: job.report, error: job.error,
      savedAt: Date.now() };
    ctx.reports.save(entry);
    shownThisSession(job.id);
    live.textContent = job.error ? 'The analysis stopped.' : 'The analysis finished.';
    current = { jobId: job.id, label: entry.sourceLabel };
    renderReport(entry);
    renderEarlier();
  }

  // What the settles of this analysis's cut-off undeletes said, asked each
  // time its report is drawn: a settle may end after the page loaded, and
  // one of a later start says what an earlier start could not reach.
  const cutBox = el('div', { class: 'cut-undeletes' });
  async function renderCutUndeletes(jobId) {
    let job = null;
    try {
      job = await invoke('get_scan_summary', { jobId });
    } catch {
      // A job deleted meanwhile, or a catalog that does not answer: the
      // report says what it says without them.
    }
    if (!current || current.jobId !== jobId) return;
    const cut = job && job.cutUndeletes;
    if (!cut || (!cut.incomplete.length && !cut.staying.length)) { clear(cutBox); return; }
    const list = (lines) => el('ul', {}, lines.map((line) => el('li', {}, bdi(line))));
    replace(cutBox, el('div', { class: 'card' }, el('h3', {}, 'Undeletes that were cut off'),
      cut.incomplete.length ? [el('p', {}, 'These files came back incomplete: the undelete was cut off (the '
        + 'application or the computer stopped) while they were being written. Each has "(incomplete)" in its '
        + 'name so that it is not taken for a whole file.'), list(cut.incomplete)] : null,
      cut.staying.length ? [el('p', {}, 'These files are not in their folder yet:'), list(cut.staying)] : null));
  }

  // The report, then what its cut-off undeletes left (below it: a card that
  // comes moves nothing above it).
  function renderReport(entry) {
    drawReport(entry);
    clear(cutBox);
    reportBox.append(cutBox);
    renderCutUndeletes(entry.jobId);
  }

  function drawReport(entry) {
    clear(reportBox);
    if (entry.error) {
      const box = el('div', { class: 'inline-alert', role: 'alert' });
      reportBox.append(box);
      showAlert(box, entry.error);
    }
    const r = entry.report;
    if (!r) return;
    const rows = r.candidates.map((c) => {
      const undelete = c.undeleteSupported
        ? el('button', { type: 'button', 'aria-label': `Undelete files from ${partitionName(c)}`,
          dataset: { undelete: '' }, disabled: undeleteCheck.missing(), 'aria-describedby': undeleteCheck.line.id,
          on: { click: () => undeleteFrom(entry, c) } }, 'Undelete…')
        : null;
      return el('tr', {},
        el('td', {}, c.index !== null && c.index !== undefined ? String(c.index) : '—'),
        el('td', {}, c.status),
        el('td', {}, c.filesystem),
        el('td', { class: 'wrap' }, c.label === null ? '—' : bdi(c.label)),
        el('td', {}, sizeText(candidateBytes(c))),
        el('td', {}, c.confidence),
        el('td', {}, c.foundBy),
        el('td', { class: 'wrap' }, undelete, undeleteWords(c) ? el('p', { class: 'hint' }, undeleteWords(c)) : null));
    });
    reportBox.append(el('div', { class: 'card' },
      el('h3', {}, 'Report for ', bdi(r.sourcePath)),
      facts([['Engine run', r.status], ['Partition table', r.detectedPartitionTable ?? 'none reported'],
        ['Sector size', r.sectorSize ? `${formatCount(r.sectorSize)} bytes` : null],
        ['Partitions found', formatCount(r.candidates.length)]]),
      r.captureTruncated ? el('p', { class: 'notice' }, 'The engine\'s output was longer than could be kept; the end is missing.') : null,
      r.candidates.some((c) => c.undeleteSupported) ? [undeleteDest.wrap, undeleteAlert] : null,
      el('div', { class: 'table-wrap' }, el('table', { class: 'candidates' },
        el('caption', { class: 'visually-hidden' }, 'Partitions found'),
        el('colgroup', {}, ['p-index', 'p-status', 'p-fs', 'p-label', 'p-size', 'p-conf', 'p-found', 'p-undelete']
          .map((name) => el('col', { class: name }))),
        el('thead', {}, el('tr', {}, ['#', 'Status', 'Filesystem', 'Label', 'Size', 'Confidence', 'Found by', 'Undelete']
          .map((h) => el('th', { scope: 'col' }, h)))),
        el('tbody', {}, rows.length ? rows : el('tr', {}, el('td', { colspan: '8' }, 'No partitions were found.'))))),
      // Said once for the rows whose words point there.
      r.candidates.some(undeleteNeedsDeepScan) ? el('p', { class: 'hint deep-scan-pointer' }, DEEP_SCAN_POINTER) : null,
      r.diagnostics.length ? el('details', {}, el('summary', {}, `Engine diagnostics (${r.diagnostics.length})`),
        el('pre', { class: 'diagnostics', tabindex: '0' }, r.diagnostics.map((line) => [bdi(line), '\n']))) : null));
  }

  async function undeleteFrom(entry, c) {
    clearAlert(undeleteAlert);
    const destination = requiredPath(undeleteAlert, undeleteDest.input, 'Choose the undelete destination folder first.');
    if (destination === null) return;
    // Asked only about a folder that is there: a missing one is said below
    // its field instead.
    if (!(await undeleteCheck.check())) {
      undeleteDest.input.focus();
      return;
    }
    const ok = await confirmDialog({
      title: 'Undelete files?',
      body: [el('p', {}, 'Undelete the deleted files of ', el('strong', {}, partitionName(c),
        c.label ? [' "', bdi(c.label), '"'] : null), ' (', sizeText(candidateBytes(c)), ')'),
      el('p', {}, 'into ', pathText(destination), '?'),
      el('p', {}, 'The source is only read; files are written into the destination folder.')],
      confirmLabel: 'Undelete',
    });
    if (!ok) return;
    try {
      const id = await invoke('start_filesystem_undelete',
        { request: { analysisJobId: entry.jobId, candidateId: c.id, destinationPath: destination } });
      ctx.tracker.started(id, 'undelete', { partition: partitionName(c), destination });
      renderUndelete(ctx.tracker.get(id));
    } catch (error) {
      showAlert(undeleteAlert, error, () => undeleteFrom(entry, c),
        { remedies: { destination: focusField(PAGE_TEXTS.chooseOtherFolder, undeleteDest.input) } });
    }
  }

  function renderUndelete(job) {
    if (!job) return;
    if (job.status === 'running') {
      // The card shows no message line: the undelete's phase says it all.
      runningCard(undeleteBox, job, ['Undeleting from ', job.meta.partition], 'Undelete progress', 'Cancel undelete',
        'undelete')
        .show({ phase: job.phase, message: null });
      return;
    }
    const r = job.result || {};
    // A run that wrote files and names those it could not write whole is
    // incomplete: what it wrote whole stays. One whose engine failed
    // outright failed, whatever lines the engine left.
    const end = undeleteEnd(job);
    const heading = UNDELETE_HEADINGS[end];
    // The engine leaves out what NTFS kept compressed or encrypted: said
    // wherever files came back, with where to look for them.
    const leftOut = job.status === 'done' || end === 'incomplete'
      ? el('p', { class: 'hint' }, 'Files that NTFS kept compressed or encrypted are not undeleted; '
        + 'a deep scan of the same source (Sources screen) may find them by their contents.')
      : null;
    // Why first, then where, then the files or lines it names: a long list
    // folds away.
    // Files whole under a name the drive needed are listed on their own,
    // each with the path it had.
    const box = job.error ? el('div', { class: 'inline-alert', role: 'alert' }) : null;
    const RENAMED = 'Renamed for this drive: ';
    const renamedLines = job.warnings.filter((w) => w.startsWith(RENAMED));
    const otherLines = job.warnings.filter((w) => !w.startsWith(RENAMED));
    const folded = (lines, summary) => {
      const list = el('ul', {}, lines.map((w) => el('li', {}, bdi(w))));
      return lines.length <= 5 ? list : el('details', {}, el('summary', {}, `${summary} (${lines.length})`), list);
    };
    const renamed = !renamedLines.length ? null
      : el('div', { class: 'renamed' }, el('h4', {}, 'Renamed for this drive'),
        folded(renamedLines.map((w) => w.slice(RENAMED.length)), 'Renamed'));
    const card = el('div', { class: 'card' }, el('h3', {}, heading), box,
      facts([['Destination', el('output', { class: 'selectable path' }, pathParts(r.destination || job.meta.destination))]]),
      leftOut,
      !otherLines.length ? null : folded(otherLines, 'Details'),
      renamed);
    replace(undeleteBox, card);
    if (box) showAlert(box, job.error);
    // The undelete settled the analysis's earlier cut ones before it ran.
    if (current) renderCutUndeletes(current.jobId);
    live.textContent = heading;
    // The outcome lies under the report, often below the window's edge.
    if (!section.hidden) card.scrollIntoView({ block: 'nearest' });
  }

  function renderEarlier() {
    const entries = ctx.reports.all().filter((e) => !current || e.jobId !== current.jobId);
    if (!entries.length) { clear(earlier); return; }
    replace(earlier, el('h3', {}, 'Earlier reports'), el('ul', {}, entries.map((e) =>
      el('li', {}, el('button', { type: 'button', class: 'link', on: { click: () => {
        current = { jobId: e.jobId, label: e.sourceLabel };
        renderReport(e);
        renderEarlier();
        shownThisSession(e.jobId);
      } } }, bdi(e.report ? e.report.sourcePath : (e.sourceLabel || e.jobId)))))));
  }

  const handled = new Set();
  ctx.tracker.subscribe((job) => {
    if (job.kind === 'analysis') {
      syncStart();
      if (job.status !== 'running') {
        if (!handled.has(job.id)) {
          handled.add(job.id);
          finished(job);
        }
        if (current && current.jobId === job.id) renderRun(job);
      } else if (current && current.jobId === job.id && !section.hidden) {
        renderRun(job);
      }
    } else if (job.kind === 'undelete') {
      renderUndelete(job);
    }
  });

  // A reload keeps the report this window showed last. After a restart the
  // screen starts clean: a kept report (or a failed run's banner) over an
  // empty form reads as this run's; Jobs and the list below still open it.
  const last = ctx.reports.latest();
  if (last && last.jobId === shownThisSession()) {
    current = { jobId: last.jobId, label: last.sourceLabel };
    renderReport(last);
  }
  renderEarlier();

  return {
    show(arg) {
      clearAlert(alert);
      clearAlert(startAlert);
      renderSource();
      // Opened from Jobs: that analysis's kept report.
      const asked = arg && arg.jobId ? ctx.reports.load(arg.jobId) : null;
      // A report whose job was deleted (on Jobs) went with it.
      if (current && ctx.reports.deleted.has(current.jobId)) {
        current = null;
        clear(reportBox);
      }
      renderEarlier();
      // Events that came while another screen showed are drawn now: the card
      // would still say what it said when the person left.
      if (current && !asked) renderRun(ctx.tracker.get(current.jobId));
      if (asked) {
        shownThisSession(asked.jobId);
        current = { jobId: asked.jobId, label: asked.sourceLabel };
        clear(runBox);
        renderReport(asked);
        renderEarlier();
      }
      const engine = ctx.state.appStatus ? ctx.state.appStatus.filesystemEngine : null;
      engineMissing = Boolean(engine && !engine.available);
      syncStart();
      if (engineMissing) showNotice(alert, 'Filesystem analysis is unavailable', engine.detail);
    },
  };
}
