import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ReportStore } from '../../../ui/js/report-store.js';

class MemoryStorage {
  constructor(limit = Infinity) { this.map = new Map(); this.limit = limit; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) {
    if (String(v).length > this.limit) throw new Error('QuotaExceededError');
    this.map.set(k, String(v));
  }
  removeItem(k) { this.map.delete(k); }
}

const good = (jobId) => JSON.stringify({ jobId, sourceLabel: 'E:', report: { sourcePath: '/img', status: 'completed',
  detectedPartitionTable: null, sectorSize: 512, candidates: [{ id: 'c1', index: 1, status: 'primary',
    filesystem: 'ntfs', label: 'ﮩ\u202Egpj.exe', startSector: 0, endSector: 7, sectorCount: 8, sectorSize: 512, byteOffset: 0,
    byteLength: 4096, confidence: 'high', foundBy: 'table', virtualOnly: false, description: '',
    undeleteSupported: true, undeleteLimitation: null }], diagnostics: ['ok'], captureTruncated: false },
  error: null, savedAt: 1 });
const withReport = (jobId, change) => {
  const e = JSON.parse(good(jobId));
  change(e.report, e);
  return JSON.stringify(e);
};

const entry = (jobId) => JSON.parse(good(jobId));

test('a saved report survives a reload of the page (a new store on the same storage)', () => {
  const storage = new MemoryStorage();
  new ReportStore(storage).save(entry('fs-1'));
  new ReportStore(storage).save(entry('fs-2'));
  const reloaded = new ReportStore(storage);
  assert.deepEqual(reloaded.load('fs-1'), entry('fs-1'));
  assert.equal(reloaded.latest().jobId, 'fs-2');
  assert.deepEqual(reloaded.all().map((e) => e.jobId), ['fs-2', 'fs-1']);
});

// A deleted job's report would offer an Undelete… that can only fail: it
// goes with the job, in this session and in the storage a restart reads;
// after a restart, reports of jobs the catalog no longer holds go too.
test('a deleted job\'s report goes with it, now and after a restart', () => {
  const storage = new MemoryStorage();
  const store = new ReportStore(storage);
  for (const id of ['fs-1', 'fs-2', 'fs-3']) store.save(entry(id));
  store.forget('fs-2');
  assert.equal(store.load('fs-2'), null);
  assert.ok(store.deleted.has('fs-2'));
  assert.deepEqual(new ReportStore(storage).all().map((e) => e.jobId), ['fs-3', 'fs-1']);
  const restarted = new ReportStore(storage);
  restarted.keepOnly(['fs-3', 'scan-9']);
  assert.deepEqual(restarted.all().map((e) => e.jobId), ['fs-3']);
  assert.ok(restarted.deleted.has('fs-1'));
  assert.deepEqual(new ReportStore(storage).ids(), ['fs-3']);
});

test('the store keeps the newest sixteen and survives damage and a full storage', () => {
  const storage = new MemoryStorage();
  const store = new ReportStore(storage);
  for (let i = 0; i < 20; i += 1) store.save(entry(`fs-${i}`));
  assert.equal(store.ids().length, 16);
  assert.equal(store.load('fs-0'), null);
  assert.equal(storage.getItem('holvenmarsh.analysis.fs-0'), null, 'old entries are removed');
  storage.setItem('holvenmarsh.analysis.fs-19', '{not json');
  assert.equal(store.load('fs-19'), null);
  assert.equal(store.latest().jobId, 'fs-18');
  storage.setItem('holvenmarsh.analysis.index', '"x"');
  assert.deepEqual(store.ids(), []);
  const full = new ReportStore(new MemoryStorage(10));
  assert.equal(full.save(entry('fs-1')), false);
});

// What the analysis screen does with a kept entry when the page starts:
// every field it reads, in the ways it reads them.
function draw(e) {
  const r = e.report;
  if (!r) return 0;
  const cells = r.candidates.map((c) => [c.index ?? '—', c.status, c.filesystem, c.label === null ? '—' : c.label,
    c.byteLength ?? Number(c.sectorCount) * Number(c.sectorSize), c.confidence, c.foundBy,
    c.undeleteLimitation ?? '', c.undeleteSupported].join('|'));
  return cells.length + r.diagnostics.map((line) => line.length).length + r.sourcePath.length;
}

test('kept entries of any other shape are dropped, the rest kept, and drawing them never throws', () => {
  // [what, the id it is kept under, the stored text, kept]
  const rows = [
    ['valid', 'fs-ok', good('fs-ok'), true],
    ['stopped with an error, no report', 'fs-e', JSON.stringify({ jobId: 'fs-e', sourceLabel: null, report: null,
      error: { code: 'engine', message: 'TestDisk stopped' }, savedAt: 2 }), true],
    ['not JSON', 'fs-x', '{"jobId":"fs-x",', false],
    ['truncated JSON', 'fs-t', good('fs-t').slice(0, 120), false],
    ['empty text', 'fs-0', '', false],
    ['JSON null', 'fs-nl', 'null', false],
    ['a list', 'fs-li', '[1,2]', false],
    ['a number', 'fs-nu', '42', false],
    ['another job\'s entry', 'fs-mine', good('fs-other'), false],
    ['candidates an object', 'fs-c', withReport('fs-c', (r) => { r.candidates = { 0: {} }; }), false],
    ['candidates a text', 'fs-s', withReport('fs-s', (r) => { r.candidates = 'abc'; }), false],
    ['a candidate null', 'fs-n', withReport('fs-n', (r) => { r.candidates.push(null); }), false],
    ['a candidate without its status', 'fs-w', withReport('fs-w', (r) => { delete r.candidates[0].status; }), false],
    ['a label that is an object', 'fs-l', withReport('fs-l', (r) => { r.candidates[0].label = { toString: 1 }; }),
      false],
    ['diagnostics missing', 'fs-d', withReport('fs-d', (r) => { delete r.diagnostics; }), false],
    ['diagnostics of numbers', 'fs-dn', withReport('fs-dn', (r) => { r.diagnostics = [1, 2]; }), false],
    ['a report that is a text', 'fs-r', withReport('fs-r', (r, e) => { e.report = 'report'; }), false],
    ['an error that is a list', 'fs-el', withReport('fs-el', (r, e) => { e.error = ['x']; }), false],
    ['another kind of record under the same key', 'fs-k', JSON.stringify({ kind: 'other', jobId: 'fs-k' }), false],
    ['neither report nor error', 'fs-ne', withReport('fs-ne', (r, e) => { e.report = null; }), false],
    ['no time saved', 'fs-nt', withReport('fs-nt', (r, e) => { delete e.savedAt; }), false],
    ['a prototype key in place of the report', 'fs-p',
      withReport('fs-p', (r, e) => { e.report = JSON.parse('{"__proto__":{"candidates":[]}}'); }), false],
    ['a negative sector size', 'fs-ns', withReport('fs-ns', (r) => { r.sectorSize = -1; }), false],
  ];
  const storage = new MemoryStorage();
  for (const [, id, raw] of rows) storage.setItem(`holvenmarsh.analysis.${id}`, raw);
  storage.setItem('holvenmarsh.analysis.index', JSON.stringify(rows.map(([, id]) => id)));
  const store = new ReportStore(storage);
  for (const [name, id,, kept] of rows) {
    const loaded = store.load(id);
    assert.equal(loaded !== null, kept, name);
    if (!kept) assert.equal(storage.getItem(`holvenmarsh.analysis.${id}`), null, `${name}: removed`);
  }
  const fresh = new ReportStore(storage);
  assert.deepEqual(fresh.all().map((e) => e.jobId), ['fs-ok', 'fs-e']);
  assert.deepEqual(fresh.ids(), ['fs-ok', 'fs-e'], 'the index keeps only what is shown');
  assert.equal(fresh.latest().jobId, 'fs-ok');
  for (const e of fresh.all()) assert.doesNotThrow(() => draw(e));
});

test('a storage that throws on every call leaves the store empty, never failing', () => {
  const broken = { getItem() { throw new Error('SecurityError'); }, setItem() { throw new Error('SecurityError'); },
    removeItem() { throw new Error('SecurityError'); } };
  const store = new ReportStore(broken);
  assert.deepEqual(store.ids(), []);
  assert.equal(store.load('fs-1'), null);
  assert.equal(store.latest(), null);
  assert.deepEqual(store.all(), []);
  assert.equal(store.save(JSON.parse(good('fs-1'))), false);
});
