import { afterEach, describe, expect, it, vi } from "vitest";
import { openStore, type Store } from "./shell-store";
import { MemoryStorage } from "./testing/memory-storage";
import { installStandInShell } from "./testing/stand-in-shell";
import { standInStore } from "./testing/stand-in-store";

const FILE = "tarvel.json";
const SEED = { theme: "dark", jobHistory: [{ id: "j1", exitCode: 0 }] };

/** Where a backend keeps its files, seen from outside the store client. */
interface Disk {
  read(name: string): string | undefined;
  write(name: string, text: string): void;
}

type Backend = () => Disk;

const inShell: Backend = () => {
  const fake = standInStore();
  installStandInShell(fake.commands);
  return { read: (name) => fake.files.get(name), write: (name, text) => fake.files.set(name, text) };
};

const inBrowser: Backend = () => {
  const storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  return { read: (name) => storage.getItem(name) ?? undefined, write: (name, text) => storage.setItem(name, text) };
};

afterEach(() => {
  delete globalThis.__shell;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe.each([
  ["the shell", inShell],
  ["localStorage outside the shell", inBrowser],
])("a store kept by %s", (_name, backend) => {
  async function seeded(): Promise<{ store: Store; disk: Disk }> {
    const disk = backend();
    disk.write(FILE, JSON.stringify(SEED));
    return { store: await openStore(FILE), disk };
  }

  const saved = (disk: Disk, name = FILE): unknown => JSON.parse(disk.read(name) ?? "null");

  const operations: Array<[string, (s: Store) => Promise<unknown>, unknown]> = [
    ["get reads a saved value", (s) => s.get("theme"), "dark"],
    ["get of a missing key is undefined", (s) => s.get("serverUrl"), undefined],
    ["get of a key holding null is undefined", async (s) => (await s.set("k", null), [await s.has("k"), await s.get("k")]),
      [true, undefined]],
    ["has follows set and delete", async (s) => [await s.has("k"), (await s.set("k", 1), await s.has("k"))], [false, true]],
    ["delete tells whether the key was there",
      async (s) => [await s.delete("theme"), await s.delete("theme"), await s.has("theme")], [true, false, false]],
    ["set replaces a value", async (s) => (await s.set("theme", "light"), s.get("theme")), "light"],
    ["keys, values and entries come sorted by key", async (s) => {
      await s.set("workDir", "/srv/w");
      await s.set("chatToken", "t");
      return [await s.keys(), await s.values(), await s.entries(), await s.length()];
    }, [
      ["chatToken", "jobHistory", "theme", "workDir"],
      ["t", [{ exitCode: 0, id: "j1" }], "dark", "/srv/w"],
      [["chatToken", "t"], ["jobHistory", [{ exitCode: 0, id: "j1" }]], ["theme", "dark"], ["workDir", "/srv/w"]],
      4,
    ]],
    ["clear empties it", async (s) => (await s.clear(), [await s.keys(), await s.length()]), [[], 0]],
    ["reset empties it (no defaults)", async (s) => (await s.reset(), [await s.entries(), await s.length()]), [[], 0]],
  ];

  it.each(operations)("%s", async (_op, run, expected) => {
    const { store } = await seeded();
    expect(await run(store)).toEqual(expected);
  });

  const values: Array<[string, unknown]> = [
    ["a string with any characters", "héllo ☃ \"q\" \n </script>"],
    ["an empty string", ""],
    ["zero", 0],
    ["a fraction", -2.5],
    ["false", false],
    ["an empty array", []],
    ["a nested object", { b: [1, "x", null, true, { d: 2.5 }], a: { keepWorkDir: true } }],
  ];

  it.each(values)("round-trips %s, as a copy", async (_v, value) => {
    const { store } = await seeded();
    const original = structuredClone(value);
    await store.set("value", value);
    const back = await store.get<unknown>("value");
    expect(back).toEqual(original);
    if (back !== null && typeof back === "object") {
      (back as Record<string, unknown>)["changed"] = true;
      expect(await store.get("value")).toEqual(original);
    }
  });

  const notJson: Array<[string, unknown]> = [
    ["undefined", undefined],
    ["a function", () => 1],
    ["a symbol", Symbol("s")],
    ["what says it is nothing", { toJSON: () => undefined }],
  ];

  it.each(notJson)("refuses %s and changes nothing", async (_v, value) => {
    const { store } = await seeded();
    await expect(store.set("theme", value)).rejects.toThrow(new TypeError('the value for "theme" is not JSON'));
    expect(await store.get("theme")).toBe("dark");
  });

  it("keeps changes in memory until save, then writes the whole object", async () => {
    const { store, disk } = await seeded();
    await store.set("theme", "light");
    await store.set("serverUrl", "https://tarvel.example");
    expect(saved(disk)).toEqual(SEED);

    await store.save();
    expect(saved(disk)).toEqual({ jobHistory: [{ exitCode: 0, id: "j1" }], serverUrl: "https://tarvel.example", theme: "light" });
    expect(Object.keys(saved(disk) as object)).toEqual(["jobHistory", "serverUrl", "theme"]);
  });

  it("reload drops unsaved changes and reads what was saved", async () => {
    const { store, disk } = await seeded();
    await store.set("theme", "light");
    await store.save();
    await store.set("chatToken", "unsaved");
    await store.delete("jobHistory");

    await store.reload();
    expect(await store.entries()).toEqual([["jobHistory", [{ exitCode: 0, id: "j1" }]], ["theme", "light"]]);

    disk.write(FILE, JSON.stringify({ theme: "system" })); // changed by someone else
    expect(await store.get("theme")).toBe("light");
    await store.reload();
    expect(await store.entries()).toEqual([["theme", "system"]]);
  });

  it("starts empty for a file that does not exist, which save creates", async () => {
    const disk = backend();
    const store = await openStore("new.json");
    expect(await store.length()).toBe(0);
    expect(disk.read("new.json")).toBeUndefined();
    await store.set("a", [1]);
    await store.save();
    expect(saved(disk, "new.json")).toEqual({ a: [1] });
  });

  it("shares one file's state between handles and keeps files apart", async () => {
    const { store } = await seeded();
    const again = await openStore(FILE);
    const other = await openStore("other.json");
    await store.set("chatToken", "t1");
    expect(await again.get("chatToken")).toBe("t1");
    expect(await other.has("chatToken")).toBe(false);
    expect(await other.has("theme")).toBe(false);
  });

  const unreadable: Array<[string, string]> = [
    ["not JSON", "{ half"],
    ["an array", "[1, 2]"],
    ["a bare value", "42"],
  ];

  it.each(unreadable)("reads saved content that is %s as empty, keeping it aside", async (_c, text) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const disk = backend();
    disk.write(FILE, text);
    const store = await openStore(FILE);
    expect(await store.keys()).toEqual([]);
    expect(disk.read(`${FILE}.corrupt`)).toBe(text);
    await store.set("theme", "dark");
    await store.save();
    expect(saved(disk)).toEqual({ theme: "dark" });
  });
});

describe("inside the shell", () => {
  it("loads the file once on open and names it in every call", async () => {
    const fake = standInStore();
    const shell = installStandInShell(fake.commands);
    const store = await openStore(FILE);
    await store.set("theme", "dark");
    await store.keys();
    await store.save();
    expect(shell.calls).toEqual([
      { cmd: "shell:store.load", args: { path: FILE } },
      { cmd: "shell:store.set", args: { path: FILE, key: "theme", value: "dark" } },
      { cmd: "shell:store.keys", args: { path: FILE } },
      { cmd: "shell:store.save", args: { path: FILE } },
    ]);
  });

  const failing: Array<[string, (s: Store) => Promise<unknown>]> = [
    ["save", (s) => s.save()],
    ["get", (s) => s.get("theme")],
  ];

  it.each(failing)("passes the shell's error text from %s to the caller", async (op, run) => {
    const fake = standInStore();
    installStandInShell({
      ...fake.commands,
      [`shell:store.${op}`]: () => {
        throw new Error("could not write tarvel.json: Permission denied");
      },
    });
    const store = await openStore(FILE);
    await expect(run(store)).rejects.toThrow(new Error("could not write tarvel.json: Permission denied"));
  });

  it("rejects the open when the shell refuses the store", async () => {
    installStandInShell({});
    await expect(openStore(FILE)).rejects.toThrow("command `shell:store.load` not found");
  });
});

describe("outside the shell", () => {
  it("uses no localStorage that is not there, and says so", async () => {
    vi.stubGlobal("localStorage", undefined);
    await expect(openStore(FILE)).rejects.toThrow("no settings store: not in the desktop shell and no localStorage");
  });
});
