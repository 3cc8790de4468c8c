#include "shell/linux/bridge_script.h"

namespace shell {

std::string bridge_script(bool automation) {
  std::string script = "(() => {\nconst automation = ";
  script += automation ? "true" : "false";
  script += R"JS(;
if (window.__shell) return;
const handlers = new Map();
const debug = { cspViolations: [], deliveries: 0 };
if (automation) {
  document.addEventListener('securitypolicyviolation', (e) => {
    debug.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}
const shell = {
  // Results arrive as JSON text, so an object's keys keep the order the native side wrote.
  invoke(cmd, args) {
    return window.webkit.messageHandlers.bridge
      .postMessage({ cmd, args: args === undefined ? {} : args })
      .then((text) => (text === undefined ? undefined : JSON.parse(text)));
  },
  listen(event, handler) {
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  },
  deliver(text) {
    debug.deliveries += 1;
    for (const [name, payload] of JSON.parse(text)) {
      const set = handlers.get(name);
      if (!set) continue;
      for (const handler of [...set]) {
        try { handler(payload); } catch (e) { console.error(`listener of ${name} failed`, e); }
      }
    }
  },
};
if (automation) shell.debug = debug;
Object.defineProperty(window, '__shell', { value: Object.freeze(shell), writable: false, configurable: false });
})();
)JS";
  return script;
}

}  // namespace shell
