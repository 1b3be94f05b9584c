// Follows every background job the page knows of: scans, recoveries, filesystem
// analyses and undeletes. Events can arrive before the start command's reply
// (a small folder's "scan-complete" often does), so events for ids not yet
// known are held until the id arrives; dropping them would leave the job
// looking as if it ran for ever.
//
//   unknown --event--> held (latest progress + completion)
//   unknown --started/adopt--> running --complete--> done | failed | cancelled
//   held --started/adopt--> replayed in arrival order
// A finished job never goes back to running; a new run under the same id
// (a resumed scan, a second recovery) is registered by restart() before its
// command is called, so a fast end's completion always finds it.
// A job found recovering after a reload is followed as a recovery: its
// command's reply went to the page before the reload, so it ends when the
// catalog row leaves "recovering" (settle()). A job that a broker of an
// earlier session still images is followed the same way, as a running scan
// (cancel_scan stops that broker) that ends when its row stops saying so.

import { stillImaging, imagingProgress, imagingEnd, stopReason } from './job-actions.js';

export const EVENT_NAMES = Object.freeze([
  'scan-progress', 'scan-complete', 'recovery-progress',
  'filesystem-progress', 'filesystem-complete', 'filesystem-recovery-complete',
]);

const COMPLETIONS = new Set(['scan-complete', 'filesystem-complete', 'filesystem-recovery-complete']);

// Recovery events carry the scan job's id; a recovery is tracked under its own key.
export function trackerKey(name, payload) {
  if (!payload || typeof payload.jobId !== 'string') return null;
  return name === 'recovery-progress' ? `recovery:${payload.jobId}` : payload.jobId;
}

// The phases whose figures are final: the engine read everything.
const COMPLETE_PHASES = new Set(['Deep scan complete', 'Scan complete']);
const STOPPED_PHASES = new Set(['Deep scan stopped', 'Scan cancelled']);

const figure = (v) => (v === null || v === undefined || !Number.isFinite(Number(v)) ? null : Number(v));
const larger = (a, b) => (a === null ? b : b === null ? a : Math.max(a, b));

// The pass number an engine's own status line names ("Pass 1 - Reading
// sector ..."), or null.
function enginePass(line) {
  const m = typeof line === 'string' ? /\bpass\s+(\d+)\b/i.exec(line) : null;
  return m ? Number(m[1]) : null;
}

// The figures a person reads, from the previous ones and a new scan-progress
// record. An engine that starts another pass over the data restarts its own
// count: `pass` says which pass runs (the engine's own number when its line
// gives one), and data read and the bar are that pass's own, starting again
// with it; within a pass neither goes backwards. Data read held at the last
// pass's end would stand still for a whole pass. The time left is the
// scan's (the worker counts the passes to come).
// A figure the record leaves out keeps its value.
// A complete phase shows a full bar and no time left; a stopped one no time.
export function steadyProgress(previous, incoming) {
  if (!incoming) return previous ?? null;
  const before = previous ?? {};
  const out = { ...incoming };
  const raw = figure(incoming.processedBytes);
  const lastRaw = figure(before.engineBytes);
  const passLine = enginePass(incoming.currentPath);
  const lastPassLine = before.enginePass ?? null;
  let pass = before.pass ?? null;
  let number = before.passNumber ?? null;
  const restarted = (raw !== null && lastRaw !== null && raw < lastRaw)
    || (passLine !== null && lastPassLine !== null && passLine !== lastPassLine);
  if (restarted) {
    pass = (pass ?? 1) + 1;
    number = passLine ?? pass;
  } else if (pass !== null && passLine !== null) {
    number = passLine;
  }
  out.pass = pass === null ? null : number;
  out.passNumber = number;
  out.engineBytes = raw ?? lastRaw;
  out.enginePass = passLine ?? lastPassLine;
  out.processedBytes = restarted && raw !== null ? raw : larger(figure(before.processedBytes), raw);
  // The bar is the running pass's own: a bar held at the last pass's end
  // would sit near full while that pass's time left counts down.
  out.fraction = restarted ? figure(incoming.fraction) ?? 0 : larger(figure(before.fraction), figure(incoming.fraction));
  out.scannedEntries = larger(figure(before.scannedEntries), figure(incoming.scannedEntries));
  out.discoveredItems = larger(figure(before.discoveredItems), figure(incoming.discoveredItems));
  out.totalBytes = figure(incoming.totalBytes) ?? figure(before.totalBytes);
  if (typeof out.phase !== 'string') out.phase = before.phase ?? null;
  if (out.currentPath === null || out.currentPath === undefined) out.currentPath = before.currentPath ?? null;
  if (COMPLETE_PHASES.has(incoming.phase)) {
    out.fraction = 100;
    if (out.totalBytes !== null) out.processedBytes = larger(out.processedBytes, out.totalBytes);
    out.estimatedRemainingMs = null;
    out.currentPath = null;
  } else if (STOPPED_PHASES.has(incoming.phase)) {
    out.estimatedRemainingMs = null;
    out.currentPath = null;
  }
  return out;
}

function statusFromError(error) {
  return error && error.code === 'cancelled' ? 'cancelled' : 'failed';
}

// Why a finished scan stopped early, in a person's words, or null when it
// read its whole source: { line, reason }, `line` the warning itself.
export function stoppedEarly(job) {
  if (!job || job.kind !== 'scan' || job.status !== 'done' || !Array.isArray(job.warnings)) return null;
  const line = job.warnings.find((w) => stopReason(w) !== null);
  return line === undefined ? null : { line, reason: stopReason(line) };
}

function finalStatus(error, word) {
  if (error) return statusFromError(error);
  return word === 'cancelled' || word === 'failed' ? word : 'done';
}

// Where a running scan's figures are kept across a reload of the page (the
// tab's session storage): a reload would otherwise start them again from the
// engine's count of its current pass, and lose the pass.
const KEPT_PREFIX = 'holvenmarsh.progress.';

export class JobTracker {
  constructor({ maxHeldIds = 64, store = null } = {}) {
    this.jobs = new Map();
    this.held = new Map();
    this.maxHeldIds = maxHeldIds;
    this.listeners = new Set();
    this.store = store;
  }

  keptProgress(id) {
    try {
      const text = this.store ? this.store.getItem(KEPT_PREFIX + id) : null;
      const value = text ? JSON.parse(text) : null;
      return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }

  keepProgress(job) {
    if (!this.store) return;
    try {
      if (job.status === 'running' && job.progress) this.store.setItem(KEPT_PREFIX + job.id, JSON.stringify(job.progress));
      else this.store.removeItem(KEPT_PREFIX + job.id);
    } catch {
      // A full or refused storage only costs the figures after a reload.
    }
  }

  // The person pressed Cancel: the views say "Cancelling…" until the job
  // ends; `on` false when the cancel command was refused.
  cancelling(id, on = true) {
    const job = this.jobs.get(id);
    if (!job || job.status !== 'running') return;
    job.cancelling = on;
    this.notify(job);
  }

  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  get(id) {
    return this.jobs.get(id) ?? null;
  }

  list(kind) {
    return [...this.jobs.values()].filter((j) => !kind || j.kind === kind);
  }

  // The start command replied with the job id (or, for a recovery, is about to run).
  started(id, kind, meta = {}) {
    let job = this.jobs.get(id);
    if (!job) {
      job = { id, kind, status: 'running', phase: null, progress: kind === 'scan' ? this.keptProgress(id) : null,
        message: null, summary: null, warnings: [], error: null, report: null, result: null, meta: { ...meta },
        startedAt: Date.now(), cancelling: false };
      if (job.progress) job.phase = job.progress.phase ?? null;
      this.jobs.set(id, job);
    } else {
      job.meta = { ...job.meta, ...meta };
    }
    this.replay(id);
    this.notify(job);
    return job;
  }

  // A new run under a known key (a second recovery of a scan, a resumed scan):
  // the old run's entry and anything held for it belong to the old run.
  forget(id) {
    this.jobs.delete(id);
    this.held.delete(id);
    try {
      if (this.store) this.store.removeItem(KEPT_PREFIX + id);
    } catch {
      // Nothing kept.
    }
  }

  // Registers a new run under `id`, then calls its command; a refusal drops
  // the entry again (nothing was started) and is rethrown.
  async restart(id, kind, meta, call) {
    this.forget(id);
    this.started(id, kind, meta);
    try {
      return await call();
    } catch (error) {
      this.forget(id);
      throw error;
    }
  }

  // A job found by "list_scan_jobs" after a reload.
  adopt(scanJob, kind) {
    if (scanJob.status === 'recovering') {
      return this.started(`recovery:${scanJob.id}`, 'recovery', { jobId: scanJob.id, label: scanJob.sourcePath,
        sourcePath: scanJob.sourcePath, sourceKind: scanJob.sourceKind, adopted: true });
    }
    if (stillImaging(scanJob)) {
      const job = this.started(scanJob.id, 'scan', { jobId: scanJob.id, label: scanJob.sourcePath,
        sourcePath: scanJob.sourcePath, sourceKind: scanJob.sourceKind, adopted: true, earlierBroker: true });
      if (job.status === 'running') this.followImaging(job, scanJob);
      return job;
    }
    const active = ['queued', 'scanning', 'indexing'].includes(scanJob.status);
    const deep = scanJob.sourceKind === 'device' || scanJob.sourceKind === 'disk_image';
    const job = this.started(scanJob.id, kind, { sourcePath: scanJob.sourcePath, sourceKind: scanJob.sourceKind,
      scanKind: deep ? 'deep' : 'quick', live: scanJob.sourceKind === 'device' });
    if (!job.summary) job.summary = scanJob;
    if (!active && job.status === 'running') {
      job.status = scanJob.status === 'failed' ? 'failed' : scanJob.status === 'cancelled' ? 'cancelled' : 'done';
      this.keepProgress(job);
      this.notify(job);
    }
    return job;
  }

  // Adopted recoveries and earlier sessions' imaging still running: their end
  // is read from the catalog (meta.jobId names the row).
  awaitingCatalog() {
    return [...this.jobs.values()].filter((j) => j.meta.adopted && j.status === 'running'
      && (j.kind === 'recovery' || j.meta.earlierBroker));
  }

  followImaging(job, scanJob) {
    job.summary = scanJob;
    if (stillImaging(scanJob)) {
      job.progress = imagingProgress(scanJob);
      job.phase = job.progress.phase;
    } else {
      const end = imagingEnd(scanJob);
      job.status = end.status;
      job.message = end.message;
      if (end.status === 'failed') job.error = end.message;
    }
    this.notify(job);
  }

  // The catalog row of an adopted job: a recovery ended with the row's status
  // once the row is no longer recovering; an earlier session's imaging shows
  // its counts until the row stops saying it runs.
  settle(key, scanJob) {
    const job = this.jobs.get(key);
    if (!job || job.status !== 'running' || !scanJob) return job ?? null;
    if (job.meta.earlierBroker) {
      this.followImaging(job, scanJob);
      return job;
    }
    if (scanJob.status === 'recovering') return job;
    job.summary = scanJob;
    if (scanJob.status === 'failed') {
      job.status = 'failed';
      job.error = scanJob.errorMessage || null;
    } else {
      job.status = scanJob.status === 'cancelled' ? 'cancelled' : 'done';
    }
    this.notify(job);
    return job;
  }

  // The command behind a job answered with its final result or refusal
  // ("recover_selected" replies only at the end of its run).
  finished(id, { result = null, error = null } = {}) {
    const job = this.jobs.get(id);
    if (!job) return null;
    job.result = result;
    if (error !== null) {
      job.error = error;
      job.status = statusFromError(error);
    } else if (result && result.cancelled === true) {
      job.status = 'cancelled';
    } else {
      job.status = 'done';
    }
    this.notify(job);
    return job;
  }

  event(name, payload) {
    const id = trackerKey(name, payload);
    if (id === null) return;
    const job = this.jobs.get(id);
    if (!job) {
      this.hold(id, name, payload);
      return;
    }
    this.apply(job, name, payload);
    if (job.kind === 'scan') this.keepProgress(job);
    this.notify(job);
  }

  hold(id, name, payload) {
    let entry = this.held.get(id);
    if (!entry) {
      if (this.held.size >= this.maxHeldIds) {
        // Ids that never arrive belong to another page or an earlier run.
        this.held.delete(this.held.keys().next().value);
      }
      entry = [];
      this.held.set(id, entry);
    }
    // Only the newest progress matters; completions are all kept.
    if (!COMPLETIONS.has(name)) {
      const last = entry.findIndex((e) => e.name === name);
      if (last !== -1) entry.splice(last, 1);
    }
    entry.push({ name, payload });
  }

  replay(id) {
    const entry = this.held.get(id);
    if (!entry) return;
    this.held.delete(id);
    const job = this.jobs.get(id);
    for (const { name, payload } of entry) this.apply(job, name, payload);
  }

  apply(job, name, payload) {
    const finished = job.status !== 'running';
    switch (name) {
      case 'scan-progress':
        if (finished) return;
        job.progress = steadyProgress(job.progress, payload.progress);
        job.phase = job.progress ? job.progress.phase : null;
        return;
      case 'recovery-progress': {
        if (finished) return;
        // A figure the event leaves out keeps its value.
        const before = job.progress ?? {};
        const pick = (key) => payload[key] ?? before[key] ?? null;
        job.progress = { completed: pick('completed'), total: pick('total'), bytesWritten: pick('bytesWritten'),
          totalBytes: pick('totalBytes'), itemId: pick('itemId'), displayName: pick('displayName') };
        return;
      }
      case 'filesystem-progress':
        if (finished) return;
        job.phase = payload.phase ?? null;
        job.message = payload.message ?? null;
        return;
      case 'scan-complete': {
        job.summary = payload.summary ?? job.summary;
        job.warnings = Array.isArray(payload.warnings) ? payload.warnings : [];
        job.error = payload.error ?? null;
        job.status = finalStatus(job.error, payload.summary ? payload.summary.status : null);
        return;
      }
      case 'filesystem-complete': {
        job.report = payload.report ?? null;
        job.error = payload.error ?? null;
        job.status = finalStatus(job.error, job.report ? job.report.status : null);
        return;
      }
      case 'filesystem-recovery-complete':
        job.result = payload;
        job.warnings = Array.isArray(payload.warnings) ? payload.warnings : [];
        job.error = payload.error ?? null;
        job.status = payload.cancelled ? 'cancelled' : job.error ? statusFromError(job.error) : 'done';
        return;
      default:
    }
  }

  notify(job) {
    for (const fn of this.listeners) fn(job);
  }
}
