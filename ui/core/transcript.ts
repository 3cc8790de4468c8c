// The transcript of the session view as rows: entries grouped into user and assistant messages,
// tool calls paired with their results, and every text the rows show. Rows made from the same
// entries are the same objects from one call to the next, so a keyed list only draws what is new.
import type { FileEdit, PartialEntry, TranscriptEntry, Timestamp } from "./session-model";

export type ToolStatus = "running" | "completed" | "error";

interface RowBase {
  /** Position-based key ("tool:" + tool use id for tool cards that have one). */
  key: string;
  /** The row opens an assistant message (the first row after a user message or at the top). */
  opens: boolean;
}

export type TranscriptRow =
  | (RowBase & { type: "user"; from: string; text: string })
  | (RowBase & { type: "text"; text: string; partial: boolean })
  | (RowBase & { type: "thinking"; text: string; partial: boolean })
  | (RowBase & {
      type: "tool";
      tool: string;
      detail: string;
      edit: FileEdit | null;
      status: ToolStatus;
      result: { isError: boolean; detail: string } | null;
    })
  | (RowBase & { type: "result"; isError: boolean; detail: string })
  | (RowBase & { type: "plan"; items: PlanItem[]; summary: string })
  | (RowBase & { type: "chip"; chip: "permission" | "question" | "decision"; text: string })
  | (RowBase & { type: "turn"; isError: boolean; text: string; error: string })
  | (RowBase & { type: "notice"; warn: boolean; time: string; text: string })
  | (RowBase & { type: "unknown"; text: string });

export interface PlanItem {
  mark: "✓" | "▸" | "○";
  status: string;
  text: string;
}

type Entry = TranscriptEntry | PartialEntry;

const text = (value: unknown): string => (typeof value === "string" ? value : value == null ? "" : String(value));

// ---- texts ----------------------------------------------------------------------------------------

/** "turn done · 12.3s · $0.0123"; durations and costs of 0 (or none) are left out. */
export function turnText(entry: { isError?: unknown; durationMs?: unknown; costUsd?: unknown }): string {
  let line = entry.isError === true ? "turn errored" : "turn done";
  const ms = Number(entry.durationMs);
  if (Number.isFinite(ms) && ms !== 0) line += ` · ${(Math.round(ms / 100) / 10).toFixed(1)}s`;
  const cost = Number(entry.costUsd);
  if (Number.isFinite(cost) && cost !== 0) line += ` · $${cost.toFixed(4)}`;
  return line;
}

export interface Totals {
  turns: number;
  costUsd: number;
}

export function totalsOf(entries: readonly { kind: string; costUsd?: unknown }[]): Totals {
  let turns = 0;
  let costUsd = 0;
  for (const entry of entries) {
    if (entry.kind !== "turn") continue;
    turns++;
    const cost = Number(entry.costUsd);
    if (Number.isFinite(cost)) costUsd += cost;
  }
  return { turns, costUsd };
}

/** "1 turn · $0.01", "2 turns · $0.35"; null before the first turn. */
export function totalsText(totals: Totals): string | null {
  if (totals.turns === 0) return null;
  return `${totals.turns} ${totals.turns === 1 ? "turn" : "turns"} · $${totals.costUsd.toFixed(2)}`;
}

/** The local time of an event as hour and two-digit minutes; "" when it has none. */
export function clockTime(at: Timestamp | null | undefined): string {
  if (at === null || at === undefined || at === "") return "";
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return "";
  return `${date.getHours()}:${String(date.getMinutes()).padStart(2, "0")}`;
}

function lines(value: unknown): string[] {
  const all = text(value).split("\n");
  if (all.length > 0 && all[all.length - 1] === "") all.pop();
  return all;
}

/** The diff of an edit: every line before as "-", then every line after as "+". */
export function diffLines(edit: FileEdit): { sign: "-" | "+"; text: string }[] {
  return [
    ...lines(edit.before).map((line) => ({ sign: "-" as const, text: line })),
    ...lines(edit.after).map((line) => ({ sign: "+" as const, text: line })),
  ];
}

export function planItems(todos: readonly unknown[]): PlanItem[] {
  const items: PlanItem[] = [];
  for (const todo of Array.isArray(todos) ? todos : []) {
    if (todo === null || typeof todo !== "object") continue;
    const fields = todo as Record<string, unknown>;
    const status = text(fields["status"]);
    const active = text(fields["activeForm"]);
    const content = text(fields["content"]);
    const mark = status === "completed" ? "✓" : status === "in_progress" ? "▸" : "○";
    items.push({ mark, status, text: status === "in_progress" && active !== "" ? active : content });
  }
  return items;
}

/** The item in progress, else "{completed}/{total} done"; "" for an empty plan. */
export function planSummary(items: readonly PlanItem[]): string {
  if (items.length === 0) return "";
  const current = items.find((item) => item.status === "in_progress");
  if (current) return current.text;
  return `${items.filter((item) => item.status === "completed").length}/${items.length} done`;
}

// ---- grouping -------------------------------------------------------------------------------------

interface OpenCard {
  tool: Extract<TranscriptEntry, { kind: "tool" }>;
  result: Extract<TranscriptEntry, { kind: "tool_result" }> | null;
  message: number;
  part: number;
}

/**
 * Rows made before, by the entry (or tool and result) they came from. A row keeps the key it was
 * made with: when the oldest entries drop off a full transcript, positions shift, and neither the
 * rows on screen nor the cards the user expanded should change with them.
 */
export class RowCache {
  private rows = new WeakMap<object, TranscriptRow>();
  private cards = new WeakMap<object, { result: object | null; row: TranscriptRow }>();

  row(entry: object, opens: boolean, make: () => TranscriptRow): TranscriptRow {
    const known = this.rows.get(entry);
    if (known && known.opens === opens) return known;
    const made = make();
    this.rows.set(entry, made);
    return made;
  }

  card(tool: object, result: object | null, opens: boolean, make: () => TranscriptRow): TranscriptRow {
    const known = this.cards.get(tool);
    if (known && known.result === result && known.row.opens === opens) return known.row;
    const made = make();
    this.cards.set(tool, { result, row: made });
    return made;
  }
}

function entryRow(entry: Entry, key: string, opens: boolean, partial: boolean): TranscriptRow {
  const base = { key, opens };
  switch (entry.kind) {
    case "text":
    case "thinking":
      return { ...base, type: entry.kind, text: text(entry.text), partial };
    case "todos": {
      const items = planItems(entry.todos);
      return { ...base, type: "plan", items, summary: planSummary(items) };
    }
    case "permission":
      return { ...base, type: "chip", chip: "permission", text: `approval asked · ${text(entry.permission?.tool)}` };
    case "question":
      return { ...base, type: "chip", chip: "question", text: `question · ${text(entry.question?.questions?.[0]?.question)}` };
    case "decision":
      return { ...base, type: "chip", chip: "decision", text: text(entry.text) };
    case "turn":
      return { ...base, type: "turn", isError: entry.isError === true, text: turnText(entry), error: entry.isError ? text(entry.error) : "" };
    case "notice":
      return { ...base, type: "notice", warn: entry.level === "warn", time: clockTime(entry.at), text: text(entry.text) };
    case "tool_result":
      return { ...base, type: "result", isError: entry.isError === true, detail: text(entry.detail) };
    default: {
      const fields = entry as unknown as Record<string, unknown>;
      return { ...base, type: "unknown", text: text(fields["text"] ?? fields["kind"]) };
    }
  }
}

/**
 * Groups entries into rows. A user entry is a message of its own; everything else joins the
 * current assistant message. A tool result completes the card with its tool use id, else the most
 * recent card still open; a result no card takes is a row of its own.
 */
export function transcriptRows(entries: readonly Entry[], cache = new RowCache()): TranscriptRow[] {
  // First pass: pair results with cards and place every shown entry in a message.
  const cards: OpenCard[] = [];
  const byId = new Map<string, OpenCard>();
  const open: OpenCard[] = [];
  const placed: { entry: Entry; message: number; part: number; card?: OpenCard }[] = [];
  let message = -1;
  let part = 0;
  let assistant = false;

  for (const entry of entries) {
    if (entry === null || typeof entry !== "object") continue;
    if (entry.kind === "user") {
      message++;
      part = 0;
      assistant = false;
      placed.push({ entry, message, part: part++ });
      continue;
    }
    if (entry.kind === "tool_result") {
      const id = entry.toolUseId;
      let card = typeof id === "string" && id !== "" ? byId.get(id) : undefined;
      if (card && card.result) card = undefined;
      if (!card && (typeof id !== "string" || id === "")) card = open[open.length - 1];
      if (card) {
        card.result = entry;
        open.splice(open.indexOf(card), 1);
        continue;
      }
    }
    if (!assistant) {
      message++;
      part = 0;
      assistant = true;
    }
    if (entry.kind === "tool") {
      const card: OpenCard = { tool: entry, result: null, message, part };
      cards.push(card);
      open.push(card);
      if (typeof entry.toolUseId === "string" && entry.toolUseId !== "") byId.set(entry.toolUseId, card);
      placed.push({ entry, message, part: part++, card });
      continue;
    }
    placed.push({ entry, message, part: part++ });
  }

  return placed.map(({ entry, message: m, part: p, card }) => {
    const opens = p === 0 && entry.kind !== "user";
    if (card) {
      const tool = card.tool;
      const key = typeof tool.toolUseId === "string" && tool.toolUseId !== "" ? `tool:${tool.toolUseId}` : `${m}:${p}`;
      return cache.card(tool, card.result, opens, () => ({
        key,
        opens,
        type: "tool",
        tool: text(tool.tool),
        detail: text(tool.detail),
        edit: tool.edit && typeof tool.edit === "object" ? tool.edit : null,
        status: card.result ? (card.result.isError ? "error" : "completed") : "running",
        result: card.result ? { isError: card.result.isError === true, detail: text(card.result.detail) } : null,
      }));
    }
    const key = `${m}:${p}`;
    if (entry.kind === "user") {
      const from = text((entry as { from?: unknown }).from);
      return cache.row(entry, false, () => ({ key, opens: false, type: "user", from: from || "you", text: text(entry.text) }));
    }
    return cache.row(entry, opens, () => entryRow(entry, key, opens, false));
  });
}

/** The same settled entry: the very object, or the task entry a resumed session's view makes anew. */
function sameEntry(a: Entry, b: Entry): boolean {
  if (a === b) return true;
  return a?.kind === "user" && b?.kind === "user" && a.text === b.text && a.at === b.at && (a as { from?: unknown }).from === (b as { from?: unknown }).from;
}

/**
 * The rows of one session's transcript, worked out as the session changes. The settled entries'
 * rows are grouped again only when those entries change; while only the streamed text grows,
 * the rows are the settled ones plus a row for the stream, so a word costs one row, not a pass
 * over the whole transcript.
 */
export class LiveRows {
  private readonly cache = new RowCache();
  private settled: readonly Entry[] = [];
  private settledRows: TranscriptRow[] = [];

  rows(entries: readonly Entry[], partialFrom = entries.length): TranscriptRow[] {
    const count = Math.min(partialFrom, entries.length);
    let same = count === this.settled.length;
    for (let i = 0; same && i < count; i++) same = sameEntry(entries[i]!, this.settled[i]!);
    if (!same) {
      this.settled = entries.slice(0, count);
      this.settledRows = transcriptRows(this.settled, this.cache);
    }
    if (count === entries.length) return this.settledRows;
    let opens = this.settledRows.length === 0 || this.settledRows[this.settledRows.length - 1]!.type === "user";
    const streamed = entries.slice(count).map((entry, index) => {
      const row = entryRow(entry, `partial:${index}`, opens, true);
      opens = false;
      return row;
    });
    return [...this.settledRows, ...streamed];
  }
}
