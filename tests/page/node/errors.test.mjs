import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ERROR_HEADINGS, describeRejection } from '../../../ui/js/errors.js';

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
    ['sourceUnavailable', 'The source media identity is unavailable; refresh and reselect the source',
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
