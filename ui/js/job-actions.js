// What a job row of "list_scan_jobs" or "get_scan_summary" allows beyond its
// status word, without the DOM: a broker of an earlier session still imaging
// it, and a disk-image deep scan of an image the job keeps.

import { parentOf } from './format.js';

// The job's text while a broker launched by an earlier window still images
// its source: the broker outlives the window and stops only by itself or by
// its cancel file ("cancel_scan").
export const STILL_IMAGING_TEXT =
  'An earlier session is still imaging this source. Wait for it to finish, or cancel it, before resuming';

export function stillImaging(job) {
  return Boolean(job) && job.errorMessage === STILL_IMAGING_TEXT && job.acquisitionStatus === 'paused';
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

// A deep scan of an image again, as a "start_scan" request, or null: a
// stopped disk-image scan scans its own image; a live deep scan whose image
// is complete but whose carving stopped once its output existed (killed or
// cancelled: it cannot resume) scans the image it keeps. The new scan's
// folder goes beside the old one's, else beside the image.
export function imageScanAgain(job) {
  if (!job || (job.status !== 'failed' && job.status !== 'cancelled')) return null;
  let image = null;
  if (job.sourceKind === 'disk_image') image = job.sourcePath;
  else if (job.sourceKind === 'device' && !job.acquisitionResumeAvailable) image = job.savedImagePath;
  if (typeof image !== 'string' || !image) return null;
  const output = job.finalOutputPath || job.workingOutputPath;
  return { source: { kind: 'diskImage', path: image }, scanKind: 'deep',
    outputPath: output ? parentOf(output) : job.sourceKind === 'device' ? parentOf(image) : null };
}
