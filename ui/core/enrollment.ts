// Getting this machine enrolled and its user signed in, and keeping its runner started: the state
// behind the first-run screen, the workspace's runner panels and the chat sign-in buttons.
import type { UpdatesStore } from "./app-update";
import { cell, readonly, type ReadonlyCell } from "./cell";
import type { ConnectionStore } from "./chat-auth";
import { loadConnection, saveServerUrl } from "./connection";
import { runHandoff, type HandoffDeps } from "./handoff";
import { errorText } from "./native";
import { nativeCommands } from "./native-commands";
import type { RunnerConnection, RunnerStore } from "./runner-state";
import { isObject } from "./values";

export const ENROLL_TOKEN_MISSING = "Paste your enroll token (or the install command) first.";
export const ENROLLMENT_FAILED = "enrollment failed";
export const CHAT_SIGN_IN_FAILED = "chat sign-in failed";
export const RUNNER_NOT_STARTED = "The runner could not be started.";

export interface EnrollmentStore {
  readonly enrolled: ReadonlyCell<boolean>;
  /** False until the runner configuration has been read (or failed to be). */
  readonly enrollmentKnown: ReadonlyCell<boolean>;
  readonly enrolling: ReadonlyCell<boolean>;
  readonly enrollError: ReadonlyCell<string | null>;
  /** The shell is starting the runner. */
  readonly starting: ReadonlyCell<boolean>;
  readonly startError: ReadonlyCell<string | null>;
  readonly unenrolling: ReadonlyCell<boolean>;
  readonly chatBusy: ReadonlyCell<boolean>;
  readonly chatError: ReadonlyCell<string | null>;
  /** The server URL field, shared by the first-run screen and Settings → Account. */
  readonly serverUrlField: ReadonlyCell<string>;
  readonly enrollTokenField: ReadonlyCell<string>;
  setServerUrlField(text: string): void;
  setEnrollTokenField(text: string): void;
  clearChatError(): void;
  /** Reads the runner configuration and publishes it; fills an empty server URL field. */
  loadRunnerConfiguration(): Promise<void>;
  /** Starts the runner unless it runs; only for an enrolled machine. */
  ensureRunner(): Promise<void>;
  enrollThroughBrowser(deps?: HandoffDeps): Promise<void>;
  enrollWithToken(): Promise<void>;
  /** The chat sign-in offered by the one-more-step panel, the chat view, the sidebar and Settings. */
  signInToChat(deps?: HandoffDeps): Promise<void>;
  unenroll(): Promise<void>;
}

export interface EnrollmentDeps {
  runner: Pick<RunnerStore, "applyRunnerConfig" | "applyRunnerStatus" | "forgetRunner">;
  connection: Pick<ConnectionStore, "markSignedIn" | "refreshSignedIn">;
  updates: Pick<UpdatesStore, "forgetKnownUpdate">;
}

export function createEnrollmentStore({ runner, connection, updates }: EnrollmentDeps): EnrollmentStore {
  const enrolledState = cell(false);
  // False until the runner configuration has been read (or failed to be): before that the window
  // can tell neither screen, and an enrolled machine must not flash the first-run screen.
  const enrollmentKnownState = cell(false);
  const enrollingState = cell(false);
  const enrollErrorState = cell<string | null>(null);
  const startingState = cell(false);
  const startErrorState = cell<string | null>(null);
  const unenrollingState = cell(false);
  const chatBusyState = cell(false);
  const chatErrorState = cell<string | null>(null);

  const enrolled: ReadonlyCell<boolean> = readonly(enrolledState);
  const enrollmentKnown: ReadonlyCell<boolean> = readonly(enrollmentKnownState);
  const enrolling: ReadonlyCell<boolean> = readonly(enrollingState);
  const enrollError: ReadonlyCell<string | null> = readonly(enrollErrorState);
  const starting: ReadonlyCell<boolean> = readonly(startingState);
  const startError: ReadonlyCell<string | null> = readonly(startErrorState);
  const unenrolling: ReadonlyCell<boolean> = readonly(unenrollingState);
  const chatBusy: ReadonlyCell<boolean> = readonly(chatBusyState);
  const chatError: ReadonlyCell<string | null> = readonly(chatErrorState);
  /** The server URL field, shared by the first-run screen and Settings → Account. */
  const serverUrlState = cell("");
  const enrollTokenState = cell("");
  const serverUrlField: ReadonlyCell<string> = readonly(serverUrlState);
  const enrollTokenField: ReadonlyCell<string> = readonly(enrollTokenState);

  function clearChatError(): void {
    chatErrorState.set(null);
  }

  async function loadRunnerConfiguration(): Promise<void> {
    try {
      const config = await nativeCommands.runnerConfig();
      enrolledState.set(config.enrolled === true);
      runner.applyRunnerConfig({ runnerId: config.runnerId, name: config.name, capabilities: config.capabilities });
    } catch (reason) {
      console.warn("runner_config failed", reason);
    }
    enrollmentKnownState.set(true);
    if (serverUrlField.get() === "") {
      try {
        serverUrlState.set((await loadConnection()).serverUrl);
      } catch (reason) {
        console.warn("loadChatConfig failed", reason);
      }
    }
  }

  async function ensureRunner(): Promise<void> {
    if (!enrolledState.get()) return;
    startingState.set(true);
    startErrorState.set(null);
    try {
      if (!(await nativeCommands.runnerRunning())) await nativeCommands.startRunner();
      const status = await nativeCommands.runnerStatus();
      if (status !== null) runner.applyRunnerStatus(status);
    } catch (reason) {
      startErrorState.set(errorText(reason));
    } finally {
      startingState.set(false);
    }
  }

  async function afterEnrollment(): Promise<void> {
    await loadRunnerConfiguration();
    void connection.refreshSignedIn();
    await ensureRunner();
  }

  async function enrollThroughBrowser(deps?: HandoffDeps): Promise<void> {
    if (enrollingState.get()) return;
    enrollingState.set(true);
    enrollErrorState.set(null);
    try {
      await saveServerUrl(serverUrlField.get());
      const result = await runHandoff("enroll", deps);
      if (result.ok) await afterEnrollment();
      else enrollErrorState.set(result.error || ENROLLMENT_FAILED);
    } catch (reason) {
      enrollErrorState.set(errorText(reason));
    } finally {
      enrollingState.set(false);
    }
  }

  async function enrollWithToken(): Promise<void> {
    if (enrollingState.get()) return;
    const token = enrollTokenField.get().trim();
    if (token === "") {
      enrollErrorState.set(ENROLL_TOKEN_MISSING);
      return;
    }
    enrollingState.set(true);
    enrollErrorState.set(null);
    try {
      await saveServerUrl(serverUrlField.get());
      await nativeCommands.enrollWithToken(serverUrlField.get().trim(), token);
      enrollTokenState.set("");
      await loadRunnerConfiguration();
      await ensureRunner();
    } catch (reason) {
      enrollErrorState.set(errorText(reason));
    } finally {
      enrollingState.set(false);
    }
  }

  async function signInToChat(deps?: HandoffDeps): Promise<void> {
    if (chatBusyState.get()) return;
    chatErrorState.set(null);
    chatBusyState.set(true);
    try {
      const result = await runHandoff("chat", deps);
      if (result.ok) {
        connection.markSignedIn();
        await connection.refreshSignedIn();
      } else {
        chatErrorState.set(result.error || CHAT_SIGN_IN_FAILED);
      }
    } catch (reason) {
      chatErrorState.set(errorText(reason));
    } finally {
      chatBusyState.set(false);
    }
  }

  async function unenroll(): Promise<void> {
    if (unenrollingState.get()) return;
    unenrollingState.set(true);
    try {
      try {
        await nativeCommands.clearRunnerConfig();
      } catch (reason) {
        console.warn("clear_runner_config failed", reason);
      }
      runner.forgetRunner();
      enrolledState.set(false);
      updates.forgetKnownUpdate();
      enrollErrorState.set(null);
      chatErrorState.set(null);
      void connection.refreshSignedIn();
    } finally {
      unenrollingState.set(false);
    }
  }

  return {
    enrolled,
    enrollmentKnown,
    enrolling,
    enrollError,
    starting,
    startError,
    unenrolling,
    chatBusy,
    chatError,
    serverUrlField,
    enrollTokenField,
    setServerUrlField: (text: string) => serverUrlState.set(text),
    setEnrollTokenField: (text: string) => enrollTokenState.set(text),
    clearChatError,
    loadRunnerConfiguration,
    ensureRunner,
    enrollThroughBrowser,
    enrollWithToken,
    signInToChat,
    unenroll,
  };
}

// ---- the workspace's runner panels ------------------------------------------------------------------

/** The runner reported no host tool, or none that is present. */
export function hostToolsMissing(capabilities: unknown): boolean {
  const host = isObject(capabilities) ? capabilities["host"] : undefined;
  if (!isObject(host)) return true;
  return !Object.values(host).some((entry) => isObject(entry) && entry["present"] === true);
}

/** The text of the runner-failed panel, or null when it is hidden. */
export function runnerFailureText(startFailure: string | null, runner: RunnerConnection): string | null {
  if (startFailure) return startFailure;
  if (runner.sidecar === "error") return runner.sidecarMessage || RUNNER_NOT_STARTED;
  return null;
}

export function showsEnrollmentRejected(isEnrolled: boolean, runner: RunnerConnection, capabilities: unknown): boolean {
  if (!isEnrolled) return false;
  return runner.authRejected || (hostToolsMissing(capabilities) && (runner.sidecar === "exited" || runner.sidecar === "error"));
}

export function showsServerUnreachable(isEnrolled: boolean, runner: RunnerConnection): boolean {
  return isEnrolled && !runner.authRejected && runner.sidecar === "running" && runner.failedHeartbeats >= 2;
}

export function rejectedText(runnerName: string | null): string {
  const who = runnerName ? `“${runnerName}”` : "This runner";
  return `${who} asked the server and was turned away, so its enrollment needs redoing. Re-enrolling deletes the stored key for this machine.`;
}
