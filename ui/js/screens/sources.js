// Sources: the application's engines, the disks with their volumes, and the
// folder and disk-image choices. Only what a record allows is offered.
import { invoke, browse } from '../bridge.js';
import { el, bdi, replace, pathField } from '../dom.js';
import { PAGE_TEXTS } from '../errors.js';
import { showAlert, clearAlert, sizeText, badge, facts, pathText, requiredPath } from '../ui.js';
import { enginesOf as engines, volumeChoices, folderChoices, diskChoices, imageChoices, needsEncryptionConsent, diskOf }
  from '../offers.js';

function volumeBadges(v) {
  return [
    v.systemVolume ? badge('System', 'warn') : null,
    v.removable ? badge('Removable') : null,
    v.readOnly ? badge('Read-only') : null,
    v.encrypted === true ? badge('Encrypted', 'warn') : null,
    v.failingMedia ? badge('Failing', 'danger') : null,
    v.trimRisk === 'likely' ? badge('Trim risk likely', 'warn') : null,
  ];
}

function diskBadges(d) {
  return [
    d.systemDisk ? badge('System', 'warn') : null,
    d.removable ? badge('Removable') : null,
    d.readOnly ? badge('Read-only') : null,
    d.containsEncryptedVolume ? badge('Encrypted', 'warn') : null,
    d.failingMedia ? badge('Failing', 'danger') : null,
  ];
}

// A record can carry the same sentence in two fields (a disk's permission
// detail copies its availability): each is said once.
function sentences(...texts) {
  return [...new Set(texts.filter((t) => typeof t === 'string' && t.trim() !== ''))]
    .map((t) => el('p', { class: 'sentence' }, t));
}

function mountList(points) {
  if (!Array.isArray(points) || points.length === 0) return null;
  return el('span', { class: 'mounts' }, points.map((p, i) => [i ? ', ' : '', bdi(p)]));
}

export function create(ctx, { alert, body }) {
  const status = el('div', { class: 'engines' });
  const list = el('div', { class: 'source-list', 'aria-busy': 'false' });
  const folderOut = el('div', { class: 'folder-result' });
  let loaded = false;

  const folder = pathField({ label: 'Folder', name: 'folder-path', browse: (current) =>
    browse({ title: 'Choose a folder to scan', directory: true, defaultPath: current }) });
  const image = pathField({ label: 'Disk image file', name: 'image-path', browse: (current) =>
    browse({ title: 'Choose a disk image', directory: false, defaultPath: current }) });

  function choose(source, screen) {
    ctx.state.source = source;
    ctx.go(screen);
  }

  function actions(source, allowed) {
    const row = el('div', { class: 'actions' });
    const label = source.label;
    if (allowed.quick) {
      row.append(el('button', { type: 'button', 'aria-label': `Quick scan of ${label}`,
        on: { click: () => choose({ ...source, scanKind: 'quick' }, 'newscan') } }, 'Quick scan'));
    }
    if (allowed.deep) {
      row.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Deep scan of ${label}`,
        on: { click: () => choose({ ...source, scanKind: 'deep' }, 'newscan') } }, 'Deep scan'));
    }
    if (allowed.analysis) {
      row.append(el('button', { type: 'button', class: 'secondary', 'aria-label': `Analyse filesystems of ${label}`,
        on: { click: () => choose(source, 'analysis') } }, 'Analyse filesystems'));
    }
    if (allowed.noIdentity) {
      row.append(el('p', { class: 'hint' }, PAGE_TEXTS.sourceNoIdentity));
    } else if (!allowed.quick && !allowed.deep && !allowed.analysis) {
      row.append(el('p', { class: 'hint' }, 'Nothing can be done with this source right now.'));
    }
    const app = ctx.state.appStatus;
    if (app && allowed.deepNeedsEngine) row.append(el('p', { class: 'hint' }, app.engine.detail));
    if (app && allowed.analysisNeedsEngine) row.append(el('p', { class: 'hint' }, app.filesystemEngine.detail));
    return row;
  }

  function volumeSource(v, disk) {
    return { kind: 'volume', label: v.label, volume: v,
      ref: { kind: 'logicalVolume', volumeId: v.id, selectionToken: v.selectionToken },
      system: v.systemVolume, safetyDetail: v.safetyDetail, live: true,
      allowed: volumeChoices(v, engines(ctx.state.appStatus), disk) };
  }

  function volumeEntry(v, disk = null) {
    const source = volumeSource(v, disk);
    return el('li', { class: 'volume' },
      el('h4', {}, bdi(v.label || 'Volume')),
      el('p', { class: 'meta' }, sizeText(v.capacityBytes), v.filesystem ? [' · ', bdi(v.filesystem)] : null,
        v.mountPoints && v.mountPoints.length ? [' · mounted at ', mountList(v.mountPoints)] : ' · not mounted'),
      el('p', { class: 'badges' }, volumeBadges(v)),
      sentences(v.permissionDetail, v.safetyDetail, v.scanScopeDescription),
      actions(source, source.allowed));
  }

  function diskEntry(d, volumes) {
    const eng = engines(ctx.state.appStatus);
    const allowed = diskChoices(d, eng);
    const source = { kind: 'disk', label: d.label, disk: d,
      ref: { kind: 'physicalDevice', deviceId: d.id, selectionToken: d.selectionToken },
      system: d.systemDisk, safetyDetail: null, live: true, allowed,
      encryptionConsent: needsEncryptionConsent(d) };
    return el('li', { class: 'disk' },
      el('h3', {}, bdi(d.label || 'Disk')),
      el('p', { class: 'meta' }, sizeText(d.capacityBytes), d.model ? [' · ', bdi(d.model)] : null,
        d.connection ? [' · ', bdi(d.connection)] : null,
        d.mountPoints && d.mountPoints.length ? [' · mounted at ', mountList(d.mountPoints)] : null),
      el('p', { class: 'badges' }, diskBadges(d)),
      sentences(d.availabilityDetail, d.permissionDetail, d.encryptionDetail),
      actions(source, allowed),
      volumes.length ? el('ul', { class: 'volumes', 'aria-label': `Volumes of ${d.label}` },
        volumes.map((v) => volumeEntry(v, d))) : null);
  }

  async function load() {
    clearAlert(alert);
    list.setAttribute('aria-busy', 'true');
    replace(list, el('p', { class: 'loading' }, 'Reading drives…'));
    try {
      ctx.state.appStatus = await invoke('get_app_status', {});
    } catch (error) {
      showAlert(alert, error, load);
    }
    renderStatus();
    // Listing blocks the window's thread: let "Reading drives…" paint first.
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 30)));
    let disks = [];
    let volumes = [];
    try {
      disks = await invoke('list_recovery_sources', {});
      volumes = await invoke('list_source_volumes', {});
    } catch (error) {
      showAlert(alert, error, load);
    }
    list.setAttribute('aria-busy', 'false');
    // Jobs of a live source name it by id; the Jobs screen shows these labels.
    // The recover screen's destination check reads the disks too.
    ctx.state.disks = disks;
    ctx.state.sourceLabels = new Map([...disks, ...volumes, ...disks.flatMap((d) => d.volumes || [])]
      .map((s) => [s.id, s.label]));
    const diskIds = new Set(disks.map((d) => d.id));
    const entries = disks.map((d) => {
      const listed = volumes.filter((v) => v.physicalDeviceId === d.id);
      return diskEntry(d, listed.length ? listed : (d.volumes || []));
    });
    const others = volumes.filter((v) => !diskIds.has(v.physicalDeviceId));
    replace(list,
      el('h3', { class: 'section-title' }, 'Drives'),
      entries.length ? el('ul', { class: 'disks' }, entries) : el('p', {}, 'No drives are listed.'),
      others.length ? [el('h3', { class: 'section-title' }, 'Other volumes'),
        el('ul', { class: 'disks' }, others.map((v) => volumeEntry(v)))] : null);
    loaded = true;
  }

  function renderStatus() {
    const s = ctx.state.appStatus;
    if (!s) { replace(status); return; }
    const privacy = document.getElementById('privacy');
    if (privacy) privacy.textContent = s.privacy;
    const missing = [s.engine, s.filesystemEngine].filter((e) => e && !e.available);
    replace(status, missing.map((e) => el('p', { class: 'notice' }, el('strong', {}, `${e.name}: `), e.detail)));
  }

  let folderRun = 0;
  folder.input.addEventListener('input', () => { folderRun += 1; replace(folderOut); clearAlert(alert); });

  async function useFolder() {
    const mine = ++folderRun;
    clearAlert(alert);
    const path = requiredPath(alert, folder.input, 'Type or browse for a folder first.');
    if (path === null) return;
    replace(folderOut, el('p', { class: 'loading' }, 'Checking the folder…'));
    try {
      const resolution = await invoke('resolve_source_volume', { request: { sourcePath: path } });
      // A later click or a changed path owns the result box now.
      if (mine !== folderRun) return;
      const v = resolution.volume;
      const eng = engines(ctx.state.appStatus);
      const source = { kind: 'folder', label: resolution.selectedPath, volume: v,
        ref: { kind: 'folder', path: resolution.selectedPath, expectedVolumeId: v.id,
          expectedSelectionToken: v.selectionToken },
        system: v.systemVolume, safetyDetail: v.safetyDetail, live: true,
        allowed: folderChoices(v, eng, diskOf(v, ctx.state.disks)) };
      replace(folderOut,
        facts([['Folder', pathText(resolution.selectedPath)], ['On volume', bdi(v.label)],
          ['Free space', resolution.availableBytes === null ? 'unknown' : sizeText(resolution.availableBytes)]]),
        el('p', { class: 'badges' }, volumeBadges(v)),
        sentences(resolution.folderHint, v.safetyDetail, v.scanScopeDescription),
        actions(source, source.allowed));
    } catch (error) {
      if (mine !== folderRun) return;
      replace(folderOut);
      showAlert(alert, error, useFolder);
    }
  }

  function useImage() {
    clearAlert(alert);
    const path = requiredPath(alert, image.input, 'Type or browse for a disk image first.');
    if (path === null) return null;
    const eng = engines(ctx.state.appStatus);
    const source = { kind: 'image', label: path, ref: { kind: 'diskImage', path }, system: false,
      live: false, allowed: imageChoices(eng) };
    ctx.state.source = source;
    return source;
  }

  const folderForm = el('form', { class: 'card', 'aria-labelledby': 'folder-title',
    on: { submit: (e) => { e.preventDefault(); useFolder(); } } },
  el('h3', { id: 'folder-title' }, 'A folder'), folder.wrap,
  el('div', { class: 'actions' }, el('button', { type: 'submit' }, 'Use this folder')), folderOut);

  const imageForm = el('form', { class: 'card', 'aria-labelledby': 'image-title',
    on: { submit: (e) => e.preventDefault() } },
  el('h3', { id: 'image-title' }, 'A disk image'), image.wrap,
  el('div', { class: 'actions' },
    el('button', { type: 'button', on: { click: () => { if (useImage()) ctx.go('newscan'); } } }, 'Deep scan of this image'),
    el('button', { type: 'button', class: 'secondary', on: { click: () => { if (useImage()) ctx.go('analysis'); } } },
      'Analyse this image')));

  replace(body, status, el('div', { class: 'two-cards' }, folderForm, imageForm),
    el('div', { class: 'actions' }, el('button', { type: 'button', class: 'secondary', on: { click: load } }, 'Refresh drives')),
    list);

  return {
    show() {
      if (!loaded) load();
    },
  };
}
