// A stand-in for the shell's key-value store facility, to be installed with installStandInShell.
// It behaves as the shell documents it: one in-memory JSON object per file, read from `files`
// (the "disk": file name → text) the first time the file is used, written back whole by save,
// read again by reload. Values cross as JSON, and objects come back with their keys sorted, as
// the shell's JSON library keeps them.
import type { CommandBody } from "./stand-in-shell";

type JsonObject = Record<string, unknown>;

export interface StandInStore {
  readonly commands: Record<string, CommandBody>;
  /** The files on "disk". */
  readonly files: Map<string, string>;
}

function throughJson(value: unknown): unknown {
  const sorted = (item: unknown): unknown => {
    if (Array.isArray(item)) return item.map(sorted);
    if (item === null || typeof item !== "object") return item;
    return Object.fromEntries(
      Object.entries(item as JsonObject)
        .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
        .map(([k, v]) => [k, sorted(v)]),
    );
  };
  return value === undefined ? null : sorted(JSON.parse(JSON.stringify(value)));
}

export function standInStore(files: Map<string, string> = new Map()): StandInStore {
  const open = new Map<string, JsonObject>();

  const read = (path: string): JsonObject => {
    const text = files.get(path);
    if (text === undefined) return {};
    try {
      const parsed: unknown = JSON.parse(text);
      if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) return throughJson(parsed) as JsonObject;
    } catch {
      // not JSON: handled below like any other content that is not an object
    }
    files.set(`${path}.corrupt`, text);
    files.delete(path);
    return {};
  };
  const store = (args: Record<string, unknown>): JsonObject => {
    const path = args["path"];
    if (typeof path !== "string") throw new Error("invalid args `path` for command `store`: expected string");
    let values = open.get(path);
    if (!values) open.set(path, (values = read(path)));
    return values;
  };
  const key = (args: Record<string, unknown>): string => {
    const value = args["key"];
    if (typeof value !== "string") throw new Error("invalid args `key` for command `store`: expected string");
    return value;
  };
  const sortedKeys = (values: JsonObject) => Object.keys(values).sort();
  const replace = (args: Record<string, unknown>, next: JsonObject) => {
    open.set(args["path"] as string, next);
  };

  const commands: Record<string, CommandBody> = {
    "shell:store.load": (args) => (store(args), null),
    "shell:store.get": (args) => throughJson(store(args)[key(args)]),
    "shell:store.has": (args) => Object.hasOwn(store(args), key(args)),
    "shell:store.set": (args) => {
      if (!("value" in args)) throw new Error("invalid args `value` for command `shell:store.set`: missing");
      store(args)[key(args)] = throughJson(args["value"]);
      return null;
    },
    "shell:store.delete": (args) => {
      const values = store(args);
      const name = key(args);
      const had = Object.hasOwn(values, name);
      delete values[name];
      return had;
    },
    "shell:store.clear": (args) => (store(args), replace(args, {}), null),
    "shell:store.reset": (args) => (store(args), replace(args, {}), null),
    "shell:store.keys": (args) => sortedKeys(store(args)),
    "shell:store.values": (args) => {
      const values = store(args);
      return sortedKeys(values).map((k) => throughJson(values[k]));
    },
    "shell:store.entries": (args) => {
      const values = store(args);
      return sortedKeys(values).map((k) => [k, throughJson(values[k])]);
    },
    "shell:store.length": (args) => Object.keys(store(args)).length,
    "shell:store.reload": (args) => {
      store(args);
      replace(args, read(args["path"] as string));
      return null;
    },
    "shell:store.save": (args) => {
      files.set(args["path"] as string, JSON.stringify(throughJson(store(args)), null, 2));
      return null;
    },
  };
  return { commands, files };
}
