import { afterEach, describe, expect, it, vi } from "vitest";

async function fresh() {
  vi.resetModules();
  return import("./app-update");
}

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function commands(answers: Array<{ available: boolean; version: string | null; body: string | null } | Error>) {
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
      { available: false, version: null, body: null },
      { available: true, version: "0.24.0", body: "Faster" },
      { available: false, version: null, body: null },
      new Error("timed out reaching the update server"),
    ]);
    await updates.checkForUpdate(fake);
    expect(updates.knownUpdate.get()).toBeNull();
    await updates.checkForUpdate(fake);
    expect(updates.knownUpdate.get()).toEqual({ version: "0.24.0", body: "Faster" });
    await updates.checkForUpdate(fake);
    expect(updates.knownUpdate.get()).toEqual({ version: "0.24.0", body: "Faster" });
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
