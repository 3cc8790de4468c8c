// The colour theme: "system" follows the desktop; "light" and "dark" are set on the page's root
// element as its data-theme attribute, which the style sheet reads.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { setRootAttribute } from "./host-page";
import { readSettings, writeSetting } from "./settings";

export type Theme = "system" | "light" | "dark";

export const THEMES: readonly Theme[] = ["system", "light", "dark"];

const state = cell<Theme>("system");

export const theme: ReadonlyCell<Theme> = readonly(state);

/** A known theme, or "system" for anything else. */
export function toTheme(value: unknown): Theme {
  return THEMES.includes(value as Theme) ? (value as Theme) : "system";
}

export function applyTheme(value: unknown): Theme {
  const chosen = toTheme(value);
  setRootAttribute("data-theme", chosen === "system" ? null : chosen);
  state.set(chosen);
  return chosen;
}

/** Applies the stored theme ("system" when unreadable or unknown) and returns it. */
export async function loadTheme(): Promise<Theme> {
  let stored: unknown;
  try {
    stored = await (await readSettings()).raw("theme");
  } catch (reason) {
    console.warn("load theme failed:", reason);
  }
  return applyTheme(stored);
}

/** Applies the theme at once, then stores it; a failure to store is logged, never thrown. */
export async function saveTheme(value: unknown): Promise<Theme> {
  const chosen = applyTheme(value);
  try {
    await writeSetting("theme", chosen);
  } catch (reason) {
    console.warn("save theme failed:", reason);
  }
  return chosen;
}
