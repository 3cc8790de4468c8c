// How views reach the page's stores: one context, provided by main.tsx with the window's stores.
import { createContext, useContext } from "solid-js";
import type { Stores } from "../core/stores";

export const StoresContext = createContext<Stores>();

export function useStores(): Stores {
  const stores = useContext(StoresContext);
  if (!stores) throw new Error("a view was rendered outside the stores' context");
  return stores;
}
