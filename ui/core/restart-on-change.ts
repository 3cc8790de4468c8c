// Runs a piece of background work afresh for every value of a cell: on each change (and once at
// the start) what the last start returned is stopped and the work is started again. The shell
// runs all server-facing background work this way, keyed on the chat sign-in.
import type { ReadonlyCell } from "./cell";
import { Lifetime } from "./lifetime";

export type Stop = () => void;

function stopQuietly(stop: Stop | null | undefined): void {
  if (typeof stop !== "function") return;
  try {
    stop();
  } catch (reason) {
    console.error("restartOnChange: stop failed", reason);
  }
}

/**
 * Starts `start` now and again after every change of `source`, stopping the previous run first.
 * A start still running when the next change (or the final stop) comes has its result stopped
 * as soon as it is there. Returns the final stop.
 */
export function restartOnChange<T>(
  source: ReadonlyCell<T>,
  start: (value: T) => Stop | void | Promise<Stop | void>,
): Stop {
  // Each start runs in a span of its own: the next change or the final stop ends it.
  const runs = new Lifetime();
  let current: Stop | null = null;

  const restart = () => {
    const run = runs.renew();
    const previous = current;
    current = null;
    stopQuietly(previous);
    if (run.aborted) return;
    // After the current step: a change that follows at once replaces this start before it runs.
    void Promise.resolve()
      .then(() => (run.aborted ? undefined : start(source.get())))
      .then(
        (stop) => {
          if (typeof stop !== "function") return;
          if (!run.aborted) current = stop;
          else stopQuietly(stop);
        },
        (reason: unknown) => {
          console.error("restartOnChange: start failed", reason);
        },
      );
  };

  const unsubscribe = source.subscribe(() => restart());
  restart();

  return () => {
    if (runs.ended) return;
    runs.end();
    unsubscribe();
    const last = current;
    current = null;
    stopQuietly(last);
  };
}
