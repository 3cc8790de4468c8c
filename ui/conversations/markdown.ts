// Markdown as the agents and the assistant write it, rendered GitHub-flavoured with single line
// breaks kept, then sanitised: no script, no event handler, no style, no form, no frame, and
// links only to http, https and mailto. Rendered links never navigate the window; they open in
// the system's browser (see `openMarkdownLink`).
import DOMPurify from "dompurify";
import { Marked } from "marked";
import { openExternal } from "../core/opener";

const marked = new Marked({ gfm: true, breaks: true, async: false });

/** Texts longer than this render as plain preformatted text: Markdown of that size is a log. */
export const MARKDOWN_LIMIT = 200_000;

const SAFE_LINK = /^(https?:|mailto:)/i;

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      if (node.tagName === "A") {
        const href = node.getAttribute("href") ?? "";
        if (!SAFE_LINK.test(href)) node.removeAttribute("href");
        node.setAttribute("rel", "noopener noreferrer");
        node.setAttribute("target", "_blank");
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

/** Sanitised HTML for `text` (a non-text value renders as nothing). */
export function renderMarkdown(text: unknown): string {
  if (typeof text !== "string" || text === "") return "";
  if (text.length > MARKDOWN_LIMIT) return `<pre class="md-plain">${escapeHtml(text)}</pre>`;
  let html: string;
  try {
    html = marked.parse(text) as string;
  } catch {
    return `<pre class="md-plain">${escapeHtml(text)}</pre>`;
  }
  return purifier().sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed", "svg", "math"],
    FORBID_ATTR: ["style", "id", "name"],
  });
}

/**
 * For a click inside rendered Markdown: a link opens in the system's browser and the window
 * stays where it is. Returns true when the click was a link.
 */
export function openMarkdownLink(event: MouseEvent): boolean {
  const anchor = (event.target as Element | null)?.closest?.("a");
  if (!anchor) return false;
  event.preventDefault();
  const href = anchor.getAttribute("href") ?? "";
  if (SAFE_LINK.test(href)) openExternal(href).catch((reason: unknown) => console.warn("open link failed", reason));
  return true;
}
