// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Composer } from "./Composer";

afterEach(cleanup);

/** A promise settled from the test, to look at the composer while a reply is on its way. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** The composer as the session view holds it: a failed send leaves its message as the notice. */
function renderComposer(opts: { allowed?: boolean; busy?: boolean; send?: (text: string) => Promise<boolean> } = {}) {
  const [notice, setNotice] = createSignal("");
  const [busy, setBusy] = createSignal(opts.busy ?? false);
  const sent: string[] = [];
  const send = vi.fn(async (text: string) => {
    sent.push(text);
    return opts.send ? opts.send(text) : true;
  });
  render(() => (
    <Composer allowed={opts.allowed ?? true} busy={busy()} notice={notice()} onDismissNotice={() => setNotice("")} onSend={send} />
  ));
  const box = screen.getByRole("textbox", { name: "Reply" }) as HTMLTextAreaElement;
  const button = screen.getByRole("button", { name: "Send" }) as HTMLButtonElement;
  const type = (text: string) => fireEvent.input(box, { target: { value: text } });
  return { box, button, type, send, sent, setNotice, setBusy };
}

describe("the reply box", () => {
  it.each([
    { draft: "", allowed: true, busy: false, enabled: false },
    { draft: "   \n ", allowed: true, busy: false, enabled: false },
    { draft: "go on", allowed: true, busy: false, enabled: true },
    { draft: "go on", allowed: true, busy: true, enabled: false },
    { draft: "go on", allowed: false, busy: false, enabled: false },
  ])("Send with draft $draft, may steer $allowed, busy $busy: enabled $enabled", ({ draft, allowed, busy, enabled }) => {
    const c = renderComposer({ allowed, busy });
    c.type(draft);
    expect(c.button.disabled).toBe(!enabled);
  });

  it("Enter sends the trimmed draft once and empties the box; Shift+Enter and composing do not send", async () => {
    const c = renderComposer();
    c.type("  first line");
    fireEvent.keyDown(c.box, { key: "Enter", shiftKey: true });
    fireEvent.keyDown(c.box, { key: "Enter", isComposing: true });
    expect(c.send).not.toHaveBeenCalled();
    expect(c.box.value).toBe("  first line");

    c.type("  first line\nsecond line  ");
    const enter = fireEvent.keyDown(c.box, { key: "Enter" });
    // The default (a new line) is prevented: the key sent instead.
    expect(enter).toBe(false);
    await vi.waitFor(() => expect(c.sent).toEqual(["first line\nsecond line"]));
    expect(c.box.value).toBe("");
    expect(c.button.disabled).toBe(true);
  });

  it("Enter on an empty box sends nothing", () => {
    const c = renderComposer();
    c.type("  ");
    fireEvent.keyDown(c.box, { key: "Enter" });
    expect(c.send).not.toHaveBeenCalled();
  });

  it("a reply that did not go out comes back into the box, with the error beside it", async () => {
    const c = renderComposer({
      send: async () => {
        c.setNotice("Couldn't reach the server.");
        return false;
      },
    });
    c.type("deploy it");
    fireEvent.click(c.button);
    await vi.waitFor(() => expect(c.box.value).toBe("deploy it"));
    expect(screen.getByRole("status").textContent).toContain("Couldn't reach the server.");
    expect(c.button.disabled).toBe(false);

    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("status")).toBeNull();
    expect(c.box.value).toBe("deploy it");
  });

  it("what was typed while a failing reply was on its way is kept over the failed one", async () => {
    const reply = deferred<boolean>();
    const c = renderComposer({ send: () => reply.promise });
    c.type("first");
    fireEvent.click(c.button);
    expect(c.box.value).toBe("");
    c.type("second thoughts");
    reply.resolve(false);
    await reply.promise;
    // Every reaction to the settled reply has run once the next task starts.
    await new Promise((next) => setTimeout(next));
    expect(c.box.value).toBe("second thoughts");
  });
});
