// Opens a link or a file with the system's handler (the browser for web links). In an ordinary
// browser, web and mail links open in a new tab; anything else needs the shell.
import { openBrowserTab } from "./host-page";
import { hasShell, invoke, NOT_IN_SHELL } from "./native";

const BROWSER_OPENABLE = /^(https?:|mailto:)/i;

/** Opens an http, https or mailto URL, or an absolute path. */
export async function openExternal(target: string | URL): Promise<void> {
  const text = String(target);
  if (hasShell()) {
    await invoke("shell:opener.open", { target: text });
    return;
  }
  if (BROWSER_OPENABLE.test(text) && openBrowserTab(text)) return;
  throw new Error(NOT_IN_SHELL);
}
