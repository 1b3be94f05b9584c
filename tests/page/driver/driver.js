// Test driver for the page in the real window. The test server adds this
// module to index.html; it works the page's own controls (clicks, typing) and
// reports what it sees by numbered beacons: image loads of
// /report?seq=N&step=…&…, the only request the page's policy lets it make.
// Keys that must be real (the keyboard-only walk) come from xdotool instead.

// Kept in the tab's session so numbering goes on across a reload.
let seq = Number(sessionStorage.getItem('driver-seq') || 0);

const pending = new Set();

export function beacon(step, fields = {}) {
  seq += 1;
  sessionStorage.setItem('driver-seq', String(seq));
  const query = new URLSearchParams({ seq: String(seq), step });
  for (const [key, value] of Object.entries(fields)) query.set(key, typeof value === 'string' ? value : JSON.stringify(value));
  // Held until the request is done: an image collected before it is sent
  // sends nothing.
  const img = new Image();
  pending.add(img);
  img.onload = img.onerror = () => pending.delete(img);
  img.src = `/report?${query}`;
  return seq;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Timeouts are written as an idle machine needs them; CI runs beside other
// work, where a step can take ten times as long. They stay below the test's
// own guard, so a wait that runs out still reports what it waited for.
const kLoadedMachineFactor = 10;
const kLongestWaitMs = 480000;

export async function waitFor(what, probe, timeoutMs = 60000) {
  const until = Date.now() + Math.max(timeoutMs, Math.min(timeoutMs * kLoadedMachineFactor, kLongestWaitMs));
  for (;;) {
    let value;
    try { value = probe(); } catch { value = null; }
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A wait on work whose length is the machine's (an engine's pass, an
// analysis, an undelete): it ends with the work, however long a loaded
// machine takes; the test's own time limit is its bound.
export function waitForWork(what, probe) {
  return waitFor(what, probe, Infinity);
}

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

export function visible(node) {
  return Boolean(node) && !node.closest('[hidden]') && node.getClientRects().length > 0;
}

export function button(text, root = document) {
  return $$('button', root).find((b) => visible(b) && b.textContent.trim() === text && !b.disabled) || null;
}

export function startsWith(text, root = document) {
  return $$('button', root).find((b) => visible(b) && b.textContent.trim().startsWith(text) && !b.disabled) || null;
}

export function click(node) {
  if (!node) throw new Error('nothing to click');
  node.focus();
  node.click();
}

// Scrolls `node` into view as a person can: the page up and down, and boxes
// with scroll bars; a box whose overflow is hidden (the page's own sideways
// overflow included) keeps where it was, as no person can scroll it.
export function bringIntoView(node) {
  const kept = [];
  for (let box = node.parentElement; box; box = box.parentElement) {
    const style = getComputedStyle(box);
    const fixed = (overflow) => overflow === 'hidden' || overflow === 'clip';
    kept.push([box, fixed(style.overflowX) ? box.scrollLeft : null, fixed(style.overflowY) ? box.scrollTop : null]);
  }
  node.scrollIntoView({ block: 'center', inline: 'nearest' });
  for (const [box, left, top] of kept) {
    if (left !== null) box.scrollLeft = left;
    if (top !== null) box.scrollTop = top;
  }
}

// A click as a person makes it: the test presses the real mouse on the
// node's middle, holds it ~150 ms and lets go (beacon "press"); resolves
// when the node has seen the click.
export function pressHeld(node, name) {
  if (!node) throw new Error('nothing to press');
  bringIntoView(node);
  const clicked = new Promise((resolve) => node.addEventListener('click', resolve, { once: true }));
  const r = node.getBoundingClientRect();
  beacon('press', { name, x: String(Math.round(r.left + r.width / 2)), y: String(Math.round(r.top + r.height / 2)),
    innerWidth: String(window.innerWidth), innerHeight: String(window.innerHeight) });
  return clicked;
}

// A held press of the real pointer at a point of the page, wherever the
// control there is now: resolves with what the click reached.
export function pressAt(name, x, y) {
  const clicked = new Promise((resolve) => document.addEventListener('click', (e) => resolve(e.target),
    { once: true, capture: true }));
  beacon('press', { name, x: String(Math.round(x)), y: String(Math.round(y)),
    innerWidth: String(window.innerWidth), innerHeight: String(window.innerHeight) });
  return clicked;
}

// Where a node is on the page, to compare before and after a change.
export function place(node) {
  const r = node.getBoundingClientRect();
  return { x: Math.round(r.left + window.scrollX), y: Math.round(r.top + window.scrollY),
    w: Math.round(r.width), h: Math.round(r.height) };
}

// The middle of a place, in the window's coordinates now.
export function middleOf(at) {
  return { x: at.x + at.w / 2 - window.scrollX, y: at.y + at.h / 2 - window.scrollY };
}

export function type(input, text) {
  input.focus();
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

export function screen() {
  const shown = $$('main > section').find((s) => !s.hidden);
  return shown ? shown.dataset.screen : null;
}

// A screen's banner: the first of its alert regions that says something
// (a form's banner sits under its buttons, a screen's notice at the top).
function alertRegion(name) {
  const regions = $$(`#screen-${name} .alert`);
  return regions.find((r) => r.textContent.trim() !== '') || regions[0] || null;
}

export function alertText(name = screen()) {
  const region = alertRegion(name);
  return region ? region.innerText.trim() : '';
}

export function alertParts(name = screen()) {
  const region = alertRegion(name);
  const heading = region && $('h3', region);
  const message = region && $('.alert-message', region);
  return { heading: heading ? heading.textContent : null, message: message ? message.textContent : null,
    raw: region ? region.innerText : '' };
}

// Lets the test take its screenshot of a settled screen before going on.
export async function pose(name) {
  beacon('screen', { name, scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth });
  await sleep(900);
}

// Contrast of every visible text against its nearest opaque background.
function rgb(text) {
  const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text);
  return m ? { r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4] } : null;
}
function luminance({ r, g, b }) {
  const lin = (c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
function background(node) {
  for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
    const c = rgb(getComputedStyle(n).backgroundColor);
    if (c && c.a >= 0.99) return c;
  }
  return { r: 255, g: 255, b: 255, a: 1 };
}
export function contrastFailures() {
  const failures = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.textContent.trim()) continue;
    const node = t.parentElement;
    if (!visible(node) || node.closest('.visually-hidden')) continue;
    const fg = rgb(getComputedStyle(node).color);
    if (!fg) continue;
    const l1 = luminance(fg);
    const l2 = luminance(background(node));
    const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
    if (ratio < 4.5) failures.push(`${t.textContent.trim().slice(0, 30)} ${ratio.toFixed(2)}`);
  }
  return failures;
}

// Words that wrap inside themselves ("Complete" / "d"). Paths, names and
// machine texts may break anywhere as a last resort; words may break after a
// hyphen or separator.
export function brokenWords() {
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const node = t.parentElement;
    if (!visible(node) || node.closest('.visually-hidden, .path, .wrap, .name-cell, pre, .meta, .mounts')) continue;
    const words = /[^\s\-/\\]{2,}/g;
    for (let m = words.exec(t.textContent); m; m = words.exec(t.textContent)) {
      const range = document.createRange();
      range.setStart(t, m.index);
      range.setEnd(t, m.index + m[0].length);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (lines.size > 1) found.push(m[0].slice(0, 30));
    }
  }
  return found;
}
