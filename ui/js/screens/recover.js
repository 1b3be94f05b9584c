// Recover: where the chosen files go, a free-space and same-drive check
// before starting (the command's own checks still decide), progress from
// "recovery-progress", and the outcome. Keep Everything for deep scans.
import { invoke, browse } from '../bridge.js';
import { el, bdi, replace, clear, pathField } from '../dom.js';
import { showAlert, clearAlert, sizeText, recoveryRunPairs, progressBar, setProgress, facts, liveFacts, liveRegion, showNotice, pathParts,
  focusField, recoveryFactPairs } from '../ui.js';
import { formatCount, formatDuration, formatBytes, announcementStep, parentOf, recoveryPercent } from '../format.js';
import { destinationAdvice, RESERVE_BYTES, requestCovers, recoveredInRun, leftToCopy, failureReasons,
  renamedForDrive } from '../selection.js';
import { diskOf, diskLacksIdentity } from '../offers.js';
import { PAGE_TEXTS, describeRejection, refusalStays } from '../errors.js';
import { resolveFolder } from '../folders.js';
import { stoppedOutcome, recoveryDestination } from '../job-actions.js';

const COUNT_PAGE = 1000;
const COUNT_PAGES = 100;

// The job's results that a recovery request covers, read page by page with
// the request's filter (every result for ticked ids, stopping once each id
// was seen); null when there are more than the pages read.
async function coveredResults(jobId, request) {
  const covers = requestCovers(request);
  const filter = request.kind === 'allMatching' ? request.filter : { includeExistingFiles: true };
  const wanted = request.kind === 'explicit' ? request.ids.length : null;
  const found = [];
  let cursor = 0;
  for (let page = 0; page < COUNT_PAGES; page += 1) {
    const read = await invoke('list_scan_results', { request: { jobId, filter, cursor, limit: COUNT_PAGE } });
    for (const entry of read.results) if (covers(entry.item.id)) found.push(entry);
    if (!read.hasMore || (wanted !== null && found.length >= wanted)) return found;
    cursor = read.nextCursor;
  }
  return null;
}

// How many files a recovery that stopped with a refusal had recovered, from
// the states of its selected results; null when that cannot be told.
async function countRecovered(recovery) {
  const request = recovery.meta.request;
  const total = recovery.progress ? Number(recovery.progress.total) : null;
  if (!request || !total) return null;
  const entries = await coveredResults(recovery.meta.jobId, request);
  if (entries === null) return null;
  return recoveredInRun(total, entries.filter((entry) => entry.recovery).map((entry) => entry.recovery.state));
}

export function create(ctx, { alert, body, section }) {
  let job = null;
  // The answer (a promise) to which drive holds the source; undefined until asked.
  let sourceDevice = undefined;
  let adviceRun = 0;
  let announceState = null;
  // A path the recovery refused for a cause that stays (its drive cannot be
  // identified, it is on the source's drive): its line until the path changes.
  const refused = new Map();
  // The path the last check found no folder at (a file is there, say): the
  // application's own answer to where the folder is, asked before sending.
  let noFolderAt = null;
  let spaceShort = false;
  // The foreseen refusal the pre-check line gives ("sameDisk", "missing",
  // ...), or null. While the line refuses the folder, Recover files waits for
  // another folder: the line says why, and a press would only repeat it.
  let refusedBecause = null;
  // The path the verdict above (and spaceShort) is about: a check of the
  // same path again (the field's change when it loses the focus, say to the
  // press of Recover files itself) keeps it until its own is known, so that
  // the button never comes free under the pointer.
  let checkedPath = null;
  let busy = false;
  const syncStart = () => {
    startButton.disabled = busy || spaceShort || refusedBecause !== null || ctx.selection.isEmpty();
  };

  const live = liveRegion();
  const intro = el('div', { class: 'recover-intro' });
  const dest = pathField({ label: 'Destination folder', name: 'recovery-destination',
    hint: 'Choose an empty folder on a different drive from the one you are recovering from.',
    browse: (current) => browse({ title: 'Choose where recovered files go', directory: true, defaultPath: current }) });
  const advice = el('div', { class: 'advice', role: 'status', id: 'recover-advice' });
  const startButton = el('button', { type: 'submit', 'aria-describedby': 'recover-advice' }, 'Recover files');
  const keepButton = el('button', { type: 'button', class: 'secondary' }, 'Keep Everything');
  const run = el('div', { class: 'run' });
  // The screen's banners and the pre-check line go below the button, so
  // neither moves the field or the button under the person's pointer; "No
  // scan is open" stands alone at the top.
  const notice = el('div', { class: 'alert', role: 'alert' });
  alert.remove();
  const form = el('form', { class: 'card', on: { submit: (e) => { e.preventDefault(); start(); } } },
    dest.wrap, el('div', { class: 'actions' }, startButton), alert, advice);
  const keepAlert = el('div', { class: 'alert', role: 'alert' });
  const keepCard = el('div', { class: 'card keep' },
    el('h3', {}, 'Keep Everything'),
    el('p', {}, 'Keeps every file the deep scan carved, where the scan wrote them, without copying anything.'),
    el('div', { class: 'actions' }, keepButton), keepAlert);
  keepButton.addEventListener('click', keepEverything);
  const remedies = { destination: focusField(PAGE_TEXTS.chooseOtherFolder, dest.input) };
  // A banner is about the path it was given: a new path ends it.
  dest.input.addEventListener('change', () => { clearAlert(alert); checkDestination(); });
  // A line about the previous path is stale as soon as the path changes; the
  // new path is checked once typing pauses.
  let typing = null;
  dest.input.addEventListener('input', () => {
    adviceRun += 1;
    clear(advice);
    clearAlert(alert);
    spaceShort = false;
    refusedBecause = null;
    checkedPath = null;
    syncStart();
    clearTimeout(typing);
    typing = setTimeout(checkDestination, 600);
  });

  // What the selection leaves to copy once a run of this job has recovered
  // some of it (those files are not queued again): {count, bytes}, or null
  // when no run came before or the results are too many to read. Read once
  // per selection and run.
  let left = { key: null, value: null };
  async function stillToCopy() {
    const tracked = ctx.tracker.get(`recovery:${job.id}`);
    const ended = tracked && tracked.status !== 'running' ? tracked : null;
    if (!ended && !recoveryDestination(job)) return null;
    const key = JSON.stringify([job.id, ctx.selection.version, ended ? [ended.startedAt, ended.status] : null]);
    if (left.key !== key) {
      const request = ctx.selection.toRequest();
      let value = null;
      try {
        const entries = await coveredResults(job.id, request);
        value = entries === null ? null : leftToCopy(request, entries);
      } catch {
        // The whole selection's size stands.
      }
      left = { key, value };
    }
    return left.value;
  }

  // The source's drive, asked once per job: a check that starts while the
  // first still waits for it shares that answer (a check that took "not
  // known yet" for "none" would miss the same-drive refusal).
  function sourceDeviceId() {
    if (sourceDevice === undefined) sourceDevice = resolveSourceDevice(job);
    return sourceDevice;
  }

  async function resolveSourceDevice(of) {
    if (!of || !['folder', 'disk_image'].includes(of.sourceKind)) return null;
    const folder = of.sourceKind === 'folder' ? of.sourcePath : parentOf(of.sourcePath);
    try {
      const resolution = await invoke('resolve_source_volume', { request: { sourcePath: folder } });
      return resolution.volume.physicalDeviceId;
    } catch {
      return null;
    }
  }

  // The listed disk that holds a volume: from the Sources screen's listing,
  // listed again (once per disk: listing holds up the window) when the
  // volume's disk is not in it.
  const unlisted = new Set();
  async function diskHolding(volume) {
    const known = diskOf(volume, ctx.state.disks);
    if (known || unlisted.has(volume.physicalDeviceId)) return known;
    try {
      ctx.state.disks = await invoke('list_recovery_sources', {});
    } catch {
      return null;
    }
    const found = diskOf(volume, ctx.state.disks);
    if (!found) unlisted.add(volume.physicalDeviceId);
    return found;
  }

  function runRunning() {
    const tracked = job ? ctx.tracker.get(`recovery:${job.id}`) : null;
    return Boolean(tracked && tracked.status === 'running');
  }

  // The checks of the recovery that the page can make before it starts:
  // the folder exists, its drive can be verified, it is not on the source's
  // drive where that is refused; free space is advice (the command checks
  // each file). Returns whether the recovery may be started.
  async function checkDestination() {
    // A check reads the drives in the window's own thread
    // (resolve_source_volume, list_recovery_sources), where a running
    // recovery's progress records wait until it is done: one that began
    // before this job's run started stops once the run is on (the run's end
    // checks again); one the person asks for during the run goes on.
    const during = runRunning();
    const path = dest.input.value;
    const mine = ++adviceRun;
    if (path !== checkedPath) settle(null, false);
    if (path.trim() === '') { clear(advice); settle(null, false); return false; }
    // A path that is not whole would be taken from the application's own
    // folder; the recovery refuses it, so the line does and the button waits.
    if (!path.startsWith('/')) {
      replace(advice, el('p', { class: 'notice refusal' }, PAGE_TEXTS.folderNotWhole));
      refuse('relative');
      return false;
    }
    if (refused.has(path)) {
      replace(advice, el('p', { class: 'notice refusal' }, refused.get(path)));
      refuse('command');
      return false;
    }
    replace(advice, el('p', { class: 'loading' }, 'Checking the destination…'));
    const { resolution, refusal, there } = await resolveFolder(path);
    // A run started meanwhile (the check that a field's change began goes on
    // past the press that starts the run) is not held up by the rest.
    const stop = () => {
      if (mine === adviceRun) clear(advice);
      return false;
    };
    if (!during && runRunning()) return stop();
    const source = await sourceDeviceId();
    if (!during && runRunning()) return stop();
    const disk = resolution ? await diskHolding(resolution.volume) : null;
    const rest = resolution && !ctx.selection.isEmpty() ? await stillToCopy() : null;
    if (mine !== adviceRun) return false;
    noFolderAt = resolution ? null : path;
    if (!resolution) {
      // A missing folder is the page's to say; any other answer is left to
      // the recovery's own checks, which say it in their words.
      const text = typeof refusal === 'string' ? refusal : (refusal && refusal.message) || '';
      if (there === false) {
        replace(advice, el('p', { class: 'notice refusal' }, PAGE_TEXTS.destinationMissing));
        refuse('missing');
        return false;
      }
      replace(advice, el('p', { class: 'notice' }, 'Free space could not be checked here: ', text || 'no answer'));
      settle(null, false);
      return true;
    }
    const selected = ctx.selection.bytes();
    const result = destinationAdvice({ availableBytes: resolution.availableBytes,
      neededBytes: rest ? rest.bytes : selected,
      destinationDeviceId: resolution.volume.physicalDeviceId, sourceDeviceId: source,
      destinationLacksIdentity: diskLacksIdentity(disk),
      sourceBound: Boolean(job) && ['folder', 'device'].includes(job.sourceKind) });
    const lines = [];
    if (result.refusal === 'noIdentity') lines.push(el('p', { class: 'notice refusal' }, PAGE_TEXTS.destinationNoIdentity));
    if (result.refusal === 'sameDisk') lines.push(el('p', { class: 'notice refusal' }, PAGE_TEXTS.sameDiskRefused));
    if (result.warning === 'sameDisk') lines.push(el('p', { class: 'notice' }, PAGE_TEXTS.sameDiskProceeds));
    // A refusal stands alone: a free-space line beside it would read as if
    // all were well.
    if (result.refusal !== null) {
      replace(advice, lines);
      refuse(result.refusal);
      return false;
    }
    if (rest && rest.count === 0) {
      lines.push(el('p', {}, 'Every selected file was recovered earlier: nothing is left to copy.'));
    } else if (rest && selected !== null && rest.bytes < selected) {
      lines.push(el('p', {}, `${formatBytes(rest.bytes)} left to copy of ${formatBytes(selected)}: `
        + 'files recovered earlier are not copied again.'));
    }
    // The command would stop part-way without room: the button waits for
    // room or another folder.
    settle(null, result.enoughSpace === false);
    if (result.enoughSpace === false) {
      lines.push(el('p', { class: 'notice refusal' }, 'Not enough free space: free at least ',
        sizeText(result.requiredBytes - Number(resolution.availableBytes)), ' on this drive. ',
        sizeText(resolution.availableBytes), ' is free and about ', sizeText(result.requiredBytes),
        ' is needed, including a ', sizeText(RESERVE_BYTES), ' reserve.'));
    } else if (result.enoughSpace === true) {
      lines.push(el('p', {}, sizeText(resolution.availableBytes), ' free; about ', sizeText(result.requiredBytes),
        ' needed.'));
    } else {
      lines.push(el('p', {}, 'Free space: ', resolution.availableBytes === null ? 'unknown'
        : sizeText(resolution.availableBytes), '.'));
    }
    replace(advice, lines);
    return result.refusal === null && result.enoughSpace !== false;
  }

  // The verdict on the path in the field now.
  function settle(cause, short) {
    refusedBecause = cause;
    spaceShort = short;
    checkedPath = dest.input.value;
    syncStart();
  }
  function refuse(cause) { settle(cause, false); }

  // A folder said missing is checked again when the person comes back to
  // the window (from making it in a file manager, say).
  window.addEventListener('focus', () => {
    if (!section.hidden && refusedBecause === 'missing' && !busy) checkDestination();
  });

  // A refusal of the recovery that no retry gets past stands in the pre-check
  // line too, so that line never reads as if all were well.
  function rememberRefusal(error, path) {
    const shown = describeRejection(error);
    if (!refusalStays(shown, { folderFound: path !== noFolderAt })) return;
    const text = shown.action ?? shown.message;
    refused.set(path, text);
    if (dest.input.value === path) {
      adviceRun += 1;
      replace(advice, el('p', { class: 'notice refusal' }, text));
      refuse('command');
    }
  }

  // The running view is made once per run and its figures change in place:
  // a view rebuilt on every event would replace Cancel between a person's
  // press and release.
  let running = null;

  function runningView(recovery) {
    const ref = { current: recovery };
    const bar = progressBar(null, 'Recovery progress');
    const figures = liveFacts(['Files', 'Written', 'Last file']);
    const cancel = el('button', { type: 'button', class: 'secondary', dataset: { focus: 'cancel' } }, 'Cancel recovery');
    const heading = el('h3', {}, 'Recovering…');
    cancel.addEventListener('click', async () => {
      // Said at once: the run stops at its next file, which can take a while.
      ctx.tracker.cancelling(ref.current.id, true);
      try {
        await invoke('cancel_recovery', { jobId: ref.current.meta.jobId });
      } catch (error) {
        showAlert(alert, error);
        ctx.tracker.cancelling(ref.current.id, false);
      }
    });
    replace(run, heading, bar, figures.node, el('div', { class: 'actions' }, cancel));
    return { recovery, ref, bar, figures, heading, cancel };
  }

  function renderRun(recovery) {
    if (!recovery) { running = null; clear(run); return; }
    const p = recovery.progress;
    if (recovery.status === 'running') {
      if (!running || running.recovery !== recovery || !run.contains(running.bar)) running = runningView(recovery);
      running.ref.current = recovery;
      const stopping = Boolean(recovery.cancelling);
      const said = stopping ? 'Cancelling…' : 'Recovering…';
      if (running.heading.textContent !== said) running.heading.textContent = said;
      running.cancel.disabled = stopping;
      const fraction = recoveryPercent(p);
      setProgress(running.bar, fraction);
      // Every row from the start: a row that came with the first figures
      // would move Cancel under a pointer already on its way there.
      running.figures.set([
        ...recoveryRunPairs(p),
        ['Last file', p && p.displayName ? bdi(p.displayName) : '—'],
      ]);
      const step = announceState = announcementStep(announceState, 'recovering', fraction);
      if (step.announce) live.textContent = fraction === null ? 'Recovering' : `Recovering, ${fraction} percent`;
      return;
    }
    running = null;
    const r = recovery.result;
    if (recovery.error) {
      replace(run);
      const outcome = recovery.meta.notStarted ? 'The recovery was not started.' : stoppedOutcome(recovery);
      // A refusal that stands in the line below is not said again here.
      showAlert(alert, recovery.error, start, { remedies, outcome, shownBeside: refused.get(dest.input.value) });
      live.textContent = recovery.meta.notStarted ? outcome
        : outcome ? `The recovery stopped. ${outcome}` : 'The recovery stopped.';
      return;
    }
    const heading = recovery.status === 'cancelled' ? 'Recovery cancelled' : 'Recovery finished';
    // A run found running after a reload ends without its command's reply:
    // its end is said with its last figures.
    if (!r) {
      replace(run, el('h3', {}, heading), p ? facts(recoveryRunPairs(p)) : null);
      live.textContent = `${heading}.`;
      return;
    }
    replace(run, el('h3', {}, heading), facts([
      ...recoveryFactPairs(r, { status: recovery.status, selected: recovery.meta.selected,
        reasons: recovery.meta.failureReasons, renamed: recovery.meta.renamed }),
      // The wait the person had, from the click to the answer; the worker's
      // own figure leaves out the preparation before the first file.
      ['Time', formatDuration(typeof recovery.meta.tookMs === 'number' ? recovery.meta.tookMs : r.durationMs)],
      ['Destination', el('output', { class: 'selectable path' }, pathParts(r.destinationPath))],
    ]));
    live.textContent = `${heading}: ${formatCount(r.recoveredCount)} files recovered.`;
  }

  async function start() {
    clearAlert(alert);
    if (!job) return;
    if (ctx.selection.isEmpty()) {
      showAlert(alert, 'Tick files on the Results screen, or use "Select all matching", first.');
      return;
    }
    const key = `recovery:${job.id}`;
    const existing = ctx.tracker.get(key);
    if (existing && existing.status === 'running') return;
    if (existing) ctx.tracker.forget(key);
    announceState = null;
    const clickedAt = Date.now();
    busy = true;
    syncStart();
    clearTimeout(typing);
    // The page's checks first, so a refusal it can foresee comes before
    // "Recovering…"; the line below the button says which.
    if (dest.input.value.trim() !== '' && !(await checkDestination())) {
      busy = false;
      syncStart();
      // The banner says what happened; the line below it keeps saying why
      // this folder will not do, so the banner does not say it again.
      const line = advice.querySelector('.refusal');
      const said = refusedBecause === 'sameDisk' ? PAGE_TEXTS.sameDiskNotStarted : null;
      if (line) showNotice(alert, 'The recovery was not started', said, remedies.destination);
      return;
    }
    const request = { jobId: job.id, selection: ctx.selection.toRequest(), destinationPath: dest.input.value };
    // Registered before the command runs: its progress events come before its reply.
    ctx.tracker.started(key, 'recovery', { label: job.sourcePath, jobId: job.id, selected: ctx.selection.count(),
      selectionVersion: ctx.selection.version, request: request.selection });
    const tracked = ctx.tracker.get(key);
    try {
      const result = await invoke('recover_selected', { request });
      tracked.meta.tookMs = Date.now() - clickedAt;
      ctx.tracker.finished(key, { result });
      if (Number(result.failedCount) > 0 || Number(result.recoveredCount) > 0) await explainOutcome(tracked, key);
    } catch (error) {
      rememberRefusal(error, request.destinationPath);
      ctx.tracker.finished(key, { error });
      if (!tracked.progress) {
        await markNotStarted(tracked, key);
      } else {
        try {
          const done = await countRecovered(tracked);
          if (done !== null && ctx.tracker.get(key) === tracked) {
            tracked.meta.recoveredBeforeStop = done;
            ctx.tracker.notify(tracked);
          }
        } catch {
          // The banner goes without the count.
        }
      }
    } finally {
      busy = false;
      syncStart();
    }
  }

  // A run's end card says why files failed (the error texts its failed
  // results carry) and which files it saved under a name the drive can
  // store, read once it has ended.
  async function explainOutcome(tracked, key) {
    try {
      const entries = await coveredResults(tracked.meta.jobId, tracked.meta.request);
      if (entries === null || ctx.tracker.get(key) !== tracked) return;
      tracked.meta.failureReasons = failureReasons(entries);
      tracked.meta.renamed = renamedForDrive(entries);
      ctx.tracker.notify(tracked);
    } catch {
      // The card keeps its counts without the reasons.
    }
  }

  // A run's end, whether this page started it or found it running after a
  // reload: the job's status and the folder's free space and what is left
  // to copy all changed with it, so both are read again.
  async function afterRun(jobId) {
    await refreshJob(jobId);
    if (job && job.id === jobId && dest.input.value.trim() !== '') checkDestination();
  }

  // A run changes the job's status (a finished run ends a cancelled one):
  // the open scan is read again so that Results and this screen say so.
  async function refreshJob(jobId) {
    let row;
    try {
      row = await invoke('get_scan_summary', { jobId });
    } catch {
      return;
    }
    if (ctx.state.job && ctx.state.job.id === jobId) ctx.state.job = row;
    if (job && job.id === jobId) job = row;
  }

  // A refusal before any file was copied: the command's own checks ended it
  // before its worker ran, unless the job carries it as its failure (a
  // worker's failure becomes the job's error text).
  async function markNotStarted(tracked, key) {
    const text = typeof tracked.error === 'string' ? tracked.error : tracked.error && tracked.error.message;
    try {
      const row = await invoke('get_scan_summary', { jobId: tracked.meta.jobId });
      if (row.status === 'failed' && row.errorMessage === text) return;
    } catch {
      return;
    }
    if (ctx.tracker.get(key) !== tracked) return;
    tracked.meta.notStarted = true;
    ctx.tracker.notify(tracked);
  }

  async function keepEverything() {
    clearAlert(alert);
    clearAlert(keepAlert);
    keepButton.disabled = true;
    try {
      const r = await invoke('keep_everything', { jobId: job.id });
      replace(run, el('h3', {}, 'Everything kept'), facts([
        ['Files', formatCount(r.recoveredCount)],
        ['Size', sizeText(r.totalBytes)],
        ['Folder', el('output', { class: 'selectable path' }, pathParts(r.destinationPath))],
      ]));
      live.textContent = `Everything kept: ${formatCount(r.recoveredCount)} files.`;
    } catch (error) {
      showAlert(keepAlert, error, keepEverything);
    } finally {
      keepButton.disabled = false;
    }
  }

  const runStatus = new Map();
  ctx.tracker.subscribe((tracked) => {
    if (tracked.kind === 'recovery') {
      const was = runStatus.get(tracked.id);
      runStatus.set(tracked.id, tracked.status);
      if (was === 'running' && tracked.status !== 'running') afterRun(tracked.meta.jobId);
    }
    if (!job || tracked.id !== `recovery:${job.id}`) return;
    if (!section.hidden || tracked.status !== 'running') renderRun(tracked);
  });

  replace(body, notice, live, intro, form, keepCard, run);

  return {
    show(arg) {
      clearAlert(notice);
      clearAlert(alert);
      clearAlert(keepAlert);
      const chosen = ctx.state.job;
      if (!chosen) {
        clear(intro);
        form.hidden = true;
        keepCard.hidden = true;
        showNotice(notice, 'No scan is open', 'Open a scan\'s results and tick the files to recover first.');
        return;
      }
      if (!job || job.id !== chosen.id) {
        sourceDevice = undefined;
        clear(run);
        clear(advice);
        // The folder of another scan's recovery holds its files: not offered
        // for this one.
        if (job) dest.input.value = '';
      }
      job = chosen;
      // "Recover again" from Jobs brings the destination of the last run.
      if (ctx.state.recoverDestination && dest.input.value === '') dest.input.value = ctx.state.recoverDestination;
      ctx.state.recoverDestination = null;
      const count = ctx.selection.count();
      const bytes = ctx.selection.bytes();
      const deep = ['device', 'disk_image'].includes(job.sourceKind);
      replace(intro, el('p', {}, 'From ', el('strong', {}, bdi(job.sourcePath)), ': ',
        ctx.selection.isEmpty() ? 'no files selected yet.'
          : ctx.selection.mode === 'allMatching'
            ? `all matching files${count !== null ? ` (${formatCount(count)})` : ''}`
            : count === 1 ? '1 selected file' : `${formatCount(count)} selected files`,
        !ctx.selection.isEmpty() && bytes !== null ? `, ${formatBytes(bytes)}.` : ''));
      form.hidden = false;
      syncStart();
      keepCard.hidden = !deep;
      // An ended run is shown for the selection it copied; a new selection
      // starts clean, without the last run's outcome or banner.
      const last = ctx.tracker.get(`recovery:${job.id}`);
      const current = last && (last.status === 'running' || last.meta.selectionVersion === undefined
        || last.meta.selectionVersion === ctx.selection.version);
      renderRun(current ? last : null);
      // Shown again while its run runs (back from Progress, say), the screen
      // leaves its folder alone until the run's end checks it.
      if (dest.input.value && !runRunning()) checkDestination();
      if (arg && arg.keepEverything && deep) keepButton.focus();
    },
  };
}
