// Folders the application is asked to write into (a recovery's or an
// undelete's destination, a deep scan's destination and image workspace),
// as the application finds them before anything is sent: a folder that is
// not there is said in a line below its field, and the screen keeps the
// button that would send it off until the folder is there or another is
// chosen. Any other answer is left to the command's own checks, which say
// it in their words.
import { invoke } from './bridge.js';
import { el, replace, clear } from './dom.js';
import { causeHeading, MISSING_HEADING, PAGE_TEXTS } from './errors.js';

// The application's answer for the folder at `path`: `resolution` (its
// volume and free space) when it is there, else the `refusal`; `there` is
// true, false (it does not exist) or null (the answer says something else).
export async function resolveFolder(path) {
  try {
    const resolution = await invoke('resolve_source_volume', { request: { sourcePath: path } });
    return { resolution, refusal: null, there: true };
  } catch (refusal) {
    const text = typeof refusal === 'string' ? refusal : (refusal && refusal.message) || '';
    return { resolution: null, refusal, there: causeHeading(text) === MISSING_HEADING ? false : null };
  }
}

let lines = 0;

// Watches the folder field `input`: once typing pauses, on a change (a
// folder chosen with Browse…) and when the window gets the focus back
// while the folder is said missing (the person made it in a file manager,
// say). `line` goes below the field; `onChange` is called whenever
// `missing()` changes, for the screen to switch its button. `check()`
// checks the field's path now and resolves to whether it may be sent: a
// screen calls it before it asks or sends, so a path typed a moment ago is
// never sent unchecked.
export function watchFolderField(input, { onChange = () => {} } = {}) {
  lines += 1;
  const line = el('div', { class: 'advice folder-check', role: 'status', id: `folder-check-${lines}` });
  input.setAttribute('aria-describedby', `${input.getAttribute('aria-describedby') ?? ''} ${line.id}`.trim());
  let missing = false;
  // Each edit and each check takes the next number; an answer to an older
  // one is dropped.
  let run = 0;
  let newest = { run: 0, answer: Promise.resolve(true) };
  let typing = null;
  const set = (value) => {
    if (missing === value) return;
    missing = value;
    onChange(value);
  };

  async function checkPath(mine) {
    const path = input.value;
    // An empty or partial path is the command's to refuse, in its words.
    if (!path.startsWith('/')) {
      clear(line);
      set(false);
      return true;
    }
    const { there } = await resolveFolder(path);
    if (mine !== run) {
      // A later check decides; after a mere edit, its own check will.
      return newest.run > mine ? newest.answer : true;
    }
    if (there === false) {
      replace(line, el('p', { class: 'notice refusal' }, PAGE_TEXTS.destinationMissing));
      set(true);
      return false;
    }
    clear(line);
    set(false);
    return true;
  }

  function check() {
    clearTimeout(typing);
    run += 1;
    newest = { run, answer: checkPath(run) };
    return newest.answer;
  }

  input.addEventListener('input', () => {
    run += 1;
    clear(line);
    set(false);
    clearTimeout(typing);
    typing = setTimeout(check, 600);
  });
  input.addEventListener('change', () => { check(); });
  // Only a field on the screen is checked again; a form rebuilt since
  // leaves its old field out of the page.
  window.addEventListener('focus', () => { if (missing && input.isConnected) check(); });
  return { line, check, missing: () => missing };
}
