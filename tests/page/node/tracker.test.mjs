import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JobTracker, steadyProgress, stoppedEarly } from '../../../ui/js/tracker.js';

function permutations(items) {
  if (items.length <= 1) return [items];
  return items.flatMap((item, i) =>
    permutations([...items.slice(0, i), ...items.slice(i + 1)]).map((rest) => [item, ...rest]));
}

const progress = (entries, phase = 'walking') => ['scan-progress', { jobId: 'scan-1', progress: {
  phase, scannedEntries: entries, discoveredItems: 1, currentPath: '/x', fraction: null,
  processedBytes: 10, totalBytes: null, estimatedRemainingMs: null } }];
const complete = (status = 'ready', error = null) => ['scan-complete', { jobId: 'scan-1',
  summary: { id: 'scan-1', status, itemCount: 3 }, warnings: ['w'], error }];

test('a scan ends finished whatever the order of reply, progress and completion', () => {
  const steps = ['reply', 'progress', 'complete'];
  for (const order of permutations(steps)) {
    const tracker = new JobTracker();
    for (const step of order) {
      if (step === 'reply') tracker.started('scan-1', 'scan');
      if (step === 'progress') tracker.event(...progress(128));
      if (step === 'complete') tracker.event(...complete());
    }
    const job = tracker.get('scan-1');
    assert.equal(job.status, 'done', order.join(' → '));
    assert.equal(job.summary.itemCount, 3, order.join(' → '));
    assert.deepEqual(job.warnings, ['w']);
    assert.equal(tracker.held.size, 0, 'nothing left waiting');
  }
});

test('progress after completion does not bring a job back to running', () => {
  const tracker = new JobTracker();
  tracker.event(...complete());
  tracker.event(...progress(500));
  tracker.started('scan-1', 'scan');
  const job = tracker.get('scan-1');
  assert.equal(job.status, 'done');
  tracker.event(...progress(900));
  assert.equal(job.status, 'done');
});

test('only the newest held progress is replayed, before the completion', () => {
  const tracker = new JobTracker();
  const seen = [];
  tracker.subscribe((job) => seen.push(job.status));
  tracker.event(...progress(128, 'walking'));
  tracker.event(...progress(256, 'indexing'));
  tracker.started('scan-1', 'scan');
  const job = tracker.get('scan-1');
  assert.equal(job.status, 'running');
  assert.equal(job.progress.scannedEntries, 256);
  assert.equal(job.phase, 'indexing');
  assert.equal(tracker.held.size, 0);
});

test('completion statuses: cancelled and failed scans, errors', () => {
  const cases = [
    [complete('ready'), 'done'],
    [complete('cancelled'), 'cancelled'],
    [complete('failed', { code: 'io', message: 'read failed', retryable: true }), 'failed'],
    [complete('cancelled', { code: 'cancelled', message: 'Scan cancelled', retryable: true }), 'cancelled'],
    [['scan-complete', { jobId: 'scan-1', summary: null, warnings: [], error: null }], 'done'],
  ];
  for (const [event, expected] of cases) {
    const tracker = new JobTracker();
    tracker.started('scan-1', 'scan');
    tracker.event(...event);
    assert.equal(tracker.get('scan-1').status, expected, JSON.stringify(event[1]));
  }
});

test('an analysis report that precedes the start reply is kept', () => {
  const report = { sourcePath: '/img', status: 'completed', detectedPartitionTable: 'MBR',
    sectorSize: 512, candidates: [], diagnostics: [], captureTruncated: false };
  const events = [
    ['filesystem-progress', { jobId: 'fs-1', phase: 'partition-list', message: 'Listing' }],
    ['filesystem-complete', { jobId: 'fs-1', report, error: null }],
  ];
  for (const order of permutations(['reply', 0, 1])) {
    const tracker = new JobTracker();
    for (const step of order) {
      if (step === 'reply') tracker.started('fs-1', 'analysis');
      else tracker.event(...events[step]);
    }
    const job = tracker.get('fs-1');
    assert.equal(job.status, 'done', order.join(' → '));
    assert.equal(job.report.detectedPartitionTable, 'MBR');
  }
});

test('an undelete completes from its event; cancelled and failed runs', () => {
  const cases = [
    [{ cancelled: false, error: null }, 'done'],
    [{ cancelled: true, error: null }, 'cancelled'],
    [{ cancelled: false, error: { code: 'io', message: 'TestDisk failed', retryable: true } }, 'failed'],
  ];
  for (const [fields, expected] of cases) {
    const tracker = new JobTracker();
    tracker.event('filesystem-recovery-complete', { jobId: 'un-1', analysisJobId: 'fs-1',
      destination: '/out', warnings: [], ...fields });
    tracker.started('un-1', 'undelete');
    assert.equal(tracker.get('un-1').status, expected);
    assert.equal(tracker.get('un-1').result.destination, '/out');
  }
});

test('recovery progress is keyed apart from the scan and ends with the command reply', () => {
  const tracker = new JobTracker();
  tracker.started('scan-1', 'scan');
  tracker.event(...complete());
  tracker.started('recovery:scan-1', 'recovery');
  tracker.event('recovery-progress', { jobId: 'scan-1', completed: 1, total: 2, bytesWritten: 5,
    totalBytes: 9, itemId: 'a', displayName: 'a.png' });
  assert.equal(tracker.get('scan-1').status, 'done', 'the scan is untouched');
  const recovery = tracker.get('recovery:scan-1');
  assert.equal(recovery.progress.completed, 1);
  tracker.finished('recovery:scan-1', { result: { recoveredCount: 2, cancelled: false } });
  assert.equal(recovery.status, 'done');
  tracker.finished('recovery:scan-1', { error: { code: 'unsafeDestination', message: 'm', retryable: true } });
  assert.equal(recovery.status, 'failed');
});

test('a job listed after a reload: running stays running, finished is finished', () => {
  const tracker = new JobTracker();
  tracker.event(...progress(10));
  tracker.adopt({ id: 'scan-1', status: 'scanning', sourcePath: '/a', sourceKind: 'folder' }, 'scan');
  assert.equal(tracker.get('scan-1').status, 'running');
  assert.equal(tracker.get('scan-1').progress.scannedEntries, 10);
  tracker.adopt({ id: 'scan-2', status: 'ready', sourcePath: '/b', sourceKind: 'folder' }, 'scan');
  assert.equal(tracker.get('scan-2').status, 'done');
});

test('events of ids that never arrive are bounded', () => {
  const tracker = new JobTracker({ maxHeldIds: 4 });
  for (let i = 0; i < 10; i += 1) {
    tracker.event('scan-progress', { jobId: `other-${i}`, progress: { phase: 'p' } });
  }
  assert.equal(tracker.held.size, 4);
  assert.ok(tracker.held.has('other-9') && !tracker.held.has('other-0'));
  tracker.event('scan-progress', { progress: {} });
  assert.equal(tracker.held.size, 4, 'a payload without a job id is ignored');
});

// A resumed scan: the old run is done in the tracker, then Resume. The new
// run's events may come before or after the command's reply, or the command
// refuses; a completion the page held from the old run is not replayed.
test('a resumed scan ends whatever the order of its reply and events', async () => {
  for (const order of permutations(['reply', 'progress', 'complete'])) {
    const tracker = new JobTracker();
    tracker.started('scan-1', 'scan');
    tracker.event(...complete('failed', { code: 'io', message: 'imaging stopped', retryable: true }));
    assert.equal(tracker.get('scan-1').status, 'failed');
    let reply;
    const replied = new Promise((resolve) => { reply = resolve; });
    const run = tracker.restart('scan-1', 'scan', { label: 'E:' }, () => replied);
    assert.equal(tracker.get('scan-1').status, 'running', 'registered before the call');
    for (const step of order) {
      if (step === 'reply') { reply('scan-1'); await run; }
      if (step === 'progress') tracker.event(...progress(64));
      if (step === 'complete') tracker.event(...complete('ready'));
    }
    const job = tracker.get('scan-1');
    assert.equal(job.status, 'done', order.join(' → '));
    assert.equal(job.error, null, order.join(' → '));
    assert.equal(job.meta.label, 'E:');
  }
});

test('a refused resume leaves nothing running, and an old held completion is dropped', async () => {
  const tracker = new JobTracker();
  tracker.event(...complete('cancelled'));
  const refusal = { code: 'sourceChanged', message: 'The source changed', retryable: false };
  await assert.rejects(tracker.restart('scan-1', 'scan', {}, async () => { throw refusal; }), (e) => e === refusal);
  assert.equal(tracker.get('scan-1'), null);
  assert.equal(tracker.held.size, 0, 'the earlier run\'s completion is not kept for the next');
  const run = tracker.restart('scan-1', 'scan', {}, async () => 'scan-1');
  assert.equal(tracker.get('scan-1').status, 'running');
  await run;
  assert.equal(tracker.get('scan-1').status, 'running', 'the reply alone does not end a scan');
});

// After a reload: a job listed as recovering is followed as a recovery, under
// the recovery's key, and ends when its row leaves "recovering".
test('a recovery found after a reload ends from its row in every order of events and checks', () => {
  const row = (status, errorMessage = null) => ({ id: 'scan-1', status, sourcePath: '/src', sourceKind: 'folder',
    errorMessage });
  const step = (completed) => ['recovery-progress', { jobId: 'scan-1', completed, total: 2, bytesWritten: completed,
    totalBytes: 2, itemId: `i${completed}`, displayName: `f${completed}` }];
  const endings = [[row('completed'), 'done'], [row('cancelled'), 'cancelled'],
    [row('failed', 'The destination is full'), 'failed']];
  for (const [ending, expected] of endings) {
    for (const order of permutations(['early', 'adopt', 'late', 'busy', 'end'])) {
      if (order.indexOf('adopt') > order.indexOf('end') || order.indexOf('adopt') > order.indexOf('busy')) continue;
      const tracker = new JobTracker();
      for (const s of order) {
        if (s === 'early') tracker.event(...step(1));
        if (s === 'adopt') tracker.adopt(row('recovering'), 'scan');
        if (s === 'late') tracker.event(...step(2));
        if (s === 'busy') tracker.settle('recovery:scan-1', row('recovering'));
        if (s === 'end') tracker.settle('recovery:scan-1', ending);
      }
      const name = `${expected}: ${order.join(' → ')}`;
      const job = tracker.get('recovery:scan-1');
      assert.equal(job.kind, 'recovery', name);
      assert.equal(job.meta.jobId, 'scan-1', name);
      assert.equal(job.status, expected, name);
      assert.equal(job.error, expected === 'failed' ? 'The destination is full' : null, name);
      assert.equal(tracker.get('scan-1'), null, `never followed as a scan: ${name}`);
      assert.deepEqual(tracker.awaitingCatalog(), [], name);
      assert.equal(tracker.held.size, 0, name);
    }
  }
  const tracker = new JobTracker();
  tracker.adopt(row('recovering'), 'scan');
  assert.equal(tracker.awaitingCatalog().length, 1, 'still waiting while the row says recovering');
  tracker.settle('recovery:scan-1', row('recovering'));
  assert.equal(tracker.get('recovery:scan-1').status, 'running');
});

// What the progress card reads after a run of scan-progress records.
const shownAfter = (records) => records.reduce((shown, record) => steadyProgress(shown, record), null);
const carving = (processedBytes, fraction, extra = {}) => ({ phase: 'Recovering by file signature', scannedEntries: 0,
  discoveredItems: 0, currentPath: null, processedBytes, totalBytes: 2_150_000_000, fraction,
  estimatedRemainingMs: 10_000, ...extra });

test('progress figures: a complete scan is full, figures never go back within a pass, another pass is named', () => {
  const cases = [
    ['complete with the bar part-way shows a full bar and no time left',
      [carving(794_000_000, 37), carving(794_000_000, 37, { phase: 'Deep scan complete' })],
      { fraction: 100, processedBytes: 2_150_000_000, estimatedRemainingMs: null, pass: null }],
    ['a quick scan complete without a total: full bar, its own count',
      [{ phase: 'Scanning files', scannedEntries: 128, discoveredItems: 3, processedBytes: 5_000, totalBytes: null, fraction: null },
        { phase: 'Scan complete', scannedEntries: 130, discoveredItems: 3, processedBytes: 5_100, totalBytes: null, fraction: null }],
      { fraction: 100, processedBytes: 5_100, scannedEntries: 130 }],
    // The bar and data read are the pass's own: never held near full while
    // the next pass reads the source again.
    ['a second pass restarting its count shows its own data read, starts the bar again, and says pass 2',
      [carving(1_790_000_000, 99), carving(794_000_000, 37)],
      { processedBytes: 794_000_000, fraction: 37, pass: 2, estimatedRemainingMs: 10_000 }],
    ['the pass stays counted while the second pass climbs',
      [carving(1_790_000_000, 83), carving(100, 0), carving(900_000_000, 41)],
      { processedBytes: 900_000_000, fraction: 41, pass: 2 }],
    ['within a pass the bar never goes back',
      [carving(1_790_000_000, 83), carving(100, 0), carving(900_000_000, 41), carving(900_000_001, null)],
      { fraction: 41, pass: 2 }],
    ['the engine\'s own pass number is the one named',
      [carving(1_000, 1, { currentPath: 'Pass 0 - Reading sector 10/400' }),
        carving(2_000, 2, { currentPath: 'Pass 1 - Reading sector 20/400' })],
      { pass: 1, processedBytes: 2_000 }],
    ['a third pass',
      [carving(900, 90), carving(100, 10), carving(800, 80), carving(50, 5)],
      { pass: 3, processedBytes: 50, fraction: 5 }],
    ['a record without figures keeps the last ones',
      [carving(700, 30, { currentPath: '/a' }), { phase: 'Recovering by file signature', processedBytes: null,
        fraction: null, totalBytes: null, currentPath: null, estimatedRemainingMs: null }],
      { processedBytes: 700, fraction: 30, totalBytes: 2_150_000_000, currentPath: '/a', pass: null }],
    ['a stopped scan keeps its figures and shows no time left',
      [carving(700, 30), carving(700, 30, { phase: 'Deep scan stopped' })],
      { processedBytes: 700, fraction: 30, estimatedRemainingMs: null }],
  ];
  for (const [name, records, want] of cases) {
    const shown = shownAfter(records);
    for (const [key, value] of Object.entries(want)) assert.equal(shown[key], value, `${name}: ${key}`);
  }
});

test('the tracker shows steady figures for a job across passes', () => {
  const tracker = new JobTracker();
  tracker.started('scan-1', 'scan');
  for (const [bytes, fraction] of [[400, 40], [900, 90], [100, 10]]) {
    tracker.event('scan-progress', { jobId: 'scan-1', progress: carving(bytes, fraction) });
  }
  const job = tracker.get('scan-1');
  assert.equal(job.progress.processedBytes, 100);
  assert.equal(job.progress.fraction, 10);
  assert.equal(job.progress.pass, 2);
});

function memoryStore() {
  const map = new Map();
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k), map };
}

// A reload mid-scan: the new page's tracker reads the tab's store, so data
// read, the pass and its name go on from where they were.
test('a reload mid-scan keeps the figures, the pass and its name', () => {
  const store = memoryStore();
  const before = new JobTracker({ store });
  before.started('scan-1', 'scan');
  for (const record of [carving(2_140_000_000, 99, { currentPath: 'Pass 0 - Reading sector 9/10' }),
    carving(2_000_000_000, 93, { currentPath: 'Pass 1 - Reading sector 8/10' })]) {
    before.event('scan-progress', { jobId: 'scan-1', progress: record });
  }
  assert.equal(before.get('scan-1').progress.pass, 1);

  const after = new JobTracker({ store });
  after.event('scan-progress', { jobId: 'scan-1', progress: carving(2_040_000_000, 95,
    { currentPath: 'Pass 1 - Reading sector 9/10' }) });
  after.adopt({ id: 'scan-1', status: 'scanning', sourcePath: '/img', sourceKind: 'disk_image' }, 'scan');
  const job = after.get('scan-1');
  assert.equal(job.progress.processedBytes, 2_040_000_000, 'the pass\'s data read goes on');
  assert.equal(job.progress.pass, 1, 'the pass is still named');
  assert.equal(job.progress.fraction, 95);
  assert.equal(job.phase, 'Recovering by file signature');

  after.event('scan-complete', { jobId: 'scan-1', summary: { id: 'scan-1', status: 'ready' }, warnings: [], error: null });
  assert.equal(store.map.size, 0, 'an ended scan keeps nothing');
  const fresh = new JobTracker({ store: { getItem: () => '{not json', setItem: () => { throw new Error('full'); },
    removeItem: () => {} } });
  fresh.started('scan-2', 'scan');
  fresh.event('scan-progress', { jobId: 'scan-2', progress: carving(10, 1) });
  assert.equal(fresh.get('scan-2').progress.processedBytes, 10, 'a broken store costs only the kept figures');
});

// Cancel taken: every view reads "cancelling" from the job until it ends; a
// refused cancel takes it back; an ended job is never marked.
test('a cancel marks the running job until it ends', () => {
  const tracker = new JobTracker();
  const seen = [];
  tracker.subscribe((job) => seen.push(job.cancelling));
  tracker.started('recovery:scan-1', 'recovery', { jobId: 'scan-1' });
  tracker.cancelling('recovery:scan-1');
  assert.equal(tracker.get('recovery:scan-1').cancelling, true);
  assert.equal(seen.at(-1), true, 'the views hear of it at once');
  tracker.cancelling('recovery:scan-1', false);
  assert.equal(tracker.get('recovery:scan-1').cancelling, false);
  tracker.cancelling('recovery:scan-1');
  tracker.finished('recovery:scan-1', { result: { cancelled: true, recoveredCount: 1 } });
  assert.equal(tracker.get('recovery:scan-1').status, 'cancelled');
  const count = seen.length;
  tracker.cancelling('recovery:scan-1');
  assert.equal(seen.length, count, 'an ended job is not marked again');
  tracker.cancelling('unknown');
});

test('a deep scan that stopped early is told apart from a finished one, with its reason', () => {
  const ended = (warnings, status = 'ready') => {
    const tracker = new JobTracker();
    tracker.started('scan-1', 'scan');
    tracker.event('scan-complete', { jobId: 'scan-1', summary: { id: 'scan-1', status, itemCount: 134 }, warnings, error: null });
    return tracker.get('scan-1');
  };
  const full = 'The deep scan stopped early: The recovery destination ran out of space while PhotoRec was writing a '
    + 'recovered file. Free some space or choose another destination, then scan again; partial results remain available';
  const cases = [
    { warnings: [full, 'stdout: Warning: not enough free space available.'], reason:
      'The recovery destination ran out of space while PhotoRec was writing a recovered file. Free some space or '
      + 'choose another destination, then scan again' },
    { warnings: ['The source image contains 3 unreadable sectors', 'PhotoRec stopped with exit code 3; partial results remain available'],
      reason: 'PhotoRec stopped with exit code 3' },
    { warnings: ['stdout: partial results remain available somewhere'], reason: null },
    // Its figures said as sizes.
    { warnings: ['The deep scan stopped early: The recovery destination is low on space (60116992 bytes available; 0 '
      + 'bytes plus a 67108864 byte safety reserve required); partial results remain available'],
    reason: 'The recovery destination is low on space (60.1 MB free; 67.1 MB must stay free)' },
    { warnings: [], reason: null },
  ];
  for (const c of cases) {
    const got = stoppedEarly(ended(c.warnings));
    assert.equal(got ? got.reason : null, c.reason, JSON.stringify(c.warnings));
  }
  // A cancelled or failed scan says so itself.
  assert.equal(stoppedEarly(ended([full], 'cancelled')), null);
});
