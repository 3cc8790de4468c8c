/// <reference types="vitest/config" />
/// <reference types="node" />
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import solid from "vite-plugin-solid";

// The page lives in ui/; paths are resolved from this file so the build works from any folder.
const uiRoot = fileURLToPath(new URL("./ui", import.meta.url));
const distDir = fileURLToPath(new URL("./dist", import.meta.url));

export default defineConfig({
  root: uiRoot,
  // Absolute asset URLs: the shell answers unknown deep routes (/sessions/x) with index.html,
  // so relative URLs would resolve against the deep route and miss.
  base: "/",
  plugins: [solid()],
  build: {
    // A relative --outDir given on the command line resolves against ui/, not the working folder.
    outDir: distDir,
    emptyOutDir: true,
    assetsDir: "assets",
    // Keep the logo (and every other asset) a file of its own instead of a data: URL.
    assetsInlineLimit: 0,
    // WebKitGTK 2.50 runs everything Safari 16 does.
    target: "safari16",
    // Style sheets use light-dark() for the two palettes; WebKitGTK 2.50 has it natively.
    cssTarget: "safari18",
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  test: {
    include: ["**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
