// Acting on the user's other machines. Nothing talks to another machine directly: a runner
// command is queued on the server for that machine's runner, which carries it out and reports a
// status and a result; the page asks the server until the command has ended. A runner's session
// defaults are read and written through the server's GraphQL endpoint.
import type { ServerConnection } from "./connection";
import { Lifetime } from "./lifetime";
import { pause } from "./pause";
import { isEndedCommand, type RunnerCommand, type SessionClient } from "./server-client";
import type { JsonObject } from "./session-model";
import { serverErrorKind, TarvelServer, type GraphqlRules, type ServerError } from "./tarvel-server";
import { filled, isObject } from "./values";

/** The longest one wait for a command lasts. */
export const COMMAND_WAIT_MS = 90_000;
/** How often the server is asked about a command. */
export const COMMAND_POLL_MS = 1000;
/** How many recent commands a wait by listing looks through. */
export const COMMAND_LIST_LIMIT = 50;

export const COMMAND_EXPIRED =
  "That machine did not pick the request up in time — it is probably offline. Check it is running and try again.";
export const COMMAND_CANCELLED = "The request was cancelled.";
export const COMMAND_FAILED = "The machine could not do that.";
export const COMMAND_TIMED_OUT =
  "Timed out waiting for that machine to answer. It may still be working — check its recent activity before retrying.";
export const COMMAND_TIMED_OUT_BY_ID = "Timed out waiting for that machine to answer. Check it is running, then try again.";
export const NO_SIGN_IN_URL = "That machine started a sign-in but did not report a sign-in URL.";
export const NO_SIGN_IN_CODE = "Paste the code from the sign-in page first.";
export const GRAPHQL_NOT_SIGNED_IN = "Not signed in.";
export const GRAPHQL_NO_DATA = "The server returned no data.";

/**
 * The failure of a request of this module that is not a SessionError: a GraphQL request, or a
 * command that the other machine did not carry out. `status` is the HTTP status, 401 when not
 * signed in, 0 when no answer was had (the server could not be reached, or the machine never
 * answered).
 */
export const RunnerControlError = serverErrorKind("RunnerControlError");
export type RunnerControlError = ServerError;

/** The operations of the server client that commands need. */
export type CommandClient = Pick<SessionClient, "queueRunnerCommand" | "listRunnerCommands" | "getRunnerCommand">;

/** The record of an ended command when it succeeded; the failure it stands for otherwise. */
function ended(command: RunnerCommand): RunnerCommand {
  switch (command.status) {
    case "succeeded":
      return command;
    case "expired":
      throw new RunnerControlError(COMMAND_EXPIRED, 0);
    case "cancelled":
      throw new RunnerControlError(COMMAND_CANCELLED, 0);
    default:
      throw new RunnerControlError(filled(command.error) ?? COMMAND_FAILED, 0);
  }
}

/**
 * Asks `look` every COMMAND_POLL_MS until it finds the command ended, or the wait is over: at
 * COMMAND_WAIT_MS a read still under way is abandoned, so no stuck request holds the wait longer.
 * When `signal` fires (the panel that waits went away) the wait stops at once and rejects with
 * the signal's reason.
 */
async function waitFor(
  look: (signal: AbortSignal) => Promise<RunnerCommand | undefined>,
  timedOut: string,
  signal?: AbortSignal,
): Promise<RunnerCommand> {
  const deadline = Date.now() + COMMAND_WAIT_MS;
  const over = new Lifetime(signal);
  const timer = setTimeout(() => over.end(new RunnerControlError(timedOut, 0)), COMMAND_WAIT_MS);
  try {
    for (;;) {
      if (signal?.aborted) throw signal.reason;
      let command: RunnerCommand | undefined;
      try {
        command = await look(over.signal);
      } catch (reason) {
        throw over.signal.aborted ? over.signal.reason : reason;
      }
      if (command && isEndedCommand(command)) return ended(command);
      if (Date.now() >= deadline) throw new RunnerControlError(timedOut, 0);
      await pause(COMMAND_POLL_MS, over.signal);
    }
  } finally {
    clearTimeout(timer);
    over.end();
  }
}

/** Waits for a queued command by listing the runner's most recent commands. */
export function waitByListing(client: CommandClient, runnerId: string, commandId: string, signal?: AbortSignal): Promise<RunnerCommand> {
  return waitFor(
    async (over) => {
      const commands = await client.listRunnerCommands(runnerId, COMMAND_LIST_LIMIT, over);
      return commands.find((command) => isObject(command) && command.id === commandId);
    },
    COMMAND_TIMED_OUT,
    signal,
  );
}

/** Waits for a queued command by reading it alone. */
export function waitById(client: CommandClient, runnerId: string, commandId: string, signal?: AbortSignal): Promise<RunnerCommand> {
  return waitFor((over) => client.getRunnerCommand(runnerId, commandId, over), COMMAND_TIMED_OUT_BY_ID, signal);
}

/**
 * Queues a command for a runner and waits (by listing) until it has ended; resolves with the
 * record. `signal` cancels the wait (and the request under way).
 */
export async function queueAndWait(
  client: CommandClient,
  runnerId: string,
  kind: string,
  payload: JsonObject = {},
  signal?: AbortSignal,
): Promise<RunnerCommand> {
  const command = await client.queueRunnerCommand(runnerId, kind, payload, signal);
  return waitByListing(client, runnerId, command.id, signal);
}

// ---- the commands -----------------------------------------------------------------------------------

export interface HarnessSignIn {
  loggedIn: boolean;
  email: string | null;
}

export interface SelfUpdateResult {
  /** "updated", or another word saying why not. */
  status?: string;
  version?: string;
  reason?: string;
  [field: string]: unknown;
}

export interface FolderEntry {
  name: string;
  hidden: boolean;
}

export interface FolderListing {
  path: string;
  /** Null at the top. */
  parent: string | null;
  entries: FolderEntry[];
}

function signInOf(result: unknown): HarnessSignIn {
  const fields = isObject(result) ? result : {};
  return { loggedIn: fields["loggedIn"] === true, email: filled(fields["email"]) ?? null };
}

/** Starts the agent's sign-in on another machine; resolves with the sign-in page to open. */
export async function remoteLoginStart(client: CommandClient, runnerId: string, harness = "claude", signal?: AbortSignal): Promise<string> {
  const { result } = await queueAndWait(client, runnerId, "harness_login_start", { harness }, signal);
  const url = isObject(result) ? filled(result["url"]) : undefined;
  if (url === undefined) throw new RunnerControlError(NO_SIGN_IN_URL, 0);
  return url;
}

/** Hands the code from the sign-in page to the other machine. Nothing is sent for a blank code. */
export async function remoteLoginSubmit(client: CommandClient, runnerId: string, code: string, signal?: AbortSignal): Promise<HarnessSignIn> {
  const trimmedCode = code.trim();
  if (trimmedCode === "") throw new RunnerControlError(NO_SIGN_IN_CODE, 0);
  return signInOf((await queueAndWait(client, runnerId, "harness_login_submit", { code: trimmedCode }, signal)).result);
}

export async function remoteLogout(client: CommandClient, runnerId: string, harness = "claude", signal?: AbortSignal): Promise<HarnessSignIn> {
  return signInOf((await queueAndWait(client, runnerId, "harness_logout", { harness }, signal)).result);
}

export async function remoteHarnessStatus(client: CommandClient, runnerId: string, harness = "claude", signal?: AbortSignal): Promise<HarnessSignIn> {
  return signInOf((await queueAndWait(client, runnerId, "harness_status", { harness }, signal)).result);
}

/** Makes the other machine's runner update itself. */
export async function remoteSelfUpdate(client: CommandClient, runnerId: string, signal?: AbortSignal): Promise<SelfUpdateResult> {
  const { result } = await queueAndWait(client, runnerId, "self_update", {}, signal);
  return isObject(result) ? (result as SelfUpdateResult) : {};
}

/** Lists a folder on the other machine (its default folder when no path is given). */
export async function remoteListDir(
  client: CommandClient,
  runnerId: string,
  path?: string | null,
  signal?: AbortSignal,
): Promise<FolderListing> {
  const payload: JsonObject = typeof path === "string" && path !== "" ? { path } : {};
  const { result } = await queueAndWait(client, runnerId, "list_dir", payload, signal);
  const fields = isObject(result) ? result : {};
  const entries = Array.isArray(fields["entries"]) ? fields["entries"] : [];
  return {
    path: typeof fields["path"] === "string" ? fields["path"] : "",
    parent: typeof fields["parent"] === "string" ? fields["parent"] : null,
    entries: entries
      .filter((entry): entry is JsonObject => isObject(entry) && typeof entry["name"] === "string")
      .map((entry) => ({ name: entry["name"] as string, hidden: entry["hidden"] === true })),
  };
}

// ---- GraphQL: session defaults ------------------------------------------------------------------------

const GRAPHQL_RULES: GraphqlRules = {
  notSignedIn: GRAPHQL_NOT_SIGNED_IN,
  failed: (status) => `Request failed (${status})`,
  noData: GRAPHQL_NO_DATA,
  readsFailedAnswers: true,
};

/** A GraphQL request with the chat token; resolves with the answer's `data`. */
export function runnerGraphql(connection: ServerConnection, query: string, variables: JsonObject): Promise<JsonObject> {
  return new TarvelServer(connection, { errors: RunnerControlError, unreachable: "Could not reach" }).graphql(query, variables, GRAPHQL_RULES);
}

export type SessionDefaultField = "model" | "effort" | "permissionMode";

/** A runner's session defaults; null (or missing) means the workspace default applies. */
export interface SessionDefaults {
  model?: string | null;
  effort?: string | null;
  permissionMode?: string | null;
}

const SESSION_DEFAULT_FIELDS: ReadonlySet<string> = new Set(["model", "effort", "permissionMode"]);

export const SESSION_DEFAULTS_QUERY = "query { runners { id sessionDefaults { model effort permissionMode } } }";

export function sessionDefaultMutation(field: SessionDefaultField): string {
  return (
    "mutation($r:ID!,$v:String){ setRunnerSessionDefaults(runnerId:$r, " +
    field +
    ":$v){ id sessionDefaults { model effort permissionMode } } }"
  );
}

function defaultsOf(value: unknown): SessionDefaults {
  return isObject(value) ? (value as SessionDefaults) : {};
}

/** The session defaults of one runner; empty when the server does not list it. */
export async function loadSessionDefaults(connection: ServerConnection, runnerId: string): Promise<SessionDefaults> {
  const data = await runnerGraphql(connection, SESSION_DEFAULTS_QUERY, {});
  const runners = Array.isArray(data["runners"]) ? data["runners"] : [];
  const runner = runners.find((item) => isObject(item) && item["id"] === runnerId);
  return isObject(runner) ? defaultsOf(runner["sessionDefaults"]) : {};
}

/** Sets one session default of a runner ("" or null: back to the workspace default); resolves with all of them. */
export async function saveSessionDefault(
  connection: ServerConnection,
  runnerId: string,
  field: SessionDefaultField,
  value: string | null,
): Promise<SessionDefaults> {
  // The field's name goes into the query text, so only the known names may.
  if (!SESSION_DEFAULT_FIELDS.has(field)) throw new RunnerControlError(`Unknown session default: ${String(field)}`, 0);
  const data = await runnerGraphql(connection, sessionDefaultMutation(field), {
    r: runnerId,
    v: value === "" || value === null ? null : value,
  });
  const saved = data["setRunnerSessionDefaults"];
  return isObject(saved) ? defaultsOf(saved["sessionDefaults"]) : {};
}
