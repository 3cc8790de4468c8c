// @vitest-environment jsdom
import DOMPurify from "dompurify";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { renderMarkdown, renderStreamingMarkdown } from "./markdown";

// Pieces of Markdown, markup and the usual attacks, joined in any order; some never reach the
// sanitiser (no "<", "[", "@", "://" or "www.").
const piece = fc.oneof(
  fc.constantFrom(
    "<script>x()</script>", "<img src=x onerror=alert(1)>", "<a href=\"javascript:alert(1)\">a</a>",
    "[a](javascript:alert(1))", "[a](JaVaScRiPt:alert(1))", "[a](jav&#x61;script:x)", "![i](javascript:x)",
    "<javascript:alert(1)>", "<svg onload=x>", "<math><mi xlink:href=\"javascript:x\">", "<iframe src=//e>",
    "<style>*{}</style>", "<form><button>", "<p style=\"x\" onclick=\"y\">", "<details open ontoggle=x>",
    "<a href=\"https://e.example\">ok</a>", "[ok](mailto:a@b.c)", "[p](tarvel://open/sessions)", "[e](tarvel://enroll?code=x)",
    "<a href=\"tarvel://chat?code=x\">c</a>", "https://e.example", "www.e.example",
    "javascript:alert(1)", "data:text/html,x", "&#60;script&#62;", "&lt;b&gt;", "on", "click", "=", "\"", "'", "`",
    "```", "~~~", "**", "_", "> ", "- ", "1. ", "| a | b |\n|---|---|\n", "\n", "\n\n", "    ", "\\", "<", ">", "&",
    "#", "x", " ",
  ),
  fc.string({ maxLength: 12 }),
);
const markdown = fc.array(piece, { maxLength: 16 }).map((pieces) => pieces.join(""));

// Attributes a browser follows or fetches: web, mail and inline-image addresses, and links to a
// place in the workspace, only. Elsewhere (a code block's class, a title) "javascript:" is inert text.
const SAFE_ADDRESS = /^(https?:|mailto:|data:image\/|tarvel:\/\/open\/)/i;
const URL_ATTRIBUTES = new Set(["href", "src", "srcset", "action", "formaction", "xlink:href", "poster", "cite", "data"]);

function checkSafe(html: string): void {
  const box = document.createElement("div");
  box.innerHTML = html;
  const forbidden = "script, style, iframe, form, input, button, object, embed, svg, math, meta, base, link";
  expect(box.querySelector(forbidden)).toBeNull();
  for (const el of box.querySelectorAll("*")) {
    for (const name of el.getAttributeNames()) {
      expect(name.toLowerCase().startsWith("on"), `${el.tagName} ${name}`).toBe(false);
      expect(name).not.toBe("style");
      if (URL_ATTRIBUTES.has(name.toLowerCase())) expect(el.getAttribute(name)).toMatch(SAFE_ADDRESS);
    }
    const href = el.getAttribute("href");
    if (href !== null) expect(/^(https?:|mailto:)/i.test(href) || href.startsWith("tarvel://open/"), href).toBe(true);
    const src = el.getAttribute("src");
    if (src !== null) expect(src).toMatch(/^data:image\//);
  }
}

describe("the Markdown renderer's output, for any text", () => {
  it("holds nothing that runs, styles or navigates, whole or streamed", () => {
    fc.assert(
      fc.property(markdown, fc.nat(), (text, cut) => {
        checkSafe(renderMarkdown(text));
        checkSafe(renderStreamingMarkdown(text.slice(0, cut % (text.length + 1))));
      }),
      { numRuns: 120 },
    );
  });

  it("leaves, where it skips the sanitiser, only what the sanitiser would leave", () => {
    const plain = markdown.filter((text) => !/[<[@]|:\/\/|www\./i.test(text));
    fc.assert(
      fc.property(plain, (text) => {
        const html = renderMarkdown(text);
        const mine = document.createElement("div");
        mine.innerHTML = html;
        const sanitised = document.createElement("div");
        sanitised.innerHTML = DOMPurify.sanitize(html, {
          USE_PROFILES: { html: true },
          FORBID_ATTR: ["style", "id", "name"],
        });
        expect(mine.innerHTML).toBe(sanitised.innerHTML);
      }),
      { numRuns: 150 },
    );
  });
});
