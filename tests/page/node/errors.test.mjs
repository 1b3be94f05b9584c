import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ERROR_HEADINGS, PAGE_TEXTS, describeRejection, lowSpaceFigures, plainMessage, refusedField, refusalStays }
  from '../../../ui/js/errors.js';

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
    ['unsafeDestination', 'Choose a recovery destination on another physical drive from the source',
      'The destination is on the source\'s drive'],
    // A folder not chosen yet, or a path that is no folder.
    ['io', 'Choose a recovery destination before starting a deep scan', 'A folder is needed'],
    ['io', 'Choose a separate image workspace before starting an image-first deep scan', 'A folder is needed'],
    ['io', 'Choose a recovery destination', 'A folder is needed'],
    ['io', 'Choose an image workspace on another physical disk before filesystem analysis', 'A folder is needed'],
    ['io', 'Choose a real, existing directory for recovered files', 'This path is not a folder'],
    ['unsafeDestination', 'Choose a real, existing recovery destination directory', 'This path is not a folder'],
    // Other texts keep their code's heading; a cancellation is only that.
    ['io', 'Could not open the disk image read-only: Input/output error', 'A read or write failed'],
    ['cancelled', 'Cancelled while the destination was low on space', 'Cancelled'],
  ];
  for (const [code, message, heading] of cases) {
    const shown = describeRejection({ code, message, retryable: true });
    assert.equal(shown.heading, heading, message);
    assert.equal(shown.message, plainMessage(message));
    assert.equal(shown.details, shown.message === message ? null : message, 'the exact text under Details');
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
    // The drive that is short is the one the message names, whatever the
    // screen's own guess; the screen's place stands where it names neither.
    [{ code: 'io', message: LOW.replace('recovery destination', 'image workspace'), retryable: true }, {},
      'There is not enough free space',
      'Free at least 955 MB on the image workspace\'s drive: 12.0 MB is free and 967 MB is needed, including a 67.1 MB reserve.'],
    [{ code: 'io', message: LOW, retryable: true }, { place: 'the image workspace\'s drive' },
      'There is not enough free space',
      'Free at least 955 MB on the destination drive: 12.0 MB is free and 967 MB is needed, including a 67.1 MB reserve.'],
    [{ code: 'io', message: LOW.replace('The recovery destination is', 'The folder is'), retryable: true },
      { place: 'the image workspace\'s drive' }, 'There is not enough free space',
      'Free at least 955 MB on the image workspace\'s drive: 12.0 MB is free and 967 MB is needed, including a 67.1 MB reserve.'],
    // A folder path that is not whole: the field, not Try again.
    [{ code: 'io', message: 'The image workspace path must be absolute', retryable: true }, {},
      'A whole folder path is needed', PAGE_TEXTS.folderNotWhole],
    [{ code: 'io', message: 'The recovery destination path must be absolute', retryable: true }, {},
      'A whole folder path is needed', PAGE_TEXTS.folderNotWhole],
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
    assert.equal(shown.message, plainMessage(value.message), 'the system\'s words, machine parts in words');
    assert.ok(!/\d{7,}/.test(shown.action ?? ''), 'no raw byte counts in the action');
  }
  assert.equal(describeRejection(LOW).action.startsWith('Free at least 955 MB on the destination drive'), true,
    'a plain-text refusal too');
  for (const message of ['The image workspace path must be absolute', 'The recovery destination path must be absolute']) {
    const shown = describeRejection({ code: 'io', message, retryable: true });
    assert.deepEqual([shown.retryable, shown.remedy], [false, 'destination'], message);
  }
  assert.equal(describeRejection({ code: 'io', message: 'The selected source path must be absolute', retryable: true })
    .remedy, null, 'a source path is not the destination\'s to change');
  assert.deepEqual(lowSpaceFigures(LOW), { free: 12e6, needed: 967108864, reserve: 67108864, toFree: 955108864 });
  assert.equal(lowSpaceFigures('The recovery destination is below its safety reserve'), null);
  // No page text tells a person to refresh.
  for (const text of Object.values(PAGE_TEXTS)) assert.ok(!/refresh/i.test(text), text);
});

// The system's texts with their machine parts in words; the rest unchanged.
test('plain messages: OS codes and byte counts in words, everything else as written', () => {
  const cases = [
    ['The disk image is unavailable: No such file or directory (os error 2)', 'The disk image is unavailable: it does not exist'],
    ['Select a folder: Permission denied (os error 13)', 'Select a folder: permission was denied'],
    ['The recovery destination could not be verified: Not a directory (os error 20)',
      'The recovery destination could not be verified: a part of the path is not a folder'],
    ['The output could not be written: Disk quota exceeded (os error 122)', 'The output could not be written: disk quota exceeded'],
    ['No such file or directory (os error 2)', 'It does not exist'],
    ['The recovery destination is low on space (12000000 bytes available; 900000000 bytes plus a 67108864 byte safety '
      + 'reserve required)', 'The recovery destination is low on space (12.0 MB free; 967 MB needed, including a 67.1 MB reserve)'],
    // A deep scan stopped for its reserve asks for nothing more than it.
    ['The recovery destination is low on space (60116992 bytes available; 0 bytes plus a 67108864 byte safety reserve '
      + 'required)', 'The recovery destination is low on space (60.1 MB free; 67.1 MB must stay free)'],
    ['The image is 2150000000 bytes long', 'The image is 2.15 GB long'],
    ['Recovery job was not found', 'Recovery job was not found'],
    ['Keep 512 bytes and 10:30 as they are', 'Keep 512 bytes and 10:30 as they are'],
  ];
  for (const [raw, plain] of cases) {
    assert.equal(plainMessage(raw), plain, raw);
    assert.doesNotMatch(plainMessage(raw), /os error|\d{7,}/, raw);
  }
  assert.equal(describeRejection('Select a folder: No such file or directory (os error 2)').details,
    'Select a folder: No such file or directory (os error 2)', 'a plain-text refusal keeps its exact text under Details');
});

// "Try again" only where a retry can succeed; otherwise the choice that
// helps (another folder, another drive), and for a refusal that names no
// choice, neither.
test('a refusal that no retry can help offers the choice that helps, never Try again', () => {
  const SERIAL = 'This drive reports no serial number, so it cannot be verified and is unsupported for scanning. Copy '
    + 'the files from it with the file manager, or choose another drive';
  const cases = [
    [{ code: 'sourceUnsupported', message: SERIAL, retryable: false }, false, 'source'],
    [SERIAL, false, 'source'],
    [{ code: 'destinationUnverified', message: 'The recovery destination\'s logical-volume identity could not be verified',
      retryable: true }, false, 'destination', PAGE_TEXTS.destinationNoVolumeIdentity],
    [{ code: 'destinationUnverified', message: 'The recovery destination\'s logical-volume capacity could not be verified',
      retryable: true }, false, 'destination', PAGE_TEXTS.destinationNoVolumeIdentity],
    [{ code: 'destinationUnverified', message: 'The recovery destination\'s physical-media identity could not be verified',
      retryable: true }, false, 'destination', PAGE_TEXTS.destinationNoIdentity],
    [{ code: 'unsafeDestination', message: 'Choose a destination on a different physical drive. Recovering onto any '
      + 'partition of the source can overwrite deleted data', retryable: true }, false, 'destination'],
    [{ code: 'destinationUnverified', message: 'The recovery destination directory could not be verified as a real directory',
      retryable: true }, false, 'destination', PAGE_TEXTS.destinationNotFolder],
    [{ code: 'sourceUnsupported', message: 'Composite storage is unsupported', retryable: false }, false, 'source'],
    [{ code: 'engineUnavailable', message: 'The PhotoRec engine is unavailable', retryable: false }, false, null],
    // A folder not chosen yet, or a path that is no folder: classed as a
    // failed read or write that a retry may mend, yet the same request can
    // only be refused again.
    [{ code: 'io', message: 'Choose a recovery destination before starting a deep scan', retryable: true }, false,
      'destination'],
    [{ code: 'io', message: 'Choose an image workspace on another physical disk before filesystem analysis',
      retryable: true }, false, 'destination'],
    [{ code: 'io', message: 'Choose a real, existing directory for the analysis workspace', retryable: true }, false,
      'destination'],
    // A folder to write into that is not there stays missing until the
    // person makes it or chooses another; a missing source may come back
    // with its drive.
    [{ code: 'destinationUnverified', message: 'The selected recovery destination is unavailable: No such file or '
      + 'directory (os error 2)', retryable: true }, false, 'destination'],
    [{ code: 'destinationUnverified', message: 'The recovery destination could not be verified: No such file or '
      + 'directory (os error 2)', retryable: true }, false, 'destination'],
    [{ code: 'io', message: 'The image workspace could not be opened: No such file or directory', retryable: true },
      false, 'destination'],
    [{ code: 'sourceUnavailable', message: 'The selected source is unavailable or unreadable: No such file or directory '
      + '(os error 2)', retryable: true }, true, null],
    // What a retry can mend keeps Try again.
    [{ code: 'io', message: 'The recovery destination is low on space (1 bytes available; 2 bytes plus a 3 byte safety '
      + 'reserve required)', retryable: true }, true, null],
    [{ code: 'sourceLocked', message: 'The volume is locked', retryable: true }, true, null],
    [{ code: 'destinationUnverified', message: 'The recovery destination is unavailable', retryable: true }, true, null],
    [{ code: 'cancelled', message: 'Cancelled on the different physical drive', retryable: true }, true, null],
  ];
  for (const [value, retryable, remedy, action] of cases) {
    const shown = describeRejection(value);
    const name = typeof value === 'string' ? value : value.message;
    assert.equal(shown.retryable, retryable, name);
    assert.equal(shown.remedy, remedy, name);
    if (action !== undefined) assert.equal(shown.action, action, name);
  }
  // The identity refusal says what is wrong and what to do, in plain words.
  assert.match(PAGE_TEXTS.destinationNoVolumeIdentity, /choose a folder on another drive/);
  assert.doesNotMatch(PAGE_TEXTS.destinationNoVolumeIdentity, /logical-volume/);
});

// A refused folder is named by the field the command sends, never found in
// its words: a message that names the workspace with no field points at no
// field, one that names neither with a field points at that field.
test('the field a refusal names is the command\'s, not its message\'s', () => {
  const cases = [
    [{ code: 'unsafeDestination', message: 'Choose an image workspace on a different physical drive; the image '
      + 'workspace is on the source', retryable: true, field: 'imageWorkspacePath' }, 'imageWorkspacePath'],
    [{ code: 'unsafeDestination', message: 'That folder is on the drive being scanned', retryable: true,
      field: 'imageWorkspacePath' }, 'imageWorkspacePath'],
    [{ code: 'unsafeDestination', message: 'The image workspace is on the source', retryable: true,
      field: 'outputPath' }, 'outputPath'],
    [{ code: 'unsafeDestination', message: 'The image workspace is on the source', retryable: true }, null],
    ['The image workspace is on the source', null],
    [null, null],
  ];
  for (const [value, field] of cases) assert.equal(refusedField(value), field, JSON.stringify(value));
});

// A recovery's refusal stays as the folder's line only when it is about a
// folder the application found at the path: the same refusal of a path with
// no folder at it (a file there) goes once the path gets one.
test('a refusal stays for its path by what the application found there', () => {
  const drive = { code: 'destinationUnverified', message: 'The recovery destination\'s physical-media identity could '
    + 'not be verified', retryable: true };
  const notFolder = { code: 'destinationUnverified', message: 'The recovery destination directory could not be '
    + 'verified as a real directory', retryable: true };
  const missing = { code: 'io', message: 'The recovery destination could not be opened: No such file or directory '
    + '(os error 2)', retryable: true };
  const sameDrive = { code: 'unsafeDestination', message: 'Choose a recovery destination on a different physical '
    + 'drive from the source', retryable: true };
  const cases = [
    ['a drive without identity, found', drive, true, true],
    ['the source\'s drive, found', sameDrive, true, true],
    ['no folder at the path', notFolder, false, false],
    ['the same words of a found folder', notFolder, true, true],
    ['a drive\'s words, no folder at the path', drive, false, false],
    ['a missing folder', missing, true, false],
    ['a retry may mend it', { code: 'io', message: 'A read failed', retryable: true }, true, false],
  ];
  for (const [name, error, folderFound, stays] of cases) {
    assert.equal(refusalStays(describeRejection(error), { folderFound }), stays, name);
  }
});
