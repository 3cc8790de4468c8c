import { render } from "solid-js/web";
import "./assets/style.css";
import { createStores } from "./core/stores";
import { reportFirstPaint } from "./core/first-paint";
import { shellFetch } from "./core/shell-http";
import { openStore } from "./core/shell-store";
import { App } from "./workspace/App";
import { StoresContext } from "./workspace/stores-context";

// Test builds only: `window.__shell.debug` exists only when web view automation is built in; there
// the end-to-end tests reach the page's own HTTP and store clients through `window.__tarvelDebug`.
if (globalThis.__shell && "debug" in globalThis.__shell) {
  Object.assign(globalThis, { __tarvelDebug: { shellFetch, openStore } });
}

const mount = document.getElementById("app");
if (!mount) throw new Error("the page has no #app element");

// The window's one set of stores, for the life of the page.
const stores = createStores();
stores.page.followPageVisibility(document);
stores.page.followWindowFocus(window);
render(
  () => (
    <StoresContext.Provider value={stores}>
      <App />
    </StoresContext.Provider>
  ),
  mount,
);
// The first paint that counts is that of the screen the machine is in, workspace or first-run;
// the enrollment becomes known once, after the page has started.
const stopWaiting = stores.enrollment.enrollmentKnown.subscribe(() => {
  stopWaiting();
  void reportFirstPaint();
});
