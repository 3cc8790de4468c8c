// A reader of server-sent event streams, as the Tarvel server writes them: blocks separated by a
// blank line, "event: " naming the event (default "message") and "data: " holding one JSON value.
// Shared by the session stream and the assistant chat.

export interface StreamEvent {
  /** The block's event name; "message" when it names none. */
  event: string;
  /** The block's data, parsed as JSON. */
  data: unknown;
}

export function idleMessage(idleMs: number): string {
  return `nothing received for ${idleMs}ms`;
}

function ignore(): void {
  // nothing further to do
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("This operation was aborted", "AbortError");
}

/** The next chunk, unless the idle limit passes first or the signal fires. */
function nextChunk(
  reader: ReadableStreamDefaultReader<Uint8Array>,
  idleMs: number,
  signal: AbortSignal | undefined,
): Promise<ReadableStreamReadResult<Uint8Array>> {
  if (signal?.aborted) return Promise.reject(abortReason(signal));
  if (idleMs <= 0 && !signal) return reader.read();
  return new Promise((resolve, reject) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const finish = () => {
      if (timer !== undefined) clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
    };
    const onAbort = () => {
      finish();
      reject(abortReason(signal!));
    };
    if (idleMs > 0) {
      timer = setTimeout(() => {
        finish();
        reject(new Error(idleMessage(idleMs)));
      }, idleMs);
    }
    signal?.addEventListener("abort", onAbort, { once: true });
    reader.read().then(
      (result) => {
        finish();
        resolve(result);
      },
      (reason: unknown) => {
        finish();
        reject(reason);
      },
    );
  });
}

/** One block (without its blank line); null for a comment, a block without data or with data that is not JSON. */
export function parseEventBlock(block: string): StreamEvent | null {
  if (block.startsWith(":")) return null;
  let event = "message";
  let data: string | undefined;
  for (const line of block.split("\n")) {
    if (line.startsWith("event: ")) event = line.slice("event: ".length);
    else if (line.startsWith("data: ")) data = line.slice("data: ".length);
  }
  if (data === undefined) return null;
  try {
    return { event, data: JSON.parse(data) as unknown };
  } catch {
    return null; // a block whose data is not JSON is skipped; the stream goes on
  }
}

/**
 * Reads the events of `body` as they arrive. With an idle limit (ms, 0 for none) a wait for the
 * next chunk that lasts longer fails with "nothing received for {idleMs}ms"; with a signal, its
 * firing ends the wait with the signal's reason. Bytes left after the last blank line are
 * dropped. The body is cancelled on every way out, including the caller stopping early.
 */
export async function* parseEventStream(
  body: ReadableStream<Uint8Array>,
  idleMs = 0,
  signal?: AbortSignal,
): AsyncGenerator<StreamEvent, void, undefined> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  try {
    for (;;) {
      const { done, value } = await nextChunk(reader, idleMs, signal);
      if (done) return;
      buffer += decoder.decode(value, { stream: true });
      for (let cut = buffer.indexOf("\n\n"); cut !== -1; cut = buffer.indexOf("\n\n")) {
        const block = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        const parsed = parseEventBlock(block);
        if (parsed) yield parsed;
      }
    }
  } finally {
    // A body that already failed or was aborted rejects the cancel with that same reason,
    // which the caller has had already.
    reader.cancel().then(ignore, ignore);
  }
}
