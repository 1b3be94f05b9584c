// Prints what the page offers for page forms that a test listed through the
// commands: argv[2] is a JSON file of [{kind: "disk"|"volume"|"folder", form}],
// the output one JSON array of {quick, deep, analysis, consent}.
import { readFileSync } from 'node:fs';
import { volumeChoices, folderChoices, diskChoices, needsEncryptionConsent } from '../../../ui/js/offers.js';

const BOTH = { deep: true, analysis: true };
const CHOICES = { disk: diskChoices, volume: volumeChoices, folder: folderChoices };
const entries = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = entries.map(({ kind, form }) => {
  const c = CHOICES[kind](form, BOTH);
  return { quick: c.quick, deep: c.deep, analysis: c.analysis,
    consent: kind === 'disk' && c.deep && needsEncryptionConsent(form) };
});
process.stdout.write(`${JSON.stringify(out)}\n`);
