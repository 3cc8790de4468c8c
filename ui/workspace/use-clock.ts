// A clock for relative ages: the time now, advanced every 60 seconds while the component lives
// and the window is shown, and at once when the window is shown again.
import { createSignal, onCleanup, type Accessor } from "solid-js";
import { everyWhileVisible } from "../core/page-visibility";
import { AGE_REFRESH_MS } from "../core/relative-age";
import { useStores } from "./stores-context";

export function useClock(): Accessor<number> {
  const [now, setNow] = createSignal(Date.now());
  onCleanup(everyWhileVisible(() => setNow(Date.now()), AGE_REFRESH_MS, useStores().page.pageVisible));
  return now;
}
