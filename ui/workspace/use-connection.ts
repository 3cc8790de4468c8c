// The server connection of the chat sign-in in force, for the views that talk to the server:
// read afresh whenever the sign-in is checked or changes (a refreshed or re-entered token
// included), so each view makes its clients from the connection of that moment; null until read.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";
import { useStores } from "./stores-context";
import { loadConnection, type ServerConnection } from "../core/connection";
import { Lifetime } from "../core/lifetime";
import { useCell } from "./use-cell";

export function useConnection(): Accessor<ServerConnection | null> {
  const auth = useCell(useStores().connection.chatAuth);
  const [connection, setConnection] = createSignal<ServerConnection | null>(null);
  // A read that a newer sign-in overtook, or that ends after the view went, is dropped.
  const reads = new Lifetime();
  onCleanup(() => reads.end());
  createEffect(
    on(auth, () => {
      const read = reads.renew();
      loadConnection().then(
        (loaded) => !read.aborted && setConnection(loaded),
        (reason: unknown) => {
          console.warn("load connection failed", reason);
          if (!read.aborted) setConnection(null);
        },
      );
    }),
  );
  return connection;
}
