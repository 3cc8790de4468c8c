import { afterEach, describe, expect, it, vi } from "vitest";
import { createUpdatesStore, updateBanner } from "./app-update";
import type { UpdateCheck } from "./native-commands";

async function fresh() {
  return Promise.resolve({ ...createUpdatesStore(), updateBanner });
}

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function commands(answers: Array<UpdateCheck | Error>) {
  const tray: Array<[boolean, string | null]> = [];
  return {
    tray,
    checkForUpdates: vi.fn(async () => {
      const next = answers.shift();
      if (next instanceof Error || next === undefined) throw next ?? new Error("no answer");
      return next;
    }),
    setTrayUpdateState: vi.fn(async (available: boolean, version: string | null) => {
      tray.push([available, version]);
    }),
  };
}

describe("update checks", () => {
  it("remember an available update, keep it through a later check without one, and tell the tray each time", async () => {
    const updates = await fresh();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const fake = commands([
      { available: false, version: null, body: null, installable: true },
      { available: true, version: "0.24.0", body: "Faster", installable: true },
      { available: false, version: null, body: null, installable: true },
      new Error("timed out reaching the update server"),
    ]);
    await updates.checkForUpdate(fake);
    expect(updates.knownUpdate.get()).toBeNull();
    await updates.checkForUpdate(fake);
    expect(updates.knownUpdate.get()).toEqual({ version: "0.24.0", body: "Faster", installable: true });
    await updates.checkForUpdate(fake);
    expect(updates.knownUpdate.get()).toEqual({ version: "0.24.0", body: "Faster", installable: true });
    await updates.checkForUpdate(fake);
    expect(fake.tray).toEqual([
      [false, null],
      [true, "0.24.0"],
      [false, null],
    ]);
    expect(warn).toHaveBeenCalledWith("check_for_updates failed", expect.any(Error));
    updates.forgetKnownUpdate();
    expect(updates.knownUpdate.get()).toBeNull();
  });

  it("remember whether this installation can install the update, as the check says", async () => {
    const updates = await fresh();
    const fake = commands([
      { available: true, version: "0.24.0", body: "", installable: false },
      { available: true, version: "0.25.0", body: "", installable: true },
    ]);
    await updates.checkForUpdate(fake);
    expect(updates.knownUpdate.get()).toEqual({ version: "0.24.0", body: "", installable: false });
    await updates.checkForUpdate(fake);
    expect(updates.knownUpdate.get()).toEqual({ version: "0.25.0", body: "", installable: true });
    expect(fake.tray).toEqual([
      [true, "0.24.0"],
      [true, "0.25.0"],
    ]);
  });

  it("checks at once and every 30 minutes until stopped", async () => {
    vi.useFakeTimers();
    const updates = await fresh();
    const check = vi.fn(async () => {});
    const stop = updates.startUpdateChecks(check);
    expect(check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(check).toHaveBeenCalledTimes(2);
    stop();
    await vi.advanceTimersByTimeAsync(90 * 60_000);
    expect(check).toHaveBeenCalledTimes(2);
  });
});

describe("installing from the banner", () => {
  it("keeps why an install failed until the next one starts, and installs one at a time", async () => {
    const updates = await fresh();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    let finish: (() => void) | undefined;
    const installUpdate = vi
      .fn<() => Promise<void>>()
      .mockRejectedValueOnce(new Error("install: this installation cannot update itself"))
      .mockImplementationOnce(() => new Promise<void>((resolve) => (finish = resolve)));
    await updates.installKnownUpdate({ installUpdate });
    expect(updates.installError.get()).toBe("install: this installation cannot update itself");
    expect(updates.installingUpdate.get()).toBe(false);

    const second = updates.installKnownUpdate({ installUpdate });
    expect(updates.installError.get()).toBe("");
    expect(updates.installingUpdate.get()).toBe(true);
    await updates.installKnownUpdate({ installUpdate });
    expect(installUpdate).toHaveBeenCalledTimes(2);
    finish?.();
    await second;
    expect(updates.installingUpdate.get()).toBe(false);
    expect(updates.installError.get()).toBe("");
  });
});

describe("the update banner", () => {
  // [case, the known update, its text, the hint beside it, whether it offers "Install & relaunch"]
  const cases: Array<[string, { version: string; body: string; installable: boolean }, string, string | null, boolean]> = [
    ["an update this installation installs", { version: "0.24.0", body: "", installable: true }, "Update available — v0.24.0.", null, true],
    ["one without a version", { version: "", body: "", installable: true }, "Update available.", null, true],
    [
      "an update the package manager brings",
      { version: "0.24.0", body: "Faster", installable: false },
      "Update available — v0.24.0.",
      "This installation is updated by your system's package manager.",
      false,
    ],
    [
      "one without a version the package manager brings",
      { version: "", body: "", installable: false },
      "Update available.",
      "This installation is updated by your system's package manager.",
      false,
    ],
  ];

  it.each(cases)("%s", async (_name, known, text, hint, offersInstall) => {
    const updates = await fresh();
    expect(updates.updateBanner(known)).toEqual({ text, hint, offersInstall });
  });
});
