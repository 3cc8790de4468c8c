import { describe, expect, it } from "vitest";
import { childPath, ENTRY_HEIGHT, FolderPicker, visibleRows, type FolderPickerOptions } from "./folder-picker";
import type { FolderListing } from "./remote-control";

const FS: Record<string, FolderListing> = {
  "/home/sam": { path: "/home/sam", parent: "/home", entries: [{ name: "src", hidden: false }, { name: ".cache", hidden: true }] },
  "/home/sam/src": { path: "/home/sam/src", parent: "/home/sam", entries: [{ name: `My "app" ü`, hidden: false }] },
  [`/home/sam/src/My "app" ü`]: { path: `/home/sam/src/My "app" ü`, parent: "/home/sam/src", entries: [] },
};

function picker(fields: Partial<FolderPickerOptions> = {}) {
  const asked: Array<string | undefined> = [];
  const p = new FolderPicker({
    runnerId: "r1",
    thisMachine: false,
    listDir: async (path) => {
      asked.push(path);
      const listing = FS[path ?? "/home/sam"];
      if (!listing) throw new Error(`cannot list ${String(path)}: ENOENT`);
      return listing;
    },
    ...fields,
  });
  return { p, asked, state: () => p.picker.get() };
}

describe("the folder picker on another machine", () => {
  it("browses from the machine's starting folder into an entry, up, and by a typed path, then uses it", async () => {
    const { p, asked, state } = picker();
    await p.choose();
    expect(asked).toEqual([undefined]);
    expect(state()).toMatchObject({ open: true, input: "/home/sam", listing: { path: "/home/sam" } });
    await p.enter("src");
    expect(state()).toMatchObject({ open: true, input: "/home/sam/src", listing: { path: "/home/sam/src" } });

    await p.enter(`My "app" ü`);
    expect(asked.at(-1)).toBe(`/home/sam/src/My "app" ü`);
    await p.up();
    expect(state().listing?.path).toBe("/home/sam/src");

    p.setInput("  /nope  ");
    await p.go();
    expect(state()).toMatchObject({ open: true, error: "cannot list /nope: ENOENT", loading: false });

    p.setInput(`  /home/sam/src/My "app" ü `);
    p.use();
    expect(state()).toMatchObject({ value: `/home/sam/src/My "app" ü`, open: false, listing: null });
    p.clear();
    expect(state()).toMatchObject({ value: "", open: false });
  });

  it("ignores a listing asked for while one loads, and does nothing without a runner", async () => {
    const { p, asked } = picker();
    const first = p.browse("/home/sam");
    await p.browse("/home/sam/src");
    await first;
    expect(asked).toEqual(["/home/sam"]);

    const none = picker({ runnerId: null });
    await none.p.browse(undefined);
    expect(none.asked).toEqual([]);
  });

  it("\"Use this folder\" takes the listing's path when the input is blank", async () => {
    const { p, state } = picker();
    await p.browse("/home/sam");
    p.setInput("   ");
    p.use();
    expect(state().value).toBe("/home/sam");
  });

  it("joins entry paths without doubling a trailing slash", () => {
    expect(childPath("/", "etc")).toBe("/etc");
    expect(childPath("/home/sam/", "src")).toBe("/home/sam/src");
  });
});

describe("the folder picker on this machine", () => {
  it("opens the folder dialog at the chosen folder and takes its answer", async () => {
    const starts: Array<string | undefined> = [];
    const answers = ["/home/sam/with space", null];
    const { p, asked, state } = picker({ thisMachine: true, chooseFolder: async (start) => (starts.push(start), answers.shift() ?? null) });
    await p.browse(undefined, true);
    expect(state()).toMatchObject({ value: "/home/sam/with space", open: false });
    await p.choose();
    expect(starts).toEqual([undefined, "/home/sam/with space"]);
    expect(state()).toMatchObject({ value: "/home/sam/with space", open: false, loading: false });
    expect(asked).toEqual([]);
  });

  it("lists through the runner when no dialog can be had", async () => {
    const { p, asked, state } = picker({ thisMachine: true, chooseFolder: () => Promise.reject(new Error("no native dialog")) });
    await p.browse(undefined, true);
    expect(asked).toEqual([undefined]);
    expect(state()).toMatchObject({ open: true, listing: { path: "/home/sam" } });
  });
});

describe("the entries drawn of a long listing", () => {
  const entries = Array.from({ length: 5000 }, (_, i) => i);
  it.each([
    [0, 0, 26],
    [28 * 100, 92, 26],
    [28 * 5000, 4974, 26],
  ])("at scroll offset %i: from entry %i, %i of them, the rest as space", (scrollTop, first, count) => {
    const shown = visibleRows(entries, scrollTop);
    expect(shown.rows[0]).toBe(first);
    expect(shown.rows).toHaveLength(count);
    expect(shown.before + shown.rows.length * ENTRY_HEIGHT + shown.after).toBe(5000 * ENTRY_HEIGHT);
  });

  it("draws a short listing whole", () => {
    expect(visibleRows([1, 2, 3], 0)).toEqual({ rows: [1, 2, 3], before: 0, after: 0 });
  });
});
