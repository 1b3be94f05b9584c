// Progress of every scan and recovery this page follows, newest first; a
// finished scan offers its results. A recovery found running after a reload
// is shown here too, with its own Cancel.
import { invoke } from '../bridge.js';
import { el, bdi, replace } from '../dom.js';
import { showAlert, clearAlert, sizeText, recoveryRunPairs, progressBar, setProgress, facts, liveFacts, liveRegion, swapKeepingFocus, pathText,
  recoveryFactPairs, whileBusy } from '../ui.js';
import { formatCount, formatDuration, announcementStep, recoveryPercent } from '../format.js';
import { stoppedOutcome, openRecoverAgain } from '../job-actions.js';
import { stoppedEarly } from '../tracker.js';
import { plainMessage } from '../errors.js';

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
    } else if (stoppedEarly(job)) {
      live.textContent = `${label}: scan stopped early`;
    } else {
      live.textContent = `${label}: ${job.kind === 'recovery' ? 'recovery' : 'scan'} ${STATUS_TEXT[job.status].toLowerCase()}`;
    }
  }

  // The card says "Cancelling…" at once (`show` redraws it now, not at the
  // next event): a job may take seconds to stop.
  async function cancel(job, show) {
    ctx.tracker.cancelling(job.id, true);
    show(ctx.tracker.get(job.id) ?? job);
    try {
      if (job.kind === 'recovery') await invoke('cancel_recovery', { jobId: job.meta.jobId });
      else await invoke('cancel_scan', { jobId: job.id });
    } catch (error) {
      showAlert(alert, error);
      ctx.tracker.cancelling(job.id, false);
      show(ctx.tracker.get(job.id) ?? job);
    }
  }

  // Deep scans of a live source image it first: their byte total counts the
  // imaging and the scan of the image, twice the source's size.
  function dataRows(job, p) {
    if (!p) return [['Data read', null], ['Work done', null]];
    const total = p.totalBytes !== null && p.totalBytes !== undefined ? [' of ', sizeText(p.totalBytes)] : null;
    if (job.meta.scanKind === 'deep' && (job.meta.live || job.meta.sourceKind === 'device')) {
      return [['Data read', null], ['Work done', [sizeText(p.processedBytes), total, ' (imaging, then scanning the image)']]];
    }
    return [['Data read', [sizeText(p.processedBytes), total]], ['Work done', null]];
  }

  function phaseText(p) {
    const phase = p && p.phase ? p.phase : 'Starting…';
    return p && p.pass ? `${phase}, pass ${p.pass}` : phase;
  }

  function cancelButton(text, ref, show) {
    const button = el('button', { type: 'button', class: 'secondary', dataset: { focus: 'cancel' } }, text);
    button.addEventListener('click', () => cancel(ref.current, show));
    return button;
  }

  // A running job's card is made once and each event changes its figures in
  // place: a card rebuilt between a person's press and release of Cancel
  // takes the button away, and the click lands on nothing.
  function runningRecoveryCard(job) {
    const ref = { current: job };
    const label = job.meta.label || job.meta.jobId;
    const bar = progressBar(null, `Recovery of ${label}`);
    const figures = liveFacts(['Files', 'Written', 'Now copying']);
    const phase = el('p', { class: 'phase' }, 'Recovering files');
    const button = cancelButton('Cancel recovery', ref, (now) => update(now));
    const node = el('article', { class: 'card job-card', 'aria-label': `Recovery of ${label}` },
      el('h3', {}, bdi(label)), phase, bar, figures.node, el('div', { class: 'actions' }, button));
    function update(now) {
      ref.current = now;
      const said = now.cancelling ? 'Cancelling…' : 'Recovering files';
      if (phase.textContent !== said) phase.textContent = said;
      button.disabled = Boolean(now.cancelling);
      const p = now.progress;
      setProgress(bar, recoveryPercent(p));
      // Every row from the start: a row that came with the first figures
      // would move Cancel under a pointer already on its way there.
      figures.set([
        ...recoveryRunPairs(p),
        ['Now copying', p && p.displayName ? bdi(p.displayName) : '—'],
      ]);
    }
    update(job);
    return { node, update };
  }

  function runningScanCard(job) {
    const ref = { current: job };
    const label = job.meta.label || (job.summary ? job.summary.sourcePath : job.id);
    const phase = el('p', { class: 'phase' });
    const bar = progressBar(null, `Progress of ${label}`);
    const figures = liveFacts(['Entries examined', 'Files found', 'Data read', 'Work done', 'Time left', 'Now reading']);
    const button = cancelButton('Cancel scan', ref, (now) => update(now));
    const node = el('article', { class: 'card job-card', 'aria-label': `Scan of ${label}` },
      el('h3', {}, bdi(label)), phase, bar, figures.node, el('div', { class: 'actions' }, button));
    let path = null;
    let first = true;
    function update(now) {
      ref.current = now;
      const p = now.progress;
      button.disabled = Boolean(now.cancelling);
      const shown = now.cancelling ? 'Cancelling…' : phaseText(p);
      if (phase.textContent !== shown) phase.textContent = shown;
      setProgress(bar, p ? p.fraction : null);
      figures.set([
        // A carving engine examines no entries: its count is of files, and
        // its first pass only looks for headers ("Now reading" says so).
        ['Entries examined', now.meta.scanKind === 'deep' ? null : p ? formatCount(p.scannedEntries) : '0'],
        // A carving engine counts its files in its own line until indexing.
        ['Files found', p && (Number(p.discoveredItems) > 0 || now.meta.scanKind !== 'deep') ? formatCount(p.discoveredItems) : null],
        ...dataRows(now, p),
        ['Time left', p && !now.cancelling && p.estimatedRemainingMs !== null && p.estimatedRemainingMs !== undefined
          ? formatDuration(p.estimatedRemainingMs) : null],
      ]);
      // The path node is made again only when the path changes.
      const nowPath = p && p.currentPath ? p.currentPath : null;
      if (nowPath !== path || first) figures.set([['Now reading', nowPath ? pathText(nowPath) : null]]);
      path = nowPath;
      first = false;
    }
    update(job);
    return { node, update };
  }

  // The job's row as the catalog has it now (its last destination, its
  // status after the run), then Recover again from it; `button` says
  // "Opening…" while both are read.
  async function recoverAgain(job, button) {
    clearAlert(alert);
    try {
      await openRecoverAgain(ctx, () => invoke('get_scan_summary', { jobId: job.meta.jobId }),
        (run) => whileBusy(button, 'Opening…', run));
    } catch (error) {
      showAlert(alert, error, () => recoverAgain(job, button));
    }
  }

  function endedRecoveryCard(job) {
    const label = job.meta.label || job.meta.jobId;
    // A recovery the command refused before copying anything was not a
    // failed run: the Recover screen says it was not started, and so does this.
    const said = job.meta.notStarted ? 'Recovery not started' : `Recovery ${STATUS_TEXT[job.status].toLowerCase()}`;
    const rows = [el('p', { class: `phase status-${job.status}` }, said)];
    // What the run did, as the Recover screen says it: a stopped run too.
    if (job.result) {
      rows.push(facts(recoveryFactPairs(job.result, { status: job.status, selected: job.meta.selected,
        reasons: job.meta.failureReasons })));
    } else if (job.progress && !job.meta.notStarted) {
      // A run found running after a reload ends without its command's
      // reply: its last figures say what it did.
      rows.push(facts(recoveryRunPairs(job.progress)));
    }
    if (job.error) {
      const box = el('div', { class: 'inline-alert' });
      rows.push(box);
      showAlert(box, job.error, null, { outcome: job.meta.notStarted ? null : stoppedOutcome(job) });
    }
    const buttons = [];
    // A run that stopped part-way leaves files to copy: Recover again, as
    // the Jobs screen offers it.
    if ((job.status === 'cancelled' || job.status === 'failed') && !job.meta.notStarted) {
      buttons.push(el('button', { type: 'button', dataset: { focus: 'again' }, on: { click: (event) => recoverAgain(job, event.currentTarget) } },
        'Recover again'));
    }
    if (job.summary) {
      buttons.push(el('button', { type: 'button', class: buttons.length ? 'secondary' : null, dataset: { focus: 'open' },
        on: { click: () => {
          ctx.state.job = job.summary;
          ctx.go('results');
        } } }, 'Show results'));
    }
    if (buttons.length) rows.push(el('div', { class: 'actions' }, buttons));
    return el('article', { class: 'card job-card', 'aria-label': `Recovery of ${label}` },
      el('h3', {}, bdi(label)), rows);
  }

  function endedScanCard(job) {
    const summary = job.summary;
    const label = job.meta.label || (summary ? summary.sourcePath : job.id);
    // The tracker's word only: the job's own status word said the same again.
    // A scan that stopped early keeps its results, but is not finished: the
    // reason stands under its status, before the figures.
    const stopped = stoppedEarly(job);
    const rows = stopped
      ? [el('p', { class: 'phase status-stopped' }, 'Stopped early'),
        el('p', { class: 'stop-reason' }, bdi(stopped.reason), '. Partial results: the files found before it stopped are listed.')]
      : [el('p', { class: `phase status-${job.status}` }, STATUS_TEXT[job.status])];
    // An earlier session's imaging ended: what the job allows now.
    if (job.meta.earlierBroker && job.message && !job.error) rows.push(el('p', {}, job.message));
    if (summary && !job.meta.earlierBroker) {
      // A quick scan lists the files it recognises; the rest of what it
      // walked is said, so the two counts do not read as a loss.
      const unlisted = summary.sourceKind === 'folder'
        ? Math.max(0, Number(summary.scannedEntries) - Number(summary.itemCount)) : 0;
      rows.push(facts([
        ['Files found', formatCount(summary.itemCount)],
        ['Recoverable', formatCount(summary.recoverableCount)],
        ['Size', sizeText(summary.totalBytes)],
        ['Entries examined', formatCount(summary.scannedEntries)],
        ['Not listed', unlisted ? `${formatCount(unlisted)}: folders, links and files of no known kind` : null],
      ]));
    }
    if (job.error) {
      const box = el('div', { class: 'inline-alert' });
      rows.push(box);
      showAlert(box, job.error);
    }
    const others = stopped ? job.warnings.filter((w) => w !== stopped.line) : job.warnings;
    if (others.length) {
      rows.push(el('details', {}, el('summary', {}, `Warnings (${others.length})`),
        el('ul', {}, others.map((w) => el('li', {}, bdi(plainMessage(w)))))));
    }
    if (summary && !job.meta.earlierBroker && (job.status === 'done' || Number(summary.itemCount) > 0)) {
      rows.push(el('div', { class: 'actions' }, el('button', { type: 'button', dataset: { focus: 'open' }, on: { click: () => {
        ctx.state.job = summary;
        ctx.go('results');
      } } }, 'Show results')));
    }
    return el('article', { class: 'card job-card', 'aria-label': `Scan of ${label}` }, el('h3', {}, bdi(label)), rows);
  }

  // What an ended card shows; it is made again only when this changes, so
  // a late event does not replace its buttons either.
  function endedKey(job) {
    const s = job.summary;
    return JSON.stringify([job.status, job.error, job.message, job.warnings.length, job.meta.recoveredBeforeStop,
      job.meta.failureReasons || null,
      job.result ? [job.result.recoveredCount, job.result.totalBytes]
        : job.progress ? [job.progress.completed, job.progress.bytesWritten] : null,
      job.meta.notStarted,
      s ? [s.status, s.itemCount, s.recoverableCount, s.totalBytes, s.scannedEntries] : null]);
  }

  // A card: { job, key, node, update }; `key` is 'running' while it runs.
  function card(job) {
    if (job.status === 'running') {
      const made = job.kind === 'recovery' ? runningRecoveryCard(job) : runningScanCard(job);
      return { job, key: 'running', node: made.node, update: made.update };
    }
    const node = job.kind === 'recovery' ? endedRecoveryCard(job) : endedScanCard(job);
    return { job, key: endedKey(job), node, update: null };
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
      const made = card(job);
      cards.set(job.id, made);
      return made.node;
    }));
  }

  function flush() {
    frame = 0;
    for (const id of dirty) {
      const old = cards.get(id);
      const job = ctx.tracker.get(id);
      if (!old || !job) { render(); return; }
      if (old.job === job && old.key === 'running' && job.status === 'running') {
        old.update(job);
        continue;
      }
      if (old.job === job && old.key === (job.status === 'running' ? 'running' : endedKey(job))) continue;
      const fresh = card(job);
      swapKeepingFocus(old.node, fresh.node);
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
