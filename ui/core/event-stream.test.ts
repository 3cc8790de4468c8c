import { describe, expect, it } from "vitest";
import { parseEventStream, type StreamEvent } from "./event-stream";

const encoder = new TextEncoder();

interface Source {
  stream: ReadableStream<Uint8Array>;
  /** Why the reader cancelled the stream; undefined while it has not. */
  readonly cancelled: { reason: unknown } | undefined;
  /** How many chunks the reader has pulled. */
  readonly pulled: number;
}

/**
 * A byte stream that hands out `chunks` one per read, then ends (or, with `hold`, waits forever
 * after the last one, like a server that keeps the connection open and says nothing more).
 */
function bytes(chunks: Uint8Array[], hold = false): Source {
  let index = 0;
  let cancelled: { reason: unknown } | undefined;
  const stream = new ReadableStream<Uint8Array>(
    {
      pull(controller) {
        if (index < chunks.length) {
          controller.enqueue(chunks[index++]!);
          return;
        }
        if (hold) return new Promise<void>(() => {});
        controller.close();
        return;
      },
      cancel(reason) {
        cancelled = { reason };
      },
    },
    { highWaterMark: 0 },
  );
  return {
    stream,
    get cancelled() {
      return cancelled;
    },
    get pulled() {
      return index;
    },
  };
}

/** The text's bytes cut at the given byte offsets. */
function cutAt(text: string, offsets: number[]): Uint8Array[] {
  const all = encoder.encode(text);
  const points = [0, ...offsets, all.length];
  return points.slice(1).map((end, i) => all.slice(points[i], end));
}

async function collect(source: Source, idleMs = 0, signal?: AbortSignal): Promise<StreamEvent[]> {
  const events: StreamEvent[] = [];
  for await (const event of parseEventStream(source.stream, idleMs, signal)) events.push(event);
  return events;
}

const STREAM =
  'event: open\ndata: {"ok":true}\n\n' +
  ":keep-alive\n\n" +
  'event: events\ndata: {"events":[{"seq":1,"type":"agent:text","payload":{"text":"Grüße — naïve café ✓ 🚀"}}]}\n\n' +
  "event: events\ndata: {not json}\n\n" +
  'data: {"kind":"default name"}\n\n' +
  'event: partial\ndata: {"partial":{"kind":"text","text":"日本語"}}\n\n' +
  'event: end\ndata: {}\n\n' +
  'event: events\ndata: {"events":[]}'; // no blank line: dropped when the body ends

const EXPECTED: StreamEvent[] = [
  { event: "open", data: { ok: true } },
  { event: "events", data: { events: [{ seq: 1, type: "agent:text", payload: { text: "Grüße — naïve café ✓ 🚀" } }] } },
  { event: "message", data: { kind: "default name" } },
  { event: "partial", data: { partial: { kind: "text", text: "日本語" } } },
  { event: "end", data: {} },
];

/** Byte offsets of interesting places in STREAM. */
function offsetOf(needle: string, extra = 0, from = 0): number {
  const at = STREAM.indexOf(needle, from);
  if (at < 0) throw new Error(`not in the stream: ${needle}`);
  return encoder.encode(STREAM.slice(0, at)).length + extra;
}

describe("parseEventStream", () => {
  it("reads the stream in one chunk: comments, invalid JSON and an unfinished last block are left out", async () => {
    const source = bytes([encoder.encode(STREAM)]);
    expect(await collect(source)).toEqual(EXPECTED);
  });

  const awkward: Array<[string, number[]]> = [
    ["inside a two-byte character", [offsetOf("ü", 1)]],
    ["inside a three-byte character", [offsetOf("✓", 1), offsetOf("✓", 2)]],
    ["inside a four-byte character, at every byte", [offsetOf("🚀", 1), offsetOf("🚀", 2), offsetOf("🚀", 3)]],
    ["between the two newlines of a blank line", [offsetOf('{"ok":true}\n', 12)]],
    ["inside \"data: \"", [offsetOf("data: {\"events\"", 3), offsetOf("data: {\"events\"", 5)]],
    ["inside \"event: \"", [offsetOf("event: partial", 2), offsetOf("event: partial", 6)]],
    ["right after a comment's colon", [offsetOf(":keep-alive", 1)]],
  ];

  it.each(awkward)("gives the same events when the bytes are cut %s", async (_name, offsets) => {
    const source = bytes(cutAt(STREAM, offsets));
    expect(await collect(source)).toEqual(EXPECTED);
  });

  it("gives the same events when every byte arrives on its own", async () => {
    const all = encoder.encode(STREAM);
    const source = bytes([...all].map((byte) => Uint8Array.of(byte)));
    expect(await collect(source)).toEqual(EXPECTED);
    expect(source.pulled).toBe(all.length);
  });

  it("gives the same events for every single cut of the stream", async () => {
    const length = encoder.encode(STREAM).length;
    for (let cut = 1; cut < length; cut++) {
      expect(await collect(bytes(cutAt(STREAM, [cut])))).toEqual(EXPECTED);
    }
  });

  const blocks: Array<[string, string, StreamEvent[]]> = [
    ["a keep-alive comment yields nothing", ":keep-alive\n\n", []],
    ["a block without data yields nothing", "event: open\n\n", []],
    ["a later data line replaces an earlier one", 'data: 1\ndata: 2\n\n', [{ event: "message", data: 2 }]],
    ["prefixes without their blank are other lines", 'event:open\ndata:{"a":1}\n\n', []],
    ["a data prefix with two blanks keeps the second one", 'data:  {"a":1}\n\n', [{ event: "message", data: { a: 1 } }]],
    ["other lines in a block are ignored", 'id: 7\nretry: 10\nevent: x\n: note\ndata: "y"\n\n', [{ event: "x", data: "y" }]],
    ["a run of newlines makes empty blocks, not events", '\n\n\n\ndata: null\n\n\n\n', [{ event: "message", data: null }]],
    ["invalid JSON does not end the stream", 'data: {\n\ndata: [1]\n\n', [{ event: "message", data: [1] }]],
  ];

  it.each(blocks)("%s", async (_name, text, expected) => {
    expect(await collect(bytes([encoder.encode(text)]))).toEqual(expected);
  });

  it("cancels the body when the caller stops early, without reading further", async () => {
    const source = bytes([encoder.encode('data: 1\n\ndata: 2\n\n'), encoder.encode('data: 3\n\n')], true);
    const seen: unknown[] = [];
    for await (const { data } of parseEventStream(source.stream)) {
      seen.push(data);
      break;
    }
    expect(seen).toEqual([1]);
    expect(source.cancelled).toEqual({ reason: undefined });
    expect(source.pulled).toBe(1);
  });

  it("fails a silent stream after the idle limit, and cancels its body", async () => {
    const source = bytes([encoder.encode('event: open\ndata: {}\n\n')], true);
    const seen: StreamEvent[] = [];
    const started = Date.now();
    const reading = (async () => {
      for await (const event of parseEventStream(source.stream, 40)) seen.push(event);
    })();
    await expect(reading).rejects.toThrow(new Error("nothing received for 40ms"));
    expect(Date.now() - started).toBeGreaterThanOrEqual(35);
    expect(seen).toEqual([{ event: "open", data: {} }]);
    expect(source.cancelled).toEqual({ reason: undefined });
  });

  it("counts only silence: chunks that come often enough keep the stream alive", async () => {
    let sent = 0;
    const stream = new ReadableStream<Uint8Array>(
      {
        async pull(controller) {
          await new Promise((resolve) => setTimeout(resolve, 15));
          sent++;
          controller.enqueue(encoder.encode(sent < 8 ? ":keep-alive\n\n" : "data: 8\n\n"));
          if (sent === 8) controller.close();
        },
      },
      { highWaterMark: 0 },
    );
    // Eight chunks take well over the idle limit in total, but no gap comes near it.
    const events: StreamEvent[] = [];
    for await (const event of parseEventStream(stream, 100)) events.push(event);
    expect(events).toEqual([{ event: "message", data: 8 }]);
  });

  it("stops waiting when its signal fires, with the signal's reason, and cancels the body", async () => {
    const source = bytes([encoder.encode('data: 1\n\n')], true);
    const controller = new AbortController();
    const seen: unknown[] = [];
    const reading = (async () => {
      for await (const { data } of parseEventStream(source.stream, 0, controller.signal)) {
        seen.push(data);
        controller.abort();
      }
    })();
    await expect(reading).rejects.toMatchObject({ name: "AbortError" });
    expect(seen).toEqual([1]);
    expect(source.cancelled).toEqual({ reason: undefined });
  });

  it("passes on a body that fails, and tries to cancel it anyway", async () => {
    let pulls = 0;
    const stream = new ReadableStream<Uint8Array>({
      pull(controller) {
        if (pulls++ === 0) controller.enqueue(encoder.encode("data: 1\n\n"));
        else controller.error(new TypeError("terminated"));
      },
    });
    const seen: unknown[] = [];
    const reading = (async () => {
      for await (const { data } of parseEventStream(stream)) seen.push(data);
    })();
    await expect(reading).rejects.toThrow("terminated");
    expect(seen).toEqual([1]);
  });
});
