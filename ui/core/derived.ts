// Derived cells: a value computed from other cells and recomputed whenever one of them changes.
// While nobody follows a derived cell it computes only when read, and only when a source holds a
// different value than at the last computation, so a busy source costs nothing for values no
// view shows. While followed, it recomputes on every change of a source and tells its listeners
// when the result is a different value (by `equals`, identity by default).
import { cell, type Listener, type ReadonlyCell } from "./cell";

export function derived<T>(
  sources: ReadonlyArray<ReadonlyCell<unknown>>,
  compute: () => T,
  equals: (previous: T, next: T) => boolean = Object.is,
): ReadonlyCell<T> {
  let seen: unknown[] = sources.map((source) => source.get());
  const holder = cell<T>(compute());
  let followers = 0;
  let unsubscribeSources: Array<() => void> = [];

  /** Recomputes when a source changed since the last computation; returns the value in force. */
  const refresh = (): T => {
    const now = sources.map((source) => source.get());
    if (now.every((value, index) => Object.is(value, seen[index]))) return holder.get();
    seen = now;
    const next = compute();
    if (!equals(holder.get(), next)) holder.set(next);
    return holder.get();
  };

  return {
    get: refresh,
    subscribe(listener: Listener<T>) {
      if (followers++ === 0) {
        refresh();
        unsubscribeSources = sources.map((source) => source.subscribe(() => void refresh()));
      }
      const stop = holder.subscribe(listener);
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        stop();
        if (--followers === 0) {
          for (const unsubscribe of unsubscribeSources) unsubscribe();
          unsubscribeSources = [];
        }
      };
    },
  };
}

/** Equal when both lists hold the same items, by identity, in the same order. */
export function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((item, index) => Object.is(item, b[index]));
}
