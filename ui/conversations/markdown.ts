// Markdown as the agents and the assistant write it, rendered GitHub-flavoured with single line
// breaks kept, then sanitised: no script, no event handler, no style, no form, no frame, and
// links only to http, https and mailto, or to a place in the workspace ("tarvel://open/...").
// Rendered links never navigate the window: web and mail links open in the system's browser, a
// place opens through the window's own link rules, as a link handed to the app does (see
// `openMarkdownLink`). Any other tarvel:// link (a sign-in hand-off) is never made live.
import DOMPurify from "dompurify";
import { Marked } from "marked";
import { openExternal } from "../core/opener";

const marked = new Marked({ gfm: true, breaks: true, async: false });

/** Texts longer than this render as plain preformatted text: Markdown of that size is a log. */
export const MARKDOWN_LIMIT = 200_000;

const SAFE_LINK = /^(https?:|mailto:)/i;
/** A place in the workspace, exactly as the link rules spell their prefix. */
const PLACE_LINK = /^tarvel:\/\/open\//;
// What the sanitiser lets through at all in a URL attribute; the hook below narrows links further.
const ALLOWED_URI = /^(?:(?:https?|mailto):|tarvel:\/\/open\/)/i;

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      if (node.tagName === "A") {
        const href = node.getAttribute("href") ?? "";
        node.setAttribute("rel", "noopener noreferrer");
        if (PLACE_LINK.test(href)) {
          // Opens here, in the window.
          node.removeAttribute("target");
        } else {
          if (!SAFE_LINK.test(href)) node.removeAttribute("href");
          node.setAttribute("target", "_blank");
        }
      }
      if (node.tagName === "IMG") {
        // Images from anywhere would be fetched the moment the reply renders.
        const src = node.getAttribute("src") ?? "";
        if (!src.startsWith("data:image/")) node.removeAttribute("src");
      }
    });
  }
  return DOMPurify;
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Rendered texts, most recently used last: a transcript drawn again (another session and back)
// or a block of a streamed reply is not parsed and sanitised a second time.
const CACHE_CHARS = 4_000_000;
const rendered = new Map<string, string>();
let cachedChars = 0;

function cached(text: string, render: (text: string) => string): string {
  const known = rendered.get(text);
  if (known !== undefined) {
    rendered.delete(text);
    rendered.set(text, known);
    return known;
  }
  const html = render(text);
  rendered.set(text, html);
  cachedChars += text.length + html.length;
  for (const [oldest, value] of rendered) {
    if (cachedChars <= CACHE_CHARS) break;
    rendered.delete(oldest);
    cachedChars -= oldest.length + value.length;
  }
  return html;
}

/** Sanitised HTML for `text` (a non-text value renders as nothing). */
export function renderMarkdown(text: unknown): string {
  if (typeof text !== "string" || text === "") return "";
  if (text.length > MARKDOWN_LIMIT) return `<pre class="md-plain">${escapeHtml(text)}</pre>`;
  return cached(text, render);
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/**
 * Where the complete blocks of `text` end: after each blank line outside a code fence. What comes
 * after the last one may still change as more text streams in.
 */
export function blockEnds(text: string): number[] {
  const ends: number[] = [];
  let fence: string | null = null;
  for (let at = 0, end = text.indexOf("\n"); end !== -1; at = end + 1, end = text.indexOf("\n", at)) {
    const line = text.slice(at, end);
    const marker = FENCE.exec(line)?.[1];
    if (fence === null) {
      if (marker) fence = marker;
      else if (line.trim() === "") ends.push(end + 1);
    } else if (marker && marker[0] === fence[0] && marker.length >= fence.length && line.trim() === marker) {
      fence = null;
    }
  }
  return ends;
}

/**
 * Sanitised HTML for a reply that is still streaming in: its complete blocks are rendered once
 * each and kept; only the block being written is rendered again as words arrive.
 */
export function renderStreamingMarkdown(text: unknown): string {
  if (typeof text !== "string" || text.length > MARKDOWN_LIMIT) return renderMarkdown(text);
  let html = "";
  let from = 0;
  for (const end of blockEnds(text)) {
    html += renderMarkdown(text.slice(from, end));
    from = end;
  }
  const tail = text.slice(from);
  return tail.trim() === "" ? html : html + render(tail);
}

// Without these, Markdown makes no raw markup (`<`), no link or image (`[`, autolinks) and no
// address: marked's output is only its own tags around escaped text, so the sanitiser, which
// parses a document of its own for every text and is most of what a row costs to draw, is
// skipped.
const MAY_NEED_SANITISING = /[<[@]|:\/\/|www\./i;

function render(text: string): string {
  let html: string;
  try {
    html = marked.parse(text) as string;
  } catch {
    return `<pre class="md-plain">${escapeHtml(text)}</pre>`;
  }
  if (!MAY_NEED_SANITISING.test(text)) return html;
  return purifier().sanitize(html, {
    USE_PROFILES: { html: true },
    ALLOWED_URI_REGEXP: ALLOWED_URI,
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed", "svg", "math"],
    FORBID_ATTR: ["style", "id", "name"],
  });
}

/**
 * For a click inside rendered Markdown: a web or mail link opens in the system's browser and the
 * window stays where it is; a place opens in the window (or the link banner says why it cannot).
 * Returns true when the click was a link.
 */
export function openMarkdownLink(event: MouseEvent, openLink: (link: string) => void): boolean {
  const anchor = (event.target as Element | null)?.closest?.("a");
  if (!anchor) return false;
  event.preventDefault();
  const href = anchor.getAttribute("href") ?? "";
  if (PLACE_LINK.test(href)) openLink(href);
  else if (SAFE_LINK.test(href)) openExternal(href).catch((reason: unknown) => console.warn("open link failed", reason));
  return true;
}
