#include "shell/linux/bridge_script.h"

#include <sys/random.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <stdexcept>

namespace shell {

std::string bridge_key() {
  std::array<unsigned char, 32> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("no random bytes for the bridge key");
  }
  std::string key;
  for (const auto b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

std::string bridge_script(bool automation, const std::vector<std::string>& held_events, const std::string& key) {
  std::string script = "(() => {\nconst key = ";
  script += nlohmann::json(key).dump();
  script += ";\nconst automation = ";
  script += automation ? "true" : "false";
  script += ";\nconst held = new Set(";
  script += nlohmann::json(held_events).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  script += R"JS();
if (window.__shell) return;
// Taken before any script of the page runs, so the page cannot intercept the key later on.
const bridge = window.webkit.messageHandlers.bridge;
const postMessage = bridge.postMessage;
const apply = Reflect.apply;
const stringify = JSON.stringify;
// Sent as JSON text: WebKit copies a string across to the shell, where an object graph of
// megabytes costs it seconds to serialise on this thread and more to rebuild on the other side.
const post = (call) => apply(postMessage, bridge, [stringify({ key, call })]);
const handlers = new Map();
// Events of a held kind that came while nothing listened to them, for the first listener.
const waiting = new Map();
const HELD_LIMIT = 100;
const debug = { cspViolations: [], deliveries: 0, held: [] };
if (automation) {
  document.addEventListener('securitypolicyviolation', (e) => {
    debug.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}
function dispatch(name, payload) {
  const set = handlers.get(name);
  if (!set || set.size === 0) {
    if (!held.has(name)) return;
    const kept = waiting.get(name) || [];
    kept.push(payload);
    if (kept.length > HELD_LIMIT) kept.shift();
    waiting.set(name, kept);
    return;
  }
  if (automation && held.has(name)) debug.held.push([name, payload]);
  for (const handler of [...set]) {
    try { handler(payload); } catch (e) { console.error(`listener of ${name} failed`, e); }
  }
}
const shell = {
  // Results arrive as JSON text, so an object's keys keep the order the native side wrote.
  invoke(cmd, args) {
    return post({ cmd, args: args === undefined ? {} : args })
      .then((text) => (text === undefined ? undefined : JSON.parse(text)));
  },
  listen(event, handler) {
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    const kept = waiting.get(event);
    if (kept) {
      waiting.delete(event);
      // After listen() has returned, so the listener holds its way to stop listening.
      queueMicrotask(() => { for (const payload of kept) dispatch(event, payload); });
    }
    return () => { set.delete(entry); };
  },
  deliver(text) {
    debug.deliveries += 1;
    for (const [name, payload] of JSON.parse(text)) dispatch(name, payload);
  },
};
if (automation) {
  debug.post = post;
  shell.debug = debug;
}
Object.defineProperty(window, '__shell', { value: Object.freeze(shell), writable: false, configurable: false });
})();
)JS";
  return script;
}

}  // namespace shell
