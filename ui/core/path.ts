// Paths as the native side understands them (its separators, its home and data folders), through
// the shell. Loaded on demand (see facilities.ts).
import { invoke } from "./native";

export type DirectoryName =
  | "home"
  | "data"
  | "config"
  | "cache"
  | "appData"
  | "document"
  | "download"
  | "desktop"
  | "temp";

/** The absolute path of a well-known folder. */
export function resolveDirectory(directory: DirectoryName): Promise<string> {
  return invoke<string>("shell:path.resolve_directory", { directory });
}

export function homeDir(): Promise<string> {
  return resolveDirectory("home");
}

export function join(...parts: string[]): Promise<string> {
  return invoke<string>("shell:path.join", { parts });
}

/** The parts joined and made absolute. */
export function resolve(...parts: string[]): Promise<string> {
  return invoke<string>("shell:path.resolve", { parts });
}

export function basename(path: string): Promise<string> {
  return invoke<string>("shell:path.basename", { path });
}

export function dirname(path: string): Promise<string> {
  return invoke<string>("shell:path.dirname", { path });
}

export function extname(path: string): Promise<string> {
  return invoke<string>("shell:path.extname", { path });
}

export function normalize(path: string): Promise<string> {
  return invoke<string>("shell:path.normalize", { path });
}

export function isAbsolute(path: string): Promise<boolean> {
  return invoke<boolean>("shell:path.is_absolute", { path });
}
