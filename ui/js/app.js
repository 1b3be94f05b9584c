// Boots the page: navigation, the job tracker fed by every event, and the
// seven screens.
import { listen, invoke } from './bridge.js';
import { JobTracker, EVENT_NAMES } from './tracker.js';
import { Selection } from './selection.js';
import { ReportStore } from './report-store.js';
import { isAnalysisKind, ACTIVE_STATUSES } from './format.js';
import { stillImaging } from './job-actions.js';
import { isDialogOpen } from './ui.js';
import * as sources from './screens/sources.js';
import * as newscan from './screens/newscan.js';
import * as progress from './screens/progress.js';
import * as results from './screens/results.js';
import * as recover from './screens/recover.js';
import * as jobs from './screens/jobs.js';
import * as analysis from './screens/analysis.js';

const SCREENS = { sources, newscan, progress, results, recover, jobs, analysis };

function memoryStorage() {
  const map = new Map();
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k) };
}

// Reports are kept where they outlive a restart when the window allows it:
// the analysis's durable record stands behind them, so Jobs can open a
// finished analysis again and its undelete still works.
function reportStorage() {
  for (const name of ['localStorage', 'sessionStorage']) {
    try {
      const storage = window[name];
      if (storage) return storage;
    } catch {
      // Storage refused by the window: try the next.
    }
  }
  return memoryStorage();
}

// The tab's session storage: what a reload must keep and a restart need not.
function sessionStore() {
  try {
    return window.sessionStorage || null;
  } catch {
    return null;
  }
}

const ctx = {
  tracker: new JobTracker({ store: sessionStore() }),
  selection: new Selection(),
  reports: new ReportStore(reportStorage()),
  state: { appStatus: null, source: null, job: null },
  current: null,
  parts: {},
  go(name, arg) {
    const target = SCREENS[name] ? name : 'sources';
    for (const section of document.querySelectorAll('main > section')) {
      section.hidden = section.dataset.screen !== target;
    }
    for (const button of document.querySelectorAll('nav.side button[data-screen]')) {
      if (button.dataset.screen === target) button.setAttribute('aria-current', 'page');
      else button.removeAttribute('aria-current');
    }
    ctx.current = target;
    const heading = document.getElementById(`h-${target}`);
    if (heading && !(arg && arg.keepFocus)) heading.focus();
    ctx.parts[target].show(arg);
  },
};

function parts(name) {
  const section = document.getElementById(`screen-${name}`);
  return { section, alert: section.querySelector('.alert'), body: section.querySelector('.body'),
    heading: section.querySelector('h2') };
}

const JOBS_READ = 100;

async function restoreRunningJobs() {
  try {
    const list = await invoke('list_scan_jobs', { limit: JOBS_READ });
    for (const job of Array.isArray(list) ? list : []) {
      if (!ACTIVE_STATUSES.has(job.status) && !stillImaging(job)) continue;
      ctx.tracker.adopt(job, isAnalysisKind(job.sourceKind) ? 'analysis' : 'scan');
    }
    // Every job is listed: a kept report of none of them is of a deleted job.
    if (Array.isArray(list) && list.length < JOBS_READ) ctx.reports.keepOnly(list.map((job) => job.id));
  } catch {
    // The Jobs screen shows the refusal when the person opens it.
  }
}

// A recovery adopted after a reload, or an earlier session's imaging, has no
// reply or event to wait for: its job row says how it stands and when it ended.
function followAdoptedRecoveries() {
  if (!ctx.tracker.awaitingCatalog().length) return;
  setTimeout(async () => {
    for (const job of ctx.tracker.awaitingCatalog()) {
      try {
        ctx.tracker.settle(job.id, await invoke('get_scan_summary', { jobId: job.meta.jobId }));
      } catch {
        // Asked again on the next round.
      }
    }
    followAdoptedRecoveries();
  }, 1500);
}

// The sidebar's note and the engines' state, whichever screen the page
// opens on (a reload during a scan opens on Progress, not Sources).
async function readAppStatus() {
  try {
    ctx.state.appStatus = await invoke('get_app_status', {});
  } catch {
    return;
  }
  const privacy = document.getElementById('privacy');
  if (privacy && ctx.state.appStatus && typeof ctx.state.appStatus.privacy === 'string') {
    privacy.textContent = ctx.state.appStatus.privacy;
  }
}

// The controls Tab visits in `scope`, in order: shown, enabled, and one
// radio button of each group.
const TABBABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]';
function tabbable(scope) {
  const seen = [];
  return [...scope.querySelectorAll(TABBABLE)].filter((node) => {
    if (node.disabled || node.tabIndex < 0 || node.closest('[hidden], [inert]')) return false;
    if (node.getClientRects().length === 0) return false;
    if (node.type === 'radio' && node.name) {
      if (seen.some((r) => r.name === node.name && r.form === node.form)) return false;
      seen.push(node);
    }
    return true;
  });
}

// A focused control that goes away (Cancel, once its run has stopped) or is
// disabled leaves the focus on nothing, where Tab would leave the page:
// the focus moves to what took its place, nearest first: within the closest
// part of the page still shown that holds one, the heading of what came (the
// ended card says how the run ended) or else its first control.
// A control disabled or hidden while focused is still the active element
// when the change is observed: WebKit drops its focus later, at its next
// style update, which is no change to the page, and the focus stayed on
// nothing until some other change came (after Cancel, the run's next event
// or its end). So the focus leaves such a control at once, and a focus lost
// to nothing with no change to observe is caught as it goes.
function keepFocusWhereControlsGo() {
  let focused = null;
  let around = [];
  document.addEventListener('focusin', (event) => {
    focused = event.target;
    around = [];
    for (let node = focused.parentElement; node && node !== document.body; node = node.parentElement) around.push(node);
  });
  const gone = () => focused && (!focused.isConnected || focused.disabled || focused.closest('[hidden]'));
  const lost = () => {
    const at = document.activeElement;
    return !at || at === document.body || at === document.documentElement;
  };
  const refocus = () => {
    if (!gone() || !(lost() || document.activeElement === focused) || isDialogOpen()) return;
    const shown = (node) => node.isConnected && !node.closest('[hidden]') && node.getClientRects().length > 0;
    let target = null;
    for (const place of around.filter(shown)) {
      target = [...place.querySelectorAll('h3, h2')].find(shown) || tabbable(place)[0] || null;
      if (target) break;
    }
    if (!target) return;
    if (!target.matches(TABBABLE) && !target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    target.focus({ preventScroll: true });
  };
  new MutationObserver(refocus).observe(document.body, { childList: true, subtree: true, attributes: true,
    attributeFilter: ['disabled', 'hidden'] });
  document.addEventListener('focusout', (event) => {
    if (!event.relatedTarget) queueMicrotask(refocus);
  });
}

async function boot() {
  for (const [name, screen] of Object.entries(SCREENS)) {
    ctx.parts[name] = screen.create(ctx, parts(name));
  }
  for (const button of document.querySelectorAll('nav.side button[data-screen]')) {
    button.addEventListener('click', () => ctx.go(button.dataset.screen));
  }
  // Tab past the last control would leave the page for the window, where
  // nothing shows the focus: it comes round to the first instead, and
  // Shift+Tab from the first to the last (within an open dialog, its own).
  document.addEventListener('keydown', (event) => {
    // Shift+Tab comes from the window as its own key on some desktops.
    const tab = event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9;
    if (!tab || event.altKey || event.ctrlKey || event.metaKey) return;
    const scope = document.querySelector('dialog[open]') || document;
    const order = tabbable(scope);
    if (!order.length) return;
    const first = order[0];
    const last = order[order.length - 1];
    const at = document.activeElement;
    const same = (node, end) => node === end || (end.type === 'radio' && node.type === 'radio' && node.name === end.name
      && node.form === end.form);
    // Nothing focused (the focus fell to the page's body): WebKit's Tab
    // would leave the page for the window; it starts at the first control.
    if (!at || at === document.body || at === document.documentElement || !scope.contains(at)) {
      event.preventDefault();
      (event.shiftKey ? last : first).focus();
      return;
    }
    // A focused heading (where the focus went when its control went) is no
    // control of the order: past the last control, Tab comes round too.
    if (!order.some((node) => same(at, node))) {
      const after = (node) => Boolean(at.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING);
      const before = (node) => Boolean(at.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_PRECEDING);
      if (event.shiftKey ? !order.some(before) : !order.some(after)) {
        event.preventDefault();
        (event.shiftKey ? last : first).focus();
      }
      return;
    }
    if (!event.shiftKey && same(at, last)) {
      event.preventDefault();
      first.focus();
    } else if (event.shiftKey && at && same(at, first)) {
      event.preventDefault();
      last.focus();
    }
  });
  keepFocusWhereControlsGo();
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !isDialogOpen()) {
      const part = ctx.parts[ctx.current];
      if (part && typeof part.escape === 'function') part.escape(event);
    }
  });
  // Subscribe before anything can start a job, so no event is missed.
  await Promise.all(EVENT_NAMES.map((name) => listen(name, (payload) => ctx.tracker.event(name, payload))
    .catch(() => null)));
  await Promise.all([restoreRunningJobs(), readAppStatus()]);
  followAdoptedRecoveries();
  // A reload while a scan or recovery runs opens on its progress.
  const running = ctx.tracker.list().some((j) => (j.kind === 'scan' || j.kind === 'recovery') && j.status === 'running');
  ctx.go(running ? 'progress' : 'sources', { keepFocus: true });
}

boot().catch((error) => {
  const alert = document.querySelector('#screen-sources .alert');
  if (alert) {
    alert.textContent = `The page could not start: ${error && error.message ? error.message : String(error)}`;
  }
});
