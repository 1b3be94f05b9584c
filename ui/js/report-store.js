// A filesystem analysis report arrives once, by event, and no command reads it
// again: the newest sixteen are kept in the storage the window gives the page
// (its local storage, which the window keeps in the application's private
// data folder), so a reload or a restart does not lose them.
//
// What is read back is checked before anything uses it: an entry that is not
// valid JSON or lacks the shape the page draws (an earlier version's, a
// truncated write, anything else) is dropped from the storage and the others
// are kept; reading never throws.

const PREFIX = 'holvenmarsh.analysis.';
const INDEX = `${PREFIX}index`;
const KEEP = 16;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v) => typeof v === 'string';
const isTextOrNull = (v) => v === null || typeof v === 'string';
const isCount = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;
const isCountOrNull = (v) => v === null || isCount(v);
const isOptional = (v, check) => v === undefined || check(v);

function isCandidate(c) {
  return isObject(c) && isText(c.id) && isOptional(c.index, isCountOrNull)
    && isText(c.status) && isText(c.filesystem) && isTextOrNull(c.label)
    && isOptional(c.byteLength, isCountOrNull) && isOptional(c.sectorCount, isCountOrNull)
    && isOptional(c.sectorSize, isCountOrNull)
    && isText(c.confidence) && isText(c.foundBy) && typeof c.undeleteSupported === 'boolean'
    && isOptional(c.undeleteLimitation, isTextOrNull);
}

function isReport(r) {
  return isObject(r) && isText(r.sourcePath) && isText(r.status)
    && isOptional(r.detectedPartitionTable, isTextOrNull) && isOptional(r.sectorSize, isCountOrNull)
    && Array.isArray(r.candidates) && r.candidates.every(isCandidate)
    && Array.isArray(r.diagnostics) && r.diagnostics.every(isText)
    && isOptional(r.captureTruncated, (v) => typeof v === 'boolean');
}

// A rejection as the page shows it: its text, or a command error object.
const isError = (e) => isText(e) || (isObject(e) && isText(e.code) && isText(e.message));

// True when `entry` is a kept report of `jobId` that the page can draw: as
// save() writes it, with a report, an error or both.
export function isKeptEntry(entry, jobId) {
  return isObject(entry) && isText(jobId) && entry.jobId === jobId && isTextOrNull(entry.sourceLabel)
    && (entry.report === null || isReport(entry.report)) && (entry.error === null || isError(entry.error))
    && (entry.report !== null || entry.error !== null) && isCount(entry.savedAt);
}

export class ReportStore {
  constructor(storage) {
    this.storage = storage;
    // Jobs deleted in this session: a screen still showing one of their
    // reports drops it (its Undelete… could only fail).
    this.deleted = new Set();
  }

  ids() {
    try {
      const raw = this.storage.getItem(INDEX);
      const ids = raw ? JSON.parse(raw) : [];
      return Array.isArray(ids) ? [...new Set(ids.filter((id) => typeof id === 'string'))] : [];
    } catch {
      return [];
    }
  }

  // entry: {jobId, sourceLabel, report, error, savedAt}
  save(entry) {
    try {
      this.storage.setItem(PREFIX + entry.jobId, JSON.stringify(entry));
      const ids = this.ids().filter((id) => id !== entry.jobId);
      ids.unshift(entry.jobId);
      for (const old of ids.splice(KEEP)) this.storage.removeItem(PREFIX + old);
      this.storage.setItem(INDEX, JSON.stringify(ids));
      return true;
    } catch {
      // A full storage must not stop the report from being shown now.
      return false;
    }
  }

  load(jobId) {
    let raw = null;
    try {
      raw = this.storage.getItem(PREFIX + jobId);
      if (raw === null || raw === undefined) return null;
      const entry = JSON.parse(raw);
      if (isKeptEntry(entry, jobId)) return entry;
    } catch {
      // Unreadable: dropped below like any other entry of the wrong shape.
    }
    this.drop(jobId);
    return null;
  }

  latest() {
    for (const id of this.ids()) {
      const entry = this.load(id);
      if (entry) return entry;
    }
    return null;
  }

  all() {
    return this.ids().map((id) => this.load(id)).filter(Boolean);
  }

  // The job is deleted: its report goes with it (the delete's confirmation
  // says so).
  forget(jobId) {
    this.deleted.add(jobId);
    this.drop(jobId);
  }

  // `jobIds` are every job the catalog holds: a report of any other job
  // (deleted by an earlier version of the page, or by another window) goes.
  keepOnly(jobIds) {
    const known = new Set(jobIds);
    for (const id of this.ids()) if (!known.has(id)) this.forget(id);
  }

  // Removes an entry that cannot be shown, and its place in the index.
  drop(jobId) {
    try {
      this.storage.removeItem(PREFIX + jobId);
      const ids = this.ids();
      if (ids.includes(jobId)) this.storage.setItem(INDEX, JSON.stringify(ids.filter((id) => id !== jobId)));
    } catch {
      // A storage that refuses changes keeps it; it is still never shown.
    }
  }
}
