// Turns a command's rejection into what the alert region shows: a heading, what
// to do (the page's words, above), the application's own words in plain form
// (OS codes and raw byte counts put into words; the exact text under
// "Details"), and whether "Try again" makes sense or another choice helps.
// Rejections come in two forms: a CommandError {code, message, retryable}
// (with the `field` it refused, when it names one) or a plain string;
// neither is ever shown as raw JSON.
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
  sameDiskNotStarted: 'This folder is on the scanned source\'s drive, where writing could overwrite the files '
    + 'being recovered.',
  sameDiskProceeds: 'This folder is on the same drive as the disk image. The recovery will proceed, but writing '
    + 'there can overwrite deleted data on that drive: a folder on another drive is safer.',
  encryptionConsent: 'Tick the acknowledgement box above, that the encryption of this drive is unknown, '
    + 'then start the scan.',
  encryptionConsentHeading: 'Your confirmation is needed',
  destinationNoVolumeIdentity: 'The drive this folder is on reports no volume identity or size that can be checked, '
    + 'so the recovery cannot make sure it keeps writing to the same drive: choose a folder on another drive.',
  destinationNotFolder: 'This path is not a folder: choose a folder.',
  folderNotWhole: 'Type the folder\'s whole path, starting with "/", or choose the folder with the Browse button.',
  chooseOtherFolder: 'Choose another folder',
  chooseOtherDrive: 'Choose another drive',
});

export const MISSING_HEADING = 'A file or folder is missing';

// Common causes that the message classifier files under a broad code (most
// under "io"): the heading names the cause, found by the system's own words.
// First match wins; the message itself is always shown unchanged.
export const CAUSE_HEADINGS = Object.freeze([
  [['no serial number', 'media identity', 'logical-volume identity', 'logical-volume capacity',
    'physical-media capacity'], 'The drive could not be identified'],
  [['encryption status is unknown'], PAGE_TEXTS.encryptionConsentHeading],
  [['different physical drive', 'another physical drive from the source', 'destination is on the source',
    'workspace is on the source'], 'The destination is on the source\'s drive'],
  // A request sent before its folder was chosen, or with a path that is no
  // folder: a choice to make, not a failure.
  [['choose a recovery destination', 'choose a separate image workspace', 'choose an image workspace'],
    'A folder is needed'],
  [['choose a real, existing'], 'This path is not a folder'],
  [['destination path must be absolute', 'workspace path must be absolute'], 'A whole folder path is needed'],
  [['low on space', 'not enough free space', 'free space'], 'There is not enough free space'],
  [['make the disk image read-only', 'no longer read-only', 'image must be read-only'],
    'The disk image must be read-only'],
  [['no such file or directory', 'os error 2)', ' is missing', 'no longer exists'], MISSING_HEADING],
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

// Refusals that the same request can never get past, whatever the
// classifier's flag says: the drive or folder has to change. Each names
// what the person must choose instead ("destination" or "source").
export const PERMANENT_CAUSES = Object.freeze([
  [['destination\'s physical-media identity could not be verified', 'destination\'s physical-media capacity could not be verified',
    'destination\'s logical-volume identity could not be verified', 'destination\'s logical-volume capacity could not be verified',
    'destination has no physical-media', 'destination has no logical-volume', 'could not be verified as a real directory',
    'different physical drive', 'another physical drive from the source', 'destination is on the source',
    'workspace is on the source',
    // A request sent before its folder was chosen, or with a path that is no
    // folder: the same request is refused again until a folder is chosen.
    'choose a recovery destination', 'choose a separate image workspace', 'choose an image workspace',
    'choose a real, existing',
    // A folder path that is not whole stays refused until it is.
    'destination path must be absolute', 'workspace path must be absolute'], 'destination'],
  [['no serial number'], 'source'],
]);

// A folder to write into that is not there (a destination, a workspace)
// stays missing until the person makes it or chooses another: the same
// request sent again is only refused again.
function missingFolderToWrite(lower) {
  return (lower.includes('destination') || lower.includes('workspace'))
    && (lower.includes('no such file or directory') || lower.includes('os error 2)'));
}

function permanentRemedy(message) {
  const lower = message.toLowerCase();
  const found = PERMANENT_CAUSES.find(([needles]) => needles.some((n) => lower.includes(n)));
  if (found) return found[1];
  return missingFolderToWrite(lower) ? 'destination' : null;
}

// What the OS's own phrases mean, by errno, in words that fit after a colon.
const OS_WORDS = Object.freeze({
  2: 'it does not exist',
  5: 'the drive could not be read or written',
  13: 'permission was denied',
  17: 'it already exists',
  20: 'a part of the path is not a folder',
  21: 'it is a folder',
  28: 'the drive is full',
  30: 'the drive is read-only',
  39: 'the folder is not empty',
});

// What a low-space refusal needs, in sizes: the reserve alone "must stay
// free" (a scan stopped by it asks for no more); with more, the whole.
function needWords(required, reserve) {
  if (required === 0) return `${formatBytes(reserve)} must stay free`;
  return `${formatBytes(required + reserve)} needed, including a ${formatBytes(reserve)} reserve`;
}

// The message with its machine parts in words: "No such file or directory
// (os error 2)" becomes "it does not exist", the low-space figures and other
// byte counts become sizes. Everything else is left as the system wrote it.
export function plainMessage(message) {
  let text = String(message);
  text = text.replace(LOW_SPACE, (_, free, required, reserve) => `(${formatBytes(Number(free))} free; ${
    needWords(Number(required), Number(reserve))})`);
  text = text.replace(/(^|:\s*)([^:]*?) \(os error (\d+)\)/g, (_, lead, said, code) => {
    const words = OS_WORDS[code] ?? said.trim();
    const first = lead === '' ? words.charAt(0).toUpperCase() : words.charAt(0).toLowerCase();
    return `${lead}${first}${words.slice(1)}`;
  });
  text = text.replace(/\b(\d{4,}) bytes?\b/g, (_, n) => formatBytes(Number(n)));
  return text;
}

// The drive a low-space refusal is about, by the folder its message names
// ("The image workspace is low on space", "The recovery destination is low
// on space"); `place` where it names neither.
const SHORT_PLACES = Object.freeze([
  ['the image workspace is low on space', 'the image workspace\'s drive'],
  ['the recovery destination is low on space', 'the destination drive'],
]);

// `place` names where the space is short in the page's words, when the
// message does not say which folder it checked.
function actionFor(message, place) {
  const lower = message.toLowerCase();
  const space = lowSpaceFigures(message);
  if (space) {
    const named = SHORT_PLACES.find(([words]) => lower.includes(words));
    const where = named ? named[1] : place;
    const needed = space.needed === space.reserve ? `${formatBytes(space.reserve)} must stay free`
      : `${formatBytes(space.needed)} is needed, including a ${formatBytes(space.reserve)} reserve`;
    return `Free at least ${formatBytes(space.toFree)} on ${where}: ${formatBytes(space.free)} is free and ${needed}.`;
  }
  if (lower.includes('destination') && (lower.includes('media identity could not be verified')
      || lower.includes('no physical-media identity'))) {
    return PAGE_TEXTS.destinationNoIdentity;
  }
  if (lower.includes('destination') && (lower.includes('logical-volume identity')
      || lower.includes('logical-volume capacity') || lower.includes('physical-media capacity')
      || lower.includes('no logical-volume'))) {
    return PAGE_TEXTS.destinationNoVolumeIdentity;
  }
  if (lower.includes('could not be verified as a real directory')) return PAGE_TEXTS.destinationNotFolder;
  if (lower.includes('destination path must be absolute') || lower.includes('workspace path must be absolute')) {
    return PAGE_TEXTS.folderNotWhole;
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

// The message in plain form, and the exact text under "Details" when the two differ.
function worded(message) {
  const plain = plainMessage(message);
  return { message: plain, details: plain === message ? null : message };
}

// The request field whose folder a refusal is about ("outputPath",
// "imageWorkspacePath"), as the command that checked it names it; null for
// a refusal that names none.
export function refusedField(value) {
  return value && typeof value === 'object' && typeof value.field === 'string' ? value.field : null;
}

// Whether a recovery's refusal, as `describeRejection` shows it, stays for
// the folder path it was sent with: one that no retry gets past and that
// asks for another folder, of a folder the application found at that path
// (`folderFound`, from its answer to where the folder is). A path with no
// folder at it can get one, a missing folder can be made; a drive keeps its
// identity and its place beside the source.
export function refusalStays(shown, { folderFound }) {
  return !shown.retryable && shown.remedy === 'destination' && shown.heading !== MISSING_HEADING && folderFound;
}

// `remedy` names what to choose instead when trying again cannot help
// ("destination", "source" or null); "Try again" is offered only when the
// system says a retry may succeed and the cause is not one that stays.
export function describeRejection(value, { place = 'the destination drive' } = {}) {
  if (value && typeof value === 'object' && typeof value.code === 'string'
      && typeof value.message === 'string') {
    const byCode = Object.prototype.hasOwnProperty.call(ERROR_HEADINGS, value.code)
      ? ERROR_HEADINGS[value.code] : ERROR_HEADINGS.unknown;
    const cancelled = value.code === 'cancelled';
    const heading = cancelled ? byCode : (causeHeading(value.message) ?? byCode);
    const stays = cancelled ? null : permanentRemedy(value.message);
    const retryable = value.retryable === true && stays === null;
    const remedy = stays ?? (!retryable && value.code === 'sourceUnsupported' ? 'source' : null);
    return { heading, action: cancelled ? null : actionFor(value.message, place), ...worded(value.message),
      retryable, remedy };
  }
  if (typeof value === 'string') {
    if (isInternalPhrase(value)) {
      return { heading: INTERNAL_HEADING, action: null, message: null, details: value, retryable: false, remedy: null };
    }
    return { heading: causeHeading(value) ?? PLAIN_HEADING, action: actionFor(value, place), ...worded(value),
      retryable: false, remedy: permanentRemedy(value) };
  }
  if (value instanceof Error && typeof value.message === 'string') {
    return { heading: INTERNAL_HEADING, action: null, message: null, details: value.message, retryable: false,
      remedy: null };
  }
  return { heading: ERROR_HEADINGS.unknown, action: null, message: UNEXPECTED_MESSAGE, details: null, retryable: false,
    remedy: null };
}
