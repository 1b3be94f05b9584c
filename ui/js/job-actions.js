// What a job row of "list_scan_jobs" or "get_scan_summary" allows beyond its
// status word, without the DOM: a broker of an earlier session still imaging
// it, and a disk-image deep scan of an image the job keeps.

import { parentOf, isAnalysisKind, formatCount } from './format.js';
import { invoke } from './bridge.js';
import { plainMessage } from './errors.js';
import { MAX_EXPLICIT } from './selection.js';

// The job's text while a broker launched by an earlier window still images
// its source: the broker outlives the window and stops only by itself or by
// its cancel file ("cancel_scan").
export const STILL_IMAGING_TEXT =
  'An earlier session is still imaging this source. Wait for it to finish, or cancel it, before resuming';

export function stillImaging(job) {
  return Boolean(job) && job.errorMessage === STILL_IMAGING_TEXT && job.acquisitionStatus === 'paused';
}

// Resume goes on with a stopped imaging and then carves the image; an
// analysis images its source only for its own report, so it never offers it
// (its acquisition can read paused after a restart).
export function resumeOffered(job) {
  return Boolean(job) && job.acquisitionResumeAvailable === true && !stillImaging(job) && !isAnalysisKind(job.sourceKind);
}

function count(n) {
  const value = Number(n);
  return Number.isFinite(value) && value >= 0 ? value : 0;
}

// Such a job's imaging as a scan-progress record, from its counts (the
// catalog follows the broker's checkpoints).
export function imagingProgress(job) {
  const done = count(job.acquisitionRecoveredBytes) + count(job.acquisitionUnreadableBytes);
  const total = done + count(job.acquisitionPendingBytes);
  return { phase: 'Imaging (started in an earlier session)', scannedEntries: 0, discoveredItems: 0,
    currentPath: null, processedBytes: done, totalBytes: total || null,
    fraction: total ? Math.floor((100 * done) / total) : null, estimatedRemainingMs: null };
}

// How the earlier session's imaging ended, once the job no longer says it
// runs: a complete image or a checkpoint to resume, or a journal that is not
// the job's own.
export function imagingEnd(job) {
  if (job.acquisitionStatus === 'failed') {
    return { status: 'failed', message: 'The image of the earlier session does not match this job.' };
  }
  if (count(job.acquisitionPendingBytes) === 0) {
    return { status: 'done', message: 'The earlier session finished imaging. Resume the job on the Jobs screen to scan the image.' };
  }
  return { status: 'cancelled',
    message: 'The earlier session stopped imaging part-way. Resume the job on the Jobs screen to continue from its checkpoint.' };
}

// How a job's last recovery ended, when that recovery (not the scan) set
// the job's status: "cancelled", "failed" or null. A recovery records its
// destination as the job's final output path; no scan of the job names
// another folder there (a quick scan names none, a deep scan its own output
// folder, which is also its working path once carving has begun), and a
// recovery needs found files.
export function recoveryEnded(job) {
  if (!job || (job.status !== 'cancelled' && job.status !== 'failed')) return null;
  if (isAnalysisKind(job.sourceKind) || !(Number(job.itemCount) > 0)) return null;
  return recoveryDestination(job) ? job.status : null;
}

// How an undelete ended, from the job its completion event made: "incomplete"
// when the application marks the run as short of writing every file whole
// (what it wrote whole stays), "failed" when it failed outright, whatever
// words either error has; "cancelled" or "finished" otherwise.
export function undeleteEnd(job) {
  if (job.status === 'cancelled') return 'cancelled';
  if (job.status !== 'failed') return 'finished';
  return job.result && job.result.incomplete === true ? 'incomplete' : 'failed';
}

// The folder the job's last recovery copied into, or null when no recovery
// of the job ran (see above: only a recovery puts another folder there).
export function recoveryDestination(job) {
  const trimmed = (path) => (typeof path === 'string' ? path.replace(/(?<=.)[/\\]+$/, '') : null);
  const final = trimmed(job && job.finalOutputPath);
  return final && final !== trimmed(job.workingOutputPath) ? job.finalOutputPath : null;
}

// The results a stopped recovery left to copy: queued or being copied when
// it stopped, or failed; from entries as "list_scan_results" gives them.
const LEFT_STATES = new Set(['pending', 'claimed', 'failed']);
export function leftByRun(entries) {
  return entries.filter((entry) => entry && entry.item && entry.item.recoverable && entry.recovery
    && LEFT_STATES.has(entry.recovery.state)).map((entry) => ({ id: entry.item.id, size: Number(entry.item.size) || 0 }));
}

const LEFT_PAGE = 1000;
const LEFT_PAGES = 100;

// What the job's stopped recovery left, read page by page; null when it is
// more than can be ticked one by one, or the job's results are more than
// the pages read.
async function readLeft(jobId, most) {
  const found = [];
  let cursor = 0;
  for (let page = 0; page < LEFT_PAGES; page += 1) {
    const read = await invoke('list_scan_results',
      { request: { jobId, filter: { includeExistingFiles: true }, cursor, limit: LEFT_PAGE } });
    found.push(...leftByRun(read.results));
    if (found.length > most) return null;
    if (!read.hasMore) return found;
    cursor = read.nextCursor;
  }
  return null;
}

// Recover again of `job` (its catalog row, or a function that reads it),
// wherever it is offered: the Recover screen with the selection the page
// still holds for this job, else with what the job's stopped recovery left
// (the page's selection does not outlive a reload or a restart; the
// catalog's queue does); else, when that cannot be told or is too many to
// tick, the job's results to choose from, existing files shown (a recovery
// may have copied them). The last run's destination is brought along.
// Reading what a run left takes a call per thousand results, seconds on a
// large job: `busy(run)` shows the wait on the pressed button while `run`
// goes, and a Recover again pressed meanwhile (that button drawn again, or
// another screen's) starts no second read. A failed read of the row is
// thrown.
export async function openRecoverAgain(ctx, job, busy = (run) => run()) {
  if (ctx.state.openingRecoverAgain) return;
  ctx.state.openingRecoverAgain = true;
  try {
    await busy(async () => {
      const row = typeof job === 'function' ? await job() : job;
      const same = Boolean(ctx.state.job && ctx.state.job.id === row.id && !ctx.selection.isEmpty());
      let left = null;
      if (!same) {
        try {
          left = await readLeft(row.id, MAX_EXPLICIT);
        } catch {
          left = null;
        }
      }
      ctx.state.job = row;
      const last = recoveryDestination(row);
      if (last) ctx.state.recoverDestination = last;
      if (!same && left && left.length) {
        ctx.selection.clear();
        for (const { id, size } of left) ctx.selection.set(id, size, true);
        // Results keeps it when it opens this job next.
        ctx.state.selectionFor = row.id;
      }
      const toRecover = same || Boolean(left && left.length);
      ctx.state.showExistingFiles = !same;
      ctx.go(toRecover ? 'recover' : 'results');
    });
  } finally {
    ctx.state.openingRecoverAgain = false;
  }
}

// A deep scan that stopped before the end of its source keeps its results
// (its job is ready) and says why in a line ending with these words: "The
// deep scan stopped early: <why>; partial results remain available", or
// "PhotoRec stopped with exit code <n>; ...". The line is its first warning,
// and its job row's message.
const PARTIAL_RESULTS = '; partial results remain available';
const STOPPED_EARLY = 'The deep scan stopped early: ';

// Why a scan stopped early, from such a line, in a person's words (sizes
// said as sizes), or null for any other line.
export function stopReason(line) {
  if (typeof line !== 'string' || !line.endsWith(PARTIAL_RESULTS)) return null;
  let reason = line.slice(0, -PARTIAL_RESULTS.length);
  if (reason.startsWith(STOPPED_EARLY)) reason = reason.slice(STOPPED_EARLY.length);
  return plainMessage(reason);
}

// The status words of a scan job, the way a person reads them: a finished
// scan whose recovery stopped is not a stopped scan, nor is a scan that
// stopped early a finished one. `hint` says what is kept, or why, or null.
export function jobStatusWords(job, statusText) {
  const ended = recoveryEnded(job);
  const kept = `Its ${formatCount(job.itemCount)} found files are kept.`;
  if (ended) return { word: ended === 'cancelled' ? 'Recovery cancelled' : 'Recovery failed', hint: kept };
  if (stillImaging(job)) return { word: 'Still imaging', hint: null };
  const why = job.status === 'ready' ? stopReason(job.errorMessage) : null;
  if (why !== null) return { word: 'Stopped early', hint: `${why}. ${kept}` };
  const failedWithFiles = job.status === 'failed' && Number(job.itemCount) > 0 && !isAnalysisKind(job.sourceKind);
  return { word: statusText[job.status] || job.status, hint: failedWithFiles ? kept : null };
}

// A deep scan of an image again, as a "start_scan" request, or null: a
// stopped disk-image scan scans its own image; a live deep scan whose image
// is complete but whose carving stopped once its output existed (killed or
// cancelled: it cannot resume) scans the image it keeps. The new scan's
// folder goes beside the old one's, else beside the image.
export function imageScanAgain(job) {
  if (!job || (job.status !== 'failed' && job.status !== 'cancelled') || recoveryEnded(job)) return null;
  let image = null;
  if (job.sourceKind === 'disk_image') image = job.sourcePath;
  else if (job.sourceKind === 'device' && !job.acquisitionResumeAvailable) image = job.savedImagePath;
  if (typeof image !== 'string' || !image) return null;
  const output = job.finalOutputPath || job.workingOutputPath;
  return { source: { kind: 'diskImage', path: image }, scanKind: 'deep',
    outputPath: output ? parentOf(output) : job.sourceKind === 'device' ? parentOf(image) : null };
}

// The line on what a recovery that stopped with a refusal had done, for its
// banner and its Progress card; null until it is counted.
export function stoppedOutcome(recovery) {
  const done = recovery.meta.recoveredBeforeStop;
  const total = recovery.progress ? recovery.progress.total : null;
  if (typeof done !== 'number' || !total) return null;
  return `${formatCount(done)} of ${formatCount(total)} files were recovered before the recovery stopped; `
    + 'they are in the destination folder.';
}
