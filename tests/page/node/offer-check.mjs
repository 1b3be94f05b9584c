// Prints what the page offers for page forms that a test listed through the
// commands: argv[2] is a JSON file of [{kind: "disk"|"volume"|"folder", form,
// disk}] (disk: the listed disk that holds a volume or folder, or null), the
// output one JSON array of {quick, deep, analysis, consent, destination}.
// `destination`: whether the recover screen would start a recovery into a
// folder on that volume (source on another drive).
import { readFileSync } from 'node:fs';
import { volumeChoices, folderChoices, diskChoices, needsEncryptionConsent, diskLacksIdentity }
  from '../../../ui/js/offers.js';
import { destinationAdvice } from '../../../ui/js/selection.js';

const BOTH = { deep: true, analysis: true };
const entries = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = entries.map(({ kind, form, disk }) => {
  const c = kind === 'disk' ? diskChoices(form, BOTH)
    : (kind === 'volume' ? volumeChoices : folderChoices)(form, BOTH, disk ?? null);
  return { quick: c.quick, deep: c.deep, analysis: c.analysis,
    consent: kind === 'disk' && c.deep && needsEncryptionConsent(form),
    destination: kind !== 'disk' && destinationAdvice({ destinationDeviceId: form.physicalDeviceId,
      destinationLacksIdentity: diskLacksIdentity(disk), sourceBound: true }).refusal === null };
});
process.stdout.write(`${JSON.stringify(out)}\n`);
