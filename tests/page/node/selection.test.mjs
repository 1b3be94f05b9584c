import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Selection, MAX_EXPLICIT, LIMIT_MESSAGE, EXCLUSION_LIMIT_MESSAGE, destinationAdvice, RESERVE_BYTES,
  requestCovers, recoveredInRun, leftToCopy, failureReasons, renamedForDrive } from '../../../ui/js/selection.js';

test('explicit ticks stop at 10,000 and point to "Select all matching"', () => {
  const s = new Selection();
  for (let i = 0; i < MAX_EXPLICIT; i += 1) assert.equal(s.set(`id-${i}`, 1, true), null);
  assert.equal(s.set('id-10000', 1, true), LIMIT_MESSAGE);
  assert.match(LIMIT_MESSAGE, /Select all matching/);
  assert.equal(s.count(), MAX_EXPLICIT);
  assert.equal(s.isTicked('id-10000'), false);
  assert.equal(s.set('id-5', 1, true), null, 're-ticking a ticked row is no new tick');
  s.set('id-0', 1, false);
  assert.equal(s.set('id-10000', 1, true), null, 'room again after an untick');
  const request = s.toRequest();
  assert.equal(request.kind, 'explicit');
  assert.equal(request.ids.length, MAX_EXPLICIT);
  assert.equal(new Set(request.ids).size, MAX_EXPLICIT, 'no duplicates');
});

test('ticks are kept across pages, with their sizes', () => {
  const s = new Selection();
  s.set('a', 100, true);
  s.set('b', 50, true);
  s.set('a', 100, true);
  assert.deepEqual(s.toRequest(), { kind: 'explicit', ids: ['a', 'b'] });
  assert.equal(s.bytes(), 150);
  assert.equal(s.filterChanged({ category: 'video' }), false, 'explicit ticks survive a new filter');
  assert.equal(s.count(), 2);
});

test('select all matching sends unticked rows as exclusions', () => {
  const s = new Selection();
  s.set('a', 1, true);
  const filter = { category: 'still-image', includeExistingFiles: false };
  s.selectAllMatching(filter, { itemCount: 20, recoverableCount: 12, totalBytes: 1200 });
  assert.equal(s.isTicked('zzz'), true);
  s.set('x', 100, false);
  s.set('y', 100, false);
  s.set('y', 100, true);
  assert.deepEqual(s.toRequest(), { kind: 'allMatching',
    filter: { category: 'still-image', includeExistingFiles: false }, excluded_ids: ['x'] });
  assert.equal(s.count(), 11);
  assert.equal(s.bytes(), 1100);
  filter.category = 'video';
  assert.equal(s.toRequest().filter.category, 'still-image', 'the filter is a copy');
  assert.equal(s.filterChanged({ category: 'still-image', includeExistingFiles: false }), false);
  assert.equal(s.filterChanged({ category: 'still-image', includeExistingFiles: true }), true);
  assert.deepEqual(s.toRequest(), { kind: 'explicit', ids: [] });
});

test('exclusions are bounded like ticks', () => {
  const s = new Selection();
  s.selectAllMatching({}, { itemCount: 30000, recoverableCount: 30000, totalBytes: 0 });
  for (let i = 0; i < MAX_EXPLICIT; i += 1) s.set(`id-${i}`, 0, false);
  assert.equal(s.set('one-more', 0, false), EXCLUSION_LIMIT_MESSAGE);
  assert.equal(s.toRequest().excluded_ids.length, MAX_EXPLICIT);
});

test('destination advice: reserve of 64 MiB, unknown space, same disk', () => {
  const cases = [
    [{ availableBytes: 1000 + RESERVE_BYTES, neededBytes: 1000 }, true],
    [{ availableBytes: 999 + RESERVE_BYTES, neededBytes: 1000 }, false],
    [{ availableBytes: null, neededBytes: 1000 }, null],
    [{ availableBytes: 5, neededBytes: null }, null],
  ];
  for (const [input, enough] of cases) assert.equal(destinationAdvice(input).enoughSpace, enough, JSON.stringify(input));
  assert.equal(destinationAdvice({ destinationDeviceId: 'd1', sourceDeviceId: 'd1' }).sameDisk, true);
  assert.equal(destinationAdvice({ destinationDeviceId: 'd1', sourceDeviceId: 'd2' }).sameDisk, false);
  assert.equal(destinationAdvice({ destinationDeviceId: null, sourceDeviceId: null }).sameDisk, false);
});

test('a recovery destination: refused where the command refuses, warned where it proceeds', () => {
  const rows = [
    ['another drive', { sourceDeviceId: 'd1', sourceBound: true }, null, null],
    ['no serial number', { destinationLacksIdentity: true, sourceBound: false }, 'noIdentity', null],
    ['folder or drive source on the same drive', { sourceDeviceId: 'd7', sourceBound: true }, 'sameDisk', null],
    // A disk image is not bound to a drive: the recovery proceeds.
    ['image source on the same drive', { sourceDeviceId: 'd7', sourceBound: false }, null, 'sameDisk'],
    ['source drive unknown', { sourceDeviceId: null, sourceBound: true }, null, null],
  ];
  for (const [name, facts, refusal, warning] of rows) {
    const advice = destinationAdvice({ destinationDeviceId: 'd7', ...facts });
    assert.deepEqual({ refusal: advice.refusal, warning: advice.warning }, { refusal, warning }, name);
  }
});

// The Recover screen shows an ended run only for the selection it copied.
test('every change of the selection gives it a new version', () => {
  const s = new Selection();
  const seen = [s.version];
  const steps = [() => s.set('a', 1, true), () => s.set('a', 1, false), () => s.selectAllMatching({}, null),
    () => s.set('b', 1, false), () => s.filterChanged({ category: 'video' }), () => s.clear()];
  for (const step of steps) {
    step();
    assert.ok(!seen.includes(s.version), 'a version of its own');
    seen.push(s.version);
  }
  const before = s.version;
  s.filterChanged({ category: 'video' });
  assert.equal(s.version, before, 'an explicit selection is not changed by a filter');
});

// A run refused part-way: what it recovered is its total less what its
// selected results still wait for or failed.
test('the files a stopped run recovered, from its selected results\' states', () => {
  const cases = [
    ['stopped on space at the ninth', 9, ['recovered', 'recovered', 'pending'], 8],
    ['one failed, one left', 9, ['failed', 'pending', 'recovered'], 7],
    ['claims left behind', 5, ['claimed', 'claimed'], 3],
    ['nothing recovered', 2, ['pending', 'pending'], 0],
    ['more left than the total (the selection changed)', 1, ['pending', 'pending'], 0],
    ['recovered earlier or never queued: not counted', 3, ['recovered', 'notRequested', 'pending'], 2],
  ];
  for (const [name, total, states, want] of cases) assert.equal(recoveredInRun(total, states), want, name);

  const explicit = requestCovers({ kind: 'explicit', ids: ['a', 'b'] });
  assert.deepEqual(['a', 'b', 'c'].map(explicit), [true, true, false]);
  const all = requestCovers({ kind: 'allMatching', filter: {}, excluded_ids: ['b'] });
  assert.deepEqual(['a', 'b', 'c'].map(all), [true, false, true]);
  assert.equal(requestCovers(null)('a'), false);
});

// A selection of nothing cannot be recovered, whatever its kind; one whose
// count is not known yet is not taken for nothing.
test('a selection of 0 files is empty, explicit or all matching', () => {
  const cases = [
    ['nothing ticked', (s) => s, true],
    ['one tick', (s) => s.set('a', 1, true), false],
    ['all matching of none', (s) => s.selectAllMatching({}, { itemCount: 0, recoverableCount: 0, totalBytes: 0 }), true],
    ['all matching of files that are not recoverable',
      (s) => s.selectAllMatching({}, { itemCount: 4, recoverableCount: 0, totalBytes: 90 }), true],
    ['all matching, every match unticked', (s) => {
      s.selectAllMatching({}, { itemCount: 1, recoverableCount: 1, totalBytes: 5 });
      s.set('only', 5, false);
    }, true],
    ['all matching of an unknown count', (s) => s.selectAllMatching({}, null), false],
    ['all matching of two', (s) => s.selectAllMatching({}, { itemCount: 2, recoverableCount: 2, totalBytes: 9 }), false],
  ];
  for (const [name, make, empty] of cases) {
    const s = new Selection();
    make(s);
    assert.equal(s.isEmpty(), empty, name);
  }
  const none = new Selection();
  none.selectAllMatching({}, { itemCount: 0, recoverableCount: 0, totalBytes: 0 });
  assert.equal(none.isCleared(), false, 'an empty select-all can still be cleared');
  none.clear();
  assert.equal(none.isCleared(), true);
});

// Recover again after a stopped run: files recovered by the earlier run are
// not queued again, so only the rest needs room on the drive.
test('what a recovery would still copy leaves out what was recovered and what cannot be', () => {
  const entry = (id, size, state, recoverable = true) => ({ item: { id, size, recoverable },
    recovery: state === null ? null : { state } });
  const results = [entry('a', 100, 'recovered'), entry('b', 40, 'pending'), entry('c', 3, null),
    entry('d', 7, 'failed'), entry('e', 50, null, false), entry('f', 9, 'claimed')];
  const cases = [
    ['explicit: two recovered earlier', { kind: 'explicit', ids: ['a', 'b', 'c'] }, { count: 2, bytes: 43 }],
    ['explicit: nothing recovered yet', { kind: 'explicit', ids: ['c', 'd'] }, { count: 2, bytes: 10 }],
    ['all matching less an exclusion; a file that cannot be recovered is not queued',
      { kind: 'allMatching', filter: {}, excluded_ids: ['b'] }, { count: 3, bytes: 19 }],
    ['everything recovered', { kind: 'explicit', ids: ['a'] }, { count: 0, bytes: 0 }],
  ];
  for (const [name, request, want] of cases) assert.deepEqual(leftToCopy(request, results), want, name);
});

test('why a run\'s files failed: each text counted, the commonest first, a few at most', () => {
  const at = (state, error) => ({ item: { id: 'x' }, recovery: { state, error } });
  const entries = [
    at('recovered', null), at('failed', 'write: No space left on device'), at('failed', 'write-back: Input/output error'),
    at('failed', 'write-back: Input/output error'), at('pending', null), at('failed', null), at('failed', 'b'),
    { item: { id: 'y' } },
  ];
  assert.deepEqual(failureReasons(entries), [
    { text: 'write-back: Input/output error', count: 2 },
    { text: 'b', count: 1 },
    { text: 'no reason was recorded', count: 1 },
  ]);
  assert.deepEqual(failureReasons(entries, 10).length, 4);
  assert.deepEqual(failureReasons([at('recovered', null)]), []);
});

test('files saved under a name the drive can store are told from those numbered beside a taken name', () => {
  const at = (source, state, destination) => ({ item: { id: source, sourcePath: `/media/card/${source}` },
    recovery: { state, destinationPath: destination === null ? null : `/media/stick/Recovered/${destination}` } });
  const entries = [
    at('a:b.jpg', 'recovered', 'a_b.jpg'),
    at('same.jpg', 'recovered', 'same.jpg'),
    at('taken.jpg', 'recovered', 'taken (recovered 2).jpg'),
    at('README', 'recovered', 'README (recovered 1)'),
    at('trail.', 'recovered', 'trail_'),
    at('q?.jpg', 'recovered', 'q_ (recovered 1).jpg'),  // replaced, then numbered beside a taken name
    at('pipe|.jpg', 'failed', null),
    at('star*.jpg', 'recovered', 'star_.jpg'),
    { item: { id: 'never' } },
  ];
  const card = '/media/card';
  assert.deepEqual(renamedForDrive(entries), { count: 4, examples: [
    { from: `${card}/a:b.jpg`, to: 'a_b.jpg' }, { from: `${card}/trail.`, to: 'trail_' },
    { from: `${card}/q?.jpg`, to: 'q_ (recovered 1).jpg' }, { from: `${card}/star*.jpg`, to: 'star_.jpg' },
  ] }, 'every one of them, from its own path');
  assert.deepEqual(renamedForDrive(entries, 3).examples.length, 3);
  assert.deepEqual(renamedForDrive(entries.slice(1, 4)), { count: 0, examples: [] });
});

test('a file numbered because the drive folds case onto another file of the run is listed as renamed', () => {
  const at = (source, destination) => ({ item: { id: source, sourcePath: `/media/card/${source}` },
    recovery: { state: 'recovered', destinationPath: `/media/stick/Recovered/${destination}` } });
  const entries = [
    at('photo.jpg', 'photo.jpg'),
    at('Camera/Photo.JPG', 'Photo (recovered 1).JPG'),
    at('Other/photo.jpg', 'photo (recovered 1).jpg'),  // the same name exactly: only numbered
  ];
  assert.deepEqual(renamedForDrive(entries), { count: 1, examples: [
    { from: '/media/card/Camera/Photo.JPG', to: 'Photo (recovered 1).JPG' },
  ] });
});

