// Native dialogs through the shell. Loaded on demand (see facilities.ts): most sessions never
// open one.
import { invoke } from "./native";

export type MessageKind = "info" | "warning" | "error";

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
}

export interface OpenOptions {
  title?: string;
  /** Choose folders instead of files. */
  directory?: boolean;
  /** Allow choosing several; the result is then an array. */
  multiple?: boolean;
  /** Where the dialog starts. */
  defaultPath?: string;
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
}

/** The options without the members left undefined, as the shell's argument object. */
function defined(options: object): Record<string, unknown> {
  return Object.fromEntries(Object.entries(options).filter(([, value]) => value !== undefined));
}

/** Shows a message and resolves once the user has dismissed it. */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await invoke("shell:dialog.message", { message: text, ...defined(options) });
}

/** Lets the user choose files or folders: a path, an array of paths (multiple), or null when cancelled. */
export function open(options: OpenOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenOptions & { multiple?: false }): Promise<string | null>;
export function open(options?: OpenOptions): Promise<string | string[] | null>;
export function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("shell:dialog.open", defined(options));
}

/** Lets the user choose one folder: its path, or null when cancelled. */
export function openFolder(options: Pick<OpenOptions, "title" | "defaultPath"> = {}): Promise<string | null> {
  return open({ ...options, directory: true, multiple: false });
}

/** Lets the user choose where to save: the path, or null when cancelled. */
export function save(options: SaveOptions = {}): Promise<string | null> {
  return invoke<string | null>("shell:dialog.save", defined(options));
}
