// The controls of another machine of the user: its agent's sign-in, its runner's self-update and
// its session defaults, all through the server. One action at a time; each one's outcome is a
// note or an error, as it comes.
import type { ReadonlyCell } from "./cell";
import type { ServerConnection } from "./connection";
import { OwnedState } from "./lifetime";
import { errorText } from "./native";
import {
  loadSessionDefaults,
  remoteHarnessStatus,
  remoteLoginStart,
  remoteLoginSubmit,
  remoteLogout,
  remoteSelfUpdate,
  saveSessionDefault,
  type CommandClient,
  type HarnessSignIn,
  type SelfUpdateResult,
  type SessionDefaultField,
  type SessionDefaults,
} from "./remote-control";
import { filled } from "./values";

export type RemoteAction = "check" | "signin" | "submit" | "signout" | "update";

export const BUSY_LABELS: Readonly<Record<RemoteAction, string>> = {
  check: "Checking…",
  signin: "Starting…",
  submit: "Sending…",
  signout: "Signing out…",
  update: "Updating…",
};

export interface RemoteMachineState {
  /** Null before any check. */
  signedIn: boolean | null;
  loginUrl: string | null;
  code: string;
  busy: RemoteAction | null;
  note: string | null;
  error: string | null;
  defaults: SessionDefaults;
  defaultsError: string | null;
}

export function statusNote(state: HarnessSignIn): string {
  return state.loggedIn ? `Claude is signed in${state.email ? ` as ${state.email}` : ""}.` : "Claude is not signed in on that machine.";
}

export function submitNote(state: HarnessSignIn): string {
  return state.loggedIn
    ? `Signed in${state.email ? ` as ${state.email}` : ""}.`
    : "That did not complete the sign-in — the code may be wrong or expired.";
}

export function updateNote(result: SelfUpdateResult): string {
  if (result.status === "updated") return `Updated to ${filled(result.version) ?? "a newer version"}.`;
  const reason = filled(result.reason);
  if (reason !== undefined) return `No update: ${reason}`;
  return `No update (${filled(result.status) ?? "nothing to do"}).`;
}

export interface RemoteMachineOptions {
  runnerId: string;
  client: CommandClient | null;
  connection: ServerConnection | null;
}

export class RemoteMachine {
  private readonly state = new OwnedState<RemoteMachineState>({
    signedIn: null,
    loginUrl: null,
    code: "",
    busy: null,
    note: null,
    error: null,
    defaults: {},
    defaultsError: null,
  });
  readonly controls: ReadonlyCell<RemoteMachineState> = this.state.cell;

  constructor(private readonly options: RemoteMachineOptions) {}

  dispose(): void {
    this.state.life.end(new Error("the machine controls went away"));
  }

  private async run(action: RemoteAction, work: (client: CommandClient, signal: AbortSignal) => Promise<Partial<RemoteMachineState>>): Promise<void> {
    const { client } = this.options;
    if (this.state.get().busy !== null || client === null) return;
    this.state.patch({ busy: action, note: null, error: null });
    try {
      this.state.patch({ ...(await work(client, this.state.life.signal)), busy: null });
    } catch (reason) {
      this.state.patch({ busy: null, error: errorText(reason) });
    }
  }

  check(): Promise<void> {
    return this.run("check", async (client, signal) => {
      const state = await remoteHarnessStatus(client, this.options.runnerId, "claude", signal);
      return { signedIn: state.loggedIn, note: statusNote(state) };
    });
  }

  signIn(): Promise<void> {
    return this.run("signin", async (client, signal) => ({
      loginUrl: await remoteLoginStart(client, this.options.runnerId, "claude", signal),
      note: "Open the link, approve it, then paste the code below.",
    }));
  }

  setCode(code: string): void {
    this.state.patch({ code });
  }

  submit(): Promise<void> {
    return this.run("submit", async (client, signal) => {
      const state = await remoteLoginSubmit(client, this.options.runnerId, this.state.get().code, signal);
      return { signedIn: state.loggedIn, code: "", loginUrl: null, note: submitNote(state) };
    });
  }

  signOut(): Promise<void> {
    return this.run("signout", async (client, signal) => {
      const state = await remoteLogout(client, this.options.runnerId, "claude", signal);
      return { signedIn: state.loggedIn, loginUrl: null, note: "Signed out on that machine." };
    });
  }

  update(): Promise<void> {
    return this.run("update", async (client, signal) => ({ note: updateNote(await remoteSelfUpdate(client, this.options.runnerId, signal)) }));
  }

  async loadDefaults(): Promise<void> {
    const { connection, runnerId } = this.options;
    if (connection === null) return;
    try {
      this.state.patch({ defaults: await loadSessionDefaults(connection, runnerId), defaultsError: null });
    } catch (reason) {
      this.state.patch({ defaultsError: errorText(reason) });
    }
  }

  /** Writes one default ("" inherits the workspace's); a failure keeps the known defaults. */
  async saveDefault(field: Extract<SessionDefaultField, "permissionMode" | "effort">, value: string): Promise<void> {
    const { connection, runnerId } = this.options;
    if (connection === null) return;
    this.state.patch({ defaultsError: null });
    try {
      this.state.patch({ defaults: await saveSessionDefault(connection, runnerId, field, value === "" ? null : value) });
    } catch (reason) {
      this.state.patch({ defaultsError: errorText(reason) });
    }
  }
}
