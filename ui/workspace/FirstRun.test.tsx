// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createStores, type Stores } from "../core/stores";
import { shellDisk } from "../core/testing/settings-disk";
import type { CommandBody } from "../core/testing/stand-in-shell";
import { FirstRun } from "./FirstRun";
import { StoresContext } from "./stores-context";

afterEach(() => {
  cleanup();
  delete globalThis.__shell;
});

/** The first-run screen on fresh stores, over a stand-in shell answering `commands`. */
function renderFirstRun(commands: Record<string, CommandBody> = {}) {
  const disk = shellDisk(commands);
  const stores: Stores = createStores();
  render(() => (
    <StoresContext.Provider value={stores}>
      <FirstRun />
    </StoresContext.Provider>
  ));
  const server = screen.getByLabelText("Tarvel server") as HTMLInputElement;
  const token = screen.getByLabelText("Enroll token") as HTMLInputElement;
  const enroll = screen.getByRole("button", { name: "Enroll this machine" }) as HTMLButtonElement;
  const form = screen.getByRole("region", { name: "Enroll this machine" });
  const enrollCalls = () => (disk.shell?.calls ?? []).filter((call) => call.cmd === "enroll_with_token");
  return { stores, disk, server, token, enroll, form, enrollCalls };
}

const alertText = async () => (await screen.findByRole("alert")).textContent;

describe("the first-run form", () => {
  it("the token button waits for a token, and Enter in a blank token field does nothing", () => {
    const f = renderFirstRun();
    expect(f.enroll.disabled).toBe(true);
    fireEvent.input(f.token, { target: { value: "   " } });
    expect(f.enroll.disabled).toBe(true);
    fireEvent.keyDown(f.token, { key: "Enter" });
    fireEvent.input(f.token, { target: { value: "enr_abc" } });
    expect(f.enroll.disabled).toBe(false);
    expect(f.enrollCalls()).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    { url: "", message: "Enter a server URL." },
    { url: "ftp://tarvel.example", message: "Use an https:// URL (http is only allowed for localhost)." },
    { url: "http://tarvel.example", message: "Use an https:// URL (http is only allowed for localhost)." },
    { url: "https://exa mple", message: "That doesn't look like a valid URL." },
  ])("server URL $url: “$message” in the form, nothing enrolled, both fields kept", async ({ url, message }) => {
    const f = renderFirstRun();
    fireEvent.input(f.server, { target: { value: url } });
    fireEvent.input(f.token, { target: { value: "enr_abc" } });
    fireEvent.click(f.enroll);
    expect(await alertText()).toBe(message);
    expect(f.form.contains(screen.getByRole("alert"))).toBe(true);
    expect(f.enrollCalls()).toEqual([]);
    expect([f.server.value, f.token.value]).toEqual([url, "enr_abc"]);
    expect(f.enroll.disabled).toBe(false);
  });

  it("a token the runner refuses: its message shown, the token and the server still there to correct", async () => {
    const f = renderFirstRun({
      enroll_with_token: () => {
        throw new Error("enroll token rejected (401)");
      },
    });
    fireEvent.input(f.server, { target: { value: "https://tarvel.example/" } });
    fireEvent.input(f.token, { target: { value: "  enr_expired  " } });
    fireEvent.keyDown(f.token, { key: "Enter" });
    expect(await alertText()).toBe("enroll token rejected (401)");
    expect(f.enrollCalls().map((call) => call.args)).toEqual([{ server: "https://tarvel.example/", token: "enr_expired" }]);
    expect([f.server.value, f.token.value]).toEqual(["https://tarvel.example/", "  enr_expired  "]);
    expect([f.server.disabled, f.token.disabled, f.enroll.disabled]).toEqual([false, false, false]);
    expect(f.enroll.textContent).toBe("Enroll this machine");
  });

  it("a new attempt clears the last error while it runs", async () => {
    const pending: { answer?: () => void } = {};
    let attempts = 0;
    const f = renderFirstRun({
      enroll_with_token: () => {
        attempts += 1;
        if (attempts === 1) throw new Error("enroll token rejected (401)");
        return new Promise<void>((resolve) => (pending.answer = resolve));
      },
      runner_config: () => ({ enrolled: false }),
    });
    fireEvent.input(f.server, { target: { value: "https://tarvel.example" } });
    fireEvent.input(f.token, { target: { value: "enr_old" } });
    fireEvent.click(f.enroll);
    expect(await alertText()).toBe("enroll token rejected (401)");
    fireEvent.input(f.token, { target: { value: "enr_new" } });
    fireEvent.click(f.enroll);
    await screen.findByRole("button", { name: "Enrolling…" });
    expect(screen.queryByRole("alert")).toBeNull();
    expect([f.server.disabled, f.token.disabled]).toEqual([true, true]);
    await vi.waitFor(() => expect(pending.answer).toBeTypeOf("function"));
    pending.answer?.();
    await screen.findByRole("button", { name: "Enroll this machine" });
  });
});
