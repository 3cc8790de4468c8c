// How the page drops work that has gone stale: whatever belongs to a span of time (a request, a
// reply, a view's life, one stream) holds that span's signal, and looks at it before writing its
// result. A new span replaces the old one and fires its signal, so cancellation and "is this
// still wanted?" are one question, asked the same way everywhere.
import { cell, readonly, type Cell, type ReadonlyCell } from "./cell";

/**
 * The owner of one span at a time. `signal` is the current span's; `renew` ends it and begins the
 * next; `end` ends it for good (every later `renew` gives a signal that has already fired). With
 * a parent signal, the owner ends when the parent fires.
 */
export class Lifetime {
  private controller = new AbortController();
  private over = false;
  private readonly unfollow: () => void = () => {};

  constructor(parent?: AbortSignal | null) {
    if (!parent) return;
    if (parent.aborted) {
      this.end(parent.reason);
      return;
    }
    const follow = () => this.end(parent.reason);
    parent.addEventListener("abort", follow, { once: true });
    this.unfollow = () => parent.removeEventListener("abort", follow);
  }

  /** The current span's signal; it fires when the span is replaced or the owner ends. */
  get signal(): AbortSignal {
    return this.controller.signal;
  }

  /** Whether the owner has ended (not merely replaced a span). */
  get ended(): boolean {
    return this.over;
  }

  /** Ends the current span and begins the next; returns the new span's signal. */
  renew(reason?: unknown): AbortSignal {
    if (this.over) return this.controller.signal;
    const previous = this.controller;
    this.controller = new AbortController();
    previous.abort(reason);
    return this.controller.signal;
  }

  /** Ends the current span and the owner. */
  end(reason?: unknown): void {
    if (this.over) return;
    this.over = true;
    this.unfollow();
    this.controller.abort(reason);
  }
}

/**
 * The state of something that lives for a while, such as a panel's model: changed while its
 * owner lives and left as it is once the owner has ended, so answers that come later change
 * nothing.
 */
export class OwnedState<T extends object> {
  private readonly value: Cell<T>;
  readonly cell: ReadonlyCell<T>;
  readonly life = new Lifetime();

  constructor(initial: T) {
    this.value = cell(initial);
    this.cell = readonly(this.value);
  }

  get(): T {
    return this.value.get();
  }

  /** Changes the fields given, unless the owner has ended. */
  patch(change: Partial<T>): void {
    if (!this.life.ended) this.value.set({ ...this.value.get(), ...change });
  }
}
