// The page's end of the bridge (see bridge_script.h): defines `window.__shell` before any script of
// the page runs. Built into the program as text; bridge_script() replaces each of the four
// upper-case placeholder names below with the JSON text of its value, in one pass: the run's key,
// whether automation is built in, the held events' names and the transport ("webkit" or
// "webview2").
(() => {
// WebView2 runs this in every frame; it acts in the top frame only, and nothing of it, not the
// key, is used or defined in another.
let top = false;
try {
  top = window.top === window;
} catch (e) {
  top = false;
}
if (!top) return;
const key = __SHELL_KEY__;
const automation = __SHELL_AUTOMATION__;
const held = new Set(__SHELL_HELD_EVENTS__);
const transport = __SHELL_TRANSPORT__;
if (window.__shell) return;
// Taken before any script of the page runs, so the page cannot intercept the key later on.
const apply = Reflect.apply;
const stringify = JSON.stringify;
const create = Object.create;
// The message around a call: without a prototype, so a toJSON the page's realm may define on
// Object.prototype never sees the key.
const envelope = (call) => {
  const message = create(null);
  message.key = key;
  message.call = call;
  return stringify(message);
};
// `post(call)` sends {key, call} and promises the answer's JSON text; it rejects with the
// command's error. Sent as JSON text: a web view copies a string across to the shell, where an
// object graph of megabytes costs seconds to serialise on this thread and more to rebuild there.
let post;
if (transport === 'webview2') {
  const webview = window.chrome.webview;
  const postMessage = webview.postMessage;
  const addEventListener = webview.addEventListener;
  // Calls waiting for their answer, by id. An answer comes as a web message
  // {id, result: "<JSON text>"} or {id, error: "<message>"}; anything else is not ours.
  const pending = new Map();
  let nextId = 1;
  apply(addEventListener, webview, ['message', (event) => {
    const data = event ? event.data : undefined;
    if (data === null || typeof data !== 'object') return;
    const waiting = pending.get(data.id);
    if (!waiting) return;
    if (typeof data.result === 'string') {
      pending.delete(data.id);
      waiting.resolve(data.result);
    } else if (typeof data.error === 'string') {
      pending.delete(data.id);
      waiting.reject(new Error(data.error));
    }
  }]);
  post = (call) => new Promise((resolve, reject) => {
    const id = nextId;
    nextId += 1;
    const text = `${id} ${envelope(call)}`;
    pending.set(id, { resolve, reject });
    try {
      apply(postMessage, webview, [text]);
    } catch (e) {
      pending.delete(id);
      throw e;
    }
  });
} else {
  const bridge = window.webkit.messageHandlers.bridge;
  const postMessage = bridge.postMessage;
  post = (call) => apply(postMessage, bridge, [envelope(call)]);
}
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
  // A batch [[name, payload], …], as JSON text (WebView2) or as the array itself (WebKitGTK).
  deliver(batch) {
    debug.deliveries += 1;
    for (const [name, payload] of typeof batch === 'string' ? JSON.parse(batch) : batch) dispatch(name, payload);
  },
};
if (automation) {
  debug.post = post;
  shell.debug = debug;
}
Object.defineProperty(window, '__shell', { value: Object.freeze(shell), writable: false, configurable: false });
})();
