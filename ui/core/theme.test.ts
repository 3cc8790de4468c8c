// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shellDisk } from "./testing/settings-disk";
import { createSettingsStore, type SettingsStore } from "./settings-store";

const root = () => document.documentElement;

let settings: SettingsStore;

beforeEach(() => {
  settings = createSettingsStore();
  settings.applyTheme("system");
});

afterEach(() => {
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

describe("applyTheme", () => {
  const cases: Array<[unknown, string, string | null]> = [
    ["dark", "dark", "dark"],
    ["light", "light", "light"],
    ["system", "system", null],
    ["purple", "system", null],
    [undefined, "system", null],
    [7, "system", null],
  ];

  it.each(cases)("%j gives %j and data-theme %j", (value, applied, attribute) => {
    settings.applyTheme("dark"); // from a page that had a theme set
    expect(settings.applyTheme(value)).toBe(applied);
    expect(settings.theme.get()).toBe(applied);
    expect(root().getAttribute("data-theme")).toBe(attribute);
  });
});

describe("loadTheme", () => {
  const stored: Array<[string, Record<string, unknown>, string]> = [
    ["a stored dark theme", { theme: "dark" }, "dark"],
    ["an unknown stored theme", { theme: "neon" }, "system"],
    ["nothing stored", {}, "system"],
  ];

  it.each(stored)("%s is applied as %j", async (_name, content, expected) => {
    settings.applyTheme("light");
    shellDisk().write(content);
    expect(await settings.loadTheme()).toBe(expected);
    expect(settings.theme.get()).toBe(expected);
    expect(root().getAttribute("data-theme")).toBe(expected === "system" ? null : expected);
  });

  it("an unreadable store counts as \"system\"", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    settings.applyTheme("dark");
    shellDisk({ "shell:store.load": () => { throw new Error("open store: permission denied"); } });
    expect(await settings.loadTheme()).toBe("system");
    expect(root().hasAttribute("data-theme")).toBe(false);
  });
});

describe("saveTheme", () => {
  it("applies, then stores; an unknown value is stored as \"system\"", async () => {
    const disk = shellDisk();
    await settings.saveTheme("dark");
    expect([root().getAttribute("data-theme"), disk.read()]).toEqual(["dark", { theme: "dark" }]);
    await settings.saveTheme("sepia");
    expect([root().hasAttribute("data-theme"), disk.read()]).toEqual([false, { theme: "system" }]);
  });

  it("applies even when the store cannot save, and does not fail", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const disk = shellDisk({ "shell:store.save": () => { throw new Error("store save: disk full"); } });
    await expect(settings.saveTheme("light")).resolves.toBe("light");
    expect(root().getAttribute("data-theme")).toBe("light");
    expect(disk.read()).toBeUndefined();
    expect(warn).toHaveBeenCalledWith("save theme failed:", expect.any(Error));
  });
});
