// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installStandInShell } from "../core/testing/stand-in-shell";
import { createStores } from "../core/stores";
import { blockEnds, openMarkdownLink, renderMarkdown, renderStreamingMarkdown } from "./markdown";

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

describe("links in agent text", () => {
  afterEach(() => {
    delete globalThis.__shell;
  });

  // Fresh stores each time: the navigation and the link banner start as at start-up.
  async function fresh() {
    const { navigation, runner: runnerState } = createStores();
    const shell = installStandInShell({ "shell:opener.open": () => null });
    return Promise.resolve({ renderMarkdown, renderStreamingMarkdown, openMarkdownLink, navigation, runnerState, shell });
  }

  /** Renders `text`, clicks its link as a person would, and reports what the page did. */
  async function clickLink(text: string) {
    const page = await fresh();
    const box = document.createElement("div");
    box.innerHTML = page.renderMarkdown(text);
    box.addEventListener("click", (event) => page.openMarkdownLink(event, page.navigation.openLink));
    // Somewhere else than the chat, so that opening the chat shows.
    page.navigation.openPage("inbox");
    const anchor = box.querySelector("a");
    if (!anchor) throw new Error(`no link in ${box.innerHTML}`);
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    anchor.dispatchEvent(click);
    await Promise.resolve();
    const { page: openPage, section, threadId } = page.navigation.place.get();
    return {
      href: anchor.getAttribute("href"),
      target: anchor.getAttribute("target"),
      prevented: click.defaultPrevented,
      place: { threadId, page: openPage, section },
      requested: page.runnerState.requestedSession.get(),
      job: page.runnerState.selectedJobId.get(),
      banner: page.navigation.linkBanner.get(),
      opened: page.shell.calls.filter((c) => c.cmd === "shell:opener.open").map((c) => c.args?.["target"]),
    };
  }

  const AT_START = { threadId: "chat", page: "inbox" as string | null, section: null as string | null };
  const NOTHING = { place: AT_START, requested: null, job: null, banner: null, opened: [] };

  // [case, the Markdown, the link's href once rendered (null: not live), what a click did]
  const cases: Array<[string, string, string | null, Record<string, unknown>]> = [
    ["a conversation opens in the window", "[the fix](tarvel://open/conversations/s_fix)", "tarvel://open/conversations/s_fix", { ...NOTHING, requested: "s_fix" }],
    ["the chat opens in the window", "[chat](tarvel://open/sessions)", "tarvel://open/sessions", { ...NOTHING, place: { ...AT_START, page: null } }],
    ["a job opens in the window", "[job](tarvel://open/runs/j_9?v=1)", "tarvel://open/runs/j_9?v=1", { ...NOTHING, job: "j_9" }],
    ["a settings section opens in the window", "[runner](tarvel://open/settings/x/runner)", "tarvel://open/settings/x/runner", { ...NOTHING, place: { ...AT_START, page: "settings", section: "runner" } }],
    ["a machine opens in the window", "<a href=\"tarvel://open/runners/r_build\" onclick=\"window.__pwned=1\">build-box</a>", "tarvel://open/runners/r_build", { ...NOTHING, place: { ...AT_START, page: "machine", section: null } }],
    ["a place the window does not show says so in the link banner", "[item](tarvel://open/work/7)", "tarvel://open/work/7", { ...NOTHING, banner: "This isn't a desktop surface — open this resource in the portal." }],
    ["a malformed place says so in the link banner", "[x](tarvel://open/runs//x)", "tarvel://open/runs//x", { ...NOTHING, banner: "That link couldn't be opened." }],
    ["an enrollment hand-off is not live", "[enroll](tarvel://enroll?code=abc&state=s)", null, NOTHING],
    ["a chat sign-in hand-off is not live", "<a href=\"tarvel://chat?code=abc\">sign in</a>", null, NOTHING],
    ["another tarvel:// link is not live", "[x](tarvel://other/x)", null, NOTHING],
    ["the prefix in capitals is not the app's", "[x](TARVEL://open/sessions)", null, NOTHING],
    ["a bare path is not live", "[x](/conversations/s_fix)", null, NOTHING],
    ["a javascript: link is removed", "[x](javascript:window.__pwned=1)", null, NOTHING],
    ["a javascript: link dressed as a place is removed", "[x](javascript:tarvel://open/sessions)", null, NOTHING],
    ["a file link is not live", "[x](file:///etc/passwd)", null, NOTHING],
    ["a web link opens in the browser", "[docs](https://example.com/docs)", "https://example.com/docs", { ...NOTHING, opened: ["https://example.com/docs"] }],
  ];

  it.each(cases)("%s", async (_name, text, href, did) => {
    const seen = await clickLink(text);
    expect(seen.href).toBe(href);
    expect(seen.prevented, "the window itself never navigates").toBe(true);
    expect(seen.target).toBe(href?.startsWith("tarvel://") ? null : "_blank");
    expect(seen).toMatchObject(did);
    expect((globalThis as { __pwned?: unknown }).__pwned).toBeUndefined();
  });

  it("a place link in a reply still streaming in is live too", async () => {
    const page = await fresh();
    const box = document.createElement("div");
    box.innerHTML = page.renderStreamingMarkdown("Done.\n\nSee [the run](tarvel://open/runs/j_9) and [enroll](tarvel://enroll?code=x) and");
    expect([...box.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["tarvel://open/runs/j_9", null]);
  });
});
