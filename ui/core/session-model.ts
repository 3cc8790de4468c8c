// The record of one agent session and the one reducer that builds it from session events. The
// same reducer serves sessions of every origin: this machine's runner, the Tarvel server and
// conversations read from disk. Everything here is pure: records in, new records out.

/** An event time as given: milliseconds, or a date-time text. */
export type Timestamp = number | string;

export type JsonObject = Record<string, unknown>;

export type PermissionMode =
  | "plan"
  | "manual"
  | "default"
  | "acceptEdits"
  | "auto"
  | "dontAsk"
  | "bypassPermissions";

/** The gate modes, always listed in this order. */
export const permissionModes: readonly PermissionMode[] = [
  "plan",
  "manual",
  "default",
  "acceptEdits",
  "auto",
  "dontAsk",
  "bypassPermissions",
];

export const permissionModeLabels: Readonly<Record<PermissionMode, string>> = {
  plan: "Plan only — changes nothing",
  manual: "Ask about everything",
  default: "Ask unless already allowed",
  acceptEdits: "Edits go through, commands ask",
  auto: "Auto-approve safe, ask on risky",
  dontAsk: "Stop asking",
  bypassPermissions: "No gate at all",
};

export interface McpServer {
  name: string;
  status?: string;
  [field: string]: unknown;
}

/** What the agent reported when the session started. */
export interface SessionEnv {
  harness?: string;
  sessionId?: unknown;
  model?: unknown;
  permissionMode?: unknown;
  cwd?: unknown;
  store?: unknown;
  storeNote?: unknown;
  gateEnforced?: boolean;
  tools?: unknown[];
  mcpServers?: unknown[];
}

export interface TodoItem {
  content: string;
  status: "pending" | "in_progress" | "completed";
  activeForm?: string;
}

export interface PendingPermission {
  requestId: string;
  tool: string;
  detail?: string;
  note: string | null;
  at: Timestamp | null;
}

export interface QuestionOption {
  label: string;
  description?: string;
}

export interface QuestionItem {
  question: string;
  options: QuestionOption[];
  multiSelect: boolean;
}

export interface PendingQuestion {
  requestId: string;
  questions: QuestionItem[];
  at: Timestamp | null;
}

export interface PartialText {
  kind: "text" | "thinking";
  text: string;
}

export interface FileEdit {
  path?: string;
  before?: string;
  after?: string;
  [field: string]: unknown;
}

interface EntryBase {
  at: Timestamp | null;
}

export type TranscriptEntry =
  | (EntryBase & { kind: "text"; text: string })
  | (EntryBase & { kind: "thinking"; text: string })
  | (EntryBase & { kind: "user"; text: string; from?: string })
  | (EntryBase & { kind: "todos"; todos: unknown[] })
  | (EntryBase & { kind: "tool"; tool: string; detail?: string; toolUseId: string | null; edit?: FileEdit })
  | (EntryBase & { kind: "tool_result"; toolUseId: string | null; isError: boolean; detail?: string })
  | (EntryBase & { kind: "permission"; permission: PendingPermission })
  | (EntryBase & { kind: "question"; question: PendingQuestion })
  | (EntryBase & { kind: "decision"; requestId: string; text: string })
  | (EntryBase & { kind: "turn"; isError: boolean; error: string | null; costUsd: number | null; durationMs: number | null })
  | (EntryBase & { kind: "notice"; level: "info" | "warn"; text: string; raw?: string });

export type EntryKind = TranscriptEntry["kind"];

/** The last entry of `visibleEntries`: the text still being streamed. */
export interface PartialEntry {
  kind: PartialText["kind"];
  text: string;
}

/** The conversation a session continues. */
export interface ResumedFrom {
  harness: string;
  nativeId: string;
  cwd: string | null;
  attached: boolean;
}

/** What the user may do with a session; a missing value means allowed. */
export interface SessionAccess {
  read?: boolean;
  guide?: boolean;
  approve?: boolean;
  stop?: boolean;
}

export interface SessionRecord {
  id: string;
  closed: boolean;
  env: SessionEnv;
  entries: TranscriptEntry[];
  todos: unknown[];
  pendingPermission: PendingPermission | null;
  pendingQuestion: PendingQuestion | null;
  busy: boolean;
  error: string | null;
  partial?: PartialText | null;
  closeReason?: string | null;
  gateRefused?: string;
  task?: string;
  repo?: string;
  startedAt?: Timestamp | null;
  local?: true;
  resumedFrom?: ResumedFrom | null;
  runnerId?: string | null;
  runnerName?: string | null;
  access?: SessionAccess;
  failureCode?: string | null;
  sending?: boolean;
  native?: JsonObject;
}

/** One session event: a type such as "agent:text", its time and its payload. */
export interface SessionEvent {
  type: string;
  at?: Timestamp | null;
  payload?: JsonObject | null;
}

/** The most entries a transcript holds; the oldest go first. */
export const MAX_ENTRIES = 1500;

export function newSession(id: string): SessionRecord {
  return {
    id,
    closed: false,
    env: {},
    entries: [],
    todos: [],
    pendingPermission: null,
    pendingQuestion: null,
    busy: false,
    error: null,
  };
}

// Transcripts made within a run of events (inOneRun): no state anyone holds refers to them yet,
// so the run's next entries go on in place instead of copying up to MAX_ENTRIES entries each.
let madeInRun: WeakSet<readonly TranscriptEntry[]> | null = null;

/** Runs `apply`, whose intermediate records nobody keeps, appending to its own transcripts in place. */
export function inOneRun<T>(apply: () => T): T {
  if (madeInRun) return apply();
  madeInRun = new WeakSet();
  try {
    return apply();
  } finally {
    madeInRun = null;
  }
}

export function appendEntry(entries: readonly TranscriptEntry[], entry: TranscriptEntry): TranscriptEntry[] {
  if (madeInRun?.has(entries)) {
    const own = entries as TranscriptEntry[];
    if (own.length >= MAX_ENTRIES) own.splice(0, own.length - (MAX_ENTRIES - 1));
    own.push(entry);
    return own;
  }
  const next = entries.length >= MAX_ENTRIES ? [...entries.slice(entries.length - (MAX_ENTRIES - 1)), entry] : [...entries, entry];
  madeInRun?.add(next);
  return next;
}

// Reading payload values: a text counts only when it is a string, an empty one too; a default
// stands in only for a missing or non-string value.

function isObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** A text that is a non-empty string, else undefined. */
function filled(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function finiteNumber(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function timeOf(value: unknown): Timestamp | null {
  return typeof value === "number" || typeof value === "string" ? value : null;
}

/** "idle_timeout" → "Idle timeout", "tool:progress-update" → "Progress update". */
export function humanizeType(value: string): string {
  const words = value
    .replace(/^[a-z]+:/i, "")
    .replace(/[_:-]+/g, " ")
    .trim();
  return words === "" ? value : words.charAt(0).toUpperCase() + words.slice(1);
}

const END_REASONS: Readonly<Record<string, string>> = {
  closed: "Ended normally",
  idle_timeout: "Idle too long",
  cancelled: "You cancelled it",
  harness_exit: "The agent process exited",
};

export function endReasonText(code: string): string {
  return Object.hasOwn(END_REASONS, code) ? END_REASONS[code]! : humanizeType(code);
}

/**
 * The local clock time at which a usage limit resets ("3:05 PM"), from seconds or milliseconds
 * since 1970 (above 10^12 counts as milliseconds). A text that is no such time is returned as it
 * is; anything else gives undefined.
 */
export function formatResetTime(value: unknown): string | undefined {
  const number = typeof value === "number" ? value : typeof value === "string" ? Number(value) : Number.NaN;
  if (!Number.isFinite(number) || number <= 0) return typeof value === "string" && value !== "" ? value : undefined;
  const date = new Date(number > 1e12 ? number : number * 1000);
  if (Number.isNaN(date.getTime())) return undefined;
  return date.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
}

/** The conversation a job or session payload continues, or null when it continues none. */
export function resumedFromPayload(payload: unknown): ResumedFrom | null {
  if (!isObject(payload)) return null;
  const nativeId = filled(payload["resumeSessionId"]);
  if (nativeId === undefined) return null;
  return {
    harness: text(payload["harness"]) ?? "claude",
    nativeId,
    cwd: text(payload["cwd"]) ?? text(payload["resumeCwd"]) ?? null,
    attached: payload["nativeAttach"] === true,
  };
}

function answerText(answers: unknown): string {
  if (Array.isArray(answers)) return answers.map((answer) => String(answer)).join(", ");
  if (isObject(answers)) return Object.values(answers).map((answer) => String(answer)).join(", ");
  return "answered";
}

function verdictText(verdict: string): string {
  if (verdict === "allow") return "Approved";
  if (verdict === "deny") return "Denied";
  return verdict;
}

/** Copies into `env` the keys the payload has at all, a null value staying null. */
function copyPresent(env: SessionEnv, payload: JsonObject, keys: ReadonlyArray<keyof SessionEnv>): SessionEnv {
  const next: SessionEnv = { ...env };
  for (const key of keys) {
    if (Object.hasOwn(payload, key)) (next as JsonObject)[key] = payload[key];
  }
  return next;
}

function startedEnv(env: SessionEnv, payload: JsonObject): SessionEnv {
  const next = copyPresent(env, payload, ["sessionId", "model", "permissionMode", "cwd", "store", "storeNote"]);
  if (Object.hasOwn(payload, "harness")) {
    const harness = filled(payload["harness"]);
    if (harness === undefined) delete next.harness;
    else next.harness = harness;
  }
  if (typeof payload["gateEnforced"] === "boolean") next.gateEnforced = payload["gateEnforced"];
  if (Array.isArray(payload["tools"])) next.tools = payload["tools"];
  if (Array.isArray(payload["mcpServers"])) next.mcpServers = payload["mcpServers"];
  return next;
}

function controlFailedText(payload: JsonObject): string {
  const op = text(payload["op"]) ?? "control";
  const error = text(payload["error"]) ?? "refused by the harness";
  if (op === "set_permission_mode") {
    const mode = text(payload["mode"]) ?? "that mode";
    return `Couldn't switch the gate to ${mode} — ${error}. Start a new session with that gate instead.`;
  }
  return `Couldn't ${op} — ${error}`;
}

function rateLimitText(payload: JsonObject): { level: "info" | "warn"; text: string } {
  if (payload["status"] === "allowed") return { level: "info", text: "Usage limit lifted" };
  const resets = formatResetTime(payload["resetsAt"]);
  return { level: "warn", text: resets === undefined ? "Usage limit reached" : `Usage limit reached — resets ${resets}` };
}

/** Applies one session event; never throws, whatever the payload holds. */
export function applySessionEvent(session: SessionRecord, event: SessionEvent): SessionRecord {
  if (!isObject(event)) return session;
  const type = text(event.type) ?? "";
  const at = timeOf(event.at);
  const payload: JsonObject = isObject(event.payload) ? event.payload : {};
  // Every event ends a streamed fragment.
  const s: SessionRecord = session.partial ? { ...session, partial: null } : { ...session };
  const add = (entry: TranscriptEntry) => {
    s.entries = appendEntry(s.entries, entry);
  };
  const requestId = text(payload["requestId"]) ?? "";

  switch (type) {
    case "session:started":
      s.env = startedEnv(s.env, payload);
      break;
    case "session:env":
      s.env = copyPresent(s.env, payload, ["model", "permissionMode"]);
      break;
    case "agent:text":
    case "agent:thinking":
      s.busy = true;
      add({ kind: type === "agent:text" ? "text" : "thinking", at, text: text(payload["text"]) ?? "" });
      break;
    case "user:message": {
      s.busy = true;
      const from = filled(payload["from"]);
      add({ kind: "user", at, text: text(payload["text"]) ?? "", ...(from === undefined ? {} : { from }) });
      break;
    }
    case "agent:todos": {
      const todos = Array.isArray(payload["todos"]) ? (payload["todos"] as unknown[]) : [];
      s.todos = todos;
      s.busy = true;
      add({ kind: "todos", at, todos });
      break;
    }
    case "agent:tool": {
      s.busy = true;
      const detail = filled(payload["detail"]);
      const edit = isObject(payload["edit"]) ? (payload["edit"] as FileEdit) : undefined;
      add({
        kind: "tool",
        at,
        tool: text(payload["tool"]) ?? "tool",
        ...(detail === undefined ? {} : { detail }),
        toolUseId: text(payload["toolUseId"]) ?? null,
        ...(edit === undefined ? {} : { edit }),
      });
      break;
    }
    case "agent:tool_result": {
      s.busy = true;
      const detail = filled(payload["detail"]);
      add({
        kind: "tool_result",
        at,
        toolUseId: text(payload["toolUseId"]) ?? null,
        isError: payload["isError"] === true,
        ...(detail === undefined ? {} : { detail }),
      });
      break;
    }
    case "permission:request": {
      const detail = filled(payload["detail"]);
      const permission: PendingPermission = {
        requestId,
        tool: text(payload["tool"]) ?? "unknown",
        ...(detail === undefined ? {} : { detail }),
        note: text(payload["note"]) ?? null,
        at,
      };
      s.pendingPermission = permission;
      s.busy = false;
      add({ kind: "permission", at, permission });
      break;
    }
    case "permission:decision":
    case "permission:resolved": {
      const clears = s.pendingPermission !== null && s.pendingPermission.requestId === requestId;
      const decided =
        requestId !== "" && s.entries.some((entry) => entry.kind === "decision" && entry.requestId === requestId);
      if (clears) s.pendingPermission = null;
      if (decided) break;
      const verdict = text(payload["behavior"]) ?? text(payload["decision"]) ?? "resolved";
      s.busy = !s.closed;
      add({ kind: "decision", at, requestId, text: verdictText(verdict) });
      break;
    }
    case "question:request": {
      const question: PendingQuestion = {
        requestId,
        questions: Array.isArray(payload["questions"]) ? (payload["questions"] as QuestionItem[]) : [],
        at,
      };
      s.pendingQuestion = question;
      s.busy = false;
      add({ kind: "question", at, question });
      break;
    }
    case "question:decision":
    case "question:answered":
      if (s.pendingQuestion !== null && s.pendingQuestion.requestId === requestId) s.pendingQuestion = null;
      s.busy = !s.closed;
      add({ kind: "decision", at, requestId, text: `Answered: ${answerText(payload["answers"])}` });
      break;
    case "turn:result": {
      const isError = payload["isError"] === true;
      s.busy = false;
      add({
        kind: "turn",
        at,
        isError,
        error: isError ? (text(payload["error"]) ?? null) : null,
        costUsd: finiteNumber(payload["costUsd"]),
        durationMs: finiteNumber(payload["durationMs"]),
      });
      break;
    }
    case "control:failed": {
      if (payload["op"] === "set_permission_mode") {
        // An empty mode names no gate a new session could start with.
        const mode = filled(payload["mode"]);
        if (mode !== undefined) s.gateRefused = mode;
      }
      add({ kind: "notice", at, level: "warn", text: controlFailedText(payload) });
      break;
    }
    case "rate:limit":
      add({ kind: "notice", at, ...rateLimitText(payload) });
      break;
    case "session:closing":
      add({ kind: "notice", at, level: "warn", text: endReasonText(text(payload["reason"]) ?? "closing") });
      break;
    case "session:closed": {
      const reason = text(payload["reason"]);
      s.closed = true;
      s.busy = false;
      s.closeReason = filled(reason) ?? null;
      s.pendingPermission = null;
      s.pendingQuestion = null;
      add({ kind: "notice", at, level: "info", text: `Session ended · ${endReasonText(reason ?? "closed")}` });
      break;
    }
    default:
      add({ kind: "notice", at, level: "info", text: humanizeType(type), raw: type });
  }
  return s;
}

/** Ends a session (once): nothing pending, nothing streaming, a reason kept or given. */
export function closeSession(session: SessionRecord, reason?: string | null): SessionRecord {
  if (session.closed) return session;
  return {
    ...session,
    closed: true,
    busy: false,
    partial: null,
    pendingPermission: null,
    pendingQuestion: null,
    closeReason: filled(session.closeReason) ?? filled(reason) ?? "ended",
  };
}

/** A valid streamed fragment, or null. */
export function toPartial(value: unknown): PartialText | null {
  if (!isObject(value)) return null;
  const kind = value["kind"];
  const fragment = value["text"];
  if ((kind !== "text" && kind !== "thinking") || typeof fragment !== "string") return null;
  return { kind, text: fragment };
}

/** Replaces the streamed fragment (null clears it); a closed session stays as it is. */
export function setPartial(session: SessionRecord, partial: PartialText | null): SessionRecord {
  if (session.closed) return session;
  return { ...session, partial };
}

export function isWorking(session: SessionRecord): boolean {
  return !session.closed && (session.busy || Boolean(session.partial));
}

/** The transcript, and the fragment being streamed as one more entry while the session is open. */
export function visibleEntries(session: SessionRecord): Array<TranscriptEntry | PartialEntry> {
  if (!session.partial || session.closed) return session.entries;
  return [...session.entries, { kind: session.partial.kind, text: session.partial.text }];
}
