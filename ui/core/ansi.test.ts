import { describe, expect, it } from "vitest";
import { AnsiParser, outputDelta } from "./ansi";

const ESC = "\x1b";

describe("the terminal's styled runs", () => {
  // [case, chunks fed in order, the runs of all of them]
  const cases: Array<[string, string[], Array<[string, string]>]> = [
    ["plain text", ["hello\nworld"], [["hello\nworld", ""]]],
    ["a colour and its reset", [`a${ESC}[31mred${ESC}[0mb`], [["a", ""], ["red", "ansi-fg-1"], ["b", ""]]],
    ["bold green, then bold off", [`${ESC}[1;32mok${ESC}[22m still green`], [["ok", "ansi-fg-2 ansi-bold"], [" still green", "ansi-fg-2"]]],
    ["bright colours share the base token", [`${ESC}[91mx${ESC}[39my`], [["x", "ansi-fg-1"], ["y", ""]]],
    ["background, and a bare reset", [`${ESC}[41mx${ESC}[my`], [["x", "ansi-bg-1"], ["y", ""]]],
    ["256 colours among the sixteen", [`${ESC}[38;5;4mx${ESC}[38;5;200my`], [["x", "ansi-fg-4"], ["y", ""]]],
    ["24-bit colour is left out and the rest still applies", [`${ESC}[38;2;1;2;3;1mx`], [["x", "ansi-bold"]]],
    ["a sequence cut between chunks", [`a${ESC}[3`, "3mb"], [["a", ""], ["b", "ansi-fg-3"]]],
    ["an escape alone at a chunk's end", [`a${ESC}`, "[35mb"], [["a", ""], ["b", "ansi-fg-5"]]],
    ["the style carries over to the next chunk", [`${ESC}[34mone `, "two"], [["one ", "ansi-fg-4"], ["two", "ansi-fg-4"]]],
    ["other CSI sequences are dropped", [`a${ESC}[2K${ESC}[1Gb${ESC}[?25l`], [["ab", ""]]],
    ["a title sequence is dropped", [`${ESC}]0;my title\x07a${ESC}]8;;http://x${ESC}\\b`], [["ab", ""]]],
    ["CRLF is one line end, a lone CR starts a line", ["10%\r20%\r\ndone"], [["10%\n20%\ndone", ""]]],
    ["CR at a chunk's end waits for its LF", ["a\r", "\nb"], [["a", ""], ["\nb", ""]]],
    ["bells and backspaces go, tabs stay", ["a\x07\bb\tc"], [["ab\tc", ""]]],
  ];
  it.each(cases)("%s", (_name, chunks, runs) => {
    const parser = new AnsiParser();
    const all = chunks.flatMap((chunk) => parser.feed(chunk));
    expect(all.map((r) => [r.text, r.classes])).toEqual(runs);
  });

  it("gives up a held-back sequence that never ends, as text", () => {
    const parser = new AnsiParser();
    const junk = `${ESC}[${"1;".repeat(40)}`;
    expect(parser.feed(junk)).toEqual([{ text: `[${"1;".repeat(40)}`, classes: "" }]);
  });
});

describe("what new output adds", () => {
  // [case, before, after, the added text or null]
  const cases: Array<[string, string, string, { drop: number; add: string } | null]> = [
    ["growth at the end", "abc", "abcdef", { drop: 0, add: "def" }],
    ["nothing new", "abc", "abc", { drop: 0, add: "" }],
    ["from nothing", "", "xyz", { drop: 0, add: "xyz" }],
    ["capped: the front cut, the end grown", "0123456789", "456789AB", { drop: 4, add: "AB" }],
    ["capped with repeated text", "abababab", "abababab" + "c", { drop: 0, add: "c" }],
    ["capped with repeated text and a cut", "abababab", "ababab" + "cd", { drop: 2, add: "cd" }],
    ["not a continuation", "hello", "xyz", null],
  ];
  it.each(cases)("%s", (_name, before, after, added) => {
    const delta = outputDelta(before, after);
    expect(delta).toEqual(added);
    // Applied to the old output, the delta gives the new one exactly.
    if (delta) expect(before.slice(delta.drop) + delta.add).toBe(after);
  });

  it("finds the overlap in a capped output of 65 536 characters", () => {
    const line = (i: number) => `line ${i} ${"x".repeat(i % 50)}\n`;
    let before = "";
    for (let i = 0; before.length < 65_536; i++) before += line(i);
    before = before.slice(-65_536);
    const after = (before + line(99_999)).slice(-65_536);
    expect(outputDelta(before, after)).toEqual({ drop: line(99_999).length, add: line(99_999) });
  });
});
