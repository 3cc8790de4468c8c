// The application's own update notice: the periodic check the shell starts, the known update the
// banner shows, and installing it from the banner.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { errorText } from "./native";
import { nativeCommands } from "./native-commands";

export interface KnownUpdate {
  version: string;
  body: string;
  /** Whether this installation installs it itself; where not, the system's package manager does. */
  installable: boolean;
}

/** Said where an update is known that this installation cannot install itself. */
export const PACKAGE_MANAGER_UPDATES = "This installation is updated by your system's package manager.";

export interface UpdateBanner {
  text: string;
  /** A second sentence, or null. */
  hint: string | null;
  /** Whether the banner offers "Install & relaunch". */
  offersInstall: boolean;
}

/** What the banner says about a known update, and whether it offers to install it. */
export function updateBanner(update: KnownUpdate): UpdateBanner {
  return {
    text: update.version ? `Update available — v${update.version}.` : "Update available.",
    hint: update.installable ? null : PACKAGE_MANAGER_UPDATES,
    offersInstall: update.installable,
  };
}

export const UPDATE_CHECK_INTERVAL_MS = 30 * 60_000;

export interface UpdatesStore {
  /** The update the banner offers, or null. A check without an update does not clear it. */
  readonly knownUpdate: ReadonlyCell<KnownUpdate | null>;
  readonly installingUpdate: ReadonlyCell<boolean>;
  /** Why the last install from the banner failed ("" when it did not). */
  readonly installError: ReadonlyCell<string>;
  /** One check: remembers an available update and tells the tray either way. */
  checkForUpdate(commands?: Pick<typeof nativeCommands, "checkForUpdates" | "setTrayUpdateState">): Promise<void>;
  /** Checks now and every 30 minutes (with `check`, by default checkForUpdate) until the returned function is called. */
  startUpdateChecks(check?: () => Promise<void>): () => void;
  forgetKnownUpdate(): void;
  /** Installs the known update; resolves only if the app was not replaced. A failure is kept for the banner. */
  installKnownUpdate(commands?: Pick<typeof nativeCommands, "installUpdate">): Promise<void>;
}

export function createUpdatesStore(): UpdatesStore {
  const knownState = cell<KnownUpdate | null>(null);
  const installingState = cell(false);
  const installErrorState = cell("");

  /** The update the banner offers, or null. A check without an update does not clear it. */
  const knownUpdate: ReadonlyCell<KnownUpdate | null> = readonly(knownState);
  const installingUpdate: ReadonlyCell<boolean> = readonly(installingState);
  /** Why the last install from the banner failed ("" when it did not). */
  const installError: ReadonlyCell<string> = readonly(installErrorState);

  async function checkForUpdate(commands: Pick<typeof nativeCommands, "checkForUpdates" | "setTrayUpdateState"> = nativeCommands): Promise<void> {
    try {
      const check = await commands.checkForUpdates();
      if (check.available) {
        const version = check.version ?? "";
        knownState.set({ version, body: check.body ?? "", installable: check.installable });
        await commands.setTrayUpdateState(true, version);
      } else {
        await commands.setTrayUpdateState(false, null);
      }
    } catch (reason) {
      console.warn("check_for_updates failed", reason);
    }
  }

  /** Checks now and every 30 minutes until the returned function is called. */
  function startUpdateChecks(check: () => Promise<void> = checkForUpdate): () => void {
    void check();
    const timer = setInterval(() => void check(), UPDATE_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }

  function forgetKnownUpdate(): void {
    knownState.set(null);
  }

  async function installKnownUpdate(commands: Pick<typeof nativeCommands, "installUpdate"> = nativeCommands): Promise<void> {
    if (installingState.get()) return;
    installingState.set(true);
    installErrorState.set("");
    try {
      await commands.installUpdate();
    } catch (reason) {
      console.warn("install_update failed", reason);
      installErrorState.set(errorText(reason));
    } finally {
      installingState.set(false);
    }
  }

  return {
    knownUpdate,
    installingUpdate,
    installError,
    checkForUpdate,
    startUpdateChecks,
    forgetKnownUpdate,
    installKnownUpdate,
  };
}
