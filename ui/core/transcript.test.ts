import { describe, expect, it } from "vitest";
import type { TranscriptEntry } from "./session-model";
import { clockTime, diffLines, LiveRows, planItems, planSummary, RowCache, totalsOf, totalsText, transcriptRows, turnText } from "./transcript";

const tool = (id: string | null, name = "Bash"): TranscriptEntry => ({ kind: "tool", tool: name, detail: `run ${name}`, toolUseId: id, at: null });
const result = (id: string | null, isError = false, detail = "out"): TranscriptEntry => ({ kind: "tool_result", toolUseId: id, isError, detail, at: null });
const said = (text: string): TranscriptEntry => ({ kind: "text", text, at: null });
const user = (text: string): TranscriptEntry => ({ kind: "user", text, at: null });
const turn = (durationMs: number | null, costUsd: number | null, isError = false, error: string | null = null): TranscriptEntry => ({
  kind: "turn",
  isError,
  error,
  durationMs,
  costUsd,
  at: null,
});

const shape = (entries: TranscriptEntry[]) =>
  transcriptRows(entries).map((row) => (row.type === "tool" ? `tool ${row.tool} ${row.status}${row.result ? ` ${row.result.detail}` : ""}` : row.type));

describe("grouping the transcript", () => {
  it.each([
    ["a result before any tool is shown on its own", [result("t1"), said("hi")], ["result", "text"]],
    ["a result matched by id completes its card and is not shown again", [tool("t1"), said("x"), result("t1")], ["tool Bash completed out", "text"]],
    ["an error result marks the card failed", [tool("t1"), result("t1", true)], ["tool Bash error out"]],
    [
      "two calls without ids and one result: the later completes, the earlier stays running",
      [tool(null, "A"), tool(null, "B"), result(null)],
      ["tool A running", "tool B completed out"],
    ],
    ["a result whose id no card has is shown on its own", [tool("t1"), result("t9")], ["tool Bash running", "result"]],
    ["a second result for a completed card is shown on its own", [tool("t1"), result("t1"), result("t1")], ["tool Bash completed out", "result"]],
  ])("%s", (_name, entries, expected) => {
    expect(shape(entries)).toEqual(expected);
  });

  it("starts an assistant message after each user message and keys rows by position or tool id", () => {
    const rows = transcriptRows([user("go"), said("a"), tool("t1"), user("more"), said("b")]);
    expect(rows.map((row) => [row.type, row.key, row.opens])).toEqual([
      ["user", "0:0", false],
      ["text", "1:0", true],
      ["tool", "tool:t1", false],
      ["user", "2:0", false],
      ["text", "3:0", true],
    ]);
    expect(rows[0]).toMatchObject({ from: "you", text: "go" });
  });

  it("gives the same row objects for the same entries, and a new card only when its result came", () => {
    const cache = new RowCache();
    const entries = [user("go"), said("a"), tool("t1")];
    const first = transcriptRows(entries, cache);
    const b = said("b");
    const second = transcriptRows([...entries, b], cache);
    expect(second.slice(0, 3)).toEqual(first);
    second.slice(0, 3).forEach((row, index) => expect(row).toBe(first[index]));
    const third = transcriptRows([...entries, b, result("t1")], cache);
    expect(third[2]).not.toBe(second[2]);
    expect(third[3]).toBe(second[3]);
  });

  it("while only the streamed text grows, keeps the settled rows and redraws one row", () => {
    const live = new LiveRows();
    const settled = [user("go"), said("a"), tool("t1"), result("t1")];
    const first = live.rows([...settled, { kind: "text", text: "str" }], settled.length);
    expect(first.map((row) => [row.type, row.opens])).toEqual([["user", false], ["text", true], ["tool", false], ["text", false]]);
    expect(first[3]).toMatchObject({ text: "str", partial: true });
    const second = live.rows([...settled, { kind: "text", text: "stream" }], settled.length);
    second.slice(0, 3).forEach((row, index) => expect(row).toBe(first[index]));
    expect(second[3]).toMatchObject({ text: "stream", partial: true });
    // Settled entries equal to what a plain grouping gives.
    expect(second.slice(0, 3)).toEqual(transcriptRows(settled));
    // The stream after a user message opens the assistant's reply.
    expect(live.rows([...settled, user("more"), { kind: "thinking", text: "hm" }], settled.length + 1).at(-1)).toMatchObject({ type: "thinking", opens: true });
  });

  it("takes a task entry made anew with the same text as the same entry, and regroups on a new entry", () => {
    const live = new LiveRows();
    const a = said("a");
    const first = live.rows([user("the task"), a, { kind: "text", text: "x" }], 2);
    const again = live.rows([user("the task"), a, { kind: "text", text: "xy" }], 2);
    expect(again[0]).toBe(first[0]);
    const b = said("b");
    const settled = live.rows([user("the task"), a, b], 3);
    expect(settled.map((row) => row.type)).toEqual(["user", "text", "text"]);
    expect(settled[2]).toMatchObject({ text: "b", partial: false });
    expect(live.rows([user("another task"), a, b], 3)[0]).toMatchObject({ text: "another task" });
  });

  it("keeps rows when the oldest entries drop off a full transcript", () => {
    const cache = new RowCache();
    const entries = [said("a"), tool(null), result(null), said("b"), said("c")];
    const first = transcriptRows(entries, cache);
    const next = transcriptRows([...entries.slice(2), said("d")], cache);
    expect(next[0]).toMatchObject({ type: "result", opens: true });
    expect(next[1]).toBe(first[2]);
    expect(next[2]).toBe(first[3]);
  });

  it.each([
    ["unknown kind", { kind: "mystery", at: null }],
    ["missing fields", { kind: "tool", at: null }],
    ["a null entry", null],
    ["a permission without its record", { kind: "permission", at: null }],
    ["a plan that is no list", { kind: "todos", todos: "nope", at: null }],
  ])("renders %s without throwing", (_name, entry) => {
    expect(() => transcriptRows([entry as unknown as TranscriptEntry, said("after")])).not.toThrow();
  });
});

describe("texts of transcript rows", () => {
  it.each([
    [turn(12_345, 0.01234), "turn done · 12.3s · $0.0123"],
    [turn(0, 0), "turn done"],
    [turn(null, null), "turn done"],
    [turn(2_000, 0, true, "boom"), "turn errored · 2.0s"],
    [turn(0, 1.5), "turn done · $1.5000"],
  ])("turn %#", (entry, expected) => {
    expect(turnText(entry as Extract<TranscriptEntry, { kind: "turn" }>)).toBe(expected);
  });

  it("shows an errored turn's error text beside its line", () => {
    expect(transcriptRows([turn(0, 0, true, "boom")])[0]).toMatchObject({ type: "turn", text: "turn errored", error: "boom" });
  });

  it.each([
    [[], null],
    [[turn(1, 0.01)], "1 turn · $0.01"],
    [[turn(1, 0.01), said("x"), turn(1, 0.334)], "2 turns · $0.34"],
  ])("totals %#", (entries, expected) => {
    expect(totalsText(totalsOf(entries as TranscriptEntry[]))).toBe(expected);
  });

  it.each([
    ["after ends with a newline: no empty + line", { path: "a", before: "x\n", after: "y\nz\n" }, ["-x", "+y", "+z"]],
    ["no before", { path: "a", after: "new" }, ["+new"]],
    ["an empty line inside is kept", { before: "a\n\nb" }, ["-a", "-", "-b"]],
  ])("diff: %s", (_name, edit, expected) => {
    expect(diffLines(edit).map((line) => line.sign + line.text)).toEqual(expected);
  });

  it.each([
    [[], ""],
    [[{ content: "a", status: "completed" }, { content: "b", status: "pending" }], "1/2 done"],
    [[{ content: "a", status: "completed" }, { content: "Write", status: "in_progress", activeForm: "Writing" }], "Writing"],
    [[{ content: "Write", status: "in_progress" }], "Write"],
  ])("plan summary %#", (todos, expected) => {
    expect(planSummary(planItems(todos))).toBe(expected);
  });

  it("marks plan items by status", () => {
    expect(planItems([{ content: "a", status: "completed" }, { content: "b", status: "in_progress" }, { content: "c", status: "pending" }]).map((item) => item.mark)).toEqual(["✓", "▸", "○"]);
  });

  it.each([
    [new Date(2026, 0, 2, 9, 5).getTime(), "9:05"],
    [new Date(2026, 0, 2, 14, 30).toISOString(), "14:30"],
    [null, ""],
    ["not a time", ""],
  ])("notice time %#", (at, expected) => {
    expect(clockTime(at)).toBe(expected);
  });

  it.each([
    ["permission", { kind: "permission", permission: { requestId: "r", tool: "Bash", note: null, at: null }, at: null }, "approval asked · Bash"],
    ["question", { kind: "question", question: { requestId: "r", questions: [{ question: "Which?", options: [], multiSelect: false }], at: null }, at: null }, "question · Which?"],
    ["decision", { kind: "decision", requestId: "r", text: "allowed Bash", at: null }, "allowed Bash"],
  ])("chip for %s", (_name, entry, expected) => {
    expect(transcriptRows([entry as TranscriptEntry])[0]).toMatchObject({ type: "chip", text: expected });
  });
});
