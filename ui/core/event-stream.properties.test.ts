import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { parseEventStream, type StreamEvent } from "./event-stream";

const encoder = new TextEncoder();

/** `bytes` handed out in the pieces that `cuts` (positions in it) make. */
function chunked(bytes: Uint8Array, cuts: number[]): ReadableStream<Uint8Array> {
  const ends = [...new Set(cuts.map((cut) => cut % (bytes.length + 1)))].sort((a, b) => a - b);
  const pieces: Uint8Array[] = [];
  let from = 0;
  for (const end of [...ends, bytes.length]) {
    if (end > from) pieces.push(bytes.slice(from, end));
    from = Math.max(from, end);
  }
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      const piece = pieces.shift();
      if (piece) controller.enqueue(piece);
      else controller.close();
    },
  });
}

async function readAll(body: ReadableStream<Uint8Array>): Promise<StreamEvent[]> {
  const events: StreamEvent[] = [];
  for await (const event of parseEventStream(body)) events.push(event);
  return events;
}

// Blocks as the server writes them: an optional event name, one JSON value, and now and then a
// comment that keeps the connection alive.
const name = fc.string({ unit: "grapheme" }).filter((s) => !s.includes("\n"));
const block = fc.oneof(
  fc.record({ event: fc.option(name, { nil: undefined }), data: fc.jsonValue() }),
  fc.constant("comment" as const),
);

function written(blocks: Array<{ event: string | undefined; data: unknown } | "comment">): {
  text: string;
  events: StreamEvent[];
} {
  let text = "";
  const events: StreamEvent[] = [];
  for (const b of blocks) {
    if (b === "comment") {
      text += ": keep-alive\n\n";
      continue;
    }
    const data = JSON.stringify(b.data);
    text += `${b.event === undefined ? "" : `event: ${b.event}\n`}data: ${data}\n\n`;
    events.push({ event: b.event ?? "message", data: JSON.parse(data) as unknown });
  }
  return { text, events };
}

describe("parseEventStream, whatever the chunks", () => {
  it("reads the same events however a valid stream is split, inside characters too", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(block, { maxLength: 8 }), fc.array(fc.nat(), { maxLength: 12 }), async (blocks, cuts) => {
        const { text, events } = written(blocks);
        expect(await readAll(chunked(encoder.encode(text), cuts))).toEqual(events);
      }),
      { numRuns: 150 },
    );
  });

  it("never throws on garbage and yields only well-formed events", async () => {
    const garbage = fc.oneof(
      fc.uint8Array({ maxLength: 300 }),
      fc
        .array(fc.constantFrom("event: ", "data: ", "{", "}", "\n", "\n\n", ":", "1", '"x"', "\r", "é", "\ud83d"), {
          maxLength: 40,
        })
        .map((parts) => encoder.encode(parts.join(""))),
    );
    await fc.assert(
      fc.asyncProperty(garbage, fc.array(fc.nat(), { maxLength: 8 }), async (bytes, cuts) => {
        for (const event of await readAll(chunked(bytes, cuts))) {
          expect(typeof event.event).toBe("string");
          expect(event.event).not.toContain("\n");
          expect(event.data).not.toBeUndefined();
        }
      }),
      { numRuns: 150 },
    );
  });
});
