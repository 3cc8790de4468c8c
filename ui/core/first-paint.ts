// Tells the shell the page has been painted, so it can show the window without a blank flash.
import { nextAnimationFrame as hostAnimationFrame } from "./host-page";
import { hasShell, invoke } from "./native";

export type FrameScheduler = (callback: () => void) => unknown;

const nextAnimationFrame: FrameScheduler = (callback) => hostAnimationFrame(callback);

/**
 * Waits two animation frames (the first runs before the first paint, the second after it), then
 * calls `shell:page.painted`. Failures are logged, never thrown. Does nothing outside the shell.
 * The returned promise settles once the report is done; callers may ignore it.
 */
export function reportFirstPaint(nextFrame: FrameScheduler = nextAnimationFrame): Promise<void> {
  if (!hasShell()) return Promise.resolve();
  return new Promise<void>((done) => {
    nextFrame(() => {
      nextFrame(() => {
        invoke("shell:page.painted").then(
          () => done(),
          (reason: unknown) => {
            console.warn("report first paint failed", reason);
            done();
          },
        );
      });
    });
  });
}
