// The native commands the page calls, each a thin wrapper that sends one command by name with its
// camelCase argument object and hands back the command's JSON result (or rejects with its error
// text), plus the native events the page listens to with their payload types.
import { invoke, listenNative } from "./native";

/** What `runner_config` answers. */
export interface RunnerConfig {
  enrolled: boolean;
  runnerId?: string;
  name?: string;
  capabilities?: Record<string, unknown>;
  server?: string;
}

export type RunnerState = "starting" | "running" | "exited" | "error";

/** A `runner://status` payload and the `runner_status` result. */
export interface RunnerStatus {
  state: RunnerState;
  pid?: number;
  code?: number;
  message?: string;
}

/** What `check_for_updates` answers. */
export interface UpdateCheck {
  available: boolean;
  version: string | null;
  body: string | null;
  /** False where this installation cannot install updates itself (a system package): `install_update` would refuse. */
  installable: boolean;
}

/** The enrollment that `write_runner_config` writes (from the browser sign-in). */
export interface EnrollResult {
  server: string;
  apiKey: string;
  runnerId: string;
  name: string;
  capabilities?: Record<string, unknown> | null;
  chatToken?: string | null;
}

/** A desktop notification about a session that waits on the user. */
export interface WaitingNotice {
  title: string;
  body: string;
  /** Empty for a question of the Inbox or a notice of no session. */
  sessionId: string;
  requestId: string | null;
  /** Whether the notification offers Approve and Deny. */
  actionable: boolean;
  /** Whether it offers a text field with Send (where the system has one). */
  answerable?: boolean;
  /** What the texts become when notifications keep details out. */
  kind?: "permission" | "question" | "notice";
}

const DEFAULT_HARNESS = "claude";

async function call(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  await invoke<unknown>(cmd, args);
}

export const nativeCommands = {
  runnerConfig: () => invoke<RunnerConfig>("runner_config"),
  clearRunnerConfig: () => call("clear_runner_config"),
  /** The caller reads `runner_config` again afterwards. */
  enrollWithToken: (server: string, token: string) => call("enroll_with_token", { server, token }),
  startRunner: () => call("start_runner"),
  restartRunner: () => call("restart_runner"),
  runnerRunning: () => invoke<boolean>("runner_running"),
  /** The last status, or null before the runner was first started. */
  runnerStatus: () => invoke<RunnerStatus | null>("runner_status"),
  killJob: (jobId: string) => call("kill_job", { jobId }),
  /** Progress arrives as runner events. */
  claudeLoginStart: (harness: string = DEFAULT_HARNESS) => call("claude_login_start", { harness }),
  claudeLoginSubmit: (code: string) => call("claude_login_submit", { code }),
  claudeLogout: (harness: string = DEFAULT_HARNESS) => call("claude_logout", { harness }),
  /** The answer arrives as a `claude:auth` runner event. */
  claudeAuthStatus: (harness: string = DEFAULT_HARNESS) => call("claude_auth_status", { harness }),
  /** The answer arrives as a `native:result` runner event. */
  nativeSessionsRequest: (request: Record<string, unknown>) => call("native_sessions_request", { request }),
  /** The new chat token; rejects when none could be had. */
  refreshChatToken: () => invoke<string>("refresh_chat_token"),
  checkForUpdates: () => invoke<UpdateCheck>("check_for_updates"),
  /** Resolves only if the install did not restart the application. */
  installUpdate: () => call("install_update"),
  setTrayUpdateState: (available: boolean, version: string | null) =>
    call("set_tray_update_state", { available, version }),
  autostartStatus: () => invoke<boolean>("autostart_status"),
  /** Resolves with the state after the change. */
  setAutostart: (enabled: boolean) => invoke<boolean>("set_autostart", { enabled }),
} as const;

export type NativeCommands = typeof nativeCommands;

/** Tells the tray how many sessions wait on the user (a count the tray accepts: whole, not negative). */
/** For a fire-and-forget call: its failure is only logged, as "<operation> failed". */
export function ignoreFailure(operation: string): (reason: unknown) => void {
  return (reason) => console.debug(`${operation} failed:`, reason);
}

export function setTrayAttention(waiting: number): Promise<void> {
  const count = Number.isFinite(waiting) && waiting > 0 ? Math.floor(waiting) : 0;
  return call("set_tray_attention", { waiting: count });
}

export function notifyWaiting(notice: WaitingNotice): Promise<void> {
  const { title, body, sessionId, requestId, actionable, answerable = false, kind = actionable ? "permission" : "question" } = notice;
  return call("notify_waiting", { title, body, sessionId, requestId, actionable, answerable, kind });
}

/** Marks the window from outside while `count` requests wait (0 clears); `flash` once for a new one. */
export function requestWindowAttention(count: number, flash: boolean): Promise<void> {
  return call("shell:window.request_attention", { count: Math.max(0, Math.floor(count)), flash });
}

/** Writes the enrollment of a browser sign-in; `capabilities` empty and `chatToken` null when absent. */
export function writeRunnerConfig(result: EnrollResult): Promise<void> {
  return call("write_runner_config", {
    result: {
      server: result.server,
      apiKey: result.apiKey,
      runnerId: result.runnerId,
      name: result.name,
      capabilities: result.capabilities ?? {},
      chatToken: result.chatToken ?? null,
    },
  });
}

/** A `notification://action` payload: the user pressed Approve or Deny on a notification. */
export interface NotificationAction {
  action: "approve" | "deny";
  sessionId: string;
  requestId: string;
}

/** A `notification://reply` payload: the user typed an answer into a notification and sent it. */
export interface NotificationReply {
  sessionId: string;
  requestId: string;
  text: string;
}

/** The native events the page listens to, with their payloads. */
export interface NativeEvents {
  /** One runner event object with a string `type`. */
  "runner://event": { type: string; [field: string]: unknown };
  "runner://status": RunnerStatus;
  "notification://action": NotificationAction;
  "notification://reply": NotificationReply;
  /** The session id. */
  "notification://open": string;
  /** The text of a tarvel:// link handed to the application. */
  "enroll://callback": string;
  /** A link to open. */
  "deep-link://open": string;
}

export type NativeEventName = keyof NativeEvents;

/** `listenNative` with the payload typed by the event's name. */
export function listenNativeEvent<E extends NativeEventName>(
  event: E,
  handler: (payload: NativeEvents[E]) => void,
): () => void {
  return listenNative<NativeEvents[E]>(event, handler);
}
