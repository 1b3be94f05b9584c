// The walks the window tests take through the page. Each reports its
// findings by beacons; the test on the other side asserts on them.
import { beacon, waitFor, $, $$, button, startsWith, click, type, screen, alertParts, alertText, pose, contrastFailures,
  visible, sleep, brokenWords, pressHeld, pressAt, place, middleOf, waitForWork, bringIntoView } from './driver.js';

async function sourcesLoaded() {
  await waitFor('the source list', () => $('#screen-sources .source-list[aria-busy="false"] .section-title'));
}

async function chooseFolder(path) {
  type($('#screen-sources input[name="folder-path"]'), path);
  click(button('Use this folder', $('#screen-sources')));
  await waitFor('the folder resolution', () => $('#screen-sources .folder-result dl') || alertParts('sources').heading);
}

function rowNames() {
  return $$('#screen-results tbody button.name').map((b) => b.textContent);
}

async function resultsSettled() {
  await waitFor('the result rows', () => $('#screen-results table[aria-busy="false"] tbody tr'));
  await sleep(100);
}

async function openResultsOfFinishedScan() {
  const done = await waitFor('the finished scan', () => {
    const card = $('#screen-progress .job-card');
    return card && button('Show results', card) ? card : null;
  }, 120000);
  beacon('progress', { status: $('.phase', done).textContent });
  await pose('progress');
  click(button('Show results', done));
  await resultsSettled();
}

// From the first page of a finished scan's results: existing files shown,
// both previews, two files ticked and recovered.
async function browseAndRecover(config) {
  const hidden = $$('#screen-results .summary dd')[3];
  beacon('results-default', { rows: rowNames(), hidden: hidden ? hidden.textContent : null });
  click($('#filter-existing'));
  await waitFor('existing files', () => rowNames().length >= 3);
  beacon('results-existing', { rows: rowNames(), markup: $$('#screen-results tbody img').length });

  const row = (name) => $$('#screen-results tbody tr').find((tr) => $('button.name', tr).textContent === name);
  click($('button.name', row(config.png)));
  const img = await waitFor('the image preview', () => {
    const i = $('#screen-results .preview img');
    return i && i.complete && i.naturalWidth > 0 ? i : null;
  });
  beacon('preview-image', { naturalWidth: img.naturalWidth, alt: img.alt });
  await pose('results');
  click($('button.name', row(config.text)));
  const pre = await waitFor('the text preview', () => $('#screen-results .preview pre'));
  beacon('preview-text', { text: pre.textContent });
  click(button('Close preview'));

  click($('input[type="checkbox"]', row(config.png)));
  click($('input[type="checkbox"]', row(config.text)));
  click(startsWith('Recover selected'));
  await waitFor('the recover screen', () => screen() === 'recover');
  type($('#screen-recover input[name="recovery-destination"]'), config.destination);
  await waitFor('the destination advice', () => $('#screen-recover .advice p:not(.loading)'));
  click(button('Recover files', $('#screen-recover')));
  const result = await waitFor('the recovery outcome', () => {
    const h = $$('#screen-recover .run h3').find((n) => n.textContent.startsWith('Recovery '));
    return h || (alertParts('recover').heading ? { textContent: alertText('recover') } : null);
  }, 120000);
  const facts = Object.fromEntries($$('#screen-recover .run dl.facts > div')
    .map((d) => [$('dt', d).textContent, $('dd', d).textContent]));
  beacon('recovered', { heading: result.textContent, facts, alert: alertParts('recover').raw });
  await pose('recover');
}

export async function quick(config) {
  await sourcesLoaded();
  beacon('sources', { disks: $$('#screen-sources li.disk').length, volumes: $$('#screen-sources li.volume').length });
  await chooseFolder(config.folder);
  await pose('sources');
  click(button('Quick scan', $('#screen-sources .folder-result')));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  await pose('newscan');
  click(button('Start scan', $('#screen-newscan')));
  await waitFor('the progress screen', () => screen() === 'progress');
  await openResultsOfFinishedScan();
  await browseAndRecover(config);
}

// A scan already in the catalog, opened from the Jobs screen.
async function openCataloguedScan() {
  await sourcesLoaded();
  click($('nav.side button[data-screen="jobs"]'));
  // The oldest job is the catalogued scan; later rows are added beside it.
  const open = await waitFor('the job list', () => $$('#screen-jobs button')
    .filter((b) => visible(b) && b.textContent.trim() === 'Open').pop());
  await pose('jobs');
  click(open);
  await resultsSettled();
}

export async function catalogued(config) {
  await openCataloguedScan();
  await browseAndRecover(config);
}

// A catalogued scan whose ticked files are not all copied, or not all under
// their own names: the Recover screen's end card and the Progress card say
// why, below the count.
export async function failedFiles(config) {
  await openCataloguedScan();
  click($('#filter-existing'));
  await waitFor('existing files', () => rowNames().length >= 3);
  const row = (name) => $$('#screen-results tbody tr').find((tr) => $('button.name', tr).textContent === name);
  for (const name of config.names.split('|')) click($('input[type="checkbox"]', row(name)));
  click(startsWith('Recover selected'));
  await waitFor('the recover screen', () => screen() === 'recover');
  type($('#screen-recover input[name="recovery-destination"]'), config.destination);
  await waitFor('the destination advice', () => $('#screen-recover .advice p:not(.loading)'));
  click(button('Recover files', $('#screen-recover')));
  const factsOf = (root) => (root ? Object.fromEntries($$('dl.facts > div', root)
    .map((d) => [$('dt', d).textContent, $('dd', d).textContent])) : {});
  const heading = await waitFor('the recovery outcome', () => $$('#screen-recover .run h3')
    .find((n) => n.textContent.startsWith('Recovery ')), 120000);
  // The reason (or the renamed files, with `awaitTerm`) is read once the
  // run has ended; a card without one is reported as it stands.
  const term = config.awaitTerm || 'Why they failed';
  await waitFor('the reason', () => factsOf($('#screen-recover .run'))[term], 10000).catch(() => null);
  beacon('recovered', { heading: heading.textContent, facts: factsOf($('#screen-recover .run')) });
  click($('nav.side button[data-screen="progress"]'));
  const card = await waitFor('the recovery card', () => $$('#screen-progress article.job-card')
    .find((c) => c.getAttribute('aria-label').startsWith('Recovery of')));
  beacon('card', { phase: $('.phase', card).textContent, facts: factsOf(card) });
}

export async function deep(config) {
  await sourcesLoaded();
  type($('#screen-sources input[name="image-path"]'), config.image);
  click(button('Deep scan of this image'));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  beacon('newscan', { deepChecked: $('#scan-kind-deep').checked, quickDisabled: $('#scan-kind-quick').disabled });
  type($('#screen-newscan input[name="deep-destination"]'), config.destination);
  click(button('Start scan', $('#screen-newscan')));
  const started = await waitFor('the scan start', () => (screen() === 'progress' ? 'progress' : alertParts('newscan').heading));
  if (started !== 'progress') {
    beacon('refused', alertParts('newscan'));
    return;
  }
  await openResultsOfFinishedScan();
  beacon('carved', { rows: rowNames().length, origins: $$('#screen-results tbody td:nth-child(5)').map((t) => t.textContent) });
  click(button('Keep Everything…'));
  await waitFor('the recover screen', () => screen() === 'recover');
  click(button('Keep Everything', $('#screen-recover .keep')));
  await waitFor('the kept result', () => $$('#screen-recover .run h3').find((n) => n.textContent === 'Everything kept')
    || alertParts('recover').heading);
  const facts = Object.fromEntries($$('#screen-recover .run dl.facts > div')
    .map((d) => [$('dt', d).textContent, $('dd', d).textContent]));
  beacon('kept', { facts, alert: alertParts('recover').raw });
  // The next deep scan's form: the folder this one filled is not offered.
  click($('nav.side button[data-screen="sources"]'));
  await sourcesLoaded();
  type($('#screen-sources input[name="image-path"]'), config.image);
  click(button('Deep scan of this image'));
  await waitFor('the second new scan screen', () => screen() === 'newscan');
  beacon('second-newscan', { destination: $('#screen-newscan input[name="deep-destination"]').value });
}

// A deep scan of an image started before a destination is chosen: the
// command's refusal as the banner under Start scan shows it.
export async function deepWithoutDestination(config) {
  await sourcesLoaded();
  type($('#screen-sources input[name="image-path"]'), config.image);
  click(button('Deep scan of this image'));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  const start = button('Start scan', $('#screen-newscan'));
  beacon('newscan', { deepChecked: $('#scan-kind-deep').checked,
    destination: $('#screen-newscan input[name="deep-destination"]').value });
  await pressHeld(start, 'start-without-destination');
  await waitFor('the refusal', () => alertParts('newscan').heading);
  const buttons = $$('#screen-newscan .alert button');
  await pose('newscan-no-destination');
  // The banner's way out puts the person in the empty field.
  const remedy = buttons.find((b) => b.textContent === 'Choose another folder');
  if (remedy) await pressHeld(remedy, 'choose-folder');
  beacon('refused', { ...alertParts('newscan'), buttons: buttons.map((b) => b.textContent), screen: screen(),
    focused: document.activeElement ? document.activeElement.name ?? '' : '' });
}

export async function folderRefusal(config) {
  await sourcesLoaded();
  await chooseFolder(config.file);
  beacon('folder-refused', alertParts('sources'));
  await pose('refusal-folder');
}

export async function destinationRefusal(config) {
  await openCataloguedScan();
  click($('#filter-existing'));
  await waitFor('existing files', () => rowNames().length >= 1);
  click($('#screen-results tbody input[type="checkbox"]:not(:disabled)'));
  click(startsWith('Recover selected'));
  await waitFor('the recover screen', () => screen() === 'recover');
  const field = $('#screen-recover input[name="recovery-destination"]');
  type(field, config.destinationFile);
  await waitFor('the destination advice', () => $('#screen-recover .advice p:not(.loading)'));
  const start = button('Recover files', $('#screen-recover'));
  const formBefore = { field: place(field), start: place(start) };
  click(start);
  await waitFor('the refusal', () => alertParts('recover').heading);
  await waitFor('the outcome line', () => $('#screen-recover .alert-outcome'), 10000);
  // The command's banner comes under the button and moves neither it nor the field.
  const region = $$('#screen-recover .alert').find((r) => r.textContent.trim() !== '');
  // A file where the folder goes can become a folder: the path keeps no
  // refusal line of its own, and Recover files stays pressable.
  const kept = $('#screen-recover .advice .refusal');
  beacon('destination-refused', { ...alertParts('recover'), outcome: $('#screen-recover .alert-outcome').textContent,
    form: { field: place(field), start: place(start) }, formBefore,
    below: String(region.getBoundingClientRect().top >= start.getBoundingClientRect().bottom),
    keptLine: kept ? kept.textContent : '', startPressable: String(!start.disabled) });
  await pose('refusal-destination');
  type(field, config.otherFolder);
  beacon('destination-refused-gone', { alert: alertText('recover') });
  // Its card on the progress screen says the same.
  click($('nav.side button[data-screen="progress"]'));
  const card = await waitFor('the recovery card', () => $$('#screen-progress .job-card')
    .find((c) => /^Recovery/.test(c.getAttribute('aria-label'))));
  beacon('destination-refused-card', { phase: $('.phase', card).textContent });
}

// Every screen at the window's size: no horizontal scrolling, readable text.
export async function layout() {
  await waitFor('the smallest window', () => window.innerWidth <= 980, 20000);
  await openCataloguedScan();
  click($('#filter-existing'));
  await waitFor('every file', () => rowNames().length >= 4);
  // Names from the disk are text: markup stays literal, direction controls show.
  const hostile = $$('#screen-results tbody button.name').find((b) => b.textContent.includes('onerror'));
  beacon('names', { rows: $$('#screen-results tbody button.name').map((b) => b.innerText),
    elements: hostile ? $$('*', hostile).map((n) => n.tagName.toLowerCase()) : null });
  const findings = {};
  for (const name of ['sources', 'newscan', 'progress', 'results', 'recover', 'jobs', 'analysis']) {
    click($(`nav.side button[data-screen="${name}"]`));
    await waitFor(`the ${name} screen`, () => screen() === name);
    await sleep(400);
    findings[name] = { scrollWidth: document.documentElement.scrollWidth, clientWidth: document.documentElement.clientWidth,
      innerWidth: window.innerWidth, contrast: contrastFailures(), broken: brokenWords() };
    await pose(name);
    // Scrolled to its end, the screen still has the sidebar beside it, from
    // the top of the window to the bottom.
    window.scrollTo(0, document.documentElement.scrollHeight);
    await sleep(200);
    const side = $('nav.side').getBoundingClientRect();
    Object.assign(findings[name], { scrolled: window.scrollY, sideTop: Math.round(side.top),
      sideBottom: Math.round(side.bottom), innerHeight: window.innerHeight });
    beacon('layout', { name, ...findings[name] });
    await pose(`small-${name}`);
    window.scrollTo(0, 0);
  }
}

// Reports focus and screen as real keys (xdotool) move through the page.
export async function watch() {
  await sourcesLoaded();
  let last = '';
  for (;;) {
    const active = document.activeElement;
    const preview = $('#screen-results .preview');
    const state = JSON.stringify({ screen: screen(), focus: active ? (active.id || active.name || active.textContent.trim().slice(0, 40)) : null,
      done: Boolean(button('Show results')),
      preview: Boolean(preview && !preview.hidden), img: Boolean($('#screen-results .preview img')),
      rows: $$('#screen-results tbody button.name').length, visibleFocus: active ? visible(active) : false });
    if (state !== last) {
      last = state;
      beacon('state', JSON.parse(state));
    }
    await sleep(100);
  }
}

// An undelete from the report's `undelete` button into `destination`;
// `confirming` sees the confirmation before it is accepted. The outcome.
async function undeleteInto(undelete, destination, confirming = async () => {}) {
  type($('#screen-analysis input[name="undelete-destination"]'), destination);
  click(undelete);
  const dialog = await waitFor('the confirmation', () => $('dialog.confirm[open]'));
  await confirming(dialog);
  click(button('Undelete', dialog));
  const done = await waitForWork('the undelete outcome', () => $$('#screen-analysis .undelete-run h3')
    .find((h) => /^Undelete (finished|failed|cancelled|incomplete)/.test(h.textContent)) || alertParts('analysis').heading);
  return { heading: done.textContent || String(done), alert: alertParts('analysis').raw,
    detail: $('#screen-analysis .undelete-run') ? $('#screen-analysis .undelete-run').innerText : '' };
}

// Analysis of a disk image and an undelete from its NTFS partition into a
// folder on a drive too small for its files: the outcome as the card says it.
export async function undeleteOntoAFullDrive(config) {
  await sourcesLoaded();
  click($('nav.side button[data-screen="analysis"]'));
  await waitFor('the analysis screen', () => screen() === 'analysis');
  type($('#screen-analysis input[name="analysis-image"]'), config.image);
  click(button('Start analysis'));
  await waitForWork('the report', () => $('#screen-analysis .report table.candidates') || alertParts('analysis').heading);
  const undelete = $$('#screen-analysis .report button').find((b) => b.textContent === 'Undelete…');
  if (!undelete) {
    beacon('no-undelete', { alert: alertParts('analysis').raw });
    return;
  }
  beacon('undeleted-short', await undeleteInto(undelete, config.destination));
}

// Analysis of a disk image, its report kept across a reload of the page, and
// an undelete from the partition that allows it.
export async function analysis(config) {
  await sourcesLoaded();
  click($('nav.side button[data-screen="analysis"]'));
  await waitFor('the analysis screen', () => screen() === 'analysis');
  if (sessionStorage.getItem('driver-phase') !== 'reloaded') {
    type($('#screen-analysis input[name="analysis-image"]'), config.image);
    // What the running card said, as phase and whether an engine line stood under it.
    const said = new Set();
    const runBox = $('#screen-analysis .analysis-run');
    const watch = new MutationObserver(() => {
      const card = $('.card', runBox);
      if (card) said.add(`${$('.phase', card).textContent}|${$('.engine-line', card)?.textContent ? 'engine line' : ''}`);
    });
    watch.observe(runBox, { childList: true, subtree: true, characterData: true, attributes: true });
    click(button('Start analysis'));
    await waitForWork('the report', () => $('#screen-analysis .report table.candidates') || alertParts('analysis').heading);
    watch.disconnect();
    beacon('analysis-card', { said: [...said] });
    beacon('report', { alert: alertParts('analysis').raw, rows: $$('#screen-analysis .report tbody tr').length,
      undelete: $$('#screen-analysis .report button').filter((b) => b.textContent === 'Undelete…').length,
      hints: $$('#screen-analysis .report tbody tr td:last-child .hint').map((p) => p.textContent),
      pointers: $$('#screen-analysis .report .deep-scan-pointer').map((p) => p.textContent),
      // Each Undelete… button whole inside its cell.
      clipped: $$('#screen-analysis .report tbody button').filter((b) => {
        const cell = b.closest('td').getBoundingClientRect();
        const box = b.getBoundingClientRect();
        return box.right > cell.right + 0.5 || box.left < cell.left - 0.5;
      }).length });
    await pose('analysis');
    sessionStorage.setItem('driver-phase', 'reloaded');
    location.reload();
    return new Promise(() => {});
  }
  sessionStorage.removeItem('driver-phase');
  const table = await waitFor('the kept report', () => $('#screen-analysis .report table.candidates'), 10000);
  beacon('report-after-reload', { rows: $$('tbody tr', table).length });
  const undelete = $$('#screen-analysis .report button').find((b) => b.textContent === 'Undelete…');
  // The destination is not there yet: put in without a keystroke's events
  // and pressed at once, it is said below its field, nothing is asked, and
  // no Undelete… is pressed until the folder is made.
  const field = $('#screen-analysis input[name="undelete-destination"]');
  const line = () => field.closest('.field').querySelector('.folder-check').textContent;
  field.value = config.destination;
  click(undelete);
  await waitFor('the missing destination\'s line', line);
  // A confirmation or a banner would be there by now.
  await sleep(500);
  beacon('undelete-missing', { line: line(), dialog: String(Boolean($('dialog.confirm[open]'))),
    disabled: String($$('#screen-analysis .report button').filter((b) => b.textContent === 'Undelete…')
      .every((b) => b.disabled)), alert: alertText('analysis'),
    focused: document.activeElement ? document.activeElement.name ?? '' : '' });
  await pose('undelete-destination-missing');
  await ask('make-folder');
  type(field, config.destination);
  await waitFor('the made folder\'s check', () => line() === '' && !undelete.disabled);
  beacon('undeleted', await undeleteInto(undelete, config.destination, async (dialog) => {
    beacon('confirm', { text: dialog.innerText });
    await pose('undelete-confirm');
  }));
  await pose('undelete');
}

// Resolves on the next press of `key` in the page: the test's signal that it
// has answered a file dialog.
function nextKey(key) {
  return new Promise((resolve) => {
    const seen = (event) => {
      if (event.key !== key) return;
      document.removeEventListener('keydown', seen, true);
      resolve();
    };
    document.addEventListener('keydown', seen, true);
  });
}

// Browse, cancel; Browse, a typed path, Open; then "Use this folder" twice
// and "Refresh drives" twice while the drive listing fails. The last answer
// shows the application is still there.
export async function browseTwice(config) {
  await waitFor('the source list', () => $('#screen-sources .source-list[aria-busy="false"]'));
  const input = $('#screen-sources input[name="folder-path"]');
  const browse = () => $('#screen-sources button[aria-label="Browse for folder"]');
  let answered = nextKey('F8');
  click(browse());
  beacon('dialog', { n: '1' });
  await answered;
  // The second dialog opens in the volume's folder (a dialog showing Recent
  // files takes no typed folder).
  type(input, config.start);
  answered = nextKey('F8');
  click(browse());
  beacon('dialog', { n: '2' });
  await Promise.race([answered, waitFor('the picked folder', () => input.value === config.folder, 120000)]);
  beacon('picked', { value: input.value });
  const use = button('Use this folder', $('#screen-sources'));
  use.click();
  use.click();
  await waitFor('the folder answer', () => alertParts('sources').heading || $('#screen-sources .folder-result dl'));
  await sleep(500);
  beacon('folder', { ...alertParts('sources'), results: $$('#screen-sources .folder-result dl').length });
  const refresh = button('Refresh drives', $('#screen-sources'));
  refresh.click();
  refresh.click();
  await waitFor('the listing', () => $('#screen-sources .source-list[aria-busy="false"] .section-title'));
  beacon('listing', { ...alertParts('sources'), drives: $$('#screen-sources li.disk').length });
  await pose('sources-after-double-clicks');
}

// What the Sources screen offers for the first stick and its volume, and the
// new scan screen that the disk's own Deep scan opens.
export async function offers() {
  await sourcesLoaded();
  const disk = $$('#screen-sources li.disk').find((li) => $('h3', li).textContent === 'SanDisk Ultra');
  const own = (root) => $$(':scope > .actions button', root);
  const names = (root) => own(root).map((b) => b.textContent.trim());
  beacon('offers', { disk: names(disk), volume: names($('li.volume', disk)) });
  click(own(disk).find((b) => b.textContent.trim() === 'Deep scan'));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  const deep = $('#scan-kind-deep');
  beacon('newscan', { deep: deep.checked, deepEnabled: !deep.disabled, quickEnabled: !$('#scan-kind-quick').disabled,
    workspace: visible($('#screen-newscan input[name="image-workspace"]')), consent: Boolean($('#ack-encryption')) });
  await pose('newscan-disk');
  // Started without the consent: nothing is sent, the box is pointed at.
  click(button('Start scan', $('#screen-newscan')));
  await waitFor('the consent notice', () => alertParts('newscan').heading);
  const ack = $('#ack-encryption');
  beacon('consent-missing', { heading: alertParts('newscan').heading, alert: $('#screen-newscan .alert').innerText,
    focused: document.activeElement === ack, invalid: ack.getAttribute('aria-invalid'), screen: screen() });
  await pose('newscan-consent-missing');
}

// Waits on the progress screen for a scan's card to end (it then offers its
// results), poses it as `shot` and opens the results; what the card said.
async function resultsOfEndedCard(what, timeoutMs, shot) {
  const card = await waitFor(what, () => {
    const c = screen() === 'progress' ? $('#screen-progress .job-card') : null;
    return c && button('Show results', c) ? c : null;
  }, timeoutMs);
  const ended = { status: $('.phase', card).textContent, card: card.innerText };
  await pose(shot);
  click(button('Show results', card));
  await resultsSettled();
  return ended;
}

// Resume from Jobs. The test holds the command's reply until the job has
// ended, so its "scan-complete" comes while the page still waits on Jobs;
// the progress card must reach its end all the same.
export async function resume(config) {
  await sourcesLoaded();
  await window.__HM__.listen('scan-complete', ({ payload }) => {
    const event = typeof payload === 'string' ? JSON.parse(payload) : payload;
    if (event.jobId !== config.jobId) return;
    beacon('completion', { screen: screen(), status: event.summary ? event.summary.status : null });
  });
  click($('nav.side button[data-screen="jobs"]'));
  const resumeButton = await waitFor('the Resume button', () => button('Resume', $('#screen-jobs')));
  await pose('jobs-resume');
  click(resumeButton);
  const ended = await resultsOfEndedCard('the resumed scan\'s end', 150000, 'progress-resumed');
  beacon('resumed', { ...ended, rows: rowNames().length });
}

// The Sources screen's own buttons of a listed disk, or of its first volume.
function listedActions(diskLabel, ofVolume) {
  const disk = $$('#screen-sources li.disk').find((li) => $('h3', li).textContent === diskLabel);
  if (!disk) throw new Error(`no disk ${diskLabel} is listed`);
  return $$(':scope > .actions button', ofVolume ? $('li.volume', disk) : disk);
}

// A whole disk's deep scan started from its own "Deep scan", to its results.
export async function diskDeep(config) {
  await sourcesLoaded();
  const offered = listedActions(config.disk, false);
  beacon('disk-offers', { offers: offered.map((b) => b.textContent.trim()) });
  click(offered.find((b) => b.textContent.trim() === 'Deep scan'));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  type($('#screen-newscan input[name="deep-destination"]'), config.destination);
  type($('#screen-newscan input[name="image-workspace"]'), config.workspace);
  const consent = $('#ack-encryption');
  if (consent && !consent.checked) click(consent);
  click(button('Start scan', $('#screen-newscan')));
  const started = await waitFor('the scan start', () => (screen() === 'progress' ? 'progress' : alertParts('newscan').heading));
  if (started !== 'progress') {
    beacon('refused', alertParts('newscan'));
    return;
  }
  const ended = await resultsOfEndedCard('the finished disk scan', 300000, 'progress-disk');
  beacon('disk-scanned', { ...ended, rows: rowNames() });
}

// The listed disk's own "Deep scan" with its folders typed and its consent
// given: its Start scan button.
async function diskDeepFilledIn(config) {
  await sourcesLoaded();
  click(listedActions(config.disk, false).find((b) => b.textContent.trim() === 'Deep scan'));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  type($('#screen-newscan input[name="deep-destination"]'), config.destination);
  type($('#screen-newscan input[name="image-workspace"]'), config.workspace);
  const consent = $('#ack-encryption');
  if (consent && !consent.checked) click(consent);
  return button('Start scan', $('#screen-newscan'));
}

// A whole disk's deep scan whose image workspace is a file, started and
// answered by held clicks: the refusal's "Choose another folder" puts the
// person in the field the command names, whatever its sentence says.
export async function workspaceNotAFolder(config) {
  await pressHeld(await diskDeepFilledIn(config), 'start-scan');
  await waitFor('the refusal', () => alertParts('newscan').heading);
  const remedy = $$('#screen-newscan .alert button').find((b) => b.textContent === 'Choose another folder');
  if (remedy) await pressHeld(remedy, 'choose-folder');
  beacon('workspace-refused', { ...alertParts('newscan'), screen: screen(), remedy: String(Boolean(remedy)),
    focused: document.activeElement ? document.activeElement.name ?? '' : '' });
}

// A whole disk's deep scan whose workspace lacks room for the image's
// journal, pressed by a held click: the refusal's banner, then what the
// progress screen and the Jobs list show.
export async function refusedForItsWorkspace(config) {
  await pressHeld(await diskDeepFilledIn(config), 'start-scan');
  const started = await waitFor('the scan start', () => (screen() === 'progress' ? 'progress' : alertParts('newscan').heading));
  beacon('start-refused', { screen: screen(), ...(started === 'progress' ? {} : alertParts('newscan')) });
  await pose('newscan-refused-for-its-workspace');
  click($('nav.side button[data-screen="progress"]'));
  await sleep(300);
  beacon('progress-cards', { cards: $$('#screen-progress .job-card').map((c) => c.innerText),
    running: Boolean(runningCard()) });
  click($('nav.side button[data-screen="jobs"]'));
  await waitFor('the job list', () => $('#screen-jobs table[aria-busy="false"]'), 30000);
  beacon('jobs-rows', { rows: $$('#screen-jobs tbody tr[data-job]').length });
}

// A mounted volume's analysis started from its own "Analyse filesystems",
// imaged first into the workspace; then an undelete from its NTFS candidate.
export async function liveAnalysis(config) {
  await sourcesLoaded();
  click(listedActions(config.disk, true).find((b) => b.textContent.trim() === 'Analyse filesystems'));
  await waitFor('the analysis screen', () => screen() === 'analysis');
  beacon('live-form', { live: $('#analysis-kind-live') ? $('#analysis-kind-live').checked : false });
  type($('#screen-analysis input[name="analysis-workspace"]'), config.workspace);
  if ($('#analysis-thorough').checked) click($('#analysis-thorough'));
  click(button('Start analysis'));
  await waitFor('the report', () => $('#screen-analysis .report table.candidates') || alertParts('analysis').heading
    || $('#screen-analysis .report .inline-alert'), 300000);
  const undelete = $$('#screen-analysis .report button').find((b) => b.textContent === 'Undelete…');
  beacon('live-report', { alert: alertParts('analysis').raw, report: $('#screen-analysis .report').innerText,
    undelete: Boolean(undelete) });
  await pose('analysis-live');
  if (!undelete) return;
  beacon('live-undeleted', await undeleteInto(undelete, config.destination));
  await pose('undelete-live');
}

// A stick without a serial number (F:): what its volume offers, then as the
// destination of a recovery: a missing folder, the folder once made, each
// said in the line below Recover files, which waits for another folder; a
// good folder lets it go. Nothing says "Recovering…".
export async function unverifiable(config) {
  await sourcesLoaded();
  const disk = $$('#screen-sources li.disk').find((li) => $('h3', li).textContent === config.disk);
  const volume = $('li.volume', disk);
  beacon('no-serial-offers', { volume: $$(':scope > .actions button', volume).map((b) => b.textContent.trim()),
    hint: $(':scope > .actions .hint', volume)?.textContent ?? null });
  window.scrollTo(0, disk.getBoundingClientRect().top + window.scrollY - 12);
  await pose('sources-no-serial');
  window.scrollTo(0, 0);
  await openCataloguedScan();
  click($('#filter-existing'));
  await waitFor('existing files', () => rowNames().length >= 1);
  click($('#screen-results tbody input[type="checkbox"]:not(:disabled)'));
  click(startsWith('Recover selected'));
  await waitFor('the recover screen', () => screen() === 'recover');
  const run = $('#screen-recover .run');
  const runTexts = [];
  new MutationObserver(() => runTexts.push(run.textContent)).observe(run, { childList: true, subtree: true });
  const field = $('#screen-recover input[name="recovery-destination"]');
  const line = () => $('#screen-recover .advice .refusal')?.textContent ?? null;
  const start = () => $$('#screen-recover button').find((b) => b.textContent === 'Recover files');
  type(field, config.destination);
  await waitFor('the missing-folder line', line);
  beacon('destination-missing', { line: line(), disabled: String(start().disabled), alert: alertText('recover') });
  await pose('destination-missing');
  // The person makes the folder, then touches the field again.
  await ask('make-folder');
  type(field, config.destination);
  await waitFor('the line of the made folder', () => line() && !line().includes('does not exist'));
  beacon('destination-made', { line: line(), disabled: String(start().disabled) });
  await pose('destination-no-serial');
  type(field, config.good);
  await waitFor('the good folder\'s advice', () => $('#screen-recover .advice p:not(.loading)') && !line());
  beacon('destination-good', { disabled: String(start().disabled), run: runTexts.join('|'), alert: alertText('recover') });
}

// Asks the test to do `what` outside the page; resolves once it has (F8).
async function ask(what, fields = {}) {
  const done = nextKey('F8');
  beacon(what, fields);
  await done;
}

// A deep scan of `config.image` into `config.destination`, started from the
// Sources screen; resolves on the progress screen.
async function startImageScan(config) {
  click($('nav.side button[data-screen="sources"]'));
  await sourcesLoaded();
  type($('#screen-sources input[name="image-path"]'), config.image);
  click(button('Deep scan of this image'));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  type($('#screen-newscan input[name="deep-destination"]'), config.destination);
  click(button('Start scan', $('#screen-newscan')));
  const started = await waitFor('the scan start', () => (screen() === 'progress' ? 'progress' : alertParts('newscan').heading));
  if (started !== 'progress') throw new Error(`the scan was refused: ${alertParts('newscan').raw}`);
}

// A deep scan whose destination fills before the engine is done: its
// Progress card, once it ends, says it stopped early and why, above its
// figures, and keeps only what a person should know under Warnings. Jobs
// says so too. Deleted from Jobs by held presses, its folder is named as
// the application left it; a second scan, whose folder the person empties
// before its delete, is deleted without naming a folder that is gone.
export async function deepStoppedEarly(config) {
  await startImageScan(config);
  const card = await waitFor('the ended card', () => $$('#screen-progress .job-card')
    .find((c) => { const p = $('.phase', c); return p && /status-/.test(p.className); }), 600000);
  const texts = $$('p, dt, summary', card).map((n) => n.textContent);
  beacon('ended', {
    phase: $('.phase', card).textContent,
    reason: ($('.stop-reason', card) || { textContent: '' }).textContent,
    order: texts,
    warnings: ($('details summary', card) || { textContent: '' }).textContent,
    warningLines: $$('details li', card).map((n) => n.textContent),
    results: Boolean($$('button', card).find((b) => b.textContent === 'Show results')),
  });
  await pose('deep-stopped-early');
  // Its delete from Jobs, pressed as a person does: the job goes, and the
  // screen says where the pictures it found stay.
  await pressHeld($('nav.side button[data-screen="jobs"]'), 'jobs');
  const row = await waitFor('the scan\'s row', () => $('#screen-jobs table[aria-busy="false"]')
    && $('#screen-jobs tbody tr[data-job]'), 30000);
  beacon('jobs-row', { status: row.children[2].textContent, source: row.children[1].textContent });
  await pose('jobs-stopped-early');
  await deleteFromJobs(row);
  beacon('deleted', { notice: await waitFor('the notice', () => alertText('jobs'), 30000),
    tone: ($('#screen-jobs .alert .alert-box') || { className: '' }).className });
  await pose('jobs-deleted');

  // A second scan, of a small image into another folder; the person
  // empties its folder, then deletes it.
  await startImageScan({ image: config.small, destination: config.other });
  await waitFor('the second scan\'s end', () => $$('#screen-progress .job-card .phase')
    .find((p) => /status-done/.test(p.className)), 600000);
  await pressHeld($('nav.side button[data-screen="jobs"]'), 'jobs-again');
  const second = await waitFor('the second row', () => $('#screen-jobs table[aria-busy="false"]')
    && $('#screen-jobs tbody tr[data-job]'), 30000);
  const [job] = await window.__HM__.invoke('list_scan_jobs', { limit: 1 });
  beacon('emptied-row', { status: second.children[2].textContent });
  await ask('empty-folder', { folder: job.workingOutputPath });
  await deleteFromJobs(second);
  await sleep(1000);
  beacon('deleted-emptied', { alert: alertText('jobs'), rows: $$('#screen-jobs tbody tr[data-job]').length });
}

// Delete of a Jobs row by held presses: its button, then the confirmation.
async function deleteFromJobs(row) {
  await pressHeld(button('Delete', row), 'delete');
  const dialog = await waitFor('the confirmation', () => $('dialog.confirm[open]'));
  await pressHeld(button('Delete job', dialog), 'confirm');
  await waitFor('the row gone', () => !row.isConnected || !$('#screen-jobs').contains(row), 30000);
}

// Counts progress events and the page's real mouse presses, so a
// held click can say how many events came while the button was held.
const flow = { events: 0, down: null, up: null };
async function countEvents() {
  for (const name of ['scan-progress', 'recovery-progress']) await window.__HM__.listen(name, () => { flow.events += 1; });
  const seen = (e) => ({ events: flow.events, at: performance.now(), real: e.isTrusted, target: e.target });
  document.addEventListener('mousedown', (e) => { flow.down = seen(e); }, true);
  document.addEventListener('mouseup', (e) => { flow.up = seen(e); }, true);
}

// Asks the test for a held click (a real pointer: down, a pause, up) on
// `node` once events have flowed for a while; what the press saw. The test
// holds the button down until this page has taken two events after the
// press ("held"), however slowly a loaded machine hands them over, so every
// press is held across re-drawn cards.
// `outrun`, when given, tells that the run has ended (no events come then):
// a press not yet made is not made, one held is let go at once.
async function heldClick(name, find, outrun = null) {
  const from = flow.events;
  const outran = () => Boolean(outrun && outrun());
  await waitFor('events flowing', () => flow.events >= from + 5 || outran(), 30000);
  const node = await waitFor(`the ${name} button`, () => find() || (outran() ? 'outran' : null), 10000);
  if (node === 'outran') return { outran: true };
  node.scrollIntoView({ block: 'center' });
  const r = node.getBoundingClientRect();
  flow.down = null;
  flow.up = null;
  beacon('press', { name, x: String(Math.round(r.left + r.width / 2)), y: String(Math.round(r.top + r.height / 2)),
    holdUntil: 'held' });
  await waitFor('the press', () => flow.down, 30000);
  await waitFor('two events while the button is held',
    () => flow.events >= flow.down.events + 2 || outran(), 30000);
  beacon('held', { name });
  await waitFor('the held click', () => flow.up, 30000);
  return { real: flow.down.real && flow.up.real, heldMs: Math.round(flow.up.at - flow.down.at),
    eventsWhileHeld: flow.up.events - flow.down.events };
}

// The card of the progress screen once its scan has ended; an error when a
// held click did not end it.
function cancelledCard() {
  return waitFor('the cancelled card (the held click did not cancel the scan)', () => {
    const c = $('#screen-progress .job-card');
    return c && !$$('button', c).some((b) => b.textContent === 'Cancel scan') ? c : null;
  }, 15000);
}

// The running card of the progress screen.
function runningCard() {
  return $$('#screen-progress .job-card').find((c) => button('Cancel scan', c)) || null;
}

// Every Cancel while events flow, pressed by a real pointer held 150 ms: on
// the progress screen, on the Jobs screen, and on the progress screen that a
// reload during a scan opens on.
export async function heldCancels(config) {
  await countEvents();
  if (sessionStorage.getItem('driver-phase') !== 'reloaded') {
    await startImageScan(config);
    await waitFor('the engine\'s figures', () => runningCard() && /Recovering/.test($('.phase', runningCard()).textContent), 30000);
    // Past several of the scan's periodic re-checks of its destination
    // (every 3 s): a fixture that disagrees with the machine ends it here.
    await sleep(10000);
    beacon('ran-ten-seconds', { running: String(Boolean(runningCard())),
      phase: runningCard() ? $('.phase', runningCard()).textContent : $('#screen-progress .job-card').innerText });
    await pose('held-cancel-running');
    const press = await heldClick('progress', () => button('Cancel scan', runningCard()));
    const ended = await cancelledCard();
    beacon('progress-cancel', { ...press, status: $('.phase', ended).textContent });
    await pose('held-cancel-progress');

    await startImageScan(config);
    click($('nav.side button[data-screen="jobs"]'));
    const cancelInRow = () => $$('#screen-jobs tbody tr').map((tr) => button('Cancel', tr)).find(Boolean);
    const row = (await waitFor('the running row', cancelInRow, 30000)).closest('tr');
    const jobPress = await heldClick('jobs', cancelInRow);
    // No Refresh: the row follows the job's end by itself.
    await waitFor('the cancelled row (the held click did not cancel the scan)',
      () => /Cancelled/.test($('td:nth-child(3)', row).textContent) && !button('Cancel', row), 15000);
    beacon('jobs-cancel', { ...jobPress, status: $('td:nth-child(3)', row).textContent,
      actions: $$('button', row).map((b) => b.textContent) });
    await pose('held-cancel-jobs');

    await startImageScan(config);
    await waitFor('the running card', runningCard);
    sessionStorage.setItem('driver-phase', 'reloaded');
    location.reload();
    return new Promise(() => {});
  }
  sessionStorage.removeItem('driver-phase');
  await waitFor('the running card after the reload', runningCard, 30000);
  beacon('reloaded', { screen: screen() });
  await pose('reload-during-scan');
  const press = await heldClick('reloaded', () => button('Cancel scan', runningCard()));
  const ended = await cancelledCard();
  beacon('reloaded-cancel', { ...press, status: $('.phase', ended).textContent });
}

// A thorough analysis of a blank image, which the engine searches for far
// longer than the walk takes: Cancel analysis keeps its place while the
// engine's line changes, a held press of Start analysis starts no second
// run, and Cancel takes a held press.
export async function analysisInPlace(config) {
  await sourcesLoaded();
  click($('nav.side button[data-screen="analysis"]'));
  await waitFor('the analysis screen', () => screen() === 'analysis');
  type($('#screen-analysis input[name="analysis-image"]'), config.image);
  const start = button('Start analysis', $('#screen-analysis'));
  click(start);
  const runBox = $('#screen-analysis .analysis-run');
  const cancel = () => button('Cancel analysis', runBox);
  await waitFor('the running card', () => cancel() || alertParts('analysis').heading
    || $('#screen-analysis .report table'), 30000);
  if (!cancel()) throw new Error(`no running card: ${alertParts('analysis').raw || 'a report came'}`);
  const lines = new Set();
  const tops = new Set();
  const look = () => {
    if (!cancel()) return;
    tops.add(Math.round(cancel().getBoundingClientRect().top));
    lines.add($('.engine-line', runBox).textContent);
  };
  const watch = new MutationObserver(look);
  watch.observe(runBox, { childList: true, subtree: true, characterData: true });
  look();
  // The engine's screen lines come by event as its search redraws them.
  let engineLines = 0;
  await window.__HM__.listen('filesystem-progress', ({ payload }) => {
    if (payload && payload.message) engineLines += 1;
  });
  await waitFor('the engine\'s lines', () => engineLines >= 3, 120000);
  await sleep(1000);
  const line = $('.engine-line', runBox);
  const startDisabled = start.disabled;
  const released = new Promise((resolve) => document.addEventListener('mouseup', resolve, { once: true, capture: true }));
  pressHeld(start, 'start-again');
  await Promise.race([released, sleep(5000)]);
  await sleep(1500);
  look();
  const jobs = await window.__HM__.invoke('list_scan_jobs', { limit: 100 });
  await pose('analysis-in-place');
  watch.disconnect();
  beacon('in-place', { tops: [...tops], lines: [...lines].slice(-3), engineLines: String(engineLines), lineHeight: String(Math.round(line.getBoundingClientRect().height)),
    startDisabled: String(startDisabled), jobs: String(jobs.length),
    running: String(jobs.filter((j) => ['queued', 'scanning', 'indexing'].includes(j.status)).length),
    cards: String($$('.card', runBox).length) });
  await pressHeld(cancel(), 'cancel-analysis');
  await waitFor('the cancelled analysis', () => !$('.card', runBox), 30000);
  beacon('cancelled', { startDisabled: String(start.disabled) });
}

// A thorough analysis of a large disk holding one NTFS partition, started
// and cancelled by held presses: the running card's status line read once a
// second, and every status the page was sent with the analysis's progress.
export async function analysisStatusLine(config) {
  const messages = new Set();
  await window.__HM__.listen('filesystem-progress', ({ payload }) => {
    if (payload && typeof payload.message === 'string') messages.add(payload.message);
  });
  await sourcesLoaded();
  click($('nav.side button[data-screen="analysis"]'));
  await waitFor('the analysis screen', () => screen() === 'analysis');
  type($('#screen-analysis input[name="analysis-image"]'), config.image);
  const runBox = $('#screen-analysis .analysis-run');
  const cancel = () => button('Cancel analysis', runBox);
  await pressHeld(button('Start analysis', $('#screen-analysis')), 'start');
  await waitFor('the running card', () => cancel() || alertParts('analysis').heading, 30000);
  if (!cancel()) throw new Error(`no running card: ${alertParts('analysis').raw}`);
  // The line is empty until the engine's first status with a word in it:
  // only what it shows is sampled, so an engine slow to start on a loaded
  // machine is not read as debris (debris shown is never empty).
  const samples = [];
  for (let i = 0; i < 30 && samples.length < 15 && cancel(); i += 1) {
    await sleep(1000);
    const line = $('.engine-line', runBox);
    if (line && line.textContent !== '' && cancel()) samples.push(line.textContent);
  }
  await pose('analysis-status-line');
  beacon('sampled', { samples, phase: ($('.phase', runBox) || { textContent: '' }).textContent, messages: [...messages] });
  if (cancel()) {
    await pressHeld(cancel(), 'cancel');
    await waitFor('the cancelled analysis', () => !$('.card', runBox), 30000);
  }
}

// Seconds of a "Time left" text ("1 min 22 s", "under a second"), or null.
function secondsOf(text) {
  if (!text) return null;
  if (text === 'under a second') return 0;
  let total = 0;
  for (const [, n, unit] of text.matchAll(/(\d+) (h|min|s)\b/g)) total += Number(n) * { h: 3600, min: 60, s: 1 }[unit];
  return total;
}

// A deep scan of a nearly blank image served by a file system the test can
// hold: the engine reads it once looking for headers (pass 0), again to
// recover (pass 1), and once more for what is left (pass 2), each time
// through the file system. The reads are held a few seconds late in pass 0,
// so the time left is known before the first change however fast the
// machine reads.
// What the card said, figure by figure, across each pass change.
export async function deepPasses(config) {
  await startImageScan(config);
  const card = await waitFor('the running card', runningCard, 30000);
  const fact = (term) => {
    const row = $$('dl.facts > div', card).find((d) => !d.hidden && $('dt', d).textContent === term);
    return row ? $('dd', row).textContent : null;
  };
  const seen = [];
  const look = () => {
    if (!card.isConnected) return;
    const said = { phase: $('.phase', card).textContent, left: fact('Time left'), read: fact('Data read'),
      bar: String($('progress', card).value ?? '') };
    const last = seen[seen.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(said)) seen.push(said);
  };
  const watch = new MutationObserver(look);
  watch.observe(card, { childList: true, subtree: true, characterData: true, attributes: true });
  const passOf = (x) => Number((/, pass (\d+)$/.exec(x.phase) || [0, 0])[1]);
  await waitForWork('pass 0 read mostly', () => Number($('progress', card).value) >= 80 || !card.isConnected);
  await holdSource(true);
  await sleep(4000);
  await holdSource(false);
  await waitForWork('the scan\'s end', () => !card.isConnected || !button('Cancel scan', card));
  watch.disconnect();
  // The last figure of each pass and the first of the next, at both
  // changes: fields "leftBefore1" … "barAfter2", by the pass changed to.
  const fields = { phases: [...new Set(seen.map((x) => x.phase))] };
  for (const to of [1, 2]) {
    const before = seen.filter((x) => passOf(x) === to - 1 && x.left).pop() ?? null;
    const after = seen.find((x) => passOf(x) === to && x.left) ?? null;
    Object.assign(fields, { [`before${to}`]: JSON.stringify(before), [`after${to}`]: JSON.stringify(after),
      [`leftBefore${to}`]: String(before ? secondsOf(before.left) : ''),
      [`leftAfter${to}`]: String(after ? secondsOf(after.left) : ''),
      [`barBefore${to}`]: before ? before.bar : '', [`barAfter${to}`]: after ? after.bar : '' });
  }
  beacon('pass-change', fields);
}

// Asks the test to hold the reads of its held file (`on`), or to let them
// go on; resolves once it has (F8).
async function holdSource(on) {
  const done = nextKey('F8');
  beacon(on ? 'hold-source' : 'release-source');
  await done;
}

// A held press of a recovery's Cancel (`find`) while the run waits on the
// held file; once the press took (the button says so) and its command has
// reached the application, the reads go on and the run ends. A command
// answered after the cancel was sent was run after it: the window runs both
// on its one thread, in order.
async function cancelHeldRecovery(name, find) {
  const press = await heldClick(name, find);
  try {
    await waitFor('the press taken', () => !find(), 10000);
  } catch (error) {
    // Where the press and the release landed, for the failure.
    const where = (m) => (m && m.target ? `${m.target.tagName} "${(m.target.textContent || '').trim().slice(0, 30)}"`
      + ` connected=${m.target.isConnected}` : 'nothing');
    throw new Error(`${error.message}: down on ${where(flow.down)}, up on ${where(flow.up)}`);
  }
  await window.__HM__.invoke('get_app_status', {});
  await holdSource(false);
  return press;
}

// A recovery of every file of the catalogued scan into `folder`, started
// from Results with the held file held; resolves on the running Recover
// screen.
async function startHeldRecovery(folder, press = null) {
  click($('nav.side button[data-screen="results"]'));
  await resultsSettled();
  click(button('Select all matching'));
  click(await waitFor('the recover button', () => startsWith('Recover selected')));
  await waitFor('the recover screen', () => screen() === 'recover');
  if (folder !== null) type($('#screen-recover input[name="recovery-destination"]'), folder);
  await waitFor('the destination advice', () => $('#screen-recover .advice p:not(.loading)'));
  await holdSource(true);
  const start = button('Recover files', $('#screen-recover'));
  if (press) await pressHeld(start, press);
  else click(start);
  await waitFor('the running recovery', () => button('Cancel recovery', $('#screen-recover .run')));
}

// Cancel of a running recovery pressed by a real pointer held 150 ms while
// events flow: on the Recover screen, then on the recovery's card of the
// progress screen. Each run waits on the held file until the press is done,
// and ends cancelled.
export async function heldRecoveryCancels(config) {
  if (sessionStorage.getItem('driver-phase') === 'reloaded') {
    sessionStorage.removeItem('driver-phase');
    await recoverAgainAfterReload();
    return;
  }
  await countEvents();
  await openCataloguedScan();
  click($('#filter-existing'));
  await waitFor('every file', () => rowNames().length >= 3);
  for (const where of ['recover', 'progress']) {
    await startHeldRecovery(`${config.destination}/${where}`);
    let find = () => button('Cancel recovery', $('#screen-recover .run'));
    let ended = () => $$('#screen-recover .run h3').find((h) => /^Recovery (cancelled|finished)/.test(h.textContent));
    if (where === 'progress') {
      click($('nav.side button[data-screen="progress"]'));
      const card = () => $$('#screen-progress .job-card').find((c) => /^Recovery/.test(c.getAttribute('aria-label')));
      find = () => button('Cancel recovery', card());
      ended = () => (card() && !$$('button', card()).some((b) => b.textContent === 'Cancel recovery') ? $('.phase', card()) : null);
    }
    const press = await cancelHeldRecovery(`${where}-recovery`, find);
    const status = await waitFor('the cancelled recovery (the held click did not cancel it)', ended, 15000);
    const outcome = status.closest('.job-card, .run');
    beacon(`${where}-recovery-cancel`, { ...press, status: status.textContent,
      facts: JSON.stringify(Object.fromEntries($$('dl.facts > div', outcome).map((d) => [$('dt', d).textContent, $('dd', d).textContent]))),
      buttons: $$('button', outcome).map((b) => b.textContent) });
    await pose(`held-cancel-recovery-${where}`);
  }
  sessionStorage.setItem('driver-phase', 'reloaded');
  location.reload();
  return new Promise(() => {});
}

// After a reload the page holds no selection: Recover again on Jobs opens
// the Recover screen with what the stopped run left, into its folder.
async function recoverAgainAfterReload() {
  await sourcesLoaded();
  click($('nav.side button[data-screen="jobs"]'));
  const again = await waitFor('Recover again', () => $$('#screen-jobs button')
    .find((b) => visible(b) && b.textContent === 'Recover again' && !b.disabled), 30000);
  await pressHeld(again, 'recover-again');
  await waitFor('the next screen', () => screen() !== 'jobs', 30000);
  beacon('again-after-reload', { screen: screen(), intro: $('#screen-recover .recover-intro').textContent,
    field: $('#screen-recover input[name="recovery-destination"]').value });
  await pose('recover-again-after-reload');
}

// The facts of the Recover screen's outcome, by term.
// A running recovery's figures and bar, once a progress record is shown
// (and `until` holds of them).
async function runningFigures(until = () => true) {
  const figures = () => ({ ...runFacts(), bar: $('#screen-recover .run progress')?.value ?? '' });
  await waitFor('the running figures', () => /\d+ of /.test(figures().Files ?? '') && until(figures()), 30000);
  return figures();
}

function runFacts() {
  return Object.fromEntries($$('#screen-recover .run dl.facts > div').map((d) => [$('dt', d).textContent, $('dd', d).textContent]));
}

// A recovery of every file of the catalogued scan, started by a held press
// while the machine runs 24 busy loops, its last file held: while the run
// waits on it, the Recover screen's figures come to show the files before
// it, each progress record the page was sent shown as it came, also after
// the person went to Progress and back. What was sent and shown, with the
// times (ms since 1970) they came, is reported.
export async function recoveryUnderLoad(config) {
  const sent = [];
  const shown = [];
  await window.__HM__.listen('recovery-progress', ({ payload }) => {
    if (payload && payload.completed !== null) sent.push({ at: Date.now(), completed: payload.completed, total: payload.total });
  });
  await openCataloguedScan();
  click($('#filter-existing'));
  await waitFor('every file', () => rowNames().length >= 3);
  click(button('Select all matching'));
  click(await waitFor('the recover button', () => startsWith('Recover selected')));
  await waitFor('the recover screen', () => screen() === 'recover');
  type($('#screen-recover input[name="recovery-destination"]'), config.destination);
  await waitFor('the destination advice', () => $('#screen-recover .advice p:not(.loading)'));
  await holdSource(true);
  await ask('load-on');
  const run = $('#screen-recover .run');
  const look = () => {
    const files = runFacts().Files;
    if (files && (!shown.length || shown[shown.length - 1].files !== files)) shown.push({ at: Date.now(), files });
  };
  const watch = new MutationObserver(look);
  watch.observe(run, { childList: true, subtree: true, characterData: true });
  await pressHeld(button('Recover files', $('#screen-recover')), 'recover');
  // The run cannot end while its last file is held: the figures of the
  // files before it must come now, not with its end.
  const before = await waitFor('the figures of the files before the held one', () => {
    const m = /^(\d+) of (\d+)$/.exec(runFacts().Files ?? '');
    return m && Number(m[1]) >= Number(config.before) ? m[0] : null;
  });
  beacon('while-held', { files: before, written: runFacts().Written, heading: $('h3', run).textContent,
    sent: sent.length ? sent[sent.length - 1] : null });
  await pose('recovery-under-load');
  // The person looks at Progress and comes back while the run waits: the
  // Recover screen asks the window nothing that would hold the run's
  // records up (a marker command says when this was).
  await pressHeld($('nav.side button[data-screen="progress"]'), 'progress');
  await waitFor('the progress screen', () => screen() === 'progress');
  await pressHeld($('nav.side button[data-screen="recover"]'), 'back');
  await waitFor('the recover screen', () => screen() === 'recover');
  await sleep(1000);
  beacon('back-while-held', { files: runFacts().Files, heading: $('h3', run).textContent });
  await window.__HM__.invoke('get_macos_helper_status', {});
  await ask('load-off');
  await holdSource(false);
  const ended = await waitFor('the end of the run', () => $$('#screen-recover .run h3')
    .find((h) => /^Recovery (cancelled|finished)/.test(h.textContent)) || alertParts('recover').heading, 120000);
  watch.disconnect();
  beacon('under-load', { ended: ended.textContent ?? String(ended), sent, shown });
}

// A recovery of every file, stopped by a held Cancel once the test has seen
// two pictures copied (the run then waits on the held third); Recover again
// from Jobs into the same folder, its pre-check, and the run to its end.
export async function recoverAgain(config) {
  await countEvents();
  await openCataloguedScan();
  click($('#filter-existing'));
  await waitFor('every file', () => rowNames().length >= 6);
  await startHeldRecovery(config.destination, 'recover');
  const copied = nextKey('F8');
  beacon('await-copied');
  await copied;
  beacon('running', await runningFigures());
  await cancelHeldRecovery('cancel', () => button('Cancel recovery', $('#screen-recover .run')));
  const stopped = await waitFor('the stopped recovery',
    () => $$('#screen-recover .run h3').find((h) => /^Recovery (cancelled|finished)/.test(h.textContent)), 60000);
  beacon('stopped', { heading: stopped.textContent, facts: runFacts() });
  await pose('recover-again-stopped');

  click($('nav.side button[data-screen="jobs"]'));
  const again = await waitFor('Recover again', () => $$('#screen-jobs button')
    .find((b) => visible(b) && b.textContent === 'Recover again' && !b.disabled), 30000);
  await pose('recover-again-jobs');
  await pressHeld(again, 'recover-again');
  await waitFor('the recover screen', () => screen() === 'recover');
  const lines = () => $$('#screen-recover .advice p');
  await waitFor('the pre-check', () => lines().length && !lines().some((p) => p.classList.contains('loading')), 30000);
  beacon('again-advice', { field: $('#screen-recover input[name="recovery-destination"]').value,
    lines: lines().map((p) => p.textContent).join('\n'), startEnabled: Boolean(button('Recover files', $('#screen-recover'))) });
  await pose('recover-again-advice');
  // The stopped run's outcome stays on screen until the new run replaces it.
  const before = $('#screen-recover .run h3');
  await pressHeld(button('Recover files', $('#screen-recover')), 'recover-rest');
  const finished = await waitFor('the finished recovery', () => $$('#screen-recover .run h3')
    .find((h) => h !== before && /^Recovery (cancelled|finished)/.test(h.textContent)) || alertParts('recover').heading,
  120000);
  beacon('finished', { heading: finished.textContent ?? String(finished), facts: runFacts(), alert: alertText('recover') });
  await pose('recover-again-finished');
  const fresh = await waitFor('the advice after the run', () => lines().find((p) => /nothing is left/.test(p.textContent)),
    30000).catch(() => null);
  beacon('advice-after-again', { lines: lines().map((p) => p.textContent).join('\n'), fresh: Boolean(fresh) });
  click($('nav.side button[data-screen="results"]'));
  const header = await waitFor('the results header', () => screen() === 'results'
    && $('#screen-results .results-header').textContent);
  beacon('results-after-again', { header });
}

// A recovery of every file held at the test's held file, the page reloaded
// while it waits; the run found running is followed on the Recover screen of
// its scan (opened from Jobs), the destination typed there; then the file is
// let go. At the run's end the screen reads the job and the folder again.
export async function reloadMidRecovery(config) {
  const lines = () => {
    const shown = $$('#screen-recover .advice p');
    return shown.length && !shown.some((p) => p.classList.contains('loading')) ? shown.map((p) => p.textContent).join('\n') : null;
  };
  const field = () => $('#screen-recover input[name="recovery-destination"]');
  if (sessionStorage.getItem('driver-phase') !== 'reloaded') {
    await openCataloguedScan();
    click($('#filter-existing'));
    await waitFor('every file', () => rowNames().length >= 4);
    await startHeldRecovery(config.destination);
    sessionStorage.setItem('driver-phase', 'reloaded');
    location.reload();
    return new Promise(() => {});
  }
  sessionStorage.removeItem('driver-phase');
  // A reload while a recovery runs opens on its progress.
  await waitFor('the progress screen', () => screen() === 'progress', 30000);
  click($('nav.side button[data-screen="jobs"]'));
  const open = await waitFor('the Open button', () => $$(`#screen-jobs tbody tr[data-job="${config.jobId}"] button`)
    .find((b) => b.textContent === 'Open'), 30000);
  click(open);
  await resultsSettled();
  const headerDuring = $('#screen-results .results-header').textContent;
  click($('nav.side button[data-screen="recover"]'));
  await waitFor('the run found running', () => button('Cancel recovery', $('#screen-recover .run')), 30000);
  type(field(), config.destination);
  const during = await waitFor('the advice during the run', lines, 30000);
  beacon('during', { header: headerDuring, lines: during });
  await pose('reloaded-recovery-running');
  await holdSource(false);
  const ended = await waitFor('the run\'s end', () => $$('#screen-recover .run h3')
    .find((h) => /^Recovery (finished|cancelled)/.test(h.textContent)), 120000);
  const after = await waitFor('the advice read again', () => (lines() !== during ? lines() : null), 30000)
    .catch(() => lines());
  const figures = (root) => $$('dl.facts dd', root).map((d) => d.textContent);
  beacon('after', { heading: ended.textContent, lines: after, figures: figures($('#screen-recover .run')) });
  await pose('reloaded-recovery-ended');
  // What a check of the folder says now, asked afresh.
  type(field(), '');
  type(field(), config.destination);
  beacon('fresh', { lines: await waitFor('the fresh advice', lines, 30000) });
  click($('nav.side button[data-screen="results"]'));
  await waitFor('the results screen', () => screen() === 'results');
  beacon('results-after', { header: $('#screen-results .results-header').textContent });
  // The Progress screen's card of the run says the same.
  click($('nav.side button[data-screen="progress"]'));
  const card = await waitFor('the ended recovery\'s card', () => $$('#screen-progress article.job-card')
    .find((c) => /^Recovery of /.test(c.getAttribute('aria-label') || '') && $('.phase', c)
      && /^Recovery (finished|cancelled)/.test($('.phase', c).textContent)), 30000);
  beacon('progress-after', { phase: $('.phase', card).textContent, figures: figures(card) });
}

// The first quick scan of a session, then what a person meets next: the
// Results screen opened from the sidebar, a search that matches nothing,
// the Recover screen's same-drive refusal, and the analysis form's banner.
// Presses are held clicks of the real pointer.
export async function firstScan(config) {
  await sourcesLoaded();
  await chooseFolder(config.folder);
  click(button('Quick scan', $('#screen-sources .folder-result')));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  click(button('Start scan', $('#screen-newscan')));
  const card = await waitFor('the finished scan', () => {
    const c = screen() === 'progress' ? $('#screen-progress .job-card') : null;
    return c && button('Show results', c) ? c : null;
  }, 120000);
  beacon('scanned', { facts: Object.fromEntries($$('dl.facts > div', card)
    .map((d) => [$('dt', d).textContent, $('dd', d).textContent])) });
  await pose('first-scan-progress');

  await pressHeld($('nav.side button[data-screen="results"]'), 'results');
  await waitFor('the results', () => screen() === 'results');
  await resultsSettled();
  beacon('results', { alert: alertText('results'), header: $('#screen-results .results-header').textContent,
    rows: rowNames() });
  await pose('first-scan-results');

  type($('#filter-search'), config.nothing);
  await waitFor('no match', () => $$('#screen-results tbody td').some((td) => td.textContent === 'No files match these filters.'));
  await resultsSettled();
  const selectAll = $$('#screen-results button').find((b) => b.textContent === 'Select all matching');
  // A disabled button takes no click: the press ends with its release, or
  // in the time a press takes on a loaded machine.
  const released = new Promise((resolve) => document.addEventListener('mouseup', resolve, { once: true, capture: true }));
  pressHeld(selectAll, 'select-all-of-none');
  await Promise.race([released, sleep(5000)]);
  await sleep(300);
  beacon('none-matching', { selectAll: selectAll.disabled,
    recover: $$('#screen-results button').find((b) => b.textContent === 'Recover selected…').disabled,
    count: $('#screen-results .selection-count').textContent });
  await pose('select-all-of-none');
  click($('nav.side button[data-screen="recover"]'));
  await waitFor('the recover screen', () => screen() === 'recover');
  beacon('recover-of-none', { start: $$('#screen-recover button').find((b) => b.textContent === 'Recover files').disabled,
    intro: $('#screen-recover .recover-intro').textContent });

  click($('nav.side button[data-screen="results"]'));
  type($('#filter-search'), '');
  click($('#filter-existing'));
  await waitFor('the notes', () => rowNames().includes(config.text));
  await resultsSettled();
  const row = $$('#screen-results tbody tr').find((tr) => $('button.name', tr).textContent === config.text);
  click($('input[type="checkbox"]', row));
  click(startsWith('Recover selected'));
  await waitFor('the recover screen', () => screen() === 'recover');
  const field = $('#screen-recover input[name="recovery-destination"]');
  const start = () => $$('#screen-recover button').find((b) => b.textContent === 'Recover files');
  // The folder's last letter typed by a person (real keys): the field keeps
  // the focus and its edit, which the press of the button then ends.
  type(field, config.sameDrive.slice(0, -1));
  field.focus();
  let edits = 0;
  field.addEventListener('input', () => { edits += 1; });
  await ask('edit-destination');
  const line = await waitFor('the same-drive line again',
    () => field.value === config.sameDrive && start().disabled && $('#screen-recover .advice .refusal'));
  // Recover files waits for another folder: a held press of it does nothing.
  // Whether it comes free at any moment of the press, however fast the
  // folder's check answers.
  let freed = false;
  const watch = new MutationObserver(() => { if (!start().disabled) freed = true; });
  watch.observe(start(), { attributes: true, attributeFilter: ['disabled'] });
  const releasedOnStart = new Promise((resolve) => document.addEventListener('mouseup', resolve, { once: true, capture: true }));
  pressHeld(start(), 'recover-same-drive');
  await Promise.race([releasedOnStart, sleep(5000)]);
  await sleep(300);
  watch.disconnect();
  beacon('same-drive', { line: line.textContent, disabled: String(start().disabled), alert: alertText('recover'),
    run: $('#screen-recover .run').textContent, freed: String(freed), edits: String(edits),
    focused: String(document.activeElement === field) });
  await pose('recover-same-drive');
  type(field, config.otherDrive);
  await waitFor('the other drive\'s line', () => $('#screen-recover .advice p:not(.loading)'));
  beacon('same-drive-gone', { alert: alertText('recover'), disabled: String(start().disabled) });

  click($('nav.side button[data-screen="analysis"]'));
  await waitFor('the analysis screen', () => screen() === 'analysis');
  const image = $('#screen-analysis input[name="analysis-image"]');
  const startAnalysis = $$('#screen-analysis button').find((b) => b.textContent === 'Start analysis');
  const analysisBefore = { field: place(image), start: place(startAnalysis) };
  await pressHeld(startAnalysis, 'analysis-empty');
  await waitFor('the analysis banner', () => alertParts('analysis').heading);
  const region = $$('#screen-analysis .alert').find((r) => r.textContent.trim() !== '');
  beacon('analysis-banner', { heading: alertParts('analysis').heading, field: place(image), start: place(startAnalysis),
    formBefore: analysisBefore, below: String(region.getBoundingClientRect().top >= startAnalysis.getBoundingClientRect().bottom) });
  await pose('analysis-banner');
  type(image, config.nothing);
  beacon('analysis-banner-gone', { alert: alertText('analysis') });

  // The scan deleted from Jobs leaves no card on the Progress screen.
  click($('nav.side button[data-screen="jobs"]'));
  const remove = await waitFor('the Delete button', () => $$('#screen-jobs tbody button')
    .find((b) => b.textContent === 'Delete'), 30000);
  click(remove);
  click(await waitFor('the confirmation', () => $$('dialog.confirm button').find((b) => b.textContent === 'Delete job')));
  await waitFor('the row gone', () => !$$('#screen-jobs tbody button').some((b) => b.textContent === 'Delete'), 30000);
  click($('nav.side button[data-screen="progress"]'));
  await waitFor('the progress screen', () => screen() === 'progress');
  beacon('deleted', { cards: String($$('#screen-progress .job-card').length), text: $('#screen-progress').innerText });
}

// An analysis of `config.image` to its report; then, in the application
// started again ("restarted"), the analysis screen opened by a held press:
// what it shows before anything is asked of it.
export async function analysisRestart(config) {
  await sourcesLoaded();
  if (config.phase !== 'restarted') {
    click($('nav.side button[data-screen="analysis"]'));
    await waitFor('the analysis screen', () => screen() === 'analysis');
    type($('#screen-analysis input[name="analysis-image"]'), config.image);
    click(button('Start analysis'));
    await waitFor('the report', () => $('#screen-analysis .report .card') || alertParts('analysis').heading, 60000);
    beacon('first-report', { report: $('#screen-analysis .report').innerText, alert: alertText('analysis') });
    return;
  }
  await pressHeld($('nav.side button[data-screen="analysis"]'), 'analysis');
  await waitFor('the analysis screen', () => screen() === 'analysis');
  await sleep(500);
  beacon('restarted', { report: $('#screen-analysis .report').innerText, alert: alertText('analysis'),
    field: $('#screen-analysis input[name="analysis-image"]').value,
    earlier: $$('#screen-analysis .earlier li').map((li) => li.textContent) });
  await pose('analysis-after-restart');
}

// A job row of the Jobs screen, read after the list settles: its status
// words and its buttons.
async function jobRow(jobId) {
  click($('nav.side button[data-screen="jobs"]'));
  const tr = await waitFor('the job row', () => {
    const row = $(`#screen-jobs tbody tr[data-job="${jobId}"]`);
    return row && $('#screen-jobs table[aria-busy="false"]') && !/Recovering|Cancelling/.test($('td:nth-child(3)', row).textContent)
      ? row : null;
  }, 30000);
  return { status: $('td:nth-child(3)', tr).innerText.trim(), actions: $$('button', tr).map((b) => b.textContent) };
}

// A catalogued scan's results to a cancelled recovery, with held clicks:
// the selection row stays where it was through Select all matching and a
// filter change (a press where "Recover selected…" was reaches it); the
// Recover screen's refusal banner comes under its button, moves nothing,
// and goes when the folder changes; a held Cancel says "Cancelling…" at its click;
// the job's row then tells a cancelled recovery, before and after a reload.
export async function recoveryStopped(config) {
  if (sessionStorage.getItem('driver-phase') === 'reloaded') {
    sessionStorage.removeItem('driver-phase');
    await sourcesLoaded();
    beacon('jobs-row-reloaded', await jobRow(config.jobId));
    await pose('jobs-recovery-cancelled-reloaded');
    // The selection went with the reload: Recover again opens the results
    // to choose from, existing files among them. It reads the job's rows
    // first (thousands here): what the button says right after its click.
    const again = button('Recover again', $(`#screen-jobs tbody tr[data-job="${config.jobId}"]`));
    let atClick = null;
    again.addEventListener('click', () => { atClick = { text: again.textContent, disabled: again.disabled }; },
      { once: true });
    await pressHeld(again, 'recover-again');
    await waitFor('the results screen', () => screen() === 'results');
    await resultsSettled();
    beacon('again-after-reload', { existing: $('#filter-existing').checked, rows: rowNames().length,
      header: $('#screen-results .results-header').textContent, atClick });
    return;
  }
  await countEvents();
  await openCataloguedScan();
  const selectAll = () => button('Select all matching', $('#screen-results'));
  const recoverSelected = () => $$('#screen-results button').find((b) => b.textContent === 'Recover selected…');
  const before = { selectAll: place(selectAll()), recover: place(recoverSelected()),
    hidden: $$('#screen-results .summary dd')[3]?.textContent ?? null };
  beacon('selection-before', before);
  await pose('selection-before');
  await pressHeld(selectAll(), 'select-all');
  await sleep(300);
  beacon('selection-after', { selectAll: place(selectAll()), recover: place(recoverSelected()),
    count: $('#screen-results .selection-count').textContent });
  await pose('selection-after');
  // A filter change ends the select-all and says so; the row stays put.
  click($('#filter-existing'));
  await waitFor('every file', () => rowNames().length >= 3);
  await resultsSettled();
  beacon('selection-filtered', { selectAll: place(selectAll()), recover: place(recoverSelected()),
    note: $('#screen-results .selection-note').textContent });
  click(selectAll());
  await sleep(300);
  const was = middleOf(before.recover);
  const reached = await pressAt('recover-selected', was.x, was.y);
  await waitFor('the recover screen', () => screen() === 'recover');
  beacon('selection-pressed', { reached: reached.textContent, screen: screen() });

  // A folder on a drive that cannot be verified: Recover files waits for
  // another folder, which lets it go.
  const field = $('#screen-recover input[name="recovery-destination"]');
  const start = () => button('Recover files', $('#screen-recover'));
  const startNode = () => $$('#screen-recover button').find((b) => b.textContent === 'Recover files');
  type(field, config.refused);
  const refusal = await waitFor('the refusal line', () => $('#screen-recover .advice .refusal'));
  beacon('refused-folder', { line: refusal.textContent, disabled: String(startNode().disabled) });
  await pose('recover-refused-folder');
  type(field, config.destination);
  await waitFor('the destination advice', () => $('#screen-recover .advice p:not(.loading)'));
  beacon('good-folder', { disabled: String(startNode().disabled) });

  // The recovery, cancelled by a held click: at that click the card says so.
  await pressHeld(start(), 'recover');
  const run = $('#screen-recover .run');
  let atClick = null;
  const seen = (e) => {
    if (e.target.textContent !== 'Cancel recovery') return;
    atClick = { heading: $('h3', run).textContent, disabled: e.target.disabled };
  };
  document.addEventListener('click', seen);
  const press = await heldClick('cancel-recovery', () => button('Cancel recovery', run));
  await waitFor('the click', () => atClick, 10000);
  document.removeEventListener('click', seen);
  beacon('cancel-click', { ...press, ...atClick });
  await pose('recover-cancelling');
  const ended = await waitFor('the cancelled recovery', () => $$('h3', run).find((h) => /^Recovery (cancelled|finished)/.test(h.textContent)), 60000);
  beacon('cancel-ended', { heading: ended.textContent });

  beacon('jobs-row', await jobRow(config.jobId));
  await pose('jobs-recovery-cancelled');
  sessionStorage.setItem('driver-phase', 'reloaded');
  location.reload();
  return new Promise(() => {});
}

// The consent notice of a whole-disk deep scan goes once the box is ticked,
// and its coming moved no box.
export async function consentBanner() {
  await sourcesLoaded();
  const disk = $$('#screen-sources li.disk').find((li) => $('h3', li).textContent === 'SanDisk Ultra');
  click($$(':scope > .actions button', disk).find((b) => b.textContent.trim() === 'Deep scan'));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  const ack = $('#ack-encryption');
  const boxBefore = place(ack);
  await pressHeld(button('Start scan', $('#screen-newscan')), 'start-without-consent');
  await waitFor('the consent notice', () => alertParts('newscan').heading);
  beacon('consent-notice', { heading: alertParts('newscan').heading, box: place(ack), boxBefore });
  await pose('newscan-consent-banner');
  const was = middleOf(boxBefore);
  await pressAt('consent', was.x, was.y);
  await sleep(200);
  beacon('consent-ticked', { checked: ack.checked, alert: alertText('newscan') });
}

// Analyses of two images; each analysis job deleted on Jobs by held clicks
// takes its kept report with it: Earlier reports stops listing the first,
// the report shown of the second goes, no Undelete… is left of either; a
// report kept of a job the catalog no longer holds (as an earlier version
// left one) goes after a restart.
export async function deletedReports(config) {
  await sourcesLoaded();
  const earlier = () => $$('#screen-analysis .earlier li').map((li) => li.textContent);
  const undeletes = () => $$('#screen-analysis button').filter((b) => b.textContent === 'Undelete…').length;
  if (config.phase === 'restarted') {
    await pressHeld($('nav.side button[data-screen="analysis"]'), 'analysis');
    await waitFor('the analysis screen', () => screen() === 'analysis');
    await sleep(500);
    beacon('restarted', { earlier: earlier(), report: $('#screen-analysis .report').innerText,
      kept: localStorage.getItem('holvenmarsh.analysis.index') });
    return;
  }
  const ids = [];
  for (const image of [config.image, config.second]) {
    click($('nav.side button[data-screen="analysis"]'));
    await waitFor('the analysis screen', () => screen() === 'analysis');
    type($('#screen-analysis input[name="analysis-image"]'), image);
    click(button('Start analysis'));
    const name = image.split('/').pop();
    await waitForWork('this image\'s report', () => ($('#screen-analysis .report h3')?.textContent.includes(name)
      && !$('#screen-analysis .analysis-run .card')) || alertParts('analysis').heading);
    const jobs = await window.__HM__.invoke('list_scan_jobs', { limit: 100 });
    ids.push(jobs.map((j) => j.id).find((id) => !ids.includes(id)));
  }
  beacon('two-reports', { earlier: earlier(), ids });
  for (const [n, id] of ids.entries()) {
    click($('nav.side button[data-screen="jobs"]'));
    const row = await waitFor('the analysis row', () => $('#screen-jobs table[aria-busy="false"]')
      && $(`#screen-jobs tbody tr[data-job="${id}"]`), 30000);
    await pressHeld(button('Delete', row), `delete-${n}`);
    const dialog = await waitFor('the confirmation', () => $('dialog.confirm[open]'));
    const asked = dialog.innerText;
    await pressHeld(button('Delete job', dialog), `confirm-${n}`);
    await waitFor('the row gone', () => !$(`#screen-jobs tbody tr[data-job="${id}"]`), 30000);
    await pressHeld($('nav.side button[data-screen="analysis"]'), `analysis-${n}`);
    await waitFor('the analysis screen', () => screen() === 'analysis');
    beacon(`deleted-${n}`, { asked, earlier: earlier(), report: $('#screen-analysis .report').innerText,
      undeletes: String(undeletes()), kept: String(localStorage.getItem(`holvenmarsh.analysis.${id}`)) });
  }
  // A report an earlier version kept of a job deleted since.
  const gone = { jobId: 'fs-deleted-earlier', sourceLabel: null, error: null, savedAt: 1, report: { sourcePath: '/gone.img',
    status: 'completed', candidates: [], diagnostics: [] } };
  localStorage.setItem('holvenmarsh.analysis.fs-deleted-earlier', JSON.stringify(gone));
  localStorage.setItem('holvenmarsh.analysis.index', JSON.stringify(['fs-deleted-earlier']));
  beacon('planted');
}

// A deep scan whose Cancel is reached and pressed from the keyboard alone
// (the test's real keys): the focus, and whether the run still shows its
// Cancel, reported on every change.
export async function keyboardCancel(config) {
  await startImageScan(config);
  await waitFor('the running card', runningCard, 30000);
  let last = '';
  // Each time the focus left a control for nothing and nothing took it up
  // (the page's own keeping runs first, on the same turn).
  let fell = 0;
  document.addEventListener('focusout', (event) => {
    if (event.relatedTarget) return;
    queueMicrotask(() => {
      const at = document.activeElement;
      if (!at || at === document.body || at === document.documentElement) fell += 1;
    });
  });
  for (;;) {
    const active = document.activeElement;
    const none = !active || active === document.body || active === document.documentElement;
    const state = JSON.stringify({ screen: screen(), running: Boolean(runningCard()),
      focus: none ? '' : (active.id || active.textContent.trim().slice(0, 40)),
      tag: none ? '' : active.tagName.toLowerCase(), visibleFocus: none ? false : visible(active), fell });
    if (state !== last) {
      last = state;
      beacon('state', JSON.parse(state));
    }
    await sleep(100);
  }
}

// Folders that are not there, on the New scan screen: a destination typed
// and sent at once is checked before anything is sent, said in the line
// below its field, and Start scan waits until the folder is made (seen when
// the window gets the focus back). Then a disk's deep scan with a missing
// image workspace: its line, and Start scan waiting again.
export async function missingFolders(config) {
  await sourcesLoaded();
  type($('#screen-sources input[name="image-path"]'), config.image);
  click(button('Deep scan of this image'));
  await waitFor('the new scan screen', () => screen() === 'newscan');
  const field = (name) => $(`#screen-newscan input[name="${name}"]`);
  const lineOf = (name) => field(name).closest('.field').querySelector('.folder-check').textContent;
  const start = () => $('#screen-newscan button[type="submit"]');
  // Put in without a keystroke's events, and sent at once.
  field('deep-destination').value = config.destination;
  click(start());
  await waitFor('the missing destination\'s line', () => lineOf('deep-destination'));
  // A start sent all the same would be refused in a banner by now.
  await sleep(1000);
  beacon('destination-missing', { line: lineOf('deep-destination'), disabled: String(start().disabled),
    screen: screen(), alert: alertText('newscan'),
    focused: document.activeElement ? document.activeElement.name ?? '' : '' });
  await pose('newscan-destination-missing');
  await ask('make-folder');
  window.dispatchEvent(new Event('focus'));
  await waitFor('the made folder\'s check', () => !start().disabled && lineOf('deep-destination') === '');
  beacon('destination-made', { line: lineOf('deep-destination'), disabled: String(start().disabled) });

  click($('nav.side button[data-screen="sources"]'));
  await sourcesLoaded();
  click(listedActions(config.disk, false).find((b) => b.textContent.trim() === 'Deep scan'));
  await waitFor('the disk\'s new scan screen', () => screen() === 'newscan' && field('image-workspace'));
  type(field('deep-destination'), config.destination);
  type(field('image-workspace'), config.workspace);
  await waitFor('the missing workspace\'s line', () => lineOf('image-workspace'));
  await waitFor('Start scan waiting', () => start().disabled);
  beacon('workspace-missing', { line: lineOf('image-workspace'), destinationLine: lineOf('deep-destination'),
    disabled: String(start().disabled), alert: alertText('newscan') });
  await pose('newscan-workspace-missing');
}

// The controls of `root` that a person cannot reach: for each, brought into
// view as a person scrolls to it, the middle of each of its edges must lie in
// the window and hit the control itself (nothing clips or covers it), and a
// control in a table cell must lie within the cell.
function unreachableControls(root) {
  const out = [];
  const controls = $$('button, input, select, textarea, a[href]', root)
    .filter((n) => visible(n) && !n.closest('.visually-hidden, .skip-link'));
  for (const node of controls) {
    bringIntoView(node);
    const r = node.getBoundingClientRect();
    const inset = Math.min(2, r.width / 4, r.height / 4);
    const points = [[r.left + inset, r.top + r.height / 2], [r.right - inset, r.top + r.height / 2],
      [r.left + r.width / 2, r.top + inset], [r.left + r.width / 2, r.bottom - inset]];
    // A control wider than its table cell runs under its neighbour's text.
    const cell = node.closest('td, th');
    const box = cell ? cell.getBoundingClientRect() : null;
    const spilled = box !== null && (r.left < box.left - 0.5 || r.right > box.right + 0.5);
    const cut = spilled || points.some(([x, y]) => {
      if (x < 0 || y < 0 || x > window.innerWidth || y > window.innerHeight) return true;
      const hit = document.elementFromPoint(x, y);
      // A checkbox's or radio's label over it is the control's own.
      return !(hit && (hit === node || node.contains(hit) || (node.labels && [...node.labels].includes(hit))));
    });
    if (cut) {
      const name = (node.textContent || node.name || node.getAttribute('aria-label') || node.type || '').trim();
      out.push(`${node.tagName.toLowerCase()} "${name.slice(0, 40)}" at ${Math.round(r.left)},${Math.round(r.top)} `
        + `${Math.round(r.width)}x${Math.round(r.height)}`);
    }
  }
  window.scrollTo(0, 0);
  return out;
}

// On a screen no larger than the smallest window, with no window manager to
// fit the window: the disk-image card's second button is pressed by the real
// pointer, then every screen is opened from the navigation the same way and
// each control on it must be reachable; Analysis with its image's report.
export async function smallScreen(config) {
  await sourcesLoaded();
  beacon('viewport', { innerWidth: window.innerWidth, innerHeight: window.innerHeight });
  type($('#screen-sources input[name="image-path"]'), config.image);
  // Reached when the real pointer's click came to the control where it was
  // sent, its middle: the pointer cannot leave the screen, so a press meant
  // for a control half off the screen lands at the screen's edge, on
  // whatever is there.
  const reached = async (node, name) => {
    const clicked = new Promise((resolve) => document.addEventListener('click', resolve, { once: true, capture: true }));
    pressHeld(node, name);
    const r = node.getBoundingClientRect();
    const click = await clicked;
    return (click.target === node || node.contains(click.target))
      && Math.abs(click.clientX - (r.left + r.width / 2)) <= 2 && Math.abs(click.clientY - (r.top + r.height / 2)) <= 2;
  };
  const analyse = button('Analyse this image', $('#screen-sources'));
  const pressed = await reached(analyse, 'analyse-image');
  await sleep(300);
  beacon('image-pressed', { reached: pressed, screen: screen() });
  if (!pressed) return;
  // Jobs opens the catalogued scan, so that Results has rows and a preview,
  // and Recover, with a file ticked, its form.
  for (const name of ['sources', 'newscan', 'progress', 'jobs', 'results', 'recover', 'analysis']) {
    const opened = await reached($(`nav.side button[data-screen="${name}"]`), `nav-${name}`);
    await waitFor(`the ${name} screen`, () => screen() === name);
    if (name === 'sources') await sourcesLoaded();
    if (name === 'progress') await waitFor('the scan card', () => $('#screen-progress .job-card'));
    if (name === 'jobs') await waitFor('the job list', () => button('Open', $('#screen-jobs')));
    if (name === 'results') {
      await resultsSettled();
      // Every row, the long name among them.
      click($('#filter-existing'));
      await waitFor('every file', () => rowNames().some((n) => n === config.longName));
      click($('#screen-results tbody input[type="checkbox"]'));
    }
    if (name === 'analysis') {
      // The image's partition table, with its Undelete… buttons.
      click(button('Start analysis', $('#screen-analysis')));
      await waitForWork('the report', () => $('#screen-analysis .report table.candidates')
        || alertParts('analysis').heading);
    }
    await sleep(400);
    beacon('reach', { name, opened, cut: unreachableControls($(`#screen-${name}`)),
      nav: unreachableControls($('nav.side')) });
    await pose(`reach-${config.tag}-${name}`);
    if (name === 'newscan') {
      // A deep scan of the image, so that Progress has its card.
      type($('#screen-newscan input[name="deep-destination"]'), config.destination);
      click(button('Start scan', $('#screen-newscan')));
      await waitFor('the scan start', () => screen() === 'progress' || alertParts('newscan').heading);
      beacon('scan-started', { screen: screen(), alert: alertText('newscan') });
    }
    if (name === 'jobs') {
      const row = $$('#screen-jobs tbody tr').find((tr) => tr.textContent.includes(config.lost));
      click(button('Open', row));
      await resultsSettled();
    }
    if (name === 'analysis') {
      // The undelete's confirmation, a modal dialog over the page, naming a
      // folder whose path is longer than the window is high; cancelled.
      const field = $('#screen-analysis input[name="undelete-destination"]');
      type(field, config.deepDestination);
      const undelete = await waitFor('an Undelete… to press', () => button('Undelete…', $('#screen-analysis')));
      click(undelete);
      const dialog = await waitFor('the confirmation', () => $('dialog.confirm[open]'));
      await sleep(300);
      beacon('reach', { name: 'confirm', opened: true, cut: unreachableControls(dialog), nav: [] });
      await pose(`reach-${config.tag}-confirm`);
      click(button('Cancel', dialog));
    }
    if (name === 'results') {
      click($('#screen-results tbody button.name'));
      const preview = await waitFor('the preview', () => $('#screen-results .preview:not([hidden])'));
      await sleep(300);
      beacon('reach', { name: 'preview', opened: true, cut: unreachableControls(preview), nav: [] });
      await pose(`reach-${config.tag}-preview`);
      click(button('Close preview'));
    }
  }
}

// An analysis whose undeletes were cut off: its report, opened after a
// restart from Earlier reports, says under it what their settles left.
export async function analysisCutUndeletes(config) {
  await sourcesLoaded();
  click($('nav.side button[data-screen="analysis"]'));
  await waitFor('the analysis screen', () => screen() === 'analysis');
  if (config.phase !== 'restarted') {
    type($('#screen-analysis input[name="analysis-image"]'), config.image);
    click(button('Start analysis'));
    await waitForWork('the report', () => $('#screen-analysis .report table.candidates') || alertParts('analysis').heading);
    await sleep(500);
    beacon('first-report', { alert: alertText('analysis'), cut: $('#screen-analysis .cut-undeletes')?.innerText ?? '' });
    return;
  }
  click(await waitFor('the kept report', () => $('#screen-analysis .earlier li button')));
  const card = await waitFor('what the cut undeletes left', () => $('#screen-analysis .cut-undeletes .card'), 10000);
  beacon('cut-undeletes', { heading: $('h3', card).textContent, lines: $$('li', card).map((li) => li.textContent),
    below: String($('#screen-analysis .report table.candidates').getBoundingClientRect().bottom
      <= card.getBoundingClientRect().top) });
  await pose('analysis-cut-undeletes');
}
