// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { describe, expect, it } from "vitest";
import { blockEnds, renderMarkdown, renderStreamingMarkdown } from "./markdown";

const XSS: Array<[string, string]> = [
  ["a script tag", "<script>window.__pwned = 1</script>"],
  ["an event handler", '<img src="x" onerror="window.__pwned = 1">'],
  ["a javascript: link", "[click](javascript:window.__pwned=1)"],
  ["an encoded javascript: link", "[click](jav&#x61;script:alert(1))"],
  ["a data: link", "[click](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"],
  ["an SVG payload", '<svg><script>window.__pwned=1</script><animate onbegin="alert(1)"/></svg>'],
  ["a MathML payload", '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>'],
  ["CSS injection", '<style>body{display:none}</style><p style="position:fixed;inset:0">x</p>'],
  ["nested HTML in a code span", "`<img src=x onerror=alert(1)>` and <b onclick=alert(1)>bold</b>"],
  ["an iframe", '<iframe src="https://evil.example"></iframe>'],
  ["a form", '<form action="https://evil.example"><button>go</button></form>'],
  ["a meta refresh", '<meta http-equiv="refresh" content="0;url=https://evil.example">'],
  ["an autolink to javascript", "<javascript:alert(1)>"],
  // Without a `<`, a `[` or an address: the texts the sanitiser is skipped for.
  ["a bare javascript: text", "javascript:window.__pwned=1 and data:text/html,x"],
  ["escaped markup as entities", "&#60;script&#62;window.__pwned=1&#60;/script&#62; &lt;img src=x onerror=alert(1)&gt;"],
  ["a code fence language that tries to leave its attribute", '```js" onmouseover="alert(1)\ncode\n```'],
];

// Texts the sanitiser is skipped for, in the shapes agents write: what it would leave is all there is.
const PLAIN = [
  "Step 3: looking at **src/module3.ts** and the `handler` in it.\n- first\n- second",
  "# Heading\n\n> quoted _text_ ~~gone~~\n\n1. one\n2. two\n\n---\n\n```ts\nconst a = b && c;\n```",
  "| a | b |\n|:-:|--:|\n| 1 & 2 | \"3\" |",
  "Costs: $0.01 · 12.3s — done!",
];

describe("renderMarkdown", () => {
  it.each(XSS)("%s renders nothing that runs or navigates", (_name, input) => {
    const html = renderMarkdown(input);
    const box = document.createElement("div");
    box.innerHTML = html;
    expect(box.querySelector("script, style, iframe, form, meta, svg, math, object, embed")).toBeNull();
    for (const el of box.querySelectorAll("*")) {
      for (const attr of el.getAttributeNames()) {
        expect(attr.startsWith("on"), `${el.tagName} ${attr}`).toBe(false);
        expect(attr).not.toBe("style");
      }
      const href = el.getAttribute("href");
      if (href !== null) expect(href).toMatch(/^(https?:|mailto:)/i);
      const src = el.getAttribute("src");
      if (src !== null) expect(src).toMatch(/^data:image\//);
    }
  });

  it.each(PLAIN)("renders plain Markdown as the sanitiser would leave it: %s", (input) => {
    const html = renderMarkdown(input);
    const mine = document.createElement("div");
    mine.innerHTML = html;
    const sanitised = document.createElement("div");
    sanitised.innerHTML = DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_ATTR: ["style", "id", "name"] });
    expect(mine.innerHTML).toBe(sanitised.innerHTML);
  });

  it("renders GitHub-flavoured Markdown with single line breaks kept", () => {
    const html = renderMarkdown("one\ntwo\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~gone~~ https://example.com");
    expect(html).toContain("one<br>two");
    expect(html).toContain("<table>");
    expect(html).toContain("<del>gone</del>");
    expect(html).toMatch(/<a href="https:\/\/example.com" rel="noopener noreferrer" target="_blank">/);
  });

  it("keeps code as text and shows huge texts plainly", () => {
    expect(renderMarkdown("`<b>x</b>`")).toContain("&lt;b&gt;x&lt;/b&gt;");
    const huge = `${"x".repeat(1_000_000)}<script>`;
    const html = renderMarkdown(huge);
    expect(html.startsWith('<pre class="md-plain">')).toBe(true);
    expect(html).not.toContain("<script>");
    expect(renderMarkdown(null)).toBe("");
    expect(renderMarkdown(">".repeat(5000) + " deep")).toBeTypeOf("string");
  });
});

describe("renderStreamingMarkdown", () => {
  it.each([
    ["paragraphs", "one\n\ntwo\n\nthr", [5, 10]],
    ["a fence with blank lines inside is one block", "intro\n\n```js\na\n\nb\n```\n\nafter", [7, 23]],
    ["a tilde fence is closed only by tildes", "~~~\n```\n\n~~~\n\nx", [14]],
    ["an unclosed fence settles nothing after it", "a\n\n```\ncode\n\nmore", [3]],
    ["no blank line yet", "still writing", []],
  ])("block ends: %s", (_name, text, ends) => {
    expect(blockEnds(text)).toEqual(ends);
  });

  it("renders a streamed reply as its final form would, block by block, and sanitised", () => {
    const reply = "Intro with **bold**\n\n```\nkeep <b>this</b>\n\nas code\n```\n\n- a\n- b\n\n<img src=x onerror=alert(1)> tail";
    const box = document.createElement("div");
    for (let length = 1; length <= reply.length; length += 7) {
      box.innerHTML = renderStreamingMarkdown(reply.slice(0, length));
      expect(box.querySelector("[onerror]")).toBeNull();
    }
    box.innerHTML = renderStreamingMarkdown(reply);
    const whole = document.createElement("div");
    whole.innerHTML = renderMarkdown(reply);
    expect(box.textContent).toBe(whole.textContent);
    expect(box.querySelectorAll("pre code")).toHaveLength(1);
    expect(box.querySelector("pre code")?.textContent).toBe("keep <b>this</b>\n\nas code\n");
    expect([...box.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["a", "b"]);
  });
});
