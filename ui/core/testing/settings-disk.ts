// The settings file as a test sees it, whichever store keeps it: the shell's store facility
// (through the stand-in bridge) or localStorage outside the shell.
import { vi } from "vitest";
import { SETTINGS_FILE } from "../settings";
import { MemoryStorage } from "./memory-storage";
import { installStandInShell, type CommandBody, type StandInShell } from "./stand-in-shell";
import { standInStore } from "./stand-in-store";

export interface SettingsDisk {
  /** The saved object, or undefined when the file does not exist. */
  read(): Record<string, unknown> | undefined;
  /** Replaces the saved file with `content` (an object, or raw text). */
  write(content: Record<string, unknown> | string): void;
  /** The stand-in bridge, when the file is kept by the shell. */
  shell: StandInShell | null;
}

/** The file kept by the shell's store; `commands` add native commands or replace store operations. */
export function shellDisk(commands: Record<string, CommandBody> = {}): SettingsDisk {
  const store = standInStore();
  const shell = installStandInShell({ ...store.commands, ...commands });
  return {
    read() {
      const text = store.files.get(SETTINGS_FILE);
      return text === undefined ? undefined : (JSON.parse(text) as Record<string, unknown>);
    },
    write(content) {
      store.files.set(SETTINGS_FILE, typeof content === "string" ? content : JSON.stringify(content));
    },
    shell,
  };
}

/** The file kept in localStorage (no shell). */
export function browserDisk(): SettingsDisk {
  const storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  return {
    read() {
      const text = storage.getItem(SETTINGS_FILE);
      return text === null ? undefined : (JSON.parse(text) as Record<string, unknown>);
    },
    write(content) {
      storage.setItem(SETTINGS_FILE, typeof content === "string" ? content : JSON.stringify(content));
    },
    shell: null,
  };
}
