// The state behind Settings → About: the app's version, a check for a newer version that gives
// up after 20 seconds, installing it, and the links into the project's source repository.
import { buildSettings } from "./build-settings";
import { cell, readonly, type ReadonlyCell } from "./cell";
import { errorText, invoke } from "./native";
import { nativeCommands, type NativeCommands } from "./native-commands";
import { openExternal } from "./opener";

export const ABOUT_CHECK_LIMIT_MS = 20_000;
export const CHECK_TIMED_OUT = "timed out reaching the update server";
/** How the update commands begin the message of a check that failed; the status line says so itself. */
const CHECK_FAILED = "check: ";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "current" }
  /** `installable` false: the system's package manager updates this installation. */
  | { kind: "available"; version: string; body: string; installable: boolean }
  | { kind: "error"; message: string };

export interface AboutState {
  version: string | null;
  checking: boolean;
  installing: boolean;
  update: UpdateState;
}

/** What the Updates card's status line says: the first that applies. */
export type UpdateStatus =
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "available"; version: string; body: string; installable: boolean }
  | { kind: "error"; text: string }
  | { kind: "ready" };

export function updateStatus(about: AboutState): UpdateStatus {
  if (about.checking) return { kind: "checking" };
  const update = about.update;
  switch (update.kind) {
    case "current":
    case "available":
      return update;
    case "error": {
      const message = update.message.startsWith(CHECK_FAILED) ? update.message.slice(CHECK_FAILED.length) : update.message;
      return { kind: "error", text: `Couldn't check: ${message}` };
    }
    default:
      return { kind: "ready" };
  }
}

/** The notes of an update on offer, when it has any to show. */
export function releaseNotes(status: UpdateStatus): string | null {
  if (status.kind !== "available") return null;
  const notes = status.body.trim();
  return notes === "" ? null : notes;
}

export interface ReleaseLinks {
  allReleases: string;
  /** Null until the app's version is known. */
  thisVersion: string | null;
  reportIssue: string;
  repository: string;
  /** The release page of a version on offer. */
  release(version: string): string;
}

export function releaseLinks(repository: string, appVersion: string | null): ReleaseLinks {
  const base = repository.replace(/\/+$/, "");
  const release = (version: string) => `${base}/releases/tag/desktop-v${version}`;
  return {
    allReleases: `${base}/releases`,
    thisVersion: appVersion === null ? null : release(appVersion),
    reportIssue: `${base}/issues/new`,
    repository: base,
    release,
  };
}

export interface AboutDeps {
  commands: Pick<NativeCommands, "checkForUpdates" | "setTrayUpdateState" | "installUpdate">;
  appVersion: () => Promise<string>;
  open: (url: string) => Promise<void>;
  repository: () => string;
}

export const aboutDeps: AboutDeps = {
  commands: nativeCommands,
  appVersion: () => invoke<string>("shell:app.version"),
  open: (url) => openExternal(url),
  repository: () => buildSettings().sourceRepoUrl,
};

export interface About {
  readonly state: ReadonlyCell<AboutState>;
  /** Asks for the version and runs a check. */
  start(): Promise<void>;
  check(): Promise<void>;
  install(): Promise<void>;
  links(): ReleaseLinks;
  /** Opens a link in the system's browser; a failure is logged. */
  open(url: string): void;
}

export function createAbout(deps: AboutDeps = aboutDeps, limitMs = ABOUT_CHECK_LIMIT_MS): About {
  const state = cell<AboutState>({ version: null, checking: false, installing: false, update: { kind: "idle" } });
  const patch = (changes: Partial<AboutState>) => state.update((current) => ({ ...current, ...changes }));
  async function check() {
    if (state.get().checking) return;
    patch({ checking: true, update: { kind: "idle" } });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_resolve, reject) => {
      timer = setTimeout(() => reject(new Error(CHECK_TIMED_OUT)), limitMs);
    });
    let update: UpdateState;
    // A check that loses to the timer is not cancelled; its late answer goes nowhere.
    try {
      const answer = await Promise.race([deps.commands.checkForUpdates(), limit]);
      update = answer.available
        ? { kind: "available", version: answer.version ?? "", body: answer.body ?? "", installable: answer.installable }
        : { kind: "current" };
      deps.commands.setTrayUpdateState(answer.available, answer.version).catch((reason: unknown) => {
        console.warn("set_tray_update_state failed", reason);
      });
    } catch (reason) {
      update = { kind: "error", message: errorText(reason) };
    } finally {
      clearTimeout(timer);
    }
    patch({ checking: false, update });
  }

  return {
    state: readonly(state),
    async start() {
      const checked = check();
      try {
        patch({ version: await deps.appVersion() });
      } catch (reason) {
        console.warn("app version unavailable", reason);
      }
      await checked;
    },
    check,
    async install() {
      if (state.get().installing) return;
      patch({ installing: true });
      try {
        // Ends with the app relaunching; an answer means it did not.
        await deps.commands.installUpdate();
        patch({ installing: false });
      } catch (reason) {
        patch({ installing: false, update: { kind: "error", message: errorText(reason) } });
      }
    },
    links: () => releaseLinks(deps.repository(), state.get().version),
    open(url) {
      deps.open(url).catch((reason: unknown) => console.warn("open link failed", reason));
    },
  };
}
