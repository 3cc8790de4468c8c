// The agent sign-in panel's rules: which agents get a row, what each row shows, and the sign-in
// operations. The runner carries every step out; its events move the shared `harnessAuth` on, so
// the operations here only start steps and record what failed to start.
import { nativeCommands } from "./native-commands";
import { DEFAULT_HARNESS_AUTH, type HarnessAuthState, type RunnerStore } from "./runner-state";
import { isObject } from "./values";

export interface SignInAgent {
  key: string;
  label: string;
}

/** The agents the panel knows, in the order it lists them. */
export const SIGN_IN_AGENTS: readonly SignInAgent[] = [
  { key: "claude", label: "Claude Code" },
  { key: "codex", label: "Codex" },
  { key: "opencode", label: "OpenCode" },
  { key: "pi", label: "pi" },
];

export type AuthKind = "paste" | "callback" | "env";

/** One tool's entry in the capabilities' `host` record, read defensively. */
export interface HostEntry {
  present: boolean;
  version: string;
  authenticated: boolean;
  authKind: AuthKind;
  canLogout: boolean;
}

export function hostEntry(capabilities: unknown, key: string): HostEntry {
  const host = isObject(capabilities) && isObject(capabilities["host"]) ? capabilities["host"] : {};
  const entry = isObject(host[key]) ? host[key] : {};
  const kind = entry["authKind"];
  return {
    present: entry["present"] === true,
    version: typeof entry["version"] === "string" ? entry["version"] : "",
    authenticated: entry["authenticated"] === true,
    authKind: kind === "callback" || kind === "env" ? kind : "paste",
    canLogout: entry["canLogout"] === true,
  };
}

/** The agents whose host entry is present, in panel order. */
export function listedAgents(capabilities: unknown): SignInAgent[] {
  return SIGN_IN_AGENTS.filter((agent) => hostEntry(capabilities, agent.key).present);
}

export function authOf(all: ReadonlyMap<string, HarnessAuthState>, key: string): HarnessAuthState {
  return all.get(key) ?? DEFAULT_HARNESS_AUTH;
}

export const NO_AGENTS_LEDE = "No coding agents detected on this machine.";
export const AGENTS_LEDE =
  "Code jobs run these agents on this machine. Sign in so the background runner can use them — a CLI's keychain login isn't reachable to the runner.";

export type AuthBadge = { text: "signed in"; tone: "ok" } | { text: "not signed in"; tone: "warn" } | { text: "checking…"; tone: "muted" };

export function authBadge(loggedIn: boolean | null): AuthBadge {
  if (loggedIn === true) return { text: "signed in", tone: "ok" };
  if (loggedIn === false) return { text: "not signed in", tone: "warn" };
  return { text: "checking…", tone: "muted" };
}

/** What a row's body shows: the first state that applies. */
export type RowBody =
  | { kind: "signed-in"; email: string | null; canLogout: boolean }
  | { kind: "env"; hint: string }
  | { kind: "sign-in" }
  | { kind: "starting" }
  | { kind: "url"; url: string; callback: boolean };

export function rowBody(label: string, auth: HarnessAuthState, entry: Pick<HostEntry, "authKind" | "canLogout">): RowBody {
  if (auth.loggedIn === true) return { kind: "signed-in", email: auth.email, canLogout: entry.canLogout };
  if (entry.authKind === "env") {
    return {
      kind: "env",
      hint: `${label} authenticates from an environment variable (e.g. a token). Set it for the runner; there's no interactive sign-in.`,
    };
  }
  if (auth.loginUrl === null && !auth.starting) return { kind: "sign-in" };
  if (auth.starting) return { kind: "starting" };
  return { kind: "url", url: auth.loginUrl ?? "", callback: entry.authKind === "callback" };
}

export function openPageText(opened: boolean): string {
  return opened ? "Reopen sign-in page ↗" : "Open the sign-in page ↗";
}

export const CALLBACK_HINT = "Approve in your browser — this completes on its own.";

function messageOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  return typeof reason === "string" ? reason : String(reason);
}

/** What the sign-in operations change: the agents' sign-in state of this machine's runner. */
export type SignInRunner = Pick<RunnerStore, "harnessAuth" | "updateHarnessAuth">;

/** Asks the runner for each agent's sign-in state; the answers arrive as events. */
export function checkAuthStatuses(keys: readonly string[]): void {
  for (const key of keys) {
    nativeCommands.claudeAuthStatus(key).catch((reason: unknown) => console.debug("claude_auth_status failed", key, reason));
  }
}

/** Starts an agent's sign-in; the runner's sign-in URL event moves the row on. */
export async function startSignIn(runner: SignInRunner, key: string): Promise<void> {
  const current = authOf(runner.harnessAuth.get(), key);
  runner.updateHarnessAuth(key, { ...current, starting: true, error: null, loginUrl: null });
  try {
    await nativeCommands.claudeLoginStart(key);
  } catch (reason) {
    runner.updateHarnessAuth(key, { starting: false, error: messageOf(reason) });
  }
}

/**
 * Hands the pasted code to the runner's pending sign-in. Resolves true when the runner took it
 * (the input is then cleared); a failure is put on the agent's row. A blank code sends nothing.
 */
export async function submitCode(runner: SignInRunner, key: string, code: string): Promise<boolean> {
  const trimmedCode = code.trim();
  if (trimmedCode === "") return false;
  try {
    await nativeCommands.claudeLoginSubmit(trimmedCode);
    return true;
  } catch (reason) {
    runner.updateHarnessAuth(key, { error: messageOf(reason) });
    return false;
  }
}

/** Signs an agent out; the outcome shows only through the runner's next auth event. */
export async function signOut(key: string): Promise<void> {
  try {
    await nativeCommands.claudeLogout(key);
  } catch (reason) {
    console.debug("claude_logout failed", key, reason);
  }
}
