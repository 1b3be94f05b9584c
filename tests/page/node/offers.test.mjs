// What the Sources screen offers for each page form. The same rules are held
// against the start commands' answers for real listed records by the
// SourceOffers rows of test_page (through offer-check.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { volumeChoices, folderChoices, diskChoices, imageChoices, needsEncryptionConsent, enginesOf, diskLacksIdentity,
  diskOf } from '../../../ui/js/offers.js';

const BOTH = { deep: true, analysis: true };
const TOKEN = 'a'.repeat(64);

// A ready USB disk's page form: the image flags the listing always sends false.
const DISK = { selectionToken: TOKEN, acquisitionSupported: true, analysisSupported: true,
  encryptionInventoryComplete: true, containsEncryptedVolume: false, unknownEncryptionCarveEligible: false,
  wholeDeviceCarveSupported: false, canReadRawDevice: false, systemDisk: false, failingMedia: false };
const VOLUME = { selectionToken: TOKEN, mountPoint: 'E:\\', acquisitionSupported: true, rawScanSupported: false,
  deletedSpaceScanSupported: false, canReadRawDevice: false, systemVolume: false, failingMedia: false };

const pick = (c) => ({ quick: c.quick, deep: c.deep, analysis: c.analysis });

test('a whole disk: deep scan whenever it can be imaged and is not known to be encrypted', () => {
  const rows = [
    ['ready, no encryption', {}, { quick: false, deep: true, analysis: true }, false],
    ['encryption unknown', { encryptionInventoryComplete: false, unknownEncryptionCarveEligible: true },
      { quick: false, deep: true, analysis: true }, true],
    ['known encrypted', { containsEncryptedVolume: true }, { quick: false, deep: false, analysis: true }, false],
    ['unknown inventory that reports encryption', { encryptionInventoryComplete: false, containsEncryptedVolume: true },
      { quick: false, deep: true, analysis: true }, true],
    ['failing media (imaged, never analysed)', { analysisSupported: false, failingMedia: true },
      { quick: false, deep: true, analysis: false }, false],
    ['the startup disk', { acquisitionSupported: false, systemDisk: true, analysisSupported: true },
      { quick: false, deep: false, analysis: false }, false],
    ['unreadable or changed', { acquisitionSupported: false, analysisSupported: false },
      { quick: false, deep: false, analysis: false }, false],
    ['no selection token', { selectionToken: undefined }, { quick: false, deep: false, analysis: false }, false],
  ];
  for (const [name, change, offers, consent] of rows) {
    const form = { ...DISK, ...change };
    assert.deepEqual(pick(diskChoices(form, BOTH)), offers, name);
    assert.equal(needsEncryptionConsent(form), consent, name);
  }
});

test('a volume and a folder: analysis and deep scan through an image, never a raw scan', () => {
  const rows = [
    ['ready', {}, { quick: true, deep: true, analysis: true }],
    ['not mounted', { mountPoint: null }, { quick: false, deep: true, analysis: true }],
    // A recursive walk of failing media is refused: image it first.
    ['failing media', { failingMedia: true }, { quick: false, deep: true, analysis: false }],
    ['system volume', { acquisitionSupported: false, systemVolume: true }, { quick: true, deep: false, analysis: false }],
    ['no safe identity', { acquisitionSupported: false }, { quick: true, deep: false, analysis: false }],
    ['no selection token', { selectionToken: null }, { quick: false, deep: false, analysis: false }],
  ];
  for (const [name, change, offers] of rows) {
    assert.deepEqual(pick(volumeChoices({ ...VOLUME, ...change }, BOTH)), offers, name);
  }
  // A folder is walked even when its volume has no mount point of its own.
  assert.equal(folderChoices({ ...VOLUME, mountPoint: null }, BOTH).quick, true);
  assert.equal(folderChoices({ ...VOLUME, selectionToken: null }, BOTH).quick, false);
});

test('a missing engine turns its offer into the engine\'s explanation', () => {
  const eng = enginesOf({ engine: { available: false }, filesystemEngine: { available: true } });
  assert.deepEqual(eng, { deep: false, analysis: true });
  const disk = diskChoices(DISK, eng);
  assert.equal(disk.deep, false);
  assert.equal(disk.deepNeedsEngine, true);
  assert.equal(disk.analysis, true);
  // Nothing needs an engine that the source could not use anyway.
  const startup = diskChoices({ ...DISK, acquisitionSupported: false }, eng);
  assert.equal(startup.deepNeedsEngine, false);
  assert.deepEqual(enginesOf(null), { deep: false, analysis: false });
  assert.deepEqual(pick(imageChoices(BOTH)), { quick: false, deep: true, analysis: true });
});

// The page word "unreadable" covers an unknown capacity and a known capacity
// without a serial number; only the second bars a quick scan.
const NO_SERIAL = { ...DISK, availability: 'unreadable', capacityBytes: 16e9, acquisitionSupported: false,
  analysisSupported: false };

test('a volume or folder of a disk without a serial number is never offered a quick scan', () => {
  const rows = [
    ['ready disk', { ...DISK, availability: 'ready', capacityBytes: 16e9 }, false],
    ['no serial number', NO_SERIAL, true],
    ['capacity unknown', { ...NO_SERIAL, capacityBytes: null }, false],
    ['no media', { ...NO_SERIAL, availability: 'noMedia', capacityBytes: 0 }, false],
    // An earlier cause hides a missing serial: the command's refusal says it.
    ['virtual storage', { ...NO_SERIAL, availability: 'unsupported' }, false],
    ['disk not listed', null, false],
  ];
  const volume = { ...VOLUME, acquisitionSupported: false };
  for (const [name, disk, lacks] of rows) {
    assert.equal(diskLacksIdentity(disk), lacks, name);
    assert.equal(volumeChoices(volume, BOTH, disk).quick, !lacks, `volume: ${name}`);
    assert.equal(volumeChoices(volume, BOTH, disk).noIdentity, lacks, `volume: ${name}`);
    assert.equal(folderChoices({ ...volume, mountPoint: null }, BOTH, disk).quick, !lacks, `folder: ${name}`);
    if (disk) assert.equal(diskChoices(disk, BOTH).noIdentity, lacks, `disk: ${name}`);
  }
  const disks = [{ ...NO_SERIAL, id: 'windows:device:1' }, { ...DISK, id: 'windows:device:2' }];
  assert.equal(diskOf({ physicalDeviceId: 'windows:device:1' }, disks), disks[0]);
  assert.equal(diskOf({ physicalDeviceId: 'windows:device:3' }, disks), null);
  assert.equal(diskOf({ physicalDeviceId: 'windows:device:1' }, undefined), null);
});
