// A job's terminal output with its ANSI colours. New output is appended and the oldest removed as
// the output is capped, so a fast job never makes the block lay out its whole text again.
import { createEffect, on, onCleanup } from "solid-js";
import { AnsiParser, outputDelta } from "../core/ansi";

/** The nodes one append made, and how many characters of output they stand for. */
interface Piece {
  node: HTMLSpanElement;
  raw: number;
}

/** Renders styled runs into a new span. */
export function renderRuns(parser: AnsiParser, text: string): HTMLSpanElement {
  const piece = document.createElement("span");
  for (const run of parser.feed(text)) {
    if (run.classes === "") {
      piece.append(run.text);
    } else {
      const span = document.createElement("span");
      span.className = run.classes;
      span.textContent = run.text;
      piece.append(span);
    }
  }
  return piece;
}

/** Removes `count` characters from the start of the text inside `node`. */
function trimFront(node: Node, count: number): number {
  let left = count;
  for (const child of [...node.childNodes]) {
    if (left <= 0) break;
    if (child.nodeType === Node.TEXT_NODE) {
      const textNode = child as Text;
      const take = Math.min(left, textNode.length);
      textNode.deleteData(0, take);
      left -= take;
      if (textNode.length === 0) textNode.remove();
    } else {
      left = trimFront(child, left);
      if (child.textContent === "") child.remove();
    }
  }
  return left;
}

export function TerminalBlock(props: { output: string; label?: string }) {
  let block!: HTMLPreElement;
  let parser = new AnsiParser();
  let shown = "";
  let pieces: Piece[] = [];
  let frame = 0;

  const reset = () => {
    block.textContent = "";
    pieces = [];
    parser = new AnsiParser();
    shown = "";
  };

  const drop = (count: number) => {
    let left = count;
    while (left > 0 && pieces.length > 0 && pieces[0]!.raw <= left) {
      left -= pieces[0]!.raw;
      pieces.shift()!.node.remove();
    }
    const first = pieces[0];
    if (left > 0 && first) {
      trimFront(first.node, left);
      first.raw -= left;
    }
  };

  createEffect(
    on(
      () => props.output,
      (output) => {
        let delta = outputDelta(shown, output);
        if (delta === null) {
          reset();
          delta = { drop: 0, add: output };
        }
        drop(delta.drop);
        if (delta.add !== "") {
          const node = renderRuns(parser, delta.add);
          block.append(node);
          pieces.push({ node, raw: delta.add.length });
        }
        shown = output;
        // Once per frame however many chunks arrive in it.
        if (frame === 0) {
          frame = requestAnimationFrame(() => {
            frame = 0;
            block.scrollTop = block.scrollHeight;
          });
        }
      },
    ),
  );
  onCleanup(() => cancelAnimationFrame(frame));

  return <pre ref={block} class="terminal" data-testid="terminal" tabIndex={0} aria-label={props.label ?? "Terminal output"} />;
}
