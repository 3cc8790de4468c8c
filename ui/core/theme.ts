// The colour theme: "system" follows the desktop; "light" and "dark" are set on the page's root
// element as its data-theme attribute, which the style sheet reads (settings-store.ts).
export type Theme = "system" | "light" | "dark";

export const THEMES: readonly Theme[] = ["system", "light", "dark"];

/** A known theme, or "system" for anything else. */
export function toTheme(value: unknown): Theme {
  return THEMES.includes(value as Theme) ? (value as Theme) : "system";
}
