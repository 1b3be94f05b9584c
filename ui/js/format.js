// Number, size and time texts of the page. Decimal units throughout (a
// "1.5 GB" here is 1,500,000,000 bytes, as disks are labelled); the exact
// count goes into a title beside it.

const UNITS = ['bytes', 'kB', 'MB', 'GB', 'TB', 'PB', 'EB'];

const grouping = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

export function formatCount(n) {
  if (n === null || n === undefined || !Number.isFinite(Number(n))) return '—';
  return grouping.format(Number(n));
}

export function formatBytes(n) {
  if (n === null || n === undefined || !Number.isFinite(Number(n))) return 'unknown size';
  let value = Number(n);
  if (value < 1000) return value === 1 ? '1 byte' : `${value} bytes`;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  // Rounding 999.96 up would print "1000.0 kB": move to the next unit instead.
  if (value >= 999.95 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = value < 10 ? 2 : value < 100 ? 1 : 0;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

export function exactBytes(n) {
  if (n === null || n === undefined || !Number.isFinite(Number(n))) return 'size unknown';
  return Number(n) === 1 ? '1 byte' : `${formatCount(n)} bytes`;
}

export function formatDuration(ms) {
  if (ms === null || ms === undefined || !Number.isFinite(Number(ms))) return '—';
  const total = Math.round(Number(ms) / 1000);
  if (total < 1) return 'under a second';
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min ${s} s`;
  return `${s} s`;
}

// How full a recovery's bar is, in whole percent, from a recovery-progress
// record: by the bytes written, which is what a long copy is made of (a few
// large files leave a bar by count standing still); by the file count when
// the run copies no bytes at all; null before any record.
export function recoveryPercent(p) {
  if (!p) return null;
  const share = (done, total) => Math.min(100, Math.floor((100 * Number(done)) / Number(total)));
  if (Number(p.totalBytes) > 0) return share(p.bytesWritten, p.totalBytes);
  return Number(p.total) > 0 ? share(p.completed, p.total) : null;
}

// What an ended recovery did, as [term, value, kind] rows ('count' or
// 'bytes'), for every view of it. A selection can hold files an earlier run
// recovered, which the command leaves out of its counts: a run that was not
// cancelled names them. Failures and skips are named only when there are
// some; what was recovered and written always is. `reasons` ([{ text,
// count }], the commonest first, from failureReasons) says why files failed
// below their count, as 'text'. `renamed` ({ count, examples }, from
// renamedForDrive) names every file saved under a name the destination drive
// can store, from its own path, below what was recovered.
export function recoveryFacts(result, { status = 'done', selected = null, reasons = null, renamed = null } = {}) {
  if (!result) return [];
  const some = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : 0);
  const handled = some(result.recoveredCount) + some(result.failedCount) + some(result.skippedCount);
  const chosen = typeof selected === 'number' && Number.isFinite(selected) ? selected : null;
  const earlier = status !== 'cancelled' && chosen !== null && chosen > handled ? chosen - handled : 0;
  const rows = [];
  if (chosen !== null) rows.push(['Selected', chosen, 'count']);
  if (earlier) rows.push(['Already recovered earlier', earlier, 'count']);
  rows.push(['Recovered', result.recoveredCount, 'count']);
  if (renamed && renamed.count > 0) rows.push(['Renamed for this drive', renamedText(renamed), 'text']);
  if (some(result.failedCount)) {
    rows.push(['Failed', result.failedCount, 'count']);
    if (reasons && reasons.length) rows.push(['Why they failed', failureReasonsText(reasons), 'text']);
  }
  if (some(result.skippedCount)) rows.push(['Skipped', result.skippedCount, 'count']);
  rows.push(['Written', result.totalBytes, 'bytes']);
  return rows;
}

// '"/card/a:b.jpg" saved as "a_b.jpg"; "/card/trail." saved as "trail_"',
// and how many more there are when not all of them were given.
export function renamedText({ count, examples }) {
  const said = examples.map(({ from, to }) => `"${from}" saved as "${to}"`).join('; ');
  const more = Number(count) - examples.length;
  return more > 0 ? `${said}; and ${formatCount(more)} more` : said;
}

// "write: No space left on device" for one reason; several, each with its
// count: "…: Input/output error (2 files); …: No such file or directory (1 file)".
export function failureReasonsText(reasons) {
  if (reasons.length === 1) return String(reasons[0].text);
  return reasons.map(({ text, count }) => `${text} (${formatCount(count)} ${Number(count) === 1 ? 'file' : 'files'})`)
    .join('; ');
}

export function formatTime(unixMs) {
  if (unixMs === null || unixMs === undefined) return '—';
  const d = new Date(Number(unixMs));
  if (Number.isNaN(d.getTime())) return '—';
  const pad = (v) => String(v).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Progress is announced to screen readers at most once per 10 % step or on a
// change of phase; every event would drown out everything else.
export function announcementStep(previous, phase, fraction) {
  const bucket = fraction === null || fraction === undefined ? null : Math.floor(Number(fraction) / 10);
  if (!previous || previous.phase !== phase || previous.bucket !== bucket) {
    return { phase, bucket, announce: true };
  }
  return { phase, bucket, announce: false };
}

export const CATEGORY_WORDS = [
  ['still-image', 'Images'],
  ['raw-image', 'Camera raw images'],
  ['video', 'Video'],
  ['audio', 'Audio'],
  ['document', 'Documents'],
  ['archive', 'Archives'],
  ['project', 'Projects'],
  ['other', 'Other'],
];

export const JOB_STATUS_TEXT = {
  queued: 'Queued',
  scanning: 'Scanning',
  indexing: 'Indexing',
  ready: 'Ready',
  recovering: 'Recovering',
  completed: 'Completed',
  cancelled: 'Cancelled',
  failed: 'Failed',
};

export const RECOVERY_STATE_TEXT = {
  notRequested: 'Not recovered',
  pending: 'Waiting',
  claimed: 'Copying',
  recovered: 'Recovered',
  failed: 'Failed',
  skipped: 'Skipped',
};

export const ORIGIN_TEXT = {
  existingFile: 'Existing file',
  officeCheckpoint: 'Office auto-save',
  carved: 'Carved',
  filesystemUndelete: 'Undeleted',
};

export const SOURCE_KIND_TEXT = {
  folder: 'Quick scan',
  device: 'Deep scan of a drive',
  disk_image: 'Deep scan of a disk image',
  filesystem: 'Filesystem analysis',
  'filesystem-image': 'Filesystem analysis',
  'filesystem-device': 'Filesystem analysis',
};

export function isAnalysisKind(sourceKind) {
  return typeof sourceKind === 'string' && sourceKind.startsWith('filesystem');
}

export const ACTIVE_STATUSES = new Set(['queued', 'scanning', 'indexing', 'recovering']);

// The folder a path is in ("/" for a name at the root; a path without a
// separator stays as it is).
export function parentOf(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (cut > 0) return path.slice(0, cut);
  return cut === 0 ? '/' : path;
}

// The name a found file is shown by. A file whose name is not valid UTF-8
// carries the catalog's fallback name "Recovered file"; the last component of
// its path, where the invalid bytes are replacement marks, tells such files
// apart.
export const FALLBACK_NAME = 'Recovered file';

export function itemTitle(item) {
  if (!item) return '';
  const name = typeof item.displayName === 'string' ? item.displayName : '';
  const path = typeof item.sourcePath === 'string' ? item.sourcePath : '';
  if (name !== FALLBACK_NAME || !path.includes('\uFFFD')) return name;
  const last = path.split(/[/\\]/).filter((part) => part !== '').pop();
  return last && last.includes('\uFFFD') ? last : name;
}

// Direction controls in a name from the disk ("photo\u202Egnp.exe" shows as
// "photoexe.png") are split out so the page can show them as visible marks.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;

export function bidiSegments(text) {
  const segments = [];
  let run = '';
  for (const ch of String(text)) {
    if (BIDI_CONTROLS.test(ch)) {
      if (run) segments.push(run);
      run = '';
      segments.push({ control: `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}` });
    } else {
      run += ch;
    }
  }
  if (run || segments.length === 0) segments.push(run);
  return segments;
}

// What a filesystem-progress phase word says while its job runs. The engine
// pass words "complete" and "failed" end one pass, not the job (a second
// pass or the report follows), so they keep the stage that ran.
export const STAGE_TEXT = Object.freeze({
  authorizing: 'Waiting for administrator approval…',
  validating: 'Checking the request…',
  preparing: 'Preparing the workspace…',
  'preparing-source': 'Preparing the source…',
  imaging: 'Imaging the source, read-only…',
  scan: 'Scanning…',
  analysis: 'Analysing partitions…',
  undelete: 'Undeleting files…',
  indexing: 'Indexing…',
  remounting: 'Reconnecting the source\'s volumes…',
});

// What an analysis card's line says: the status line the application sends
// with the analysis's progress, in its own words, read from the engine's
// whole screen ("Searching: 25 %; found NTFS, 133 MB", "Reading the
// partition table…", our stage notes), white space collapsed; nothing for
// a line without a word.
export function engineLineText(message) {
  if (typeof message !== 'string') return null;
  const text = message.replace(/\s+/g, ' ').trim();
  return /\p{L}/u.test(text) ? text : null;
}

// "Starting…" says no event has come: an event of any word (a first one
// that already says a pass "complete", on a loaded machine whose engine ended
// before it was first polled) says the engine ran, so it is never kept.
export const STARTING = 'Starting…';

export function stageText(word, { kind = 'analysis', previous = null } = {}) {
  if (typeof word === 'string' && Object.prototype.hasOwnProperty.call(STAGE_TEXT, word)) return STAGE_TEXT[word];
  if (previous && previous !== STARTING) return previous;
  return kind === 'undelete' ? STAGE_TEXT.undelete : word === null || word === undefined ? STARTING : STAGE_TEXT.analysis;
}

// The undelete cell's words for a partition. The report keeps its own
// reasons; where a partition offers no undelete only because of its kind or
// how the engine listed it, the person is told why in plain words, and the
// table says once, under it, what works on such a source instead
// (`DEEP_SCAN_POINTER`, when `undeleteNeedsDeepScan` holds of a row). Other
// reasons (an unfinished analysis, an encrypted disk, APFS) are shown as they
// are.
const NO_NUMBER = 'TestDisk did not provide an unambiguous current partition number';
const KIND_OR_LISTING = [NO_NUMBER, 'TestDisk documents undelete for this filesystem only through interactive',
  'This partition was found only by analysis/search.'];
export const DEEP_SCAN_POINTER = 'A deep scan of the same source (Sources screen) finds deleted files by their contents.';

function plainUndeleteReason(candidate) {
  const reason = candidate.undeleteLimitation ?? null;
  if (candidate.undeleteSupported) return null;
  const byKindOrListing = reason === null || KIND_OR_LISTING.some((start) => reason.startsWith(start));
  if (!byKindOrListing) return null;
  if (candidate.filesystem !== 'NTFS') return `Undelete works on NTFS partitions only; this one is ${candidate.filesystem}.`;
  if (reason === NO_NUMBER) return 'Undelete needs the partition\'s number in the disk\'s partition table, and this one has none.';
  return null;
}

export function undeleteWords(candidate) {
  return plainUndeleteReason(candidate) ?? candidate.undeleteLimitation ?? null;
}

export function undeleteNeedsDeepScan(candidate) {
  return plainUndeleteReason(candidate) !== null;
}
