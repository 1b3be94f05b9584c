import { test } from 'node:test';
import assert from 'node:assert/strict';
import { imageScanAgain, stillImaging, STILL_IMAGING_TEXT, recoveryEnded, jobStatusWords, stoppedOutcome, resumeOffered,
  leftByRun, openRecoverAgain, undeleteEnd }
  from '../../../ui/js/job-actions.js';
import { whileBusy } from '../../../ui/js/ui.js';
import { Selection } from '../../../ui/js/selection.js';
import { JOB_STATUS_TEXT } from '../../../ui/js/format.js';
import { JobTracker } from '../../../ui/js/tracker.js';

const IMAGE = '/media/spare/.Holvenmarsh Acquisition scan-1.img';

// A live deep scan's row as "list_scan_jobs" writes it.
function deviceJob(fields = {}) {
  return { id: 'scan-1', sourcePath: 'windows:device:0123456789abcdef0123456789abcdef', sourceKind: 'device',
    status: 'failed', errorMessage: null, itemCount: 0, workingOutputPath: '/media/out/Holvenmarsh Scan 1-1',
    finalOutputPath: null, acquisitionStatus: 'completed', acquisitionRecoveredBytes: 4096,
    acquisitionUnreadableBytes: 0, acquisitionPendingBytes: 0, acquisitionPass: 0,
    acquisitionResumeAvailable: false, savedImagePath: IMAGE, ...fields };
}

test('a deep scan of the saved image is offered exactly when the job cannot go on by itself', () => {
  const saved = (outputPath) => ({ source: { kind: 'diskImage', path: IMAGE }, scanKind: 'deep', outputPath });
  const cases = [
    ['killed while carving its complete image', deviceJob(), saved('/media/out')],
    ['cancelled while carving', deviceJob({ status: 'cancelled' }), saved('/media/out')],
    ['with unreadable regions', deviceJob({ acquisitionStatus: 'completedWithUnreadableRegions' }), saved('/media/out')],
    ['planned output only', deviceJob({ workingOutputPath: null, finalOutputPath: 'D:\\out\\Holvenmarsh Scan 1-1' }),
      saved('D:\\out')],
    ['no output known: beside the image', deviceJob({ workingOutputPath: null }), saved('/media/spare')],
    // Resume carves a complete image whose scan never made its output.
    ['resumable', deviceJob({ acquisitionResumeAvailable: true }), null],
    ['still carving', deviceJob({ status: 'scanning' }), null],
    ['finished', deviceJob({ status: 'ready' }), null],
    ['image not complete', deviceJob({ savedImagePath: null, acquisitionStatus: 'paused' }), null],
    ['a folder scan', { ...deviceJob(), sourceKind: 'folder', savedImagePath: null }, null],
    ['an analysis keeps its image for its own report', deviceJob({ sourceKind: 'filesystem-image' }), null],
    ['a stopped disk-image scan: its own image', { id: 'scan-2', sourceKind: 'disk_image', status: 'cancelled',
      sourcePath: '/img/card.dd', workingOutputPath: '/out/Holvenmarsh Scan 2-2', finalOutputPath: null,
      savedImagePath: null, acquisitionResumeAvailable: false },
    { source: { kind: 'diskImage', path: '/img/card.dd' }, scanKind: 'deep', outputPath: '/out' }],
  ];
  for (const [name, job, expected] of cases) assert.deepEqual(imageScanAgain(job), expected, name);
});

const imaging = (recovered, pending, fields = {}) => deviceJob({ errorMessage: STILL_IMAGING_TEXT,
  acquisitionStatus: 'paused', acquisitionRecoveredBytes: recovered, acquisitionPendingBytes: pending,
  acquisitionResumeAvailable: true, savedImagePath: null, ...fields });

test('only a paused job with the exact text is still imaging', () => {
  assert.equal(stillImaging(imaging(0, 10)), true);
  assert.equal(stillImaging(imaging(0, 10, { errorMessage: `${STILL_IMAGING_TEXT}.` })), false);
  assert.equal(stillImaging(imaging(10, 0, { acquisitionStatus: 'completed' })), false);
  assert.equal(stillImaging(null), false);
});

test('an earlier session\'s imaging is followed as a running scan until its row ends it', () => {
  const ends = [
    ['finished', imaging(100, 0, { errorMessage: null }), 'done', /finished imaging/],
    ['stopped part-way (cancelled)', imaging(60, 40, { errorMessage: null }), 'cancelled', /part-way/],
    ['a journal not its own', imaging(0, 100, { errorMessage: null, acquisitionStatus: 'failed' }), 'failed', /does not match/],
  ];
  for (const [name, last, status, message] of ends) {
    const tracker = new JobTracker();
    const job = tracker.adopt(imaging(25, 75), 'scan');
    assert.equal(job.kind, 'scan', name);
    assert.equal(job.status, 'running', name);
    assert.equal(job.progress.fraction, 25, name);
    assert.equal(job.progress.totalBytes, 100, name);
    assert.deepEqual(tracker.awaitingCatalog().map((j) => j.meta.jobId), ['scan-1'], name);

    // The broker's checkpoints move the counts while the row still says so.
    tracker.settle('scan-1', imaging(50, 50));
    assert.equal(job.status, 'running', name);
    assert.equal(job.progress.fraction, 50, name);

    tracker.settle('scan-1', last);
    assert.equal(job.status, status, name);
    assert.match(job.message, message, name);
    assert.equal(job.summary, last, name);
    assert.deepEqual(tracker.awaitingCatalog(), [], name);
    // A late poll answer never brings it back.
    tracker.settle('scan-1', imaging(50, 50));
    assert.equal(job.status, status, name);
  }
});

test('a failed job without the text is adopted as ended, and not polled', () => {
  const tracker = new JobTracker();
  const job = tracker.adopt(imaging(25, 75, { errorMessage: 'Holvenmarsh closed before this operation finished.' }), 'scan');
  assert.equal(job.status, 'failed');
  assert.deepEqual(tracker.awaitingCatalog(), []);
});

test('the page knows the application\'s own "still imaging" text', async () => {
  const { readFileSync } = await import('node:fs');
  const header = readFileSync(new URL('../../../app/acquisition/workspace.h', import.meta.url), 'utf8');
  assert.ok(header.replace(/"\s*\n\s*"/g, '').includes(`"${STILL_IMAGING_TEXT}"`));
});

const STOPPED_LOW = 'The deep scan stopped early: The recovery destination is low on space (60116992 bytes available; 0 '
  + 'bytes plus a 67108864 byte safety reserve required); partial results remain available';

// A recovery sets the job's status too; the record's final output path (the
// recovery's destination) tells it from the scan's own end, after a restart
// as before it.
test('a finished scan whose recovery stopped reads as that, never as a stopped scan', () => {
  const OUT = '/media/out/Holvenmarsh Scan 1-00000001';
  const job = (fields) => ({ id: 'scan-1', sourcePath: '/img/disk.img', sourceKind: 'disk_image', status: 'cancelled',
    itemCount: 9, workingOutputPath: OUT, finalOutputPath: OUT, errorMessage: null, acquisitionResumeAvailable: false,
    ...fields });
  const cases = [
    ['deep scan cancelled while carving', job({}), null, 'Cancelled', null],
    ['its recovery cancelled', job({ finalOutputPath: '/media/rescued' }), 'cancelled', 'Recovery cancelled',
      'Its 9 found files are kept.'],
    ['its recovery failed', job({ status: 'failed', finalOutputPath: '/media/rescued', errorMessage: 'low on space' }),
      'failed', 'Recovery failed', 'Its 9 found files are kept.'],
    ['its recovery completed', job({ status: 'completed', finalOutputPath: '/media/rescued' }), null, 'Completed', null],
    ['kept everything', job({ status: 'completed' }), null, 'Completed', null],
    ['quick scan cancelled', job({ sourceKind: 'folder', workingOutputPath: null, finalOutputPath: null }), null,
      'Cancelled', null],
    ['quick scan, its recovery cancelled', job({ sourceKind: 'folder', workingOutputPath: null,
      finalOutputPath: '/media/rescued' }), 'cancelled', 'Recovery cancelled', 'Its 9 found files are kept.'],
    ['live scan stopped while imaging: only its planned output', job({ sourceKind: 'device', itemCount: 0,
      workingOutputPath: '/media/spare', status: 'failed' }), null, 'Failed', null],
    ['scan failed after finding files', job({ status: 'failed' }), null, 'Failed', 'Its 9 found files are kept.'],
    ['an analysis', job({ sourceKind: 'filesystem-image', finalOutputPath: '/media/rescued' }), null, 'Cancelled', null],
    // A scan that stopped early is ready with its files, its row saying why.
    ['stopped early for its reserve', job({ status: 'ready', errorMessage: STOPPED_LOW }), null, 'Stopped early',
      'The recovery destination is low on space (60.1 MB free; 67.1 MB must stay free). Its 9 found files are kept.'],
    ['stopped by the engine', job({ status: 'ready',
      errorMessage: 'PhotoRec stopped with exit code 3; partial results remain available' }), null, 'Stopped early',
    'PhotoRec stopped with exit code 3. Its 9 found files are kept.'],
    ['read its whole source', job({ status: 'ready' }), null, 'Ready', null],
    // A recovery after it ends the row's message with the run.
    ['stopped early, then recovered', job({ status: 'completed', errorMessage: null, finalOutputPath: '/media/rescued' }),
      null, 'Completed', null],
  ];
  for (const [name, row, ended, word, hint] of cases) {
    assert.equal(recoveryEnded(row), ended, name);
    assert.deepEqual(jobStatusWords(row, JOB_STATUS_TEXT), { word, hint }, name);
  }
  // Scanning the image again is for a stopped scan, not for a stopped recovery.
  assert.notEqual(imageScanAgain(job({})), null);
  assert.equal(imageScanAgain(job({ finalOutputPath: '/media/rescued' })), null);
});

test('a stopped recovery says how many files it recovered once they are counted', () => {
  const run = (meta, progress) => ({ meta, progress });
  assert.equal(stoppedOutcome(run({ recoveredBeforeStop: 8 }, { completed: 7, total: 9 })),
    '8 of 9 files were recovered before the recovery stopped; they are in the destination folder.');
  assert.equal(stoppedOutcome(run({}, { completed: 7, total: 9 })), null, 'not yet counted');
  assert.equal(stoppedOutcome(run({ recoveredBeforeStop: 0 }, null)), null, 'stopped before its first file');
});

test('Resume is offered for a stopped imaging of a scan, never for an analysis or a run still imaging', () => {
  const paused = { acquisitionStatus: 'paused', acquisitionResumeAvailable: true, savedImagePath: null };
  const cases = [
    ['a paused deep scan', deviceJob(paused), true],
    ['nothing resumable', deviceJob(), false],
    // A live analysis killed while imaging reads paused after a restart.
    ['a paused live analysis', deviceJob({ ...paused, sourceKind: 'filesystem-image' }), false],
    ['a paused disk analysis', deviceJob({ ...paused, sourceKind: 'filesystem-device' }), false],
    ['an earlier session still imaging', deviceJob({ ...paused, errorMessage: STILL_IMAGING_TEXT }), false],
  ];
  for (const [name, job, expected] of cases) assert.equal(resumeOffered(job), expected, name);
});

test('Recover again after a restart offers what the stopped run left: queued, being copied, or failed', () => {
  const entry = (id, state, { recoverable = true, size = 10 } = {}) => ({ item: { id, recoverable, size },
    recovery: state === null ? null : { state } });
  const entries = [
    entry('never-chosen', null), entry('not-requested', 'notRequested'), entry('copied', 'recovered'),
    entry('queued', 'pending', { size: 7 }), entry('copying', 'claimed'), entry('failed', 'failed'),
    entry('skipped', 'skipped'), entry('gone', 'pending', { recoverable: false }), null,
  ];
  assert.deepEqual(leftByRun(entries), [{ id: 'queued', size: 7 }, { id: 'copying', size: 10 }, { id: 'failed', size: 10 }]);
  assert.deepEqual(leftByRun([]), []);
});

// A large job's rows take many reads: the call that reads them is held here
// until the test lets it go, so what the page shows meanwhile is seen
// without timing.
test('Recover again says "Opening…" while it reads the job\'s rows, and a second press reads nothing more', async () => {
  const row = { id: 'scan-9', sourcePath: '/img/disk.img', sourceKind: 'disk_image', status: 'cancelled', itemCount: 3,
    workingOutputPath: '/out/Holvenmarsh Scan 9', finalOutputPath: '/media/rescued' };
  const calls = [];
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let reading;
  const reached = new Promise((resolve) => { reading = resolve; });
  globalThis.window = { __HM__: { invoke: async (name, args) => {
    calls.push(name);
    if (name === 'get_scan_summary') return row;
    reading();
    await held;
    return { results: [{ item: { id: 'left-1', recoverable: true, size: 40 }, recovery: { state: 'pending' } }],
      nextCursor: null, hasMore: false };
  } } };
  try {
    const went = [];
    const ctx = { state: { job: null }, selection: new Selection(), go: (screen) => went.push(screen) };
    const pressed = { textContent: 'Recover again', disabled: false };
    const other = { textContent: 'Recover again', disabled: false };
    const first = openRecoverAgain(ctx, () => window.__HM__.invoke('get_scan_summary', { jobId: row.id }),
      (run) => whileBusy(pressed, 'Opening…', run));
    await reached;
    assert.deepEqual(pressed, { textContent: 'Opening…', disabled: true });

    // The same button drawn again, or another screen's Recover again.
    await openRecoverAgain(ctx, row, (run) => whileBusy(other, 'Opening…', run));
    assert.deepEqual(other, { textContent: 'Recover again', disabled: false }, 'the second press waits on nothing');
    assert.deepEqual(calls, ['get_scan_summary', 'list_scan_results'], 'one read of the rows');
    assert.deepEqual(went, []);

    release();
    await first;
    assert.deepEqual(pressed, { textContent: 'Recover again', disabled: false });
    assert.deepEqual(went, ['recover']);
    assert.equal(ctx.selection.count(), 1);
    assert.equal(ctx.state.recoverDestination, '/media/rescued');

    // Once it has opened, a press reads again: the page holds the selection now.
    await openRecoverAgain(ctx, row, (run) => whileBusy(other, 'Opening…', run));
    assert.deepEqual(went, ['recover', 'recover']);
  } finally {
    delete globalThis.window;
  }
});

test('Recover again whose row cannot be read says why, and can be pressed again', async () => {
  globalThis.window = { __HM__: { invoke: async () => { throw new Error('Recovery job was not found'); } } };
  try {
    const ctx = { state: { job: null }, selection: new Selection(), go: () => assert.fail('no screen opens') };
    const pressed = { textContent: 'Recover again', disabled: false };
    await assert.rejects(openRecoverAgain(ctx, () => window.__HM__.invoke('get_scan_summary', {}),
      (run) => whileBusy(pressed, 'Opening…', run)), /not found/);
    assert.deepEqual(pressed, { textContent: 'Recover again', disabled: false });
    assert.equal(ctx.state.openingRecoverAgain, false);
  } finally {
    delete globalThis.window;
  }
});

// The undelete's end as its completion event says it: the application's
// `incomplete` decides a short run from a failed one, never the words of its
// error (a reworded error keeps the end; the flag flipped turns it).
test('an undelete is incomplete by its event\'s flag, whatever its error says', () => {
  const SHORT = 'Not every undeleted file was written whole: of 4 files, 1 was not written. '
    + 'The files written whole stay in the destination folder';
  const error = (message) => ({ code: 'io', message, retryable: true });
  const cases = [
    ['a short run', { error: error(SHORT), incomplete: true }, 'incomplete'],
    ['a short run, reworded', { error: error('Three of four files came back; one did not'), incomplete: true },
      'incomplete'],
    ['a failure that names the hidden work folder', { error: error('TestDisk failed; the hidden work folder '
      + 'was not written whole') }, 'failed'],
    ['a short run\'s words without the flag', { error: error(SHORT), incomplete: false }, 'failed'],
    ['finished, renamed files said', { error: null, warnings: ['Renamed for this drive: a?.txt'] }, 'finished'],
    ['cancelled', { error: null, cancelled: true }, 'cancelled'],
  ];
  for (const [name, fields, expected] of cases) {
    const tracker = new JobTracker();
    tracker.started('un-1', 'undelete');
    tracker.event('filesystem-recovery-complete', { jobId: 'un-1', analysisJobId: 'fs-1', destination: '/out',
      cancelled: false, warnings: [], ...fields });
    assert.equal(undeleteEnd(tracker.get('un-1')), expected, name);
  }
});
