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
