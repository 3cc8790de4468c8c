// State cells: the one observable-value primitive of the page's core. A cell holds a value that is
// replaced whole on every change; views adapt cells to their own reactive primitives, so nothing
// in ui/core depends on a user-interface toolkit.

export type Listener<T> = (value: T) => void;

/** What a view may do with a cell: read it and follow its changes. */
export interface ReadonlyCell<T> {
  get(): T;
  /** Calls `listener` with every later value; returns the function that ends the subscription. */
  subscribe(listener: Listener<T>): () => void;
}

export interface Cell<T> extends ReadonlyCell<T> {
  /** Replaces the value. Listeners hear of it only when the value is a different one. */
  set(value: T): void;
  /** Replaces the value with `next(current)`. */
  update(next: (current: T) => T): void;
}

// While held, cells change at once but tell their listeners only when the hold ends, once, of
// their last value: a batch of a few hundred runner events then updates each view once.
let holds = 0;
const held = new Set<() => void>();

/** Holds back what cells tell their listeners until the returned function is called. Holds nest. */
export function holdNotifications(): () => void {
  holds++;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--holds > 0) return;
    while (held.size > 0) {
      const waiting = [...held];
      held.clear();
      for (const notify of waiting) notify();
    }
  };
}

export function cell<T>(initial: T): Cell<T> {
  let current = initial;
  let told = initial; // the value listeners heard of last
  const listeners = new Set<Listener<T>>();

  const notify = () => {
    const value = current;
    if (Object.is(value, told)) return;
    told = value;
    // A snapshot, so listeners added while this value is delivered start with the next one.
    for (const listener of [...listeners]) {
      // A listener that set the cell again has delivered the newer value to everyone already.
      if (!Object.is(current, value)) return;
      if (!listeners.has(listener)) continue;
      try {
        listener(value);
      } catch (reason) {
        console.error("state cell listener failed:", reason);
      }
    }
  };

  const set = (value: T) => {
    if (Object.is(value, current)) return;
    current = value;
    if (holds > 0) held.add(notify);
    else notify();
  };

  return {
    get: () => current,
    set,
    update: (next) => set(next(current)),
    subscribe(listener) {
      // Wrapped, so the same function subscribed twice is two subscriptions, ended one by one.
      const entry: Listener<T> = (value) => listener(value);
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },
  };
}

/** A read-only view of `source`, for exporting a cell that only its own module changes. */
export function readonly<T>(source: ReadonlyCell<T>): ReadonlyCell<T> {
  return { get: () => source.get(), subscribe: (listener) => source.subscribe(listener) };
}
