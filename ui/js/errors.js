// Turns a command's rejection into what the alert region shows: a heading, what
// to do (the page's words, above), the application's own words unchanged, and
// whether "Try again" makes sense.
// Rejections come in two forms: a CommandError {code, message, retryable} or a
// plain string; neither is ever shown as raw JSON.
import { formatBytes } from './format.js';

export const ERROR_HEADINGS = Object.freeze({
  unknown: 'Something went wrong',
  permissionDenied: 'Permission is needed',
  sourceUnavailable: 'The source is unavailable',
  sourceLocked: 'The source is locked',
  sourceUnsupported: 'This source is not supported',
  noMedia: 'There is no media in the drive',
  sourceChanged: 'The source changed',
  unsafeDestination: 'The destination is not safe',
  destinationUnverified: 'The destination could not be verified',
  engineUnavailable: 'The recovery engine is unavailable',
  busy: 'The source is busy',
  cancelled: 'Cancelled',
  io: 'A read or write failed',
  workspaceUnavailable: 'The workspace is unavailable',
});

// The page's own lines for what it finds before a command runs, and the
// actions it puts above a command's refusal. One place for each sentence.
export const PAGE_TEXTS = Object.freeze({
  sourceNoIdentity: 'This drive reports no serial number, so it cannot be verified or scanned: copy the files from it '
    + 'with the file manager, or choose another drive.',
  destinationNoIdentity: 'This drive reports no serial number, so it cannot be verified: '
    + 'choose a folder on another drive.',
  destinationMissing: 'This folder does not exist. Create it, or choose another folder.',
  sameDiskRefused: 'This folder is on the same drive as the scanned source, so the recovery will be refused: '
    + 'choose a folder on another drive.',
  sameDiskProceeds: 'This folder is on the same drive as the disk image. The recovery will proceed, but writing '
    + 'there can overwrite deleted data on that drive: a folder on another drive is safer.',
  encryptionConsent: 'Tick the acknowledgement box below, that the encryption of this drive is unknown, '
    + 'then start the scan.',
  encryptionConsentHeading: 'Your confirmation is needed',
});

// Common causes that the message classifier files under a broad code (most
// under "io"): the heading names the cause, found by the system's own words.
// First match wins; the message itself is always shown unchanged.
export const CAUSE_HEADINGS = Object.freeze([
  [['no serial number', 'media identity'], 'The drive could not be identified'],
  [['encryption status is unknown'], PAGE_TEXTS.encryptionConsentHeading],
  [['different physical drive', 'destination is on the source', 'workspace is on the source'],
    'The destination is on the source\'s drive'],
  [['low on space', 'not enough free space', 'free space'], 'There is not enough free space'],
  [['make the disk image read-only', 'no longer read-only', 'image must be read-only'],
    'The disk image must be read-only'],
  [['no such file or directory', 'os error 2)', ' is missing', 'no longer exists'], 'A file or folder is missing'],
]);

// "(N bytes available; M bytes plus a R byte safety reserve required)", the
// one form of the system's low-space refusal.
const LOW_SPACE = /\((\d+) bytes available; (\d+) bytes plus a (\d+) byte safety reserve required\)/;

export function lowSpaceFigures(message) {
  const m = LOW_SPACE.exec(String(message));
  if (!m) return null;
  const [free, required, reserve] = m.slice(1, 4).map(Number);
  const needed = required + reserve;
  return { free, needed, reserve, toFree: Math.max(0, needed - free) };
}

// `place` names where the space is short in the page's words ("the image
// workspace's drive"); the system's message says "recovery destination" for
// every folder it checks.
function actionFor(message, place) {
  const space = lowSpaceFigures(message);
  if (space) {
    return `Free at least ${formatBytes(space.toFree)} on ${place}: ${formatBytes(space.free)} is free and `
      + `${formatBytes(space.needed)} is needed, including a ${formatBytes(space.reserve)} reserve.`;
  }
  const lower = message.toLowerCase();
  if (lower.includes('destination') && (lower.includes('media identity could not be verified')
      || lower.includes('no physical-media identity'))) {
    return PAGE_TEXTS.destinationNoIdentity;
  }
  if (lower.includes('encryption status is unknown')) return PAGE_TEXTS.encryptionConsent;
  return null;
}

export function causeHeading(message) {
  const lower = message.toLowerCase();
  const found = CAUSE_HEADINGS.find(([needles]) => needles.some((n) => lower.includes(n)));
  return found ? found[1] : null;
}

const PLAIN_HEADING = 'That did not work';
const INTERNAL_HEADING = 'The application could not handle this request';
const UNEXPECTED_MESSAGE = 'The application gave an answer this page does not understand.';

// Internal texts (argument readers, "Command x not found", catalog limits) start
// in lower case or name a command; a person gets a plain heading and the text
// folded under "Details" for a support request.
function isInternalPhrase(text) {
  const first = text.trimStart().charAt(0);
  return (first !== '' && first === first.toLowerCase() && first !== first.toUpperCase())
    || /^Command \S+ not (found|allowed)/.test(text);
}

export function describeRejection(value, { place = 'the destination drive' } = {}) {
  if (value && typeof value === 'object' && typeof value.code === 'string'
      && typeof value.message === 'string') {
    const byCode = Object.prototype.hasOwnProperty.call(ERROR_HEADINGS, value.code)
      ? ERROR_HEADINGS[value.code] : ERROR_HEADINGS.unknown;
    const cancelled = value.code === 'cancelled';
    const heading = cancelled ? byCode : (causeHeading(value.message) ?? byCode);
    return { heading, action: cancelled ? null : actionFor(value.message, place), message: value.message,
      details: null, retryable: value.retryable === true };
  }
  if (typeof value === 'string') {
    if (isInternalPhrase(value)) {
      return { heading: INTERNAL_HEADING, action: null, message: null, details: value, retryable: false };
    }
    return { heading: causeHeading(value) ?? PLAIN_HEADING, action: actionFor(value, place), message: value,
      details: null, retryable: false };
  }
  if (value instanceof Error && typeof value.message === 'string') {
    return { heading: INTERNAL_HEADING, action: null, message: null, details: value.message, retryable: false };
  }
  return { heading: ERROR_HEADINGS.unknown, action: null, message: UNEXPECTED_MESSAGE, details: null, retryable: false };
}
