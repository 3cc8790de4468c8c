// The page's host: the few things of the browser document the core needs (its address, animation
// frames, the root element's attributes, a new browser tab). Everything in ui/core that touches
// the document or the window goes through here, so the rest stays plain TypeScript that runs in
// Node; outside a document each operation does nothing or reports that it could not.

/** The page's own address, the base for relative URLs; undefined outside a document. */
export function pageHref(): string | undefined {
  return typeof location === "undefined" ? undefined : location.href;
}

/** Runs `callback` before the next repaint. */
export function nextAnimationFrame(callback: () => void): void {
  requestAnimationFrame(() => callback());
}

/** Sets an attribute of the document's root element, or removes it when `value` is null. */
export function setRootAttribute(name: string, value: string | null): void {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  if (value === null) root.removeAttribute(name);
  else root.setAttribute(name, value);
}

/** Opens `url` in a new browser tab; false when there is no browser window to ask. */
export function openBrowserTab(url: string): boolean {
  if (typeof globalThis.open !== "function") return false;
  globalThis.open(url, "_blank", "noopener,noreferrer");
  return true;
}

/** The web view's platform text ("Linux x86_64"); empty outside a browser. */
export function platformText(): string {
  return typeof navigator === "undefined" ? "" : navigator.platform;
}
