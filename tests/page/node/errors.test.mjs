import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ERROR_HEADINGS, PAGE_TEXTS, describeRejection, lowSpaceFigures } from '../../../ui/js/errors.js';

const CODES = ['unknown', 'permissionDenied', 'sourceUnavailable', 'sourceLocked',
  'sourceUnsupported', 'noMedia', 'sourceChanged', 'unsafeDestination', 'destinationUnverified',
  'engineUnavailable', 'busy', 'cancelled', 'io', 'workspaceUnavailable'];

test('each of the fourteen codes has its own heading; the message is kept verbatim', () => {
  assert.deepEqual(Object.keys(ERROR_HEADINGS).sort(), [...CODES].sort());
  const headings = new Set();
  for (const code of CODES) {
    const message = `  <b>${code}</b> message  `;
    const shown = describeRejection({ code, message, retryable: code === 'io' });
    assert.equal(shown.heading, ERROR_HEADINGS[code]);
    assert.equal(shown.message, message, 'not trimmed, not interpreted');
    assert.equal(shown.retryable, code === 'io');
    headings.add(shown.heading);
  }
  assert.equal(headings.size, 14);
  assert.equal(describeRejection({ code: 'sourceChanged', message: 'x', retryable: true }).heading,
    'The source changed');
});

test('rejection forms: plain text, internal phrase, unknown code, odd values', () => {
  const cases = [
    ['Recovery job was not found', { heading: 'That did not work', message: 'Recovery job was not found', details: null }],
    ['invalid args `request` for command `start_scan`: missing field `source`',
      { heading: 'The application could not handle this request', message: null,
        details: 'invalid args `request` for command `start_scan`: missing field `source`' }],
    ['Command list_things not found', { heading: 'The application could not handle this request', message: null,
      details: 'Command list_things not found' }],
    [{ code: 'newCode', message: 'm', retryable: true }, { heading: 'Something went wrong', message: 'm', details: null }],
    [{ unexpected: 1 }, { heading: 'Something went wrong', details: null }],
    [null, { heading: 'Something went wrong', details: null }],
  ];
  for (const [value, expected] of cases) {
    const shown = describeRejection(value);
    for (const [key, want] of Object.entries(expected)) {
      assert.equal(shown[key], want, `${JSON.stringify(value)}: ${key}`);
    }
    assert.ok(!String(shown.message ?? '').includes('{'), 'never raw JSON');
  }
  assert.equal(describeRejection({ code: 'io', message: 'm', retryable: 'yes' }).retryable, false);
});

// The system's own sentences that the classifier files under broad codes:
// the heading names their cause, the message stays whole.
test('common causes get a heading of their own', () => {
  const cases = [
    ['io', 'The recovery destination is low on space (12 MB free, 40 MB needed)', 'There is not enough free space'],
    ['io', 'Holvenmarsh could not verify free space on the recovery destination', 'There is not enough free space'],
    ['io', 'Make the disk image read-only before filesystem analysis or recovery', 'The disk image must be read-only'],
    ['io', 'The completed acquisition image is no longer read-only', 'The disk image must be read-only'],
    ['sourceUnsupported', 'This drive reports no serial number, so it cannot be verified and is unsupported for '
      + 'scanning. Copy the files from it with the file manager, or choose another drive', 'The drive could not be identified'],
    ['sourceUnavailable', 'The scanned source is unavailable because its physical-media identity could not be verified',
      'The drive could not be identified'],
    ['io', 'The disk image is unavailable: No such file or directory (os error 2)', 'A file or folder is missing'],
    ['io', 'The external analysis workspace is missing; run filesystem analysis again', 'A file or folder is missing'],
    ['unsafeDestination', 'Choose a destination on a different physical drive. Recovering onto any partition of the source can overwrite deleted data',
      'The destination is on the source\'s drive'],
    ['unsafeDestination', 'The analysis workspace is on the source physical disk. Choose the original workspace on another drive',
      'The destination is on the source\'s drive'],
    // Other texts keep their code's heading; a cancellation is only that.
    ['io', 'Could not open the disk image read-only: Input/output error', 'A read or write failed'],
    ['cancelled', 'Cancelled while the destination was low on space', 'Cancelled'],
  ];
  for (const [code, message, heading] of cases) {
    const shown = describeRejection({ code, message, retryable: true });
    assert.equal(shown.heading, heading, message);
    assert.equal(shown.message, message);
  }
  assert.equal(describeRejection('The recovery destination is low on space (1 byte free)').heading,
    'There is not enough free space', 'a plain-text refusal too');
});

// What the alert says to do, above the system's message (kept whole): the
// figures of a low-space refusal in MB/GB with what to free on the place the
// screen names; the drive without a serial number; the missing consent.
test('each cause: heading, action in the page\'s words, figures in human units', () => {
  const LOW = 'The recovery destination is low on space (12000000 bytes available; 900000000 bytes plus a 67108864 '
    + 'byte safety reserve required)';
  const cases = [
    [{ code: 'io', message: LOW, retryable: true }, { place: 'the image workspace\'s drive' },
      'There is not enough free space',
      'Free at least 955 MB on the image workspace\'s drive: 12.0 MB is free and 967 MB is needed, including a 67.1 MB reserve.'],
    [{ code: 'io', message: LOW.replace('12000000', '2500000000').replace('900000000', '4000000000'), retryable: true }, {},
      'There is not enough free space',
      'Free at least 1.57 GB on the destination drive: 2.50 GB is free and 4.07 GB is needed, including a 67.1 MB reserve.'],
    [{ code: 'destinationUnverified', message: 'The recovery destination\'s physical-media identity could not be verified',
      retryable: true }, {}, 'The drive could not be identified', PAGE_TEXTS.destinationNoIdentity],
    [{ code: 'destinationUnverified', message: 'The preselected recovery destination has no physical-media identity',
      retryable: true }, {}, 'The drive could not be identified', PAGE_TEXTS.destinationNoIdentity],
    [{ code: 'io', message: 'Confirm that encryption status is unknown before acquiring and carving this entire physical '
      + 'device', retryable: true }, {}, 'Your confirmation is needed', PAGE_TEXTS.encryptionConsent],
    // The message says what to do itself; nothing is added.
    [{ code: 'sourceUnsupported', message: 'This drive reports no serial number, so it cannot be verified and is '
      + 'unsupported for scanning. Copy the files from it with the file manager, or choose another drive',
    retryable: false }, {}, 'The drive could not be identified', null],
    [{ code: 'cancelled', message: LOW, retryable: true }, {}, 'Cancelled', null],
  ];
  for (const [value, options, heading, action] of cases) {
    const shown = describeRejection(value, options);
    assert.equal(shown.heading, heading, value.message);
    assert.equal(shown.action, action, value.message);
    assert.equal(shown.message, value.message, 'the system\'s words, unchanged');
    assert.ok(!/\d{7,}/.test(shown.action ?? ''), 'no raw byte counts in the action');
  }
  assert.equal(describeRejection(LOW).action.startsWith('Free at least 955 MB on the destination drive'), true,
    'a plain-text refusal too');
  assert.deepEqual(lowSpaceFigures(LOW), { free: 12e6, needed: 967108864, reserve: 67108864, toFree: 955108864 });
  assert.equal(lowSpaceFigures('The recovery destination is below its safety reserve'), null);
  // No page text tells a person to refresh.
  for (const text of Object.values(PAGE_TEXTS)) assert.ok(!/refresh/i.test(text), text);
});
