// New scan: quick or deep, where a deep scan writes, and the acknowledgements
// the chosen source needs. Nothing is acknowledged by default.
import { invoke, browse } from '../bridge.js';
import { el, bdi, replace, pathField } from '../dom.js';
import { showAlert, clearAlert, showNotice, focusField, revealAlert, whileBusy } from '../ui.js';
import { PAGE_TEXTS, refusedField } from '../errors.js';
import { watchFolderField } from '../folders.js';

export function create(ctx, { alert, body }) {
  let starting = false;
  // The screen's banner sits under Start scan (below), so its coming moves
  // no field or box the person is about to click.
  alert.remove();

  function render() {
    clearAlert(alert);
    const source = ctx.state.source;
    if (!source) {
      replace(body, el('p', {}, 'Choose a folder, volume, drive or disk image on the Sources screen first.'),
        el('button', { type: 'button', on: { click: () => ctx.go('sources') } }, 'Go to Sources'));
      return;
    }
    const allowed = source.allowed;
    const kindName = 'scan-kind';
    const initial = source.scanKind && allowed[source.scanKind] ? source.scanKind : (allowed.quick ? 'quick' : 'deep');
    const radio = (value, label, hint, enabled) => {
      const id = `scan-kind-${value}`;
      return el('div', { class: 'choice' },
        el('input', { type: 'radio', name: kindName, id, value, checked: value === initial, disabled: !enabled,
          'aria-describedby': `${id}-hint` }),
        el('label', { for: id }, label),
        el('p', { class: 'hint', id: `${id}-hint` }, hint));
    };
    const kinds = el('fieldset', {}, el('legend', {}, 'Kind of scan'),
      radio('quick', 'Quick scan', allowed.quick
        ? 'Reads the files that are still listed, and office auto-saves, without touching the drive below them.'
        : 'Not available for this source.', allowed.quick),
      radio('deep', 'Deep scan', allowed.deep
        ? 'Searches the raw data for lost files by their content. Slower; needs a destination on another drive.'
        : (allowed.deepNeedsEngine && ctx.state.appStatus ? ctx.state.appStatus.engine.detail : 'Not available for this source.'),
      allowed.deep));

    // Folders typed for a scan that has not started yet are kept while the
    // person goes back and forth; a scan that started has filled them, so
    // the next form starts empty.
    const dest = pathField({ label: 'Destination for carved files', name: 'deep-destination',
      value: ctx.state.deepDestination ?? '', hint: 'A folder on a different physical drive from the source.',
      browse: (current) => browse({ title: 'Choose where carved files go', directory: true, defaultPath: current }) });
    const workspace = pathField({ label: 'Image workspace', name: 'image-workspace',
      value: ctx.state.imageWorkspace ?? '', hint: 'A folder on another physical drive, with room for a full image of the source.',
      browse: (current) => browse({ title: 'Choose the image workspace', directory: true, defaultPath: current }) });
    dest.input.addEventListener('input', () => { ctx.state.deepDestination = dest.input.value; });
    workspace.input.addEventListener('input', () => { ctx.state.imageWorkspace = workspace.input.value; });
    // A folder that is not there is said below its field, and Start scan
    // waits for a deep scan while it says so.
    const folderChecks = [[dest, watchFolderField(dest.input, { onChange: () => syncStart() })]];
    if (source.live) folderChecks.push([workspace, watchFolderField(workspace.input, { onChange: () => syncStart() })]);
    for (const [field, check] of folderChecks) {
      field.wrap.append(check.line);
      // Folders kept from before are checked as they come back.
      if (field.input.value !== '') check.check();
    }
    const deepChosen = () => {
      const checked = body.querySelector(`input[name="${kindName}"]:checked`);
      return Boolean(checked) && checked.value === 'deep';
    };
    const syncStart = () => {
      if (starting) return;
      start.disabled = deepChosen() && folderChecks.some(([, check]) => check.missing());
    };
    // Before a deep scan is sent, each folder as it is now: a missing one is
    // said below its field and nothing is sent.
    const foldersThere = async () => {
      const answers = await Promise.all(folderChecks.map(([, check]) => check.check()));
      const missing = folderChecks.find((_, i) => !answers[i]);
      if (missing) missing[0].input.focus();
      return !missing;
    };

    // Both acknowledgements are read by a deep scan only (a quick scan only
    // reads listed files), so they stand with the deep fields.
    const acks = [];
    let systemAck = null;
    let encryptionAck = null;
    if (source.system) {
      systemAck = el('input', { type: 'checkbox', id: 'ack-system', checked: false });
      acks.push(el('div', { class: 'choice' }, systemAck,
        el('label', { for: 'ack-system' }, 'I understand the risk of scanning the system volume while it is running')));
    }
    if (source.kind === 'disk' && source.encryptionConsent) {
      encryptionAck = el('input', { type: 'checkbox', id: 'ack-encryption', checked: false,
        'aria-describedby': 'ack-encryption-hint' });
      acks.push(el('div', { class: 'choice' }, encryptionAck,
        el('label', { for: 'ack-encryption' },
          'I understand that the encryption of this drive is unknown and carved files may be unreadable'),
        el('p', { class: 'hint', id: 'ack-encryption-hint' }, 'Required for a deep scan of this drive.')));
      encryptionAck.addEventListener('change', () => encryptionAck.removeAttribute('aria-invalid'));
    }
    const ackSet = acks.length ? el('fieldset', {}, el('legend', {}, 'Acknowledgements'), acks) : null;
    const deepFields = el('div', { class: 'deep-fields' }, dest.wrap, source.live ? workspace.wrap : null, ackSet);
    const safety = source.system && source.safetyDetail ? el('p', { class: 'hint' }, source.safetyDetail) : null;

    const start = el('button', { type: 'submit' }, 'Start scan');
    const form = el('form', { class: 'card', on: { submit: async (event) => {
      event.preventDefault();
      if (starting) return;
      const kind = form.querySelector(`input[name="${kindName}"]:checked`);
      const scanKind = kind ? kind.value : null;
      if (!scanKind) {
        showAlert(alert, 'Choose a kind of scan first.');
        return;
      }
      const request = { source: source.ref, scanKind };
      if (scanKind === 'deep') {
        request.outputPath = dest.input.value === '' ? null : dest.input.value;
        if (source.live) request.imageWorkspacePath = workspace.input.value === '' ? null : workspace.input.value;
      }
      if (systemAck && scanKind === 'deep') request.acknowledgeSystemVolumeRisk = systemAck.checked;
      if (encryptionAck && scanKind === 'deep') {
        // The command refuses a whole-disk carve without it: say so here,
        // at the box, instead of sending.
        if (!encryptionAck.checked) {
          showNotice(alert, PAGE_TEXTS.encryptionConsentHeading, PAGE_TEXTS.encryptionConsent);
          encryptionAck.setAttribute('aria-invalid', 'true');
          encryptionAck.focus({ preventScroll: true });
          revealAlert(alert);
          return;
        }
        request.acknowledgeUnknownEncryptionWholeMediaCarve = true;
      }
      starting = true;
      clearAlert(alert);
      try {
        // The start checks the drives first, which can take many seconds.
        await whileBusy(start, 'Starting…', async () => {
          if (scanKind === 'deep' && !(await foldersThere())) return;
          try {
            const id = await invoke('start_scan', { request });
            ctx.state.deepDestination = null;
            ctx.state.imageWorkspace = null;
            ctx.tracker.started(id, 'scan', { label: source.label, scanKind, sourceKind: source.kind, live: source.live });
            ctx.go('progress');
          } catch (error) {
            // A live source's space check is of its image workspace. A
            // refused folder is the one whose field the refusal names.
            showAlert(alert, error, () => form.requestSubmit(),
              { place: source.live ? 'the image workspace\'s drive' : 'the destination drive',
                remedies: { destination: focusField(PAGE_TEXTS.chooseOtherFolder,
                  source.live && refusedField(error) === 'imageWorkspacePath' ? workspace.input : dest.input),
                source: { label: PAGE_TEXTS.chooseOtherDrive, run: () => ctx.go('sources') } } });
            revealAlert(alert);
          }
        });
      } finally {
        starting = false;
        syncStart();
      }
    } } },
    el('p', {}, 'Source: ', el('strong', {}, bdi(source.label))),
    safety, kinds, deepFields, el('div', { class: 'actions' }, start), alert);

    const syncDeep = () => {
      const checked = form.querySelector(`input[name="${kindName}"]:checked`);
      deepFields.hidden = !checked || checked.value !== 'deep';
      syncStart();
    };
    form.addEventListener('change', syncDeep);
    // A banner is about what the form held when it was sent: any change the
    // person makes to it (a ticked box, another folder) ends it.
    form.addEventListener('change', () => clearAlert(alert));
    form.addEventListener('input', () => clearAlert(alert));
    replace(body, form);
    syncDeep();
  }

  return { show: render };
}
