// The settings file tarvel.json: one JSON object in the application's data folder, shared with
// the native half (which reads workDir and keepWorkDir and writes serverUrl and chatToken when it
// enrolls). It is opened afresh for every operation and every write is followed by a save of the
// whole file, so a value saved by one view is what the next read anywhere sees. Reading never
// fails outward: an unreadable file or key counts as absent.
import { openStore, type Store } from "./shell-store";

export const SETTINGS_FILE = "tarvel.json";

/** The most job records the file keeps. */
export const JOB_HISTORY_LIMIT = 50;

export type SettingKey =
  | "serverUrl"
  | "chatToken"
  | "workDir"
  | "keepWorkDir"
  | "jobHistory"
  | "theme"
  | "scopedRunnerId"
  | "notificationDetails";

export function openSettings(): Promise<Store> {
  return openStore(SETTINGS_FILE);
}

/** A reader of one opened file; every key read that fails counts as absent. */
export interface SettingsReader {
  /** A string setting: counts only when not empty after trimming, and comes back trimmed. */
  text(key: SettingKey): Promise<string | null>;
  /** True only when the stored value is exactly true. */
  flag(key: SettingKey): Promise<boolean>;
  /** The stored value as it is, or undefined. */
  raw(key: SettingKey): Promise<unknown>;
}

function readerOf(store: Store | null): SettingsReader {
  const raw = async (key: SettingKey): Promise<unknown> => {
    if (!store) return undefined;
    try {
      return await store.get<unknown>(key);
    } catch (reason) {
      console.warn(`read setting ${key} failed:`, reason);
      return undefined;
    }
  };
  return {
    raw,
    async text(key) {
      const value = await raw(key);
      return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
    },
    async flag(key) {
      return (await raw(key)) === true;
    },
  };
}

/** Opens the file for reading; a file that cannot be opened reads as empty. */
export async function readSettings(): Promise<SettingsReader> {
  try {
    return readerOf(await openSettings());
  } catch (reason) {
    console.warn("open settings failed:", reason);
    return readerOf(null);
  }
}

/** Sets (or, for undefined, removes) one key and saves the file. Failures reach the caller. */
export async function writeSetting(key: SettingKey, value: unknown): Promise<void> {
  const store = await openSettings();
  if (value === undefined) await store.delete(key);
  else await store.set(key, value);
  await store.save();
}

export interface WorkDirSettings {
  /** "" when none is chosen: the runner then uses a fresh folder of its own. */
  workDir: string;
  keepWorkDir: boolean;
}

export async function loadWorkDirSettings(): Promise<WorkDirSettings> {
  const settings = await readSettings();
  return { workDir: (await settings.text("workDir")) ?? "", keepWorkDir: await settings.flag("keepWorkDir") };
}

/** Stores the trimmed folder, or removes the setting when nothing is left; returns what was kept. */
export async function saveWorkDir(text: string): Promise<string> {
  const workDir = text.trim();
  await writeSetting("workDir", workDir === "" ? undefined : workDir);
  return workDir;
}

export async function saveKeepWorkDir(flag: boolean): Promise<boolean> {
  await writeSetting("keepWorkDir", flag);
  return flag;
}

/** The stored job records, newest first; empty when absent, not a list or unreadable. */
export async function loadJobHistory<T = unknown>(): Promise<T[]> {
  const value = await (await readSettings()).raw("jobHistory");
  return Array.isArray(value) ? (value as T[]) : [];
}

/** Stores the newest JOB_HISTORY_LIMIT records; a failure is logged, never thrown. */
export async function saveJobHistory(list: readonly unknown[]): Promise<void> {
  try {
    await writeSetting("jobHistory", list.slice(0, JOB_HISTORY_LIMIT));
  } catch (reason) {
    console.warn("save job history failed:", reason);
  }
}

/** The machine the views are narrowed to, or null. */
export async function loadScopedRunnerId(): Promise<string | null> {
  return (await readSettings()).text("scopedRunnerId");
}

/** Stores the machine scope, or removes it for null or blank; a failure is logged, never thrown. */
export async function saveScopedRunnerId(runnerId: string | null): Promise<void> {
  const id = runnerId?.trim() ?? "";
  try {
    await writeSetting("scopedRunnerId", id === "" ? undefined : id);
  } catch (reason) {
    console.warn("save machine scope failed:", reason);
  }
}

/** Whether notifications show the agent's words; on unless the file says `false` (the native half reads it the same way). */
export async function loadNotificationDetails(): Promise<boolean> {
  return (await (await readSettings()).raw("notificationDetails")) !== false;
}

export async function saveNotificationDetails(shown: boolean): Promise<boolean> {
  await writeSetting("notificationDetails", shown);
  return shown;
}
