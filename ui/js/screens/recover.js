// Recover: where the chosen files go, a free-space and same-drive check
// before starting (the command's own checks still decide), progress from
// "recovery-progress", and the outcome. Keep Everything for deep scans.
import { invoke, browse } from '../bridge.js';
import { el, bdi, replace, clear, pathField } from '../dom.js';
import { showAlert, clearAlert, sizeText, progressBar, setProgress, facts, liveFacts, liveRegion, showNotice, pathParts } from '../ui.js';
import { formatCount, formatDuration, formatBytes, announcementStep, parentOf } from '../format.js';
import { destinationAdvice, RESERVE_BYTES } from '../selection.js';
import { diskOf, diskLacksIdentity } from '../offers.js';
import { PAGE_TEXTS, causeHeading } from '../errors.js';

export function create(ctx, { alert, body, section }) {
  let job = null;
  let sourceDevice = undefined;
  let adviceRun = 0;
  let announceState = null;

  const live = liveRegion();
  const intro = el('div', { class: 'recover-intro' });
  const dest = pathField({ label: 'Destination folder', name: 'recovery-destination',
    hint: 'Choose an empty folder on a different drive from the one you are recovering from.',
    browse: (current) => browse({ title: 'Choose where recovered files go', directory: true, defaultPath: current }) });
  const advice = el('div', { class: 'advice', role: 'status' });
  const startButton = el('button', { type: 'submit' }, 'Recover files');
  const keepButton = el('button', { type: 'button', class: 'secondary' }, 'Keep Everything');
  const run = el('div', { class: 'run' });
  // The pre-check line goes below the button, so it never moves the button
  // under the person's pointer.
  const form = el('form', { class: 'card', on: { submit: (e) => { e.preventDefault(); start(); } } },
    dest.wrap, el('div', { class: 'actions' }, startButton), advice);
  const keepCard = el('div', { class: 'card keep' },
    el('h3', {}, 'Keep Everything'),
    el('p', {}, 'Keeps every file the deep scan carved, where the scan wrote them, without copying anything.'),
    el('div', { class: 'actions' }, keepButton));
  keepButton.addEventListener('click', keepEverything);
  dest.input.addEventListener('change', checkDestination);
  // A line about the previous path is stale as soon as the path changes; the
  // new path is checked once typing pauses.
  let typing = null;
  dest.input.addEventListener('input', () => {
    adviceRun += 1;
    clear(advice);
    clearTimeout(typing);
    typing = setTimeout(checkDestination, 600);
  });

  async function sourceDeviceId() {
    if (sourceDevice !== undefined) return sourceDevice;
    sourceDevice = null;
    if (!job || !['folder', 'disk_image'].includes(job.sourceKind)) return sourceDevice;
    const folder = job.sourceKind === 'folder' ? job.sourcePath : parentOf(job.sourcePath);
    try {
      const resolution = await invoke('resolve_source_volume', { request: { sourcePath: folder } });
      sourceDevice = resolution.volume.physicalDeviceId;
    } catch {
      sourceDevice = null;
    }
    return sourceDevice;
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

  // The checks of the recovery that the page can make before it starts:
  // the folder exists, its drive can be verified, it is not on the source's
  // drive where that is refused; free space is advice (the command checks
  // each file). Returns whether the recovery may be started.
  async function checkDestination() {
    const path = dest.input.value;
    const mine = ++adviceRun;
    if (path.trim() === '') { clear(advice); return false; }
    replace(advice, el('p', { class: 'loading' }, 'Checking the destination…'));
    let resolution = null;
    let refusal = null;
    try {
      resolution = await invoke('resolve_source_volume', { request: { sourcePath: path } });
    } catch (error) {
      refusal = error;
    }
    const source = await sourceDeviceId();
    const disk = resolution ? await diskHolding(resolution.volume) : null;
    if (mine !== adviceRun) return false;
    if (!resolution) {
      // A missing folder is the page's to say; any other answer is left to
      // the recovery's own checks, which say it in their words.
      const text = typeof refusal === 'string' ? refusal : (refusal && refusal.message) || '';
      if (causeHeading(text) === 'A file or folder is missing') {
        replace(advice, el('p', { class: 'notice refusal' }, PAGE_TEXTS.destinationMissing));
        return false;
      }
      replace(advice, el('p', { class: 'notice' }, 'Free space could not be checked here: ', text || 'no answer'));
      return true;
    }
    const result = destinationAdvice({ availableBytes: resolution.availableBytes, neededBytes: ctx.selection.bytes(),
      destinationDeviceId: resolution.volume.physicalDeviceId, sourceDeviceId: source,
      destinationLacksIdentity: diskLacksIdentity(disk),
      sourceBound: Boolean(job) && ['folder', 'device'].includes(job.sourceKind) });
    const lines = [];
    if (result.refusal === 'noIdentity') lines.push(el('p', { class: 'notice refusal' }, PAGE_TEXTS.destinationNoIdentity));
    if (result.refusal === 'sameDisk') lines.push(el('p', { class: 'notice refusal' }, PAGE_TEXTS.sameDiskRefused));
    if (result.warning === 'sameDisk') lines.push(el('p', { class: 'notice' }, PAGE_TEXTS.sameDiskProceeds));
    if (result.enoughSpace === false) {
      lines.push(el('p', { class: 'notice' }, 'Not enough free space: free at least ',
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
    return result.refusal === null;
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
    cancel.addEventListener('click', async () => {
      cancel.disabled = true;
      try {
        await invoke('cancel_recovery', { jobId: ref.current.meta.jobId });
      } catch (error) {
        showAlert(alert, error);
        cancel.disabled = false;
      }
    });
    replace(run, el('h3', {}, 'Recovering…'), bar, figures.node, el('div', { class: 'actions' }, cancel));
    return { recovery, ref, bar, figures };
  }

  function renderRun(recovery) {
    if (!recovery) { running = null; clear(run); return; }
    const p = recovery.progress;
    if (recovery.status === 'running') {
      if (!running || running.recovery !== recovery || !run.contains(running.bar)) running = runningView(recovery);
      running.ref.current = recovery;
      const fraction = p && p.total ? Math.floor((Number(p.completed) / Number(p.total)) * 100) : null;
      setProgress(running.bar, fraction);
      running.figures.set([
        ['Files', p ? `${formatCount(p.completed)} of ${formatCount(p.total)}` : 'starting'],
        ['Written', p ? [sizeText(p.bytesWritten), ' of ', sizeText(p.totalBytes)] : null],
        ['Last file', p && p.displayName ? bdi(p.displayName) : null],
      ]);
      const step = announceState = announcementStep(announceState, 'recovering', fraction);
      if (step.announce) live.textContent = fraction === null ? 'Recovering' : `Recovering, ${fraction} percent`;
      return;
    }
    running = null;
    const r = recovery.result;
    if (recovery.error) {
      replace(run);
      showAlert(alert, recovery.error, start);
      live.textContent = 'The recovery stopped.';
      return;
    }
    if (!r) { clear(run); return; }
    const heading = recovery.status === 'cancelled' ? 'Recovery cancelled' : 'Recovery finished';
    // A selection can hold files recovered by an earlier run; the command
    // leaves them out of its counts.
    const selected = recovery.meta.selected;
    const handled = Number(r.recoveredCount) + Number(r.failedCount) + Number(r.skippedCount);
    const earlier = recovery.status !== 'cancelled' && typeof selected === 'number' && selected > handled
      ? selected - handled : 0;
    replace(run, el('h3', {}, heading), facts([
      ['Selected', typeof selected === 'number' ? formatCount(selected) : null],
      ['Already recovered earlier', earlier ? formatCount(earlier) : null],
      ['Recovered', formatCount(r.recoveredCount)],
      ['Failed', formatCount(r.failedCount)],
      ['Skipped', formatCount(r.skippedCount)],
      ['Written', sizeText(r.totalBytes)],
      ['Time', formatDuration(r.durationMs)],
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
    startButton.disabled = true;
    clearTimeout(typing);
    // The page's checks first, so a refusal it can foresee comes before
    // "Recovering…"; the line below the button says which.
    if (dest.input.value.trim() !== '' && !(await checkDestination())) {
      startButton.disabled = false;
      const line = advice.querySelector('.refusal');
      if (line) showNotice(alert, 'The recovery was not started', line.textContent);
      return;
    }
    // Registered before the command runs: its progress events come before its reply.
    ctx.tracker.started(key, 'recovery', { label: job.sourcePath, jobId: job.id, selected: ctx.selection.count() });
    const request = { jobId: job.id, selection: ctx.selection.toRequest(), destinationPath: dest.input.value };
    try {
      const result = await invoke('recover_selected', { request });
      ctx.tracker.finished(key, { result });
    } catch (error) {
      ctx.tracker.finished(key, { error });
    } finally {
      startButton.disabled = false;
    }
  }

  async function keepEverything() {
    clearAlert(alert);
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
      showAlert(alert, error, keepEverything);
    } finally {
      keepButton.disabled = false;
    }
  }

  ctx.tracker.subscribe((tracked) => {
    if (!job || tracked.id !== `recovery:${job.id}`) return;
    if (!section.hidden || tracked.status !== 'running') renderRun(tracked);
  });

  replace(body, live, intro, form, keepCard, run);

  return {
    show(arg) {
      clearAlert(alert);
      const chosen = ctx.state.job;
      if (!chosen) {
        clear(intro);
        form.hidden = true;
        keepCard.hidden = true;
        showNotice(alert, 'No scan is open', 'Open a scan\'s results and tick the files to recover first.');
        return;
      }
      if (!job || job.id !== chosen.id) {
        sourceDevice = undefined;
        clear(run);
        clear(advice);
      }
      job = chosen;
      const count = ctx.selection.count();
      const bytes = ctx.selection.bytes();
      const deep = ['device', 'disk_image'].includes(job.sourceKind);
      replace(intro, el('p', {}, 'From ', el('strong', {}, bdi(job.sourcePath)), ': ',
        ctx.selection.isEmpty() ? 'no files selected yet.'
          : ctx.selection.mode === 'allMatching'
            ? `all matching files${count !== null ? ` (${formatCount(count)})` : ''}`
            : `${formatCount(count)} selected files`,
        !ctx.selection.isEmpty() && bytes !== null ? `, ${formatBytes(bytes)}.` : ''));
      form.hidden = false;
      keepCard.hidden = !deep;
      renderRun(ctx.tracker.get(`recovery:${job.id}`));
      if (dest.input.value) checkDestination();
      if (arg && arg.keepEverything && deep) keepButton.focus();
    },
  };
}
