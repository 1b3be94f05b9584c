// What the page offers for a listed source, read from its page form and the
// engines present. Each rule mirrors the source checks of the start command
// behind the offer, so a button is shown exactly when that command would take
// the source (tests/page checks both against the same records).
//
// The page form never says "raw scan" for a live source (deep work goes
// through a read-only image), so neither rule reads `rawScanSupported` or
// `wholeDeviceCarveSupported`.

export function enginesOf(appStatus) {
  return {
    deep: Boolean(appStatus && appStatus.engine && appStatus.engine.available),
    analysis: Boolean(appStatus && appStatus.filesystemEngine && appStatus.filesystemEngine.available),
  };
}

function withEngines(quick, deep, analysis, eng) {
  return {
    quick,
    deep: deep && eng.deep,
    analysis: analysis && eng.analysis,
    deepNeedsEngine: deep && !eng.deep,
    analysisNeedsEngine: analysis && !eng.analysis,
  };
}

// Whether a listed disk is known to report no serial number (no media
// identity). The page word "unreadable" stands for two states: an unknown
// capacity, and a known capacity without identity. A disk whose state has
// an earlier cause (offline, virtual) may lack one too; the page cannot
// tell, and the command's refusal says so.
export function diskLacksIdentity(d) {
  return Boolean(d) && d.availability === 'unreadable'
    && typeof d.capacityBytes === 'number' && d.capacityBytes > 0;
}

// Whether a quick scan may walk a volume, with its disk as listed when the
// page has it: the job is bound to the disk's identity, so a disk without
// one is never walked, nor is failing media (a recursive walk would stress
// it; an image comes first).
function walkable(v, disk) {
  return typeof v.selectionToken === 'string' && !diskLacksIdentity(disk) && v.failingMedia !== true;
}

// A mounted volume (and a folder, which stands for its volume). Quick: see
// `walkable`. Deep: imaged first, so acquisition support suffices. Analysis:
// the image-first analysis also needs the medium healthy, which the page form
// tells by `failingMedia`.
export function volumeChoices(v, eng, disk = null) {
  const image = typeof v.selectionToken === 'string' && v.acquisitionSupported === true;
  return { ...withEngines(walkable(v, disk) && typeof v.mountPoint === 'string', image,
    image && v.failingMedia !== true, eng), noIdentity: diskLacksIdentity(disk) };
}

// A folder is walked by a quick scan whatever its volume's mount point says.
export function folderChoices(v, eng, disk = null) {
  return { ...volumeChoices(v, eng, disk), quick: walkable(v, disk) };
}

// The containing disk of a volume form among the listed disks, or null.
export function diskOf(volume, disks) {
  if (!volume || !Array.isArray(disks)) return null;
  return disks.find((d) => d.id === volume.physicalDeviceId) ?? null;
}

// A whole disk. Deep: imaged and carved whole, unless the disk is known to
// hold encrypted volumes; an incomplete encryption inventory needs the
// person's consent (`needsEncryptionConsent`). Analysis: only a ready disk.
export function diskChoices(d, eng) {
  const token = typeof d.selectionToken === 'string';
  const image = token && d.acquisitionSupported === true;
  const known = d.encryptionInventoryComplete === true;
  const deep = image && (known ? d.containsEncryptedVolume !== true : true);
  return { ...withEngines(false, deep, image && d.analysisSupported === true, eng), noIdentity: diskLacksIdentity(d) };
}

export function needsEncryptionConsent(d) {
  return d.encryptionInventoryComplete !== true;
}

// A disk-image file: checked by the commands when chosen.
export function imageChoices(eng) {
  return withEngines(false, true, true, eng);
}
