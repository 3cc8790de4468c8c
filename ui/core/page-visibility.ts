// Whether the window is on screen. The app stays open all day with its window hidden in the tray;
// work that only feeds what the window shows (age labels, polls of view-only data) pauses then
// and catches up at once when the window is shown again. Work the tray, the notifications or the
// runner need never waits on this.
import { cell, readonly, type ReadonlyCell } from "./cell";

export interface PageStore {
  /** True while the page is shown; follows the document's visibility once `followPageVisibility` ran. */
  readonly pageVisible: ReadonlyCell<boolean>;
  /** Keeps `pageVisible` in step with `doc`'s visibility; returns the function that stops it. */
  followPageVisibility(doc: Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">): () => void;
  /** True while the window has the keyboard focus (shown and in front); follows it once `followWindowFocus` ran. */
  readonly pageFocused: ReadonlyCell<boolean>;
  followWindowFocus(win: Pick<Window, "addEventListener" | "removeEventListener"> & { document: Pick<Document, "hasFocus"> }): () => void;
}

export function createPageStore(): PageStore {
  const visibleState = cell(true);
  const focusedState = cell(false);
  return {
    pageVisible: readonly(visibleState),
    pageFocused: readonly(focusedState),
    followWindowFocus(win) {
      const update = () => focusedState.set(win.document.hasFocus());
      const blurred = () => focusedState.set(false);
      update();
      win.addEventListener("focus", update);
      win.addEventListener("blur", blurred);
      return () => {
        win.removeEventListener("focus", update);
        win.removeEventListener("blur", blurred);
        focusedState.set(false);
      };
    },
    followPageVisibility(doc) {
      const update = () => visibleState.set(doc.visibilityState !== "hidden");
      update();
      doc.addEventListener("visibilitychange", update);
      return () => {
        doc.removeEventListener("visibilitychange", update);
        visibleState.set(true);
      };
    },
  };
}

/**
 * Calls `tick` every `ms` while `visible` holds, and once more at once whenever it turns true
 * again, so what it feeds is current the moment the window shows. Returns the stop function.
 */
export function everyWhileVisible(tick: () => void, ms: number, visible: ReadonlyCell<boolean>): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  const follow = (on: boolean) => {
    clearInterval(timer);
    timer = undefined;
    if (!on) return;
    timer = setInterval(tick, ms);
  };
  follow(visible.get());
  const stopFollowing = visible.subscribe((on) => {
    follow(on);
    if (on) tick();
  });
  return () => {
    stopFollowing();
    clearInterval(timer);
  };
}
