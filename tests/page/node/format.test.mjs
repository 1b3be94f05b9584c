import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes, exactBytes, formatDuration, announcementStep, bidiSegments, parentOf, itemTitle, stageText,
  undeleteWords, undeleteNeedsDeepScan, recoveryPercent, engineLineText, recoveryFacts }
  from '../../../ui/js/format.js';

test('sizes in decimal units, exact bytes apart', () => {
  const cases = [
    [0, '0 bytes'], [1, '1 byte'], [999, '999 bytes'], [1000, '1.00 kB'], [1536, '1.54 kB'],
    [999_960, '1.00 MB'], [1_500_000_000, '1.50 GB'], [64 * 1024 * 1024, '67.1 MB'],
    [null, 'unknown size'],
  ];
  for (const [n, text] of cases) assert.equal(formatBytes(n), text, String(n));
  assert.equal(exactBytes(1_234_567), '1,234,567 bytes');
  assert.equal(exactBytes(1), '1 byte');
});

test('durations', () => {
  const cases = [[null, '—'], [400, 'under a second'], [59_000, '59 s'], [61_000, '1 min 1 s'],
    [3_660_000, '1 h 1 min']];
  for (const [ms, text] of cases) assert.equal(formatDuration(ms), text, String(ms));
});

test('progress is announced per 10 % or change of phase, not per event', () => {
  let state = null;
  const announced = [];
  const feed = [['walking', 0], ['walking', 3], ['walking', 9], ['walking', 10], ['walking', 19],
    ['indexing', 19], ['indexing', null], ['indexing', null], ['indexing', 100]];
  for (const [phase, fraction] of feed) {
    state = announcementStep(state, phase, fraction);
    if (state.announce) announced.push(`${phase}:${fraction}`);
  }
  assert.deepEqual(announced, ['walking:0', 'walking:10', 'indexing:19', 'indexing:null', 'indexing:100']);
});

test('direction controls in names are split out to be shown, the rest kept in order', () => {
  assert.deepEqual(bidiSegments('photo\u202Egnp.exe'), ['photo', { control: 'U+202E' }, 'gnp.exe']);
  assert.deepEqual(bidiSegments('\u2067x\u2069'), [{ control: 'U+2067' }, 'x', { control: 'U+2069' }]);
  assert.deepEqual(bidiSegments('שלום.txt'), ['שלום.txt'], 'right-to-left letters are not controls');
  assert.deepEqual(bidiSegments(''), ['']);
});

test('the folder of a path, for both separators and at the root', () => {
  for (const [path, folder] of [['/media/stick/DCIM/a.jpg', '/media/stick/DCIM'], ['/a.img', '/'],
    ['C:\\Images\\disk.img', 'C:\\Images'], ['disk.img', 'disk.img']]) {
    assert.equal(parentOf(path), folder, path);
  }
});

test('a found file is titled by its own name, or by its path where the name is not UTF-8', () => {
  const cases = [
    [{ displayName: 'notes.txt', sourcePath: '/lost/notes.txt' }, 'notes.txt'],
    [{ displayName: 'Recovered file', sourcePath: '/lost/caf\uFFFD.txt' }, 'caf\uFFFD.txt'],
    [{ displayName: 'Recovered file', sourcePath: '/lost/r\uFFFDsum\uFFFD/' }, 'r\uFFFDsum\uFFFD'],
    [{ displayName: 'Recovered file', sourcePath: 'C:\\lost\\\uFFFDx' }, '\uFFFDx'],
    // Only the folder's name is not UTF-8: the file's own fallback stays.
    [{ displayName: 'Recovered file', sourcePath: '/caf\uFFFD/f' }, 'Recovered file'],
    [{ displayName: 'Recovered file', sourcePath: '/carved/f0001.jpg' }, 'Recovered file'],
    [{ displayName: 'Recovered file', sourcePath: null }, 'Recovered file'],
  ];
  for (const [item, title] of cases) assert.equal(itemTitle(item), title, item.sourcePath);
});

// An engine pass's "complete" is not the job's: the running card goes on
// naming the stage until the completion event.
test('analysis stage words while the job runs', () => {
  const cases = [
    [null, {}, 'Starting…'],
    ['analysis', {}, 'Analysing partitions…'],
    ['complete', { previous: 'Analysing partitions…' }, 'Analysing partitions…'],
    ['failed', { previous: 'Imaging the source, read-only…' }, 'Imaging the source, read-only…'],
    ['complete', {}, 'Analysing partitions…'],
    ['complete', { kind: 'undelete' }, 'Undeleting files…'],
    // The first event a loaded machine delivers may already end a pass: the
    // card, drawn "Starting…" before it, says what ran, never "Starting…"
    // over the engine's line.
    ['complete', { previous: 'Starting…' }, 'Analysing partitions…'],
    ['failed', { previous: 'Starting…', kind: 'undelete' }, 'Undeleting files…'],
    [null, { previous: 'Starting…' }, 'Starting…'],
    ['imaging', { previous: 'Preparing the source…' }, 'Imaging the source, read-only…'],
    ['authorizing', {}, 'Waiting for administrator approval…'],
  ];
  for (const [word, options, want] of cases) assert.equal(stageText(word, options), want, `${word}`);
});

test('a partition without undelete says why in plain words and points to a deep scan', () => {
  const noNumber = 'TestDisk did not provide an unambiguous current partition number';
  const interactive = 'TestDisk documents undelete for this filesystem only through interactive file and destination '
    + 'selection; Holvenmarsh will not synthesize terminal input';
  const searchOnly = 'This partition was found only by analysis/search. Automatic undelete requires a partition '
    + 'confirmed in the current on-disk partition table.';
  const incomplete = 'Complete the filesystem analysis before starting undelete';
  const fatWords = 'Undelete works on NTFS partitions only; this one is FAT32.';
  const cases = [
    // [filesystem, supported, limitation, shown, points to a deep scan]
    ['FAT32', false, noNumber, fatWords, true],
    ['FAT32', false, interactive, fatWords, true],
    ['FAT32', false, searchOnly, fatWords, true],
    ['ext4', false, null, fatWords.replace('FAT32', 'ext4'), true],
    ['NTFS', false, noNumber, 'Undelete needs the partition\'s number in the disk\'s partition table, and this one '
      + 'has none.', true],
    ['NTFS', false, searchOnly, searchOnly, false],
    ['NTFS', true, null, null, false],
    ['NTFS', false, null, null, false],
    ['FAT32', false, incomplete, incomplete, false],
    ['FAT32', false, 'The disk holds an encrypted volume', 'The disk holds an encrypted volume', false],
  ];
  for (const [filesystem, undeleteSupported, undeleteLimitation, shown, pointer] of cases) {
    const words = undeleteWords({ filesystem, undeleteSupported, undeleteLimitation });
    assert.equal(words, shown, `${filesystem} ${undeleteLimitation}`);
    assert.equal(undeleteNeedsDeepScan({ filesystem, undeleteSupported, undeleteLimitation }), pointer,
      `${filesystem} ${undeleteLimitation}`);
    assert.ok(words === null || !words.includes('TestDisk'), 'the engine is not the person\'s concern');
  }
});

// Three files of one selection: a large one copied first leaves the count
// at 1 of 3 while most of the bytes are written.
test('a recovery bar follows the bytes written, or the count when there are none', () => {
  const cases = [
    [null, null],
    [{ completed: 1, total: 3, bytesWritten: 84_000_000, totalBytes: 126_000_000 }, 66],
    [{ completed: 3, total: 3, bytesWritten: 126_000_000, totalBytes: 126_000_000 }, 100],
    [{ completed: 0, total: 3, bytesWritten: 0, totalBytes: 126_000_000 }, 0],
    [{ completed: 2, total: 4, bytesWritten: 0, totalBytes: 0 }, 50],
    [{ completed: 0, total: 0, bytesWritten: 0, totalBytes: 0 }, null],
    [{ completed: 1, total: 1, bytesWritten: 130, totalBytes: 120 }, 100],
  ];
  for (const [record, want] of cases) assert.equal(recoveryPercent(record), want, JSON.stringify(record));
});

test('an ended recovery\'s facts: files an earlier run copied, and no rows of zero failures', () => {
  const result = (recovered, failed, skipped, bytes) => ({ recoveredCount: recovered, failedCount: failed,
    skippedCount: skipped, totalBytes: bytes });
  const cases = [
    ['a whole run', result(3, 0, 0, 300), { status: 'done', selected: 3 },
      [['Selected', 3], ['Recovered', 3], ['Written', 300]]],
    ['a run after a cancelled one: two copied before', result(1, 0, 0, 100), { status: 'done', selected: 3 },
      [['Selected', 3], ['Already recovered earlier', 2], ['Recovered', 1], ['Written', 100]]],
    // A cancelled run left files behind: they were not copied earlier.
    ['cancelled part-way', result(1, 0, 0, 100), { status: 'cancelled', selected: 3 },
      [['Selected', 3], ['Recovered', 1], ['Written', 100]]],
    ['failures and skips', result(1, 2, 1, 10), { status: 'done', selected: 4 },
      [['Selected', 4], ['Recovered', 1], ['Failed', 2], ['Skipped', 1], ['Written', 10]]],
    ['nothing left to copy', result(0, 0, 0, 0), { status: 'done', selected: 2 },
      [['Selected', 2], ['Already recovered earlier', 2], ['Recovered', 0], ['Written', 0]]],
    // Found running after a reload: the page never knew the selection.
    ['no selection known', result(2, 0, 0, 20), { status: 'done' }, [['Recovered', 2], ['Written', 20]]],
    ['no result', null, { status: 'cancelled', selected: 2 }, []],
    // A run that failed files says why below their count.
    ['one reason', result(0, 1, 0, 0), { status: 'done', selected: 1,
      reasons: [{ text: 'write: No space left on device', count: 1 }] },
    [['Selected', 1], ['Recovered', 0], ['Failed', 1], ['Why they failed', 'write: No space left on device'],
      ['Written', 0]]],
    ['several reasons', result(1, 3, 0, 10), { status: 'done', selected: 4,
      reasons: [{ text: 'write-back: Input/output error', count: 2 }, { text: 'open: Permission denied', count: 1 }] },
    [['Selected', 4], ['Recovered', 1], ['Failed', 3],
      ['Why they failed', 'write-back: Input/output error (2 files); open: Permission denied (1 file)'], ['Written', 10]]],
    ['reasons not read', result(1, 1, 0, 10), { status: 'done', selected: 2, reasons: [] },
      [['Selected', 2], ['Recovered', 1], ['Failed', 1], ['Written', 10]]],
  ];
  for (const [name, r, options, want] of cases) {
    assert.deepEqual(recoveryFacts(r, options).map(([term, value]) => [term, value]), want, name);
  }
  assert.equal(recoveryFacts(result(1, 0, 0, 5)).find(([term]) => term === 'Written')[2], 'bytes');
});

test('an analysis card shows the status line the application words', () => {
  const cases = [
    [null, null],
    ['', null],
    ['  12 / 130 ', null],
    // The application's lines, read from the engine's whole screen.
    ['Reading the partition table…', 'Reading the partition table…'],
    ['Searching: 25 %', 'Searching: 25 %'],
    ['Searching deeper: 7 %; found NTFS, 133 MB', 'Searching deeper: 7 %; found NTFS, 133 MB'],
    ['Found: FAT32, 67.1 MB; NTFS, 66.1 MB', 'Found: FAT32, 67.1 MB; NTFS, 66.1 MB'],
    ['Verified the NTFS filesystem\n  in the read-only source image', 'Verified the NTFS filesystem in the read-only source image'],
  ];
  for (const [message, want] of cases) assert.equal(engineLineText(message), want, String(message));
});
