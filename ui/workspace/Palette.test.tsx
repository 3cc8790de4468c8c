// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStores, type Stores } from "../core/stores";
import { Palette } from "./Palette";
import { StoresContext } from "./stores-context";

// jsdom lays nothing out and has no ResizeObserver; the list's height then stays the window's.
class NoResizeObserver {
  observe() {}
  disconnect() {}
}

beforeEach(() => vi.stubGlobal("ResizeObserver", NoResizeObserver));
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function renderPalette() {
  const stores: Stores = createStores();
  stores.navigation.setPaletteOpen(true);
  render(() => (
    <StoresContext.Provider value={stores}>
      <Palette />
    </StoresContext.Provider>
  ));
  const input = screen.getByRole("combobox", { name: "Go to a conversation, machine, or page" }) as HTMLInputElement;
  const titles = () => screen.queryAllByRole("option").map((row) => row.querySelector(".palette__title")?.textContent);
  const activeTitle = () => {
    const id = input.getAttribute("aria-activedescendant");
    return id === null ? null : document.getElementById(id)?.querySelector(".palette__title")?.textContent;
  };
  const type = (text: string) => fireEvent.input(input, { target: { value: text } });
  const key = (name: string) => fireEvent.keyDown(input, { key: name });
  return { stores, input, titles, activeTitle, type, key };
}

describe("the palette", () => {
  it("opens with the input focused, the first destination active", () => {
    const p = renderPalette();
    expect(document.activeElement).toBe(p.input);
    // The assistant's conversation is the first conversation of every workspace.
    expect(p.titles().slice(0, 4)).toEqual(["Chat with Tarvel", "Inbox", "Settings", "Settings · About"]);
    expect(p.activeTitle()).toBe("Chat with Tarvel");
  });

  it("typing narrows the list by title, in any case, and says how many are left", () => {
    const p = renderPalette();
    p.type("HOST");
    expect(p.titles()).toEqual(["Settings · Host tools"]);
    expect(screen.getByRole("status").textContent).toBe("1 destination");
    p.type("zone");
    expect(p.titles()).toEqual(["Settings · Danger zone"]);
    p.type("no such place");
    expect(p.titles()).toEqual([]);
    expect(screen.getByText("Nothing matches.")).toBeTruthy();
    expect(p.input.getAttribute("aria-activedescendant")).toBeNull();
  });

  it("arrow keys move the active row within the list, and Enter opens it and closes the palette", () => {
    const p = renderPalette();
    p.type("settings ·");
    expect(p.titles()).toEqual([
      "Settings · About",
      "Settings · This machine",
      "Settings · Runner & appearance",
      "Settings · Host tools",
      "Settings · Account",
      "Settings · Danger zone",
    ]);
    p.key("ArrowUp");
    expect(p.activeTitle()).toBe("Settings · About");
    p.key("ArrowDown");
    p.key("ArrowDown");
    expect(p.activeTitle()).toBe("Settings · Runner & appearance");
    for (let i = 0; i < 10; i++) p.key("ArrowDown");
    expect(p.activeTitle()).toBe("Settings · Danger zone");
    p.key("ArrowUp");
    expect(p.activeTitle()).toBe("Settings · Account");
    p.key("Enter");
    expect(p.stores.navigation.place.get()).toMatchObject({ page: "settings", section: "account" });
    expect(p.stores.navigation.paletteOpen.get()).toBe(false);
  });

  it("typing again starts from the first match", () => {
    const p = renderPalette();
    p.key("ArrowDown");
    p.key("ArrowDown");
    p.type("inbox");
    expect(p.activeTitle()).toBe("Inbox");
    p.key("Enter");
    expect(p.stores.navigation.place.get()).toMatchObject({ page: "inbox", section: null });
  });

  it("Escape closes it without going anywhere", () => {
    const p = renderPalette();
    const before = p.stores.navigation.place.get();
    p.key("ArrowDown");
    p.key("Escape");
    expect(p.stores.navigation.paletteOpen.get()).toBe(false);
    expect(p.stores.navigation.place.get()).toEqual(before);
  });
});
