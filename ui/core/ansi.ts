// A job's terminal output as styled runs of text: SGR colour and weight sequences become classes,
// every other escape or control sequence is dropped. The parser is fed chunk by chunk and keeps
// its state between chunks (the style in force and a sequence cut in half), so a view can append
// what is new without parsing the whole output again.

export interface AnsiRun {
  text: string;
  /** Space-separated classes ("ansi-fg-1 ansi-bold"), "" for plain text. */
  classes: string;
}

interface Style {
  fg: number | null;
  bg: number | null;
  bold: boolean;
  dim: boolean;
  italic: boolean;
  underline: boolean;
  inverse: boolean;
}

const PLAIN: Style = { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false, inverse: false };

/** A sequence held back at the end of a chunk is given up as text past this length. */
const MAX_PENDING = 64;

function classesOf(style: Style): string {
  const out: string[] = [];
  // Bright colours share their base colour's token; the palette is designed for contrast, not range.
  if (style.fg !== null) out.push(`ansi-fg-${style.fg % 8}`);
  if (style.bg !== null) out.push(`ansi-bg-${style.bg % 8}`);
  if (style.bold) out.push("ansi-bold");
  if (style.dim) out.push("ansi-dim");
  if (style.italic) out.push("ansi-italic");
  if (style.underline) out.push("ansi-underline");
  if (style.inverse) out.push("ansi-inverse");
  return out.join(" ");
}

/** Applies the parameters of one SGR sequence ("1;31", "38;5;9", "") to `style`. */
function applySgr(style: Style, params: string): Style {
  const codes = params === "" ? [0] : params.split(/[;:]/).map((p) => (p === "" ? 0 : Number(p)));
  const next = { ...style };
  for (let i = 0; i < codes.length; i++) {
    const code = codes[i]!;
    if (code === 0) Object.assign(next, PLAIN);
    else if (code === 1) next.bold = true;
    else if (code === 2) next.dim = true;
    else if (code === 3) next.italic = true;
    else if (code === 4) next.underline = true;
    else if (code === 7) next.inverse = true;
    else if (code === 22) next.bold = next.dim = false;
    else if (code === 23) next.italic = false;
    else if (code === 24) next.underline = false;
    else if (code === 27) next.inverse = false;
    else if (code >= 30 && code <= 37) next.fg = code - 30;
    else if (code >= 90 && code <= 97) next.fg = code - 90 + 8;
    else if (code === 39) next.fg = null;
    else if (code >= 40 && code <= 47) next.bg = code - 40;
    else if (code >= 100 && code <= 107) next.bg = code - 100 + 8;
    else if (code === 49) next.bg = null;
    else if (code === 38 || code === 48) {
      // 256 colours map onto the sixteen when they are among them; other colours and 24-bit ones
      // are left out, since the page could not promise their contrast.
      const mode = codes[i + 1];
      let colour: number | null = null;
      if (mode === 5) {
        const n = codes[i + 2];
        colour = n !== undefined && n < 16 ? n : null;
        i += 2;
      } else if (mode === 2) {
        i += 4;
      }
      if (code === 38) next.fg = colour;
      else next.bg = colour;
    }
  }
  return next;
}

export class AnsiParser {
  private style: Style = PLAIN;
  private pending = "";

  /** The runs of `chunk`, each with the style in force; adjacent runs of one style are merged. */
  feed(chunk: string): AnsiRun[] {
    const input = this.pending + chunk;
    this.pending = "";
    const runs: AnsiRun[] = [];
    let text = "";
    const flush = () => {
      if (text === "") return;
      const classes = classesOf(this.style);
      const last = runs[runs.length - 1];
      if (last && last.classes === classes) last.text += text;
      else runs.push({ text, classes });
      text = "";
    };
    let i = 0;
    while (i < input.length) {
      const c = input.charCodeAt(i);
      if (c === 0x1b) {
        const end = sequenceEnd(input, i);
        if (end === -1) {
          // Cut at the chunk's end: wait for the rest, unless it cannot be a sequence any more.
          if (input.length - i <= MAX_PENDING) {
            this.pending = input.slice(i);
            break;
          }
          i += 1;
          continue;
        }
        const sequence = input.slice(i, end);
        if (sequence.startsWith("\x1b[") && sequence.endsWith("m")) {
          flush();
          this.style = applySgr(this.style, sequence.slice(2, -1));
        }
        i = end;
        continue;
      }
      if (c === 0x0d) {
        // A carriage return starts the line over on a terminal; here the next line starts.
        if (i + 1 === input.length) {
          this.pending = "\r";
          break;
        }
        if (input.charCodeAt(i + 1) !== 0x0a) text += "\n";
        i += 1;
        continue;
      }
      if (isControl(c)) {
        // Bells, backspaces and the like have no place in a log.
        if (c === 0x0a || c === 0x09) text += input[i];
        i += 1;
        continue;
      }
      const start = i;
      while (i < input.length && !isControl(input.charCodeAt(i))) i += 1;
      text += input.slice(start, i);
    }
    flush();
    return runs;
  }
}

function isControl(c: number): boolean {
  return c < 0x20 || c === 0x7f;
}

/** The index after the escape sequence starting at `start`, or -1 when it is not complete. */
function sequenceEnd(input: string, start: number): number {
  const kind = input[start + 1];
  if (kind === undefined) return -1;
  if (kind === "[") {
    for (let i = start + 2; i < input.length; i++) {
      const c = input.charCodeAt(i);
      if (c >= 0x40 && c <= 0x7e) return i + 1;
    }
    return -1;
  }
  if (kind === "]") {
    // An operating-system command ends with BEL or ESC \.
    for (let i = start + 2; i < input.length; i++) {
      if (input.charCodeAt(i) === 0x07) return i + 1;
      if (input.charCodeAt(i) === 0x1b && input[i + 1] === "\\") return i + 2;
    }
    return -1;
  }
  // Two-character sequences (ESC =, ESC 7, ...).
  return start + 2;
}

/** How output moved on: `drop` characters left its front and `add` came at its end. */
export interface OutputDelta {
  drop: number;
  add: string;
}

/**
 * How `next` continues `prev`: output only grows at its end and loses its oldest characters once
 * capped. Null when `next` does not continue `prev` (nothing of its end is at `next`'s start).
 */
export function outputDelta(prev: string, next: string): OutputDelta | null {
  if (next.startsWith(prev)) return { drop: 0, add: next.slice(prev.length) };
  // The front was cut: find where prev's end lies in next, and check the overlap whole.
  const probe = prev.slice(-Math.min(64, Math.max(1, prev.length >> 2)));
  let at = next.lastIndexOf(probe);
  for (let tries = 0; at !== -1 && tries < 8; tries++) {
    const overlap = at + probe.length;
    if (overlap <= prev.length && next.slice(0, overlap) === prev.slice(prev.length - overlap)) {
      return { drop: prev.length - overlap, add: next.slice(overlap) };
    }
    at = at === 0 ? -1 : next.lastIndexOf(probe, at - 1);
  }
  return null;
}
