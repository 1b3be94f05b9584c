// What the person chose to recover, independent of the page on screen.
// Explicit ticks survive paging and filtering; "Select all matching" stands for
// every result of the filter it was chosen under, less the rows unticked since.

export const MAX_EXPLICIT = 10000;
export const RESERVE_BYTES = 64 * 1024 * 1024;

export const LIMIT_MESSAGE =
  'At most 10,000 files can be ticked one by one. Use "Select all matching" to recover more.';
export const EXCLUSION_LIMIT_MESSAGE =
  'At most 10,000 files can be left out of "Select all matching". Narrow the filters instead.';

function filterKey(filter) {
  const f = filter || {};
  return JSON.stringify([f.category ?? null, f.confidence ?? null, f.search ?? null,
    f.recoverable ?? null, f.includeExistingFiles === true]);
}

export class Selection {
  constructor() {
    this.version = 0;
    this.clear();
  }

  // `version` changes with every change of what is selected, so a screen can
  // tell the selection of an earlier run from the one now chosen.
  clear() {
    this.version += 1;
    this.mode = 'explicit';
    this.ticked = new Map();   // id -> size in bytes
    this.excluded = new Map(); // id -> size in bytes, only in allMatching mode
    this.filter = null;
    this.matching = null;      // {count, bytes} of the filter, from a summary
  }

  isTicked(id) {
    return this.mode === 'allMatching' ? !this.excluded.has(id) : this.ticked.has(id);
  }

  // Returns null when done, or the text that explains a refusal.
  set(id, size, on) {
    this.version += 1;
    if (this.mode === 'allMatching') {
      if (on) {
        this.excluded.delete(id);
        return null;
      }
      if (!this.excluded.has(id) && this.excluded.size >= MAX_EXPLICIT) return EXCLUSION_LIMIT_MESSAGE;
      this.excluded.set(id, Number(size) || 0);
      return null;
    }
    if (!on) {
      this.ticked.delete(id);
      return null;
    }
    if (this.ticked.has(id)) return null;
    if (this.ticked.size >= MAX_EXPLICIT) return LIMIT_MESSAGE;
    this.ticked.set(id, Number(size) || 0);
    return null;
  }

  selectAllMatching(filter, summary) {
    this.version += 1;
    this.mode = 'allMatching';
    this.ticked.clear();
    this.excluded.clear();
    this.filter = { ...filter };
    this.matching = summary ? { count: Number(summary.recoverableCount ?? summary.itemCount ?? 0),
      bytes: Number(summary.totalBytes ?? 0) } : null;
  }

  // A select-all stands for what was on screen when it was chosen; a new
  // filter would silently change what gets copied, so it ends the select-all.
  filterChanged(filter) {
    if (this.mode === 'allMatching' && filterKey(filter) !== filterKey(this.filter)) {
      this.clear();
      return true;
    }
    return false;
  }

  count() {
    if (this.mode === 'allMatching') {
      return this.matching ? Math.max(0, this.matching.count - this.excluded.size) : null;
    }
    return this.ticked.size;
  }

  bytes() {
    if (this.mode === 'allMatching') {
      if (!this.matching) return null;
      let excluded = 0;
      for (const size of this.excluded.values()) excluded += size;
      return Math.max(0, this.matching.bytes - excluded);
    }
    let total = 0;
    for (const size of this.ticked.values()) total += size;
    return total;
  }

  // Nothing to recover, whatever the kind: no ticks, or a select-all whose
  // filter matched nothing (or whose every match was unticked). A select-all
  // of a count not yet known is not empty.
  isEmpty() {
    return this.count() === 0;
  }

  // Whether there is anything to clear: a select-all is, even of nothing.
  isCleared() {
    return this.mode === 'explicit' && this.ticked.size === 0;
  }

  toRequest() {
    if (this.mode === 'allMatching') {
      return { kind: 'allMatching', filter: { ...this.filter }, excluded_ids: [...this.excluded.keys()] };
    }
    return { kind: 'explicit', ids: [...this.ticked.keys()] };
  }
}

// Advice shown before a recovery starts, and the refusals of the command
// that the page can foresee: a destination drive without a serial number
// (`destinationLacksIdentity`, from its listed disk), and the source's drive
// when the job is bound to it (`sourceBound`: a folder or drive scan; a disk
// image is not, so the recovery proceeds there). `refusal` and `warning` are
// "noIdentity", "sameDisk" or null; free space stays advice (the command
// checks it file by file).
export function destinationAdvice({ availableBytes, neededBytes, destinationDeviceId, sourceDeviceId,
  destinationLacksIdentity = false, sourceBound = false }) {
  const advice = { enoughSpace: null, requiredBytes: null, sameDisk: false, refusal: null, warning: null };
  if (neededBytes !== null && neededBytes !== undefined) {
    advice.requiredBytes = Number(neededBytes) + RESERVE_BYTES;
    if (availableBytes !== null && availableBytes !== undefined) {
      advice.enoughSpace = Number(availableBytes) >= advice.requiredBytes;
    }
  }
  advice.sameDisk = Boolean(destinationDeviceId && sourceDeviceId && destinationDeviceId === sourceDeviceId);
  if (destinationLacksIdentity) advice.refusal = 'noIdentity';
  else if (advice.sameDisk && sourceBound) advice.refusal = 'sameDisk';
  else if (advice.sameDisk) advice.warning = 'sameDisk';
  return advice;
}

// Whether a result is in a recovery request's selection, as a test of its
// id: the ids of an explicit
// one, or anything but the exclusions of a select-all (whose filter the
// catalog applies when the results are read with it).
export function requestCovers(request) {
  if (!request) return () => false;
  if (request.kind === 'explicit') {
    const ids = new Set(Array.isArray(request.ids) ? request.ids : []);
    return (id) => ids.has(id);
  }
  const excluded = new Set(Array.isArray(request.excluded_ids) ? request.excluded_ids : []);
  return (id) => !excluded.has(id);
}

// What a recovery of `request` would still copy, from the job's results
// that the request covers (`entries`, as "list_scan_results" gives them, read
// with the request's filter): the recoverable ones not recovered by an
// earlier run, which the command leaves out of its queue.
export function leftToCopy(request, entries) {
  const covers = requestCovers(request);
  let count = 0;
  let bytes = 0;
  for (const entry of entries) {
    if (!entry || !entry.item || !covers(entry.item.id) || !entry.item.recoverable) continue;
    if (entry.recovery && entry.recovery.state === 'recovered') continue;
    count += 1;
    bytes += Number(entry.item.size) || 0;
  }
  return { count, bytes };
}

// How many files a run that stopped without its counts (a refusal mid-run)
// recovered: its total less the selected results it left waiting, claimed
// or failed. Results recovered by earlier runs are not queued, so not in
// the total; failed ones of earlier runs are queued again, so a failed one
// now is this run's.
export function recoveredInRun(total, states) {
  const left = states.filter((state) => state === 'pending' || state === 'claimed' || state === 'failed').length;
  return Math.max(0, Number(total) - left);
}

// Why the files of a run failed, from the recovery states of its selected
// results: each error text with how many failed with it, the commonest
// first, at most `limit` of them. Failed ones of earlier runs are queued
// again, so a failed one now is this run's.
export function failureReasons(entries, limit = 3) {
  const counts = new Map();
  for (const entry of entries) {
    const r = entry && entry.recovery;
    if (!r || r.state !== 'failed') continue;
    const text = r.error ? String(r.error) : 'no reason was recorded';
    counts.set(text, (counts.get(text) || 0) + 1);
  }
  return [...counts].map(([text, count]) => ({ text, count }))
    .sort((a, b) => b.count - a.count || (a.text < b.text ? -1 : a.text > b.text ? 1 : 0))
    .slice(0, limit);
}

// The last name of a path, split at "/" (the backend's paths are native).
function lastName(path) {
  const text = String(path || '');
  return text.slice(text.lastIndexOf('/') + 1);
}

// A recovered file's name without the number a name taken before it added:
// "IMG (recovered 2).JPG" is "IMG.JPG", "README (recovered 1)" "README".
function withoutCollisionNumber(name) {
  const m = /^(.*) \(recovered \d+\)(\.[^.]*)?$/s.exec(name);
  return m ? m[1] + (m[2] || '') : name;
}

// A name as a drive that folds case compares it.
function folded(name) {
  return name.toLowerCase();
}

// The files of a run saved under another name than their own because the
// destination drive cannot store that name as it is: characters such as ":"
// or "?" replaced by "_", or a number added because the drive folds case
// and another file of the run holds the same name in other case
// ("Camera/Photo.JPG" beside "photo.jpg"). How many, and the first `limit`
// of them (all by default) as { from, to }, `from` the file's own path. A
// name that only gained a "(recovered N)" number because a file of that very
// name was there is not counted.
export function renamedForDrive(entries, limit = Infinity) {
  const saved = [];
  for (const entry of entries) {
    const r = entry && entry.recovery;
    if (!r || r.state !== 'recovered' || !r.destinationPath || !entry.item) continue;
    saved.push({ path: String(entry.item.sourcePath || ''), own: lastName(entry.item.sourcePath),
      name: lastName(r.destinationPath) });
  }
  const byFolded = new Map();
  for (const { name } of saved) {
    if (!byFolded.has(folded(name))) byFolded.set(folded(name), new Set());
    byFolded.get(folded(name)).add(name);
  }
  const caseClash = (own) => [...(byFolded.get(folded(own)) || [])].some((name) => name !== own);
  const renamed = [];
  for (const { path, own, name } of saved) {
    if (name === own) continue;
    if (withoutCollisionNumber(name) === own && !caseClash(own)) continue;
    renamed.push({ from: path, to: name });
  }
  return { count: renamed.length, examples: renamed.slice(0, limit) };
}
