// The state behind Settings → Runner & appearance: the work folder with its keep flag (saved
// together, then the runner is restarted to use them), launch at login, and the workspace-wide
// runner auto-update switch. One model per opening of the view; its loads run on every opening.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { loadConnection, type ServerConnection } from "./connection";
import { dialog, path } from "./facilities";
import { errorText, hasShell } from "./native";
import { nativeCommands, type NativeCommands } from "./native-commands";
import type { RunnerWorkDir } from "./runner-state";
import { loadRunnerAutoUpdate, saveRunnerAutoUpdate } from "./runner-updates";
import { loadWorkDirSettings, saveKeepWorkDir, saveWorkDir } from "./settings";

export const DEFAULT_WORK_DIR = "~/.tarvel (default)";
export const SAVED_AND_RESTARTED = "Saved. Runner restarted to apply.";
export const SAVED_RESTART_NEEDED = "Saved. Restart the runner to apply.";

export interface RunnerSettingsState {
  /** The work-folder field as typed. */
  workDir: string;
  keepWorkDir: boolean;
  /** The stored values have been read (or reading them failed). */
  loaded: boolean;
  saving: boolean;
  savedNote: string | null;
  /** The view's error line. */
  error: string | null;
  /** Which control the error line belongs beside. */
  errorAt: "startup" | "workdir";
  launchAtLogin: boolean;
  launchBusy: boolean;
  autoUpdate: boolean;
  autoUpdateBusy: boolean;
  autoUpdateError: string | null;
}

export interface ActiveFolders {
  code: string;
  shell: string;
}

/** Where code jobs check out and shell jobs run: what the runner reported, else what is typed. */
export function activeFolders(reported: RunnerWorkDir | null, typed: string): ActiveFolders {
  const code = reported?.path ?? (typed.trim() || DEFAULT_WORK_DIR);
  return { code, shell: reported?.shellCwd ?? code };
}

export interface RunnerSettingsDeps {
  commands: Pick<NativeCommands, "autostartStatus" | "setAutostart" | "restartRunner">;
  connection: () => Promise<ServerConnection>;
  loadAutoUpdate: (connection: ServerConnection) => Promise<boolean>;
  saveAutoUpdate: (connection: ServerConnection, autoUpdate: boolean) => Promise<boolean>;
  /** Lets the user choose a folder, starting at `start`; null when cancelled. */
  chooseFolder: (start: string | undefined) => Promise<string | null>;
  /** The user's home folder joined with ".tarvel", or undefined when the home is unknown. */
  defaultFolder: () => Promise<string | undefined>;
  /** Whether the window shell is there (the folder dialog needs it). */
  inShell: () => boolean;
}

async function defaultFolder(): Promise<string | undefined> {
  const paths = await path();
  try {
    return await paths.join(await paths.homeDir(), ".tarvel");
  } catch (reason) {
    console.warn("home folder unavailable", reason);
    return undefined;
  }
}

export const runnerSettingsDeps: RunnerSettingsDeps = {
  commands: nativeCommands,
  connection: loadConnection,
  loadAutoUpdate: (connection) => loadRunnerAutoUpdate(connection),
  saveAutoUpdate: (connection, autoUpdate) => saveRunnerAutoUpdate(connection, autoUpdate),
  chooseFolder: async (start) => (await dialog()).openFolder({ title: "Choose a folder", defaultPath: start }),
  defaultFolder,
  inShell: hasShell,
};

export interface RunnerSettings {
  readonly state: ReadonlyCell<RunnerSettingsState>;
  /** The three independent loads of an opening; resolves when all have ended. */
  load(): Promise<void>;
  setWorkDir(text: string): void;
  setKeepWorkDir(flag: boolean): void;
  save(): Promise<void>;
  browse(): Promise<void>;
  setLaunchAtLogin(requested: boolean): Promise<void>;
  setAutoUpdate(requested: boolean): Promise<void>;
  readonly canBrowse: boolean;
}

export function createRunnerSettings(deps: RunnerSettingsDeps = runnerSettingsDeps): RunnerSettings {
  const state = cell<RunnerSettingsState>({
    workDir: "",
    keepWorkDir: false,
    loaded: false,
    saving: false,
    savedNote: null,
    error: null,
    errorAt: "workdir",
    launchAtLogin: false,
    launchBusy: false,
    autoUpdate: true,
    autoUpdateBusy: false,
    autoUpdateError: null,
  });
  const patch = (changes: Partial<RunnerSettingsState>) => state.update((current) => ({ ...current, ...changes }));
  // Changes the user made to each switch: a load that ran across one, finished or not, holds an
  // older value than the switch and is dropped.
  const changes = { launch: 0, autoUpdate: 0 };

  async function loadWorkDir() {
    try {
      const stored = await loadWorkDirSettings();
      patch({ workDir: stored.workDir, keepWorkDir: stored.keepWorkDir });
    } catch (reason) {
      patch({ error: errorText(reason), errorAt: "workdir" });
    }
    patch({ loaded: true });
  }

  async function loadLaunchAtLogin() {
    const before = changes.launch;
    try {
      const on = (await deps.commands.autostartStatus()) === true;
      if (changes.launch === before) patch({ launchAtLogin: on });
    } catch (reason) {
      console.warn("autostart_status failed", reason);
    }
  }

  async function loadAutoUpdate() {
    const before = changes.autoUpdate;
    let on = true;
    try {
      on = await deps.loadAutoUpdate(await deps.connection());
    } catch (reason) {
      console.warn("load runner updates failed", reason);
    }
    if (changes.autoUpdate === before) patch({ autoUpdate: on });
  }

  return {
    state: readonly(state),
    canBrowse: deps.inShell(),

    async load() {
      await Promise.all([loadWorkDir(), loadLaunchAtLogin(), loadAutoUpdate()]);
    },

    setWorkDir(text) {
      patch({ workDir: text });
    },

    setKeepWorkDir(flag) {
      patch({ keepWorkDir: flag });
    },

    async save() {
      if (state.get().saving) return;
      patch({ saving: true, error: null, savedNote: null });
      const { workDir, keepWorkDir } = state.get();
      try {
        await saveWorkDir(workDir);
        await saveKeepWorkDir(keepWorkDir);
      } catch (reason) {
        patch({ saving: false, error: errorText(reason), errorAt: "workdir" });
        return;
      }
      let note = SAVED_AND_RESTARTED;
      try {
        await deps.commands.restartRunner();
      } catch (reason) {
        console.warn("restart_runner failed", reason);
        note = SAVED_RESTART_NEEDED;
      }
      patch({ saving: false, savedNote: note });
    },

    async browse() {
      if (!deps.inShell()) return;
      try {
        const typed = state.get().workDir.trim();
        const chosen = await deps.chooseFolder(typed !== "" ? typed : await deps.defaultFolder());
        if (chosen !== null) patch({ workDir: chosen });
      } catch (reason) {
        patch({ error: errorText(reason), errorAt: "workdir" });
      }
    },

    async setLaunchAtLogin(requested) {
      if (state.get().launchBusy) return;
      changes.launch++;
      patch({ launchBusy: true, error: null });
      try {
        patch({ launchAtLogin: (await deps.commands.setAutostart(requested)) === true });
      } catch (reason) {
        patch({ launchAtLogin: !requested, error: errorText(reason), errorAt: "startup" });
      }
      patch({ launchBusy: false });
    },

    async setAutoUpdate(requested) {
      if (state.get().autoUpdateBusy) return;
      changes.autoUpdate++;
      patch({ autoUpdateBusy: true, autoUpdateError: null, autoUpdate: requested });
      try {
        patch({ autoUpdate: await deps.saveAutoUpdate(await deps.connection(), requested) });
      } catch (reason) {
        patch({ autoUpdate: !requested, autoUpdateError: errorText(reason) });
      }
      patch({ autoUpdateBusy: false });
    },
  };
}
