// A client of the shell's key-value store facility for one file (one JSON object, kept in memory
// by the shell, written whole on save). Outside the shell (the page opened in a browser during
// development) the same object is kept in localStorage under the file's name, with the same
// behaviour: changes stay in memory until save(), reload() reads the saved state again, handles
// of one file share its state, and keys come back sorted as the shell's JSON objects keep them.
import { hasShell, invoke } from "./native";

export interface Store {
  /** The file's name, as given to openStore. */
  readonly path: string;
  /** The value, or undefined when the key is absent (or holds null). */
  get<T>(key: string): Promise<T | undefined>;
  /** Sets a JSON value in memory; save() writes it. Rejects a value JSON cannot carry. */
  set(key: string, value: unknown): Promise<void>;
  has(key: string): Promise<boolean>;
  /** Removes the key; resolves with whether it was there. */
  delete(key: string): Promise<boolean>;
  clear(): Promise<void>;
  /** Back to the defaults; a store opened here has none, so like clear(). */
  reset(): Promise<void>;
  keys(): Promise<string[]>;
  values<T = unknown>(): Promise<T[]>;
  entries<T = unknown>(): Promise<Array<[string, T]>>;
  length(): Promise<number>;
  /** Reads the file again, dropping changes that were not saved. */
  reload(): Promise<void>;
  /** Writes the whole object to the file. */
  save(): Promise<void>;
}

type JsonObject = Record<string, unknown>;

/**
 * A value JSON can carry; a function, a symbol or undefined is refused before any change. Told
 * from its type where that says it: the job history is megabytes, and writing it out only to look
 * would double what each write costs.
 */
function checkJsonValue(key: string, value: unknown): void {
  const maybeUndefined = value === undefined || typeof value === "function" || typeof value === "symbol" || typeof (value as { toJSON?: unknown } | null)?.toJSON === "function";
  if (maybeUndefined && JSON.stringify(value) === undefined) throw new TypeError(`the value for ${JSON.stringify(key)} is not JSON`);
}

/** A deep copy through JSON, object keys sorted: what a round trip through the shell gives. */
function canonical(value: unknown): unknown {
  const sortKeys = (item: unknown): unknown => {
    if (Array.isArray(item)) return item.map(sortKeys);
    if (item === null || typeof item !== "object") return item;
    const sorted: JsonObject = {};
    for (const key of Object.keys(item).sort()) sorted[key] = sortKeys((item as JsonObject)[key]);
    return sorted;
  };
  return sortKeys(JSON.parse(JSON.stringify(value)));
}

function shellStore(path: string): Store {
  const call = <T>(op: string, args: JsonObject = {}) => invoke<T>(`shell:store.${op}`, { path, ...args });
  return {
    path,
    async get<T>(key: string) {
      const value = await call<T | null>("get", { key });
      return value ?? undefined;
    },
    async set(key, value) {
      checkJsonValue(key, value);
      await call("set", { key, value });
    },
    has: (key) => call<boolean>("has", { key }),
    delete: (key) => call<boolean>("delete", { key }),
    clear: async () => void (await call("clear")),
    reset: async () => void (await call("reset")),
    keys: () => call<string[]>("keys"),
    values: <T>() => call<T[]>("values"),
    entries: <T>() => call<Array<[string, T]>>("entries"),
    length: () => call<number>("length"),
    reload: async () => void (await call("reload")),
    save: async () => void (await call("save")),
  };
}

// The browser stand-in: one in-memory object per file and per Storage, like the shell's one per
// file and process, so every handle of a file sees the same unsaved changes.
const memory = new WeakMap<Storage, Map<string, { values: Map<string, unknown> }>>();

/** The saved object, or null when the text is not a JSON object. */
function parseObject(text: string): JsonObject | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null; // not JSON at all: the caller treats it like any other unreadable content
  }
  return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as JsonObject) : null;
}

function readSaved(storage: Storage, path: string): Map<string, unknown> {
  const text = storage.getItem(path);
  if (text === null) return new Map();
  const saved = parseObject(text);
  if (saved) return new Map(Object.entries(canonical(saved) as JsonObject));
  // As the shell does with a file it cannot understand: keep it aside and start empty.
  storage.setItem(`${path}.corrupt`, text);
  console.warn(`${path} could not be read; kept aside as ${path}.corrupt`);
  return new Map();
}

function localStore(path: string, storage: Storage): Store {
  let files = memory.get(storage);
  if (!files) memory.set(storage, (files = new Map()));
  let file = files.get(path);
  if (!file) files.set(path, (file = { values: readSaved(storage, path) }));
  const state = file;
  const sortedKeys = () => [...state.values.keys()].sort();

  return {
    path,
    async get<T>(key: string) {
      const value = state.values.get(key);
      return value === undefined || value === null ? undefined : (canonical(value) as T);
    },
    async set(key, value) {
      checkJsonValue(key, value);
      state.values.set(key, canonical(value));
    },
    has: async (key) => state.values.has(key),
    delete: async (key) => state.values.delete(key),
    clear: async () => state.values.clear(),
    reset: async () => state.values.clear(),
    keys: async () => sortedKeys(),
    values: async <T>() => sortedKeys().map((key) => canonical(state.values.get(key)) as T),
    entries: async <T>() => sortedKeys().map((key): [string, T] => [key, canonical(state.values.get(key)) as T]),
    length: async () => state.values.size,
    reload: async () => {
      state.values = readSaved(storage, path);
    },
    save: async () => {
      storage.setItem(path, JSON.stringify(canonical(Object.fromEntries(state.values)), null, 2));
    },
  };
}

function browserStorage(): Storage {
  let storage: Storage | undefined;
  try {
    storage = globalThis.localStorage;
  } catch (reason) {
    throw new Error(`no settings store: localStorage is not available (${String(reason)})`);
  }
  if (!storage) throw new Error("no settings store: not in the desktop shell and no localStorage");
  return storage;
}

/**
 * Opens the store of the file `path` (a file name in the application's data folder) and loads it.
 * Inside the shell every operation goes to the shell; elsewhere to localStorage.
 */
export async function openStore(path: string): Promise<Store> {
  if (hasShell()) {
    await invoke("shell:store.load", { path });
    return shellStore(path);
  }
  return localStore(path, browserStorage());
}
