// The window's bridge: window.__HM__.invoke(name, args) -> Promise and
// listen(name, callback) -> unlisten. Everything the page does goes through it.

function host() {
  const hm = window.__HM__;
  if (!hm || typeof hm.invoke !== 'function') {
    throw new Error('the desktop bridge is not available; open this page in the Holvenmarsh window');
  }
  return hm;
}

export function invoke(name, args = {}) {
  try {
    return Promise.resolve(host().invoke(name, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function payloadOf(event) {
  let value = event;
  if (typeof value === 'string') {
    try { value = JSON.parse(value); } catch { return null; }
  }
  if (value && typeof value === 'object' && 'payload' in value && !('jobId' in value)) value = value.payload;
  if (typeof value === 'string') {
    try { value = JSON.parse(value); } catch { return null; }
  }
  return value;
}

export async function listen(name, callback) {
  const unlisten = await host().listen(name, (event) => {
    const payload = payloadOf(event);
    if (payload !== null) callback(payload);
  });
  return typeof unlisten === 'function' ? unlisten : () => {};
}

// The native file and folder dialog; null when the person cancels.
export async function browse({ title, directory, defaultPath }) {
  const args = { title, directory: Boolean(directory), multiple: false };
  if (defaultPath) args.defaultPath = defaultPath;
  const picked = await invoke('dialog:open', args);
  if (Array.isArray(picked)) return typeof picked[0] === 'string' ? picked[0] : null;
  return typeof picked === 'string' ? picked : null;
}
