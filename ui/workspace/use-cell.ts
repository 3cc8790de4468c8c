// Adapts a state cell of ui/core to a Solid signal: subscribed while the component lives, seeded
// with the cell's value of this moment.
import { createSignal, getOwner, onCleanup, type Accessor } from "solid-js";
import type { ReadonlyCell } from "../core/cell";

export function useCell<T>(source: ReadonlyCell<T>): Accessor<T> {
  const [value, setValue] = createSignal<T>(source.get(), { equals: Object.is });
  const stop = source.subscribe((next) => setValue(() => next));
  // A value that changed between the read above and the subscription.
  setValue(() => source.get());
  if (getOwner()) onCleanup(stop);
  return value;
}
