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

const entry = (jobId) => ({ jobId, sourcePath: '/img', report: { status: 'completed',
  candidates: [{ id: 'c1', label: 'ﮩ\u202Egpj.exe' }] }, error: null, savedAt: 1 });

test('a saved report survives a reload of the page (a new store on the same storage)', () => {
  const storage = new MemoryStorage();
  new ReportStore(storage).save(entry('fs-1'));
  new ReportStore(storage).save(entry('fs-2'));
  const reloaded = new ReportStore(storage);
  assert.deepEqual(reloaded.load('fs-1'), entry('fs-1'));
  assert.equal(reloaded.latest().jobId, 'fs-2');
  assert.deepEqual(reloaded.all().map((e) => e.jobId), ['fs-2', 'fs-1']);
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
