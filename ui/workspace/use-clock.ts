// A clock for relative ages: the time now, advanced every 60 seconds while the component lives.
import { createSignal, onCleanup, type Accessor } from "solid-js";
import { AGE_REFRESH_MS } from "../core/relative-age";

export function useClock(): Accessor<number> {
  const [now, setNow] = createSignal(Date.now());
  const timer = setInterval(() => setNow(Date.now()), AGE_REFRESH_MS);
  onCleanup(() => clearInterval(timer));
  return now;
}
