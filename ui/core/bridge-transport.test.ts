// The page's end of the bridge (src/shell/bridge_script.js) as a web view runs it: its
// placeholders replaced the way bridge_script() replaces them, in a fresh context whose window
// stands in for the web view's (WebView2's `chrome.webview`, WebKit's message handler).
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { describe, expect, it } from "vitest";

const SOURCE = readFileSync(new URL("../../src/shell/bridge_script.js", import.meta.url), "utf8");
const PLACEHOLDER = /__SHELL_(KEY|AUTOMATION|HELD_EVENTS|TRANSPORT)__/g;
const KEY = "0123456789abcdef".repeat(4);

type Transport = "webkit" | "webview2";

interface Options {
  transport: Transport;
  automation?: boolean;
  held?: string[];
  /** What `window.top` is: the window itself (the top frame), another window, or a throw. */
  top?: "self" | "other" | "throws";
}

/** The script as bridge_script() writes it: each placeholder becomes the JSON text of its value, in one pass. */
function scriptFor({ transport, automation = false, held = [] }: Options): string {
  const values: Record<string, string> = {
    KEY: JSON.stringify(KEY),
    AUTOMATION: JSON.stringify(automation),
    HELD_EVENTS: JSON.stringify(held),
    TRANSPORT: JSON.stringify(transport),
  };
  return SOURCE.replace(PLACEHOLDER, (whole: string, name: string) => values[name] ?? whole);
}

interface Shell {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  deliver(batch: string | Array<[string, unknown]>): void;
  debug?: { post(message: unknown): Promise<unknown> };
}

type MessageListener = (event: { data: unknown }) => void;

/** A page whose script has run, with what the script did to the web view's side of it. */
interface Page {
  global: Record<string, unknown>;
  shell(): Shell;
  /** Every text posted to the native side. */
  posted: string[];
  /** Properties of the web view's objects the script looked at. */
  touched: string[];
  /** WebView2: hands `data` to the script as a web message from the native side. */
  answer(data: unknown): void;
  listeners: MessageListener[];
  /** The web view's own object, as the page's scripts reach it afterwards. */
  webview: Record<string, unknown>;
  run(): void;
}

function recording<T extends object>(target: T, touched: string[], name: string): T {
  return new Proxy(target, {
    get(object, property, receiver) {
      touched.push(`${name}.${String(property)}`);
      return Reflect.get(object, property, receiver) as unknown;
    },
  });
}

/** WebKit answers a posted message with the reply's promise: here, the JSON text `reply(message)` gives or its error. */
type Reply = (message: { key: string; call: unknown }) => string | Error;

function page(options: Options, reply: Reply = () => "null"): Page {
  const posted: string[] = [];
  const touched: string[] = [];
  const listeners: MessageListener[] = [];
  const global: Record<string, unknown> = { console, queueMicrotask, document: { addEventListener() {} } };
  const webview: Record<string, unknown> = {
    postMessage(text: string) {
      posted.push(text);
    },
    addEventListener(type: string, listener: MessageListener) {
      if (type === "message") listeners.push(listener);
    },
  };
  const bridge = {
    postMessage(this: unknown, text: string): Promise<string> {
      if (this !== bridge) throw new Error("called off its handler");
      posted.push(text);
      const answer = reply(JSON.parse(text) as { key: string; call: unknown });
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
  };
  global.chrome = recording({ webview: recording(webview, touched, "chrome.webview") }, touched, "chrome");
  global.webkit = recording({ messageHandlers: { bridge } }, touched, "webkit");
  global.window = global;
  const top = options.top ?? "self";
  if (top === "throws") {
    Object.defineProperty(global, "top", {
      get() {
        throw new Error("blocked");
      },
    });
  } else {
    global.top = top === "self" ? global : {};
  }
  const context = vm.createContext(global);
  const source = scriptFor(options);
  return {
    global,
    posted,
    touched,
    listeners,
    webview,
    shell: () => global.__shell as Shell,
    answer(data: unknown) {
      for (const listener of [...listeners]) listener({ data });
    },
    run() {
      vm.runInContext(source, context);
    },
  };
}

function loaded(options: Options, reply?: Reply): Page {
  const p = page(options, reply);
  p.run();
  return p;
}

/** The id and the message of a text posted through WebView2: "<id> <JSON>". */
function split(text: string): { id: number; message: { key: string; call: unknown } } {
  const match = /^(\d+) (.*)$/s.exec(text);
  if (!match) throw new Error(`not "<id> <message>": ${text}`);
  return { id: Number(match[1]), message: JSON.parse(match[2] ?? "") as { key: string; call: unknown } };
}

async function rejection(promise: Promise<unknown>): Promise<{ name: string; message: string }> {
  try {
    await promise;
  } catch (e) {
    const error = e as { name: string; message: string };
    return { name: error.name, message: error.message };
  }
  throw new Error("resolved");
}

function settledState(promise: Promise<unknown>): { settled: boolean } {
  const state = { settled: false };
  promise.then(
    () => (state.settled = true),
    () => (state.settled = true),
  );
  return state;
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("the bridge script's source", () => {
  it("names each placeholder once, and nothing is left of them once replaced", () => {
    const names = [...SOURCE.matchAll(PLACEHOLDER)].map((m) => m[1]);
    expect(names.sort()).toEqual(["AUTOMATION", "HELD_EVENTS", "KEY", "TRANSPORT"]);
    expect(SOURCE.replace(PLACEHOLDER, "").includes("__SHELL_")).toBe(false);
    expect(scriptFor({ transport: "webview2" }).includes("__SHELL_")).toBe(false);
  });
});

describe("the WebView2 transport", () => {
  it("sends each call with the key behind its id, and resolves with the parsed result", async () => {
    const p = loaded({ transport: "webview2" });
    const call = p.shell().invoke("test_echo", { text: "héllo" });
    expect(p.posted).toHaveLength(1);
    const { id, message } = split(p.posted[0] ?? "");
    expect(message).toEqual({ key: KEY, call: { cmd: "test_echo", args: { text: "héllo" } } });
    p.answer({ id, result: '{"b":1,"a":[2,"x"]}' });
    const result = (await call) as Record<string, unknown>;
    expect(JSON.stringify(result)).toBe('{"b":1,"a":[2,"x"]}');
    expect(Object.keys(result)).toEqual(["b", "a"]);
  });

  it("never hands the key to a toJSON the page's realm defines later", () => {
    for (const transport of ["webview2", "webkit"] as const) {
      const p = loaded({ transport });
      const seen: unknown[] = [];
      vm.runInContext("Object.prototype.toJSON = function () { seenBy(this); return this; };", vm.createContext(p.global));
      (p.global as { seenBy?: (value: unknown) => void }).seenBy = (value) => seen.push(value);
      void p.shell().invoke("test_echo", { text: "x" }).catch(() => undefined);
      expect(seen.length).toBeGreaterThan(0);
      expect(JSON.stringify(seen)).not.toContain(KEY);
      expect(p.posted[0]).toContain(KEY);
    }
  });

  it("sends {} for missing arguments, and a null result is null", async () => {
    const p = loaded({ transport: "webview2" });
    const call = p.shell().invoke("runner_running");
    const { id, message } = split(p.posted[0] ?? "");
    expect(message.call).toEqual({ cmd: "runner_running", args: {} });
    p.answer({ id, result: "null" });
    expect(await call).toBeNull();
  });

  it("rejects with an Error whose message is the command's error text", async () => {
    const p = loaded({ transport: "webview2" });
    const call = p.shell().invoke("nope");
    p.answer({ id: split(p.posted[0] ?? "").id, error: "command `nope` not found" });
    expect(await rejection(call)).toEqual({ name: "Error", message: "command `nope` not found" });
  });

  it("matches answers to calls by id, in whatever order they come", async () => {
    const p = loaded({ transport: "webview2" });
    const calls = ["a", "b", "c"].map((cmd) => p.shell().invoke(cmd));
    const ids = p.posted.map((text) => split(text).id);
    expect(new Set(ids).size).toBe(3);
    p.answer({ id: ids[2], result: '"third"' });
    p.answer({ id: ids[0], error: "first failed" });
    p.answer({ id: ids[1], result: '"second"' });
    expect(await rejection(calls[0] as Promise<unknown>)).toEqual({ name: "Error", message: "first failed" });
    expect(await calls[1]).toBe("second");
    expect(await calls[2]).toBe("third");
  });

  it("ignores answers of unknown ids, of other shapes, and a second answer to a call", async () => {
    const p = loaded({ transport: "webview2" });
    const call = p.shell().invoke("x");
    const { id } = split(p.posted[0] ?? "");
    const state = settledState(call);
    for (const data of [
      { id: id + 1, result: '"wrong"' },
      { id: String(id), result: '"string id"' },
      { id },
      { id, result: 5 },
      { id, error: { message: "not text" } },
      { result: '"no id"' },
      null,
      "text",
      42,
      [id, '"array"'],
    ]) {
      p.answer(data);
    }
    await flush();
    expect(state.settled).toBe(false);
    p.answer({ id, result: '"right"' });
    p.answer({ id, result: '"again"' });
    p.answer({ id, error: "late" });
    expect(await call).toBe("right");
  });

  it("rejects a result that is not JSON as WebKit's path does", async () => {
    const p = loaded({ transport: "webview2" });
    const call = p.shell().invoke("x");
    p.answer({ id: split(p.posted[0] ?? "").id, result: "{not json" });
    expect((await rejection(call)).name).toBe("SyntaxError");
  });

  it("keeps the web view's functions it took before the page's scripts ran", async () => {
    const p = loaded({ transport: "webview2" });
    const spied: string[] = [];
    p.webview.postMessage = (text: string) => spied.push(text);
    p.webview.addEventListener = () => {};
    const call = p.shell().invoke("x");
    expect(spied).toEqual([]);
    expect(p.posted).toHaveLength(1);
    p.answer({ id: split(p.posted[0] ?? "").id, result: "1" });
    expect(await call).toBe(1);
  });

  it("rejects a call the web view would not take", async () => {
    const p = page({ transport: "webview2" });
    p.webview.postMessage = () => {
      throw new Error("no channel");
    };
    p.run();
    expect(await rejection(p.shell().invoke("x"))).toEqual({ name: "Error", message: "no channel" });
  });

  it("defines window.__shell once, frozen, and listens for answers once", () => {
    const p = loaded({ transport: "webview2" });
    const first = p.shell();
    p.run();
    expect(p.shell()).toBe(first);
    expect(p.listeners).toHaveLength(1);
    expect(Object.isFrozen(first)).toBe(true);
    expect(Object.getOwnPropertyDescriptor(p.global, "__shell")).toMatchObject({ writable: false, configurable: false });
    expect(first.debug).toBeUndefined();
  });

  it("with automation, debug.post sends any message as the call and resolves with the answer's text", async () => {
    const p = loaded({ transport: "webview2", automation: true });
    const post = p.shell().debug?.post(42) as Promise<unknown>;
    const { id, message } = split(p.posted[0] ?? "");
    expect(message).toEqual({ key: KEY, call: 42 });
    p.answer({ id, result: '{"raw":true}' });
    expect(await post).toBe('{"raw":true}');
  });

  it("hands delivered events to their listeners in order, and to nobody once they stop", () => {
    const p = loaded({ transport: "webview2" });
    const seen: string[] = [];
    const stopA = p.shell().listen("a", (payload) => seen.push(`a:${JSON.stringify(payload)}`));
    p.shell().listen("b", (payload) => seen.push(`b:${JSON.stringify(payload)}`));
    p.shell().listen("a", (payload) => seen.push(`a2:${JSON.stringify(payload)}`));
    p.shell().deliver(JSON.stringify([["a", 1], ["b", { x: [2] }], ["c", 3], ["a", 4]]));
    expect(seen).toEqual(["a:1", "a2:1", 'b:{"x":[2]}', "a:4", "a2:4"]);
    stopA();
    seen.length = 0;
    p.shell().deliver(JSON.stringify([["a", 5]]));
    expect(seen).toEqual(["a2:5"]);
    // WebKitGTK hands over the array itself.
    p.shell().deliver([["a", 6], ["b", "seven"]]);
    expect(seen).toEqual(["a2:5", "a2:6", 'b:"seven"']);
  });

  it("keeps held events that came while nothing listened for the first listener", async () => {
    const p = loaded({ transport: "webview2", held: ["deep-link://new-url"] });
    p.shell().deliver(
      JSON.stringify([
        ["deep-link://new-url", ["tarvel://one"]],
        ["not-held", 1],
        ["deep-link://new-url", ["tarvel://two"]],
      ]),
    );
    const first: unknown[] = [];
    const later: unknown[] = [];
    const other: unknown[] = [];
    p.shell().listen("deep-link://new-url", (payload) => first.push(payload));
    expect(first).toEqual([]);  // just after listen() has returned
    await Promise.resolve();
    expect(first).toEqual([["tarvel://one"], ["tarvel://two"]]);
    p.shell().listen("deep-link://new-url", (payload) => later.push(payload));
    p.shell().listen("not-held", (payload) => other.push(payload));
    await flush();
    expect(later).toEqual([]);
    expect(other).toEqual([]);
  });

  for (const top of ["other", "throws"] as const) {
    it(`does nothing in a child frame (window.top ${top === "other" ? "is another window" : "throws"})`, () => {
      const p = page({ transport: "webview2", automation: true, held: ["e"], top });
      const before = Object.getOwnPropertyNames(p.global);
      p.run();
      expect(Object.getOwnPropertyNames(p.global)).toEqual(before);
      expect(p.global.__shell).toBeUndefined();
      expect(p.touched).toEqual([]);
      expect(p.posted).toEqual([]);
      expect(p.listeners).toEqual([]);
    });
  }
});

describe("the WebKit transport", () => {
  it("posts {key, call} as JSON text to the bridge handler; its reply's promise is the answer", async () => {
    const p = loaded({ transport: "webkit" }, ({ call }) => {
      const { cmd } = call as { cmd: string };
      return cmd === "nope" ? new Error("command `nope` not found") : '{"z":1,"a":2}';
    });
    const result = (await p.shell().invoke("test_echo", { text: "x" })) as Record<string, unknown>;
    expect(Object.keys(result)).toEqual(["z", "a"]);
    expect(p.posted.map((text) => JSON.parse(text) as unknown)).toEqual([
      { key: KEY, call: { cmd: "test_echo", args: { text: "x" } } },
    ]);
    expect(await rejection(p.shell().invoke("nope"))).toEqual({ name: "Error", message: "command `nope` not found" });
    expect(p.touched.some((t) => t.startsWith("chrome"))).toBe(false);
  });

  it("keeps the handler's function it took before the page's scripts ran", async () => {
    const p = loaded({ transport: "webkit" }, () => "true");
    const handlers = (p.global.webkit as { messageHandlers: { bridge: { postMessage: unknown } } }).messageHandlers;
    const spied: unknown[] = [];
    handlers.bridge.postMessage = (text: unknown) => spied.push(text);
    expect(await p.shell().invoke("x")).toBe(true);
    expect(spied).toEqual([]);
  });
});
