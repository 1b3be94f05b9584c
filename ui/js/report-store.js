// A filesystem analysis report arrives once, by event, and no command reads it
// again: it is kept in the tab's session storage so a reload does not lose it.

const PREFIX = 'holvenmarsh.analysis.';
const INDEX = `${PREFIX}index`;
const KEEP = 16;

export class ReportStore {
  constructor(storage) {
    this.storage = storage;
  }

  ids() {
    try {
      const raw = this.storage.getItem(INDEX);
      const ids = raw ? JSON.parse(raw) : [];
      return Array.isArray(ids) ? ids.filter((id) => typeof id === 'string') : [];
    } catch {
      return [];
    }
  }

  // entry: {jobId, sourceLabel, sourcePath, report, error, savedAt}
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
    try {
      const raw = this.storage.getItem(PREFIX + jobId);
      const entry = raw ? JSON.parse(raw) : null;
      return entry && entry.jobId === jobId ? entry : null;
    } catch {
      return null;
    }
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
}
