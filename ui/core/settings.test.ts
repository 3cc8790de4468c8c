import { afterEach, describe, expect, it, vi } from "vitest";
import {
  loadJobHistory,
  loadNotificationDetails,
  loadScopedRunnerId,
  loadWorkDirSettings,
  saveJobHistory,
  saveKeepWorkDir,
  saveNotificationDetails,
  saveScopedRunnerId,
  saveWorkDir,
} from "./settings";
import { browserDisk, shellDisk, type SettingsDisk } from "./testing/settings-disk";

afterEach(() => {
  delete globalThis.__shell;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe.each([
  ["the shell's store", () => shellDisk()],
  ["localStorage outside the shell", browserDisk],
])("settings kept by %s", (_name, makeDisk: () => SettingsDisk) => {
  const workDirs: Array<[unknown, string]> = [
    [undefined, ""],
    ["  /home/u/work  ", "/home/u/work"],
    ["", ""],
    ["   ", ""],
    [42, ""],
    [["/a"], ""],
  ];

  it.each(workDirs)("a stored workDir of %j reads as %j", async (stored, expected) => {
    makeDisk().write(stored === undefined ? {} : { workDir: stored });
    expect((await loadWorkDirSettings()).workDir).toBe(expected);
  });

  const keeps: Array<[unknown, boolean]> = [[true, true], [false, false], ["true", false], [1, false], [undefined, false]];

  it.each(keeps)("a stored keepWorkDir of %j reads as %j", async (stored, expected) => {
    makeDisk().write(stored === undefined ? {} : { keepWorkDir: stored });
    expect((await loadWorkDirSettings()).keepWorkDir).toBe(expected);
  });

  it("saves the work folder trimmed, and removes it when saved blank", async () => {
    const disk = makeDisk();
    disk.write({ serverUrl: "https://t.example", workDir: "/old" });
    expect(await saveWorkDir("  /home/u/new ")).toBe("/home/u/new");
    expect(disk.read()).toEqual({ serverUrl: "https://t.example", workDir: "/home/u/new" });
    expect(await saveWorkDir("   ")).toBe("");
    expect(disk.read()).toEqual({ serverUrl: "https://t.example" });
    expect(await loadWorkDirSettings()).toEqual({ workDir: "", keepWorkDir: false });
  });

  // As the native half reads it: only `false` keeps details out.
  const details: Array<[unknown, boolean]> = [[undefined, true], [true, true], [false, false], ["false", true], [0, true], [null, true]];

  it.each(details)("a stored notificationDetails of %j reads as %j", async (stored, expected) => {
    makeDisk().write(stored === undefined ? {} : { notificationDetails: stored });
    expect(await loadNotificationDetails()).toBe(expected);
  });

  it("saves notificationDetails beside the other settings", async () => {
    const disk = makeDisk();
    disk.write({ theme: "dark" });
    expect(await saveNotificationDetails(false)).toBe(false);
    expect(disk.read()).toEqual({ theme: "dark", notificationDetails: false });
    expect(await loadNotificationDetails()).toBe(false);
  });

  it("saves keepWorkDir", async () => {
    const disk = makeDisk();
    expect(await saveKeepWorkDir(true)).toBe(true);
    expect(disk.read()).toEqual({ keepWorkDir: true });
    expect(await loadWorkDirSettings()).toEqual({ workDir: "", keepWorkDir: true });
  });

  const histories: Array<[string, Record<string, unknown> | string, unknown[]]> = [
    ["absent", {}, []],
    ["not a list", { jobHistory: { id: "j1" } }, []],
    ["a list", { jobHistory: [{ id: "j2" }, { id: "j1" }] }, [{ id: "j2" }, { id: "j1" }]],
    ["in a file that is not JSON", "{ not json", []],
  ];

  it.each(histories)("job history %s", async (_n, content, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {}); // a file that is not JSON is reported
    makeDisk().write(content);
    expect(await loadJobHistory()).toEqual(expected);
  });

  it("keeps the newest 50 job records, in order", async () => {
    const disk = makeDisk();
    const records = Array.from({ length: 60 }, (_, i) => ({ id: `j${i}` }));
    await saveJobHistory(records);
    expect(disk.read()?.["jobHistory"]).toEqual(records.slice(0, 50));
    expect(await loadJobHistory()).toEqual(records.slice(0, 50));
  });

  it("stores the machine scope, and removes it when cleared", async () => {
    const disk = makeDisk();
    await saveScopedRunnerId(" r-7 ");
    expect([disk.read(), await loadScopedRunnerId()]).toEqual([{ scopedRunnerId: "r-7" }, "r-7"]);
    await saveScopedRunnerId(null);
    expect([disk.read(), await loadScopedRunnerId()]).toEqual([{}, null]);
  });
});

describe("when the store fails", () => {
  const saveFails = { "shell:store.save": () => { throw new Error("store save: No space left on device"); } };

  it("the work-folder saves pass the failure to the caller", async () => {
    shellDisk(saveFails);
    await expect(saveWorkDir("/w")).rejects.toThrow("store save: No space left on device");
    await expect(saveKeepWorkDir(true)).rejects.toThrow("store save: No space left on device");
  });

  it("the job history and machine scope saves swallow it, and say so in the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const disk = shellDisk(saveFails);
    await expect(saveJobHistory([{ id: "j1" }])).resolves.toBeUndefined();
    await expect(saveScopedRunnerId("r1")).resolves.toBeUndefined();
    expect(disk.read()).toBeUndefined();
    expect(warn.mock.calls.map((call) => call[0])).toEqual(["save job history failed:", "save machine scope failed:"]);
  });

  it("a file that cannot be opened reads as empty", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    shellDisk({ "shell:store.load": () => { throw new Error("open store: permission denied"); } });
    expect(await loadWorkDirSettings()).toEqual({ workDir: "", keepWorkDir: false });
    expect(await loadJobHistory()).toEqual([]);
    expect(await loadScopedRunnerId()).toBeNull();
  });

  it("a key that cannot be read counts as absent, the others are read", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const failing = shellDisk({
      "shell:store.get": (args) => {
        if (args["key"] === "workDir") throw new Error("store get: bad value");
        return args["key"] === "keepWorkDir" ? true : null;
      },
    });
    failing.write({ workDir: "/w", keepWorkDir: true });
    expect(await loadWorkDirSettings()).toEqual({ workDir: "", keepWorkDir: true });
  });
});
