import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RunnerWorkDir } from "./runner-state";
import {
  activeFolders,
  createRunnerSettings,
  DEFAULT_WORK_DIR,
  runnerSettingsDeps,
  SAVED_AND_RESTARTED,
  SAVED_RESTART_NEEDED,
  type RunnerSettingsDeps,
} from "./runner-settings";
import { deferred } from "./testing/deferred";
import { shellDisk } from "./testing/settings-disk";
import type { CommandBody } from "./testing/stand-in-shell";

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

function deps(overrides: Partial<RunnerSettingsDeps> = {}, commands: Partial<RunnerSettingsDeps["commands"]> = {}): RunnerSettingsDeps {
  return {
    ...runnerSettingsDeps,
    connection: async () => ({ serverUrl: "https://tarvel.example", chatToken: "t" }),
    loadAutoUpdate: async () => true,
    saveAutoUpdate: async (_connection, value) => value,
    ...overrides,
    commands: {
      autostartStatus: async () => false,
      setAutostart: async (enabled) => enabled,
      restartRunner: async () => {},
      ...commands,
    },
  };
}

describe("the active folders", () => {
  const reported = (path: string, shellCwd: string | null): RunnerWorkDir => ({ path, configured: true, keep: false, shellCwd });
  const cases: Array<[string, RunnerWorkDir | null, string, string, string]> = [
    ["nothing reported, nothing typed", null, "", DEFAULT_WORK_DIR, DEFAULT_WORK_DIR],
    ["nothing reported, only blanks typed", null, "   ", DEFAULT_WORK_DIR, DEFAULT_WORK_DIR],
    ["nothing reported, a folder typed", null, "  /srv/work ", "/srv/work", "/srv/work"],
    ["a folder reported wins over the typed one", reported("/home/u/.tarvel", null), "/srv/work", "/home/u/.tarvel", "/home/u/.tarvel"],
    ["a shell folder reported", reported("/home/u/.tarvel", "/home/u"), "", "/home/u/.tarvel", "/home/u"],
  ];

  it.each(cases)("%s", (_name, runner, typed, code, shell) => {
    expect(activeFolders(runner, typed)).toEqual({ code, shell });
  });
});

describe("opening the runner settings", () => {
  it("loads the stored folder and keep flag, launch at login and the workspace setting", async () => {
    shellDisk().write({ workDir: "  /w/My \"Jobs\" — été ", keepWorkDir: true });
    const settings = createRunnerSettings(deps({ loadAutoUpdate: async () => false }, { autostartStatus: async () => true }));
    expect(settings.state.get()).toMatchObject({ loaded: false, autoUpdate: true, launchAtLogin: false });
    await settings.load();
    expect(settings.state.get()).toMatchObject({
      workDir: '/w/My "Jobs" — été',
      keepWorkDir: true,
      loaded: true,
      launchAtLogin: true,
      autoUpdate: false,
      error: null,
    });
  });

  it("leaves launch at login off and the workspace setting on when asking fails", async () => {
    shellDisk();
    const settings = createRunnerSettings(
      deps(
        {
          connection: async () => {
            throw new Error("no connection");
          },
        },
        {
          autostartStatus: async () => {
            throw new Error("autostart status: no desktop");
          },
        },
      ),
    );
    await settings.load();
    expect(settings.state.get()).toMatchObject({ loaded: true, launchAtLogin: false, autoUpdate: true, error: null, autoUpdateError: null });
  });
});

describe("the switches", () => {
  it("launch at login takes the state the command answers, even when it is not the one asked for", async () => {
    shellDisk();
    const asked: boolean[] = [];
    const settings = createRunnerSettings(
      deps({}, { setAutostart: async (enabled) => (asked.push(enabled), false) }),
    );
    await settings.setLaunchAtLogin(true);
    expect(asked).toEqual([true]);
    expect(settings.state.get()).toMatchObject({ launchAtLogin: false, launchBusy: false, error: null });
  });

  // [switch, requested, the failure, the field that shows it]
  const failures: Array<["launch" | "update", boolean, string, "error" | "autoUpdateError"]> = [
    ["launch", true, "autostart enable: read-only file system", "error"],
    ["launch", false, "autostart disable: permission denied", "error"],
    ["update", false, "Only a workspace admin can change how runners update.", "autoUpdateError"],
    ["update", true, "Sign in to change this — it's a workspace setting.", "autoUpdateError"],
  ];

  it.each(failures)("the %s switch asked for %s fails: it returns to the opposite and shows %j", async (which, requested, message, field) => {
    shellDisk();
    const fail = async () => {
      throw new Error(message);
    };
    const settings = createRunnerSettings(deps({ saveAutoUpdate: fail }, { setAutostart: fail }));
    await (which === "launch" ? settings.setLaunchAtLogin(requested) : settings.setAutoUpdate(requested));
    const state = settings.state.get();
    expect(which === "launch" ? state.launchAtLogin : state.autoUpdate).toBe(!requested);
    expect(state[field]).toBe(message);
    if (field === "error") expect(state.errorAt).toBe("startup");
    expect(state.launchBusy || state.autoUpdateBusy).toBe(false);
  });

  it("the auto-update switch shows the request at once, ignores changes while busy and ends on the server's value", async () => {
    shellDisk();
    const answer = deferred<boolean>();
    const sent: boolean[] = [];
    const settings = createRunnerSettings(
      deps({ saveAutoUpdate: (_connection, value) => (sent.push(value), answer.promise) }),
    );
    const first = settings.setAutoUpdate(false);
    await vi.waitFor(() => expect(sent).toEqual([false]));
    expect(settings.state.get()).toMatchObject({ autoUpdate: false, autoUpdateBusy: true });
    await settings.setAutoUpdate(true);
    expect(sent).toEqual([false]);
    answer.resolve(true);
    await first;
    expect(settings.state.get()).toMatchObject({ autoUpdate: true, autoUpdateBusy: false, autoUpdateError: null });
  });

  it("launch at login keeps its state until the answer, ignores changes while busy, and a new change clears the old error", async () => {
    shellDisk();
    const answers = [deferred<boolean>(), deferred<boolean>()];
    const asked: boolean[] = [];
    const settings = createRunnerSettings(
      deps({}, { setAutostart: (enabled) => answers[asked.push(enabled) - 1]!.promise }),
    );
    const first = settings.setLaunchAtLogin(true);
    await vi.waitFor(() => expect(asked).toEqual([true]));
    expect(settings.state.get()).toMatchObject({ launchAtLogin: false, launchBusy: true });
    await settings.setLaunchAtLogin(false);
    expect(asked).toEqual([true]);
    answers[0]!.reject(new Error("autostart enable: disk full"));
    await first;
    expect(settings.state.get()).toMatchObject({ launchAtLogin: false, error: "autostart enable: disk full" });
    const second = settings.setLaunchAtLogin(true);
    await vi.waitFor(() => expect(settings.state.get().error).toBeNull());
    answers[1]!.resolve(true);
    await second;
    expect(settings.state.get()).toMatchObject({ launchAtLogin: true, launchBusy: false });
  });

  // A load that ran across a change, finished before it ends or still in flight, holds the older value.
  it.each([
    ["the workspace setting", "change in flight", { load: "loadAutoUpdate", change: "saveAutoUpdate", finishFirst: false }],
    ["the workspace setting", "change finished first", { load: "loadAutoUpdate", change: "saveAutoUpdate", finishFirst: true }],
    ["launch at login", "change in flight", { load: "autostartStatus", change: "setAutostart", finishFirst: false }],
    ["launch at login", "change finished first", { load: "autostartStatus", change: "setAutostart", finishFirst: true }],
  ] as const)("%s that loads across a change (%s) does not overwrite it", async (_what, _when, c) => {
    shellDisk();
    const loaded = deferred<boolean>();
    const change = deferred<boolean>();
    const isAutoUpdate = c.load === "loadAutoUpdate";
    const settings = createRunnerSettings(
      isAutoUpdate
        ? deps({ loadAutoUpdate: () => loaded.promise, saveAutoUpdate: () => change.promise })
        : deps({}, { autostartStatus: () => loaded.promise, setAutostart: () => change.promise }),
    );
    const value = () => (isAutoUpdate ? settings.state.get().autoUpdate : settings.state.get().launchAtLogin);
    // The stored value is the default; the user turns it the other way while the load runs.
    const stored = isAutoUpdate;
    const opening = settings.load();
    const changing = isAutoUpdate ? settings.setAutoUpdate(!stored) : settings.setLaunchAtLogin(!stored);
    if (c.finishFirst) {
      change.resolve(!stored);
      await changing;
    }
    loaded.resolve(stored);
    await opening;
    if (!c.finishFirst) {
      change.resolve(!stored);
      await changing;
    }
    expect(value()).toBe(!stored);
  });
});

describe("saving the work folder", () => {
  it("stores the trimmed folder as typed and the keep flag, then restarts the runner", async () => {
    const disk = shellDisk();
    const restarts: string[] = [];
    const settings = createRunnerSettings(deps({}, { restartRunner: async () => void restarts.push("restart") }));
    await settings.load();
    settings.setWorkDir("  /srv/It's \"my\" wörk dir/日本 ");
    settings.setKeepWorkDir(true);
    await settings.save();
    expect(disk.read()).toEqual({ workDir: "/srv/It's \"my\" wörk dir/日本", keepWorkDir: true });
    expect(restarts).toEqual(["restart"]);
    expect(settings.state.get()).toMatchObject({ saving: false, savedNote: SAVED_AND_RESTARTED, error: null });
  });

  it("an empty field removes the stored folder; a failed restart asks for one", async () => {
    const disk = shellDisk();
    disk.write({ workDir: "/old", keepWorkDir: true });
    const settings = createRunnerSettings(
      deps({}, {
        restartRunner: async () => {
          throw new Error("the runner is not enrolled");
        },
      }),
    );
    await settings.load();
    settings.setWorkDir("   ");
    settings.setKeepWorkDir(false);
    await settings.save();
    expect(disk.read()).toEqual({ keepWorkDir: false });
    expect(settings.state.get()).toMatchObject({ savedNote: SAVED_RESTART_NEEDED, error: null });
  });

  it("a store that cannot save stops before the restart and shows its error; a repeat while saving is ignored", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let saves = 0;
    shellDisk({
      "shell:store.save": async () => {
        saves += 1;
        await held;
        throw new Error("store save: No space left on device");
      },
    });
    const restart = vi.fn(async () => {});
    const settings = createRunnerSettings(deps({}, { restartRunner: restart }));
    settings.setWorkDir("/w");
    const first = settings.save();
    expect(settings.state.get()).toMatchObject({ saving: true, savedNote: null });
    await settings.save();
    release();
    await first;
    expect(saves).toBe(1);
    expect(restart).not.toHaveBeenCalled();
    expect(settings.state.get()).toMatchObject({ saving: false, savedNote: null, error: "store save: No space left on device", errorAt: "workdir" });
  });
});

describe("browsing for a folder", () => {
  function shellWith(home: CommandBody, chosen: CommandBody) {
    const disk = shellDisk({
      "shell:path.resolve_directory": home,
      "shell:path.join": (args) => (args["parts"] as string[]).join("/"),
      "shell:dialog.open": chosen,
    });
    return disk.shell!;
  }

  // [case, typed, the home folder (or its failure), the folder the dialog starts at]
  const starts: Array<[string, string, () => unknown, string | undefined]> = [
    ["the typed folder, trimmed", "  /srv/work ", () => "/home/u", "/srv/work"],
    ["the default under the home folder", "", () => "/home/u", "/home/u/.tarvel"],
    ["nowhere in particular without a home folder", " ", () => { throw new Error("no home"); }, undefined],
  ];

  it.each(starts)("starts at %s", async (_name, typed, home, start) => {
    const shell = shellWith(home, () => null);
    const settings = createRunnerSettings(deps());
    settings.setWorkDir(typed);
    await settings.browse();
    const open = shell.calls.find((call) => call.cmd === "shell:dialog.open");
    expect(open?.args).toEqual({ directory: true, multiple: false, title: "Choose a folder", ...(start === undefined ? {} : { defaultPath: start }) });
    expect(settings.state.get().workDir).toBe(typed);
  });

  it("puts the chosen folder into the field without storing it; a dialog failure shows on the error line", async () => {
    const disk = shellDisk({ "shell:dialog.open": () => "/media/Ext Disk/tarvel" });
    const settings = createRunnerSettings(deps());
    settings.setWorkDir("/srv");
    await settings.browse();
    expect(settings.state.get().workDir).toBe("/media/Ext Disk/tarvel");
    expect(disk.read()).toBeUndefined();

    shellDisk({
      "shell:dialog.open": () => {
        throw new Error("dialog: no display");
      },
    });
    await settings.browse();
    expect(settings.state.get()).toMatchObject({ workDir: "/media/Ext Disk/tarvel", error: "dialog: no display" });
  });

  it("is not offered outside the desktop shell", async () => {
    const settings = createRunnerSettings(deps());
    expect(settings.canBrowse).toBe(false);
    await settings.browse();
    expect(settings.state.get().error).toBeNull();
  });
});
