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

// A mounted volume (and a folder, which stands for its volume). Deep: imaged
// first, so acquisition support suffices. Analysis: the image-first analysis
// also needs the medium healthy, which the page form tells by `failingMedia`.
export function volumeChoices(v, eng) {
  const token = typeof v.selectionToken === 'string';
  const image = token && v.acquisitionSupported === true;
  return withEngines(token && typeof v.mountPoint === 'string', image, image && v.failingMedia !== true, eng);
}

// A folder is walked by a quick scan whatever its volume's mount point says.
export function folderChoices(v, eng) {
  return { ...volumeChoices(v, eng), quick: typeof v.selectionToken === 'string' };
}

// A whole disk. Deep: imaged and carved whole, unless the disk is known to
// hold encrypted volumes; an incomplete encryption inventory needs the
// person's consent (`needsEncryptionConsent`). Analysis: only a ready disk.
export function diskChoices(d, eng) {
  const token = typeof d.selectionToken === 'string';
  const image = token && d.acquisitionSupported === true;
  const known = d.encryptionInventoryComplete === true;
  const deep = image && (known ? d.containsEncryptedVolume !== true : true);
  return withEngines(false, deep, image && d.analysisSupported === true, eng);
}

export function needsEncryptionConsent(d) {
  return d.encryptionInventoryComplete !== true;
}

// A disk-image file: checked by the commands when chosen.
export function imageChoices(eng) {
  return withEngines(false, true, true, eng);
}
