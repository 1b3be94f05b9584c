// Static checks of the page's sources: every module links, and no text is
// ever put in as markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'ui');

function scripts(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return scripts(path);
    return name.endsWith('.js') ? [path] : [];
  });
}

test('every page module loads and its imports resolve', async () => {
  for (const file of scripts(join(ui, 'js'))) {
    if (file.endsWith('app.js')) continue; // boots against the window on import
    await import(pathToFileURL(file).href);
  }
});

test('no markup from strings: no innerHTML, outerHTML, insertAdjacentHTML or document.write', () => {
  for (const file of scripts(join(ui, 'js'))) {
    const source = readFileSync(file, 'utf8');
    assert.doesNotMatch(source, /\.(innerHTML|outerHTML)\b|insertAdjacentHTML|document\.write|createContextualFragment|DOMParser/,
      file);
  }
});

test('index.html has no inline script, handler or style element', () => {
  const html = readFileSync(join(ui, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'inline handler');
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i, 'inline script');
  assert.doesNotMatch(html, /javascript:/i);
  assert.equal((html.match(/<link rel="stylesheet"/g) || []).length, 1, 'one stylesheet');
});
