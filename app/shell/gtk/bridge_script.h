// The page's side of the bridge, injected at document start into the top
// frame. It defines window.__HM__:
//
//   __HM__.invoke(name, args) -> Promise
//       name: an application command ("list_scan_jobs") or a built-in
//       operation ("window:inner_size", "dialog:open", "event:listen");
//       args: a JSON-able object of named arguments, or a Uint8Array (a
//       raw-bytes payload, from which no command reads an argument).
//       Resolves with the reply value; rejects with the rejection value (a
//       string, or a {code, message, retryable} object).
//   __HM__.listen(name, callback) -> Promise of unlisten()
//       Subscribes through "event:listen"; callback({event, payload}) for
//       every event of that name from then on, in emission order.
//
// Each call posts one JSON text {"cmd":name,"args":{...}} (or
// {"cmd":name,"bytes":true}) to the message handler "holvenmarsh", which
// answers {"ok":true,"value":...} or {"ok":false,"error":...} as the text of
// the reply's error message (main_window.cpp says why not as a value).
#pragma once

namespace holven::shell::gtk {

inline constexpr const char* kBridgeHandlerName = "holvenmarsh";

inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__HM__) return;
  const channel = window.webkit.messageHandlers.holvenmarsh;
  const listeners = new Map();
  function invoke(name, args) {
    let text;
    try {
      const message = args instanceof Uint8Array
        ? { cmd: String(name), bytes: true }
        : { cmd: String(name), args: args === undefined ? {} : args };
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    // The window's answer comes as the message of the reply's error; a call
    // that resolves was let go by the window without one.
    return channel.postMessage(text).then(function (dropped) {
      throw dropped;
    }, function (answer) {
      let parsed;
      try {
        parsed = JSON.parse(answer && answer.message);
      } catch (error) {
        throw answer;
      }
      if (parsed.ok) return parsed.value;
      throw parsed.error;
    });
  }
  function listen(name, callback) {
    const key = String(name);
    let set = listeners.get(key);
    const first = set === undefined;
    if (first) {
      set = new Set();
      listeners.set(key, set);
    }
    set.add(callback);
    const subscribed = first ? invoke('event:listen', { event: key }) : Promise.resolve();
    function unlisten() {
      const current = listeners.get(key);
      if (!current || !current.delete(callback) || current.size > 0) return Promise.resolve();
      listeners.delete(key);
      return invoke('event:unlisten', { event: key });
    }
    return subscribed.then(function () { return unlisten; }, function (error) {
      set.delete(callback);
      if (set.size === 0 && listeners.get(key) === set) listeners.delete(key);
      throw error;
    });
  }
  function deliver(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const callback of Array.from(set)) {
      try { callback({ event: name, payload: payload }); } catch (error) { console.error(error); }
    }
  }
  Object.defineProperty(window, '__HM__', {
    value: Object.freeze({ invoke: invoke, listen: listen, _deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

}  // namespace holven::shell::gtk
