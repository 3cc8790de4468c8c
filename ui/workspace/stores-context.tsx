// How views reach the page's stores: one context, provided by the root with the window's stores.
import { createContext, useContext } from "solid-js";
import { pageStores, type Stores } from "../core/stores";

export const StoresContext = createContext<Stores>(pageStores);

export function useStores(): Stores {
  return useContext(StoresContext);
}
