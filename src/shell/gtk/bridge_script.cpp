/*
 * Produces the JavaScript for the GTK web view. `bridge_script` defines a frozen `window.shell`
 * whose `invoke` posts JSON call messages and whose `listen` registers handlers by event name.
 * `dispatch_script` builds a statement that calls the hidden `window.__pathlume_dispatch`, which
 * runs every handler registered under that name. The download folder is baked into the bridge as a
 * JSON string literal, and both snippets emit names and payloads as ASCII-only JSON.
 */
#include "shell/gtk/bridge_script.h"

#include <nlohmann/json.hpp>

namespace shell::gtk {
namespace {

// Written for the page's world; it keeps its own references to the message channels so a
// page that later replaces `window.webkit` cannot reroute calls.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const channels = window.webkit && window.webkit.messageHandlers;
  if (!channels || !channels.pathlumeInvoke || !channels.pathlumeWindow) return;
  const invokeChannel = channels.pathlumeInvoke;
  const windowChannel = channels.pathlumeWindow;
  const DOWNLOAD_DIR = @DOWNLOAD_DIR@;

  const text = (e) => {
    if (e && typeof e === 'object' && 'message' in e) return String(e.message);
    try { return String(e); } catch (_) { return 'unknown error'; }
  };
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  const encode = (name, args) => {
    if (typeof name !== 'string') throw new TypeError('command name must be a string');
    if (args === undefined) args = {};
    if (isBytes(args)) return JSON.stringify({ name, args: {}, bytes: true });
    const message = JSON.stringify({ name, args, bytes: false });
    if (typeof message !== 'string') throw new TypeError('arguments cannot be sent');
    return message;
  };

  // An answer is always a text; anything else means the call ended without one, and the
  // promise then stays pending.
  const invoke = (name, args) => new Promise((resolve, reject) => {
    let message;
    try { message = encode(name, args); } catch (e) { reject(text(e)); return; }
    invokeChannel.postMessage(message).then((answer) => {
      if (typeof answer !== 'string') return;
      try { resolve(JSON.parse(answer)); } catch (e) { reject(text(e)); }
    }, (e) => reject(text(e)));
  });

  const listeners = new Map();
  let nextId = 1;
  const listen = (name, handler) => {
    if (typeof name !== 'string' || typeof handler !== 'function')
      return Promise.reject('listen needs an event name and a handler');
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  };
  const dispatch = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try { handler({ event: name, payload }); } catch (e) { console.error(e); }
    }
  };

  const windowOp = (op) => () => { windowChannel.postMessage(op).catch(() => {}); };
  const appWindow = Object.freeze({
    minimize: windowOp('minimize'),
    toggleMaximize: windowOp('toggleMaximize'),
    close: windowOp('close'),
    startDragging: windowOp('startDragging'),
  });
  const path = Object.freeze({ downloadDir: () => Promise.resolve(DOWNLOAD_DIR) });

  Object.defineProperty(window, 'shell', {
    value: Object.freeze({ invoke, listen, appWindow, path }),
    enumerable: true,
  });
  Object.defineProperty(window, '__pathlume_dispatch', { value: dispatch });

  // Drag regions: only a press on the marked element's own ground, never on a control.
  const CONTROLS = 'button, input, select, textarea, option, label, summary, a[href], ' +
      '[role="button"], [role="link"], [contenteditable=""], [contenteditable="true"]';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const t = e.target;
    if (!(t instanceof Element) || t.getAttribute('data-drag-region') !== '') return;
    if (t.closest(CONTROLS)) return;
    e.preventDefault();
    if (e.detail === 2) appWindow.toggleMaximize();
    else if (e.detail === 1) appWindow.startDragging();
  }, true);
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view download_dir) {
  std::string script(kScript);
  const std::string dir = nlohmann::json(std::string(download_dir))
                              .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  const std::string marker = "@DOWNLOAD_DIR@";
  // Relies on the marker occurring in `kScript`, and only its first occurrence is replaced.
  script.replace(script.find(marker), marker.size(), dir);
  return script;
}

std::optional<std::string> dispatch_script(std::string_view name, std::string_view payload_json) {
  // Ordered, so a record's fields reach the page in the order they were written.
  nlohmann::ordered_json payload;
  try {
    // Text that does not parse as JSON yields nothing, so no statement is built for it.
    payload = nlohmann::ordered_json::parse(payload_json);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // ASCII only: no line separator or other character can end or bend the statement.
  const auto ascii = [](const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  };
  // The name is escaped as a JSON string too, so a quote in it cannot end the literal. For
  // example, name "progress" and payload {"b":1,"a":2} give
  // window.__pathlume_dispatch("progress",{"b":1,"a":2}); with the key order kept.
  return "window.__pathlume_dispatch(" + ascii(nlohmann::ordered_json(std::string(name))) + "," +
         ascii(payload) + ");";
}

}  // namespace shell::gtk
