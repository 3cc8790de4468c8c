// The settings the page keeps in memory as well as in the settings file: the colour theme, the
// machine the workspace is narrowed to and whether notifications show details.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { setRootAttribute } from "./host-page";
import { loadNotificationDetails, loadScopedRunnerId, readSettings, saveNotificationDetails, saveScopedRunnerId, writeSetting } from "./settings";
import { toTheme, type Theme } from "./theme";

export interface SettingsStore {
  readonly theme: ReadonlyCell<Theme>;
  /** The machine the workspace is narrowed to; null for the whole workspace. */
  readonly scopedRunnerId: ReadonlyCell<string | null>;
  /** Shows `value` ("system" for anything unknown) and returns the theme in force. */
  applyTheme(value: unknown): Theme;
  /** Applies the stored theme ("system" when unreadable or unknown) and returns it. */
  loadTheme(): Promise<Theme>;
  /** Applies the theme at once, then stores it; a failure to store is logged, never thrown. */
  saveTheme(value: unknown): Promise<Theme>;
  loadScope(): Promise<void>;
  /** Narrows the workspace to a machine (null or "": the whole workspace) and stores the choice. */
  setScope(runnerId: string | null): void;
  /** Whether notifications carry the agent's words (on by default). */
  readonly notificationDetails: ReadonlyCell<boolean>;
  loadNotificationDetails(): Promise<void>;
  /** Stores the choice; a failure puts the switch back and is logged. */
  setNotificationDetails(shown: boolean): Promise<void>;
}

export function createSettingsStore(): SettingsStore {
  const theme = cell<Theme>("system");
  const scope = cell<string | null>(null);
  const details = cell(true);

  const applyTheme = (value: unknown) => {
    const chosen = toTheme(value);
    setRootAttribute("data-theme", chosen === "system" ? null : chosen);
    theme.set(chosen);
    return chosen;
  };

  return {
    theme: readonly(theme),
    scopedRunnerId: readonly(scope),
    applyTheme,
    async loadTheme() {
      let stored: unknown;
      try {
        stored = await (await readSettings()).raw("theme");
      } catch (reason) {
        console.warn("load theme failed:", reason);
      }
      return applyTheme(stored);
    },
    async saveTheme(value) {
      const chosen = applyTheme(value);
      try {
        await writeSetting("theme", chosen);
      } catch (reason) {
        console.warn("save theme failed:", reason);
      }
      return chosen;
    },
    async loadScope() {
      try {
        scope.set(await loadScopedRunnerId());
      } catch (reason) {
        console.warn("load machine scope failed:", reason);
      }
    },
    notificationDetails: readonly(details),
    async loadNotificationDetails() {
      try {
        details.set(await loadNotificationDetails());
      } catch (reason) {
        console.warn("load notification details failed:", reason);
      }
    },
    async setNotificationDetails(shown) {
      const before = details.get();
      details.set(shown);
      try {
        await saveNotificationDetails(shown);
      } catch (reason) {
        details.set(before);
        console.warn("save notification details failed:", reason);
      }
    },
    setScope(runnerId) {
      const id = runnerId === null || runnerId === "" ? null : runnerId;
      scope.set(id);
      void saveScopedRunnerId(id);
    },
  };
}
