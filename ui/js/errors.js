// Turns a command's rejection into what the alert region shows: a heading, the
// application's own words unchanged, and whether "Try again" makes sense.
// Rejections come in two forms: a CommandError {code, message, retryable} or a
// plain string; neither is ever shown as raw JSON.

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

// Common causes that the message classifier files under a broad code (most
// under "io"): the heading names the cause, found by the system's own words.
// First match wins; the message itself is always shown unchanged.
export const CAUSE_HEADINGS = Object.freeze([
  [['different physical drive', 'destination is on the source', 'workspace is on the source'],
    'The destination is on the source\'s drive'],
  [['low on space', 'not enough free space', 'free space'], 'There is not enough free space'],
  [['make the disk image read-only', 'no longer read-only', 'image must be read-only'],
    'The disk image must be read-only'],
  [['media identity'], 'The drive could not be identified'],
  [['no such file or directory', 'os error 2)', ' is missing', 'no longer exists'], 'A file or folder is missing'],
]);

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

export function describeRejection(value) {
  if (value && typeof value === 'object' && typeof value.code === 'string'
      && typeof value.message === 'string') {
    const byCode = Object.prototype.hasOwnProperty.call(ERROR_HEADINGS, value.code)
      ? ERROR_HEADINGS[value.code] : ERROR_HEADINGS.unknown;
    const heading = value.code === 'cancelled' ? byCode : (causeHeading(value.message) ?? byCode);
    return { heading, message: value.message, details: null, retryable: value.retryable === true };
  }
  if (typeof value === 'string') {
    if (isInternalPhrase(value)) {
      return { heading: INTERNAL_HEADING, message: null, details: value, retryable: false };
    }
    return { heading: causeHeading(value) ?? PLAIN_HEADING, message: value, details: null, retryable: false };
  }
  if (value instanceof Error && typeof value.message === 'string') {
    return { heading: INTERNAL_HEADING, message: null, details: value.message, retryable: false };
  }
  return { heading: ERROR_HEADINGS.unknown, message: UNEXPECTED_MESSAGE, details: null, retryable: false };
}
