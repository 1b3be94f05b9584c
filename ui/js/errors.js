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
    const heading = Object.prototype.hasOwnProperty.call(ERROR_HEADINGS, value.code)
      ? ERROR_HEADINGS[value.code] : ERROR_HEADINGS.unknown;
    return { heading, message: value.message, details: null, retryable: value.retryable === true };
  }
  if (typeof value === 'string') {
    if (isInternalPhrase(value)) {
      return { heading: INTERNAL_HEADING, message: null, details: value, retryable: false };
    }
    return { heading: PLAIN_HEADING, message: value, details: null, retryable: false };
  }
  if (value instanceof Error && typeof value.message === 'string') {
    return { heading: INTERNAL_HEADING, message: null, details: value.message, retryable: false };
  }
  return { heading: ERROR_HEADINGS.unknown, message: UNEXPECTED_MESSAGE, details: null, retryable: false };
}
