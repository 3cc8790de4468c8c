// Lints the page's views for Solid's pitfalls (destructured props, reactivity lost in plain
// reads). Type checking is tsc's job; this runs only the Solid rules on the TypeScript sources.
import solid from "eslint-plugin-solid/configs/typescript";
import tseslint from "typescript-eslint";

export default [
  { ignores: ["dist/**", "build/**", "node_modules/**", "tools/**", "tests/**", "bench/**"] },
  { linterOptions: { reportUnusedDisableDirectives: "off" } },
  {
    files: ["ui/**/*.{ts,tsx}"],
    ...solid,
    languageOptions: { parser: tseslint.parser, parserOptions: { project: "tsconfig.json" } },
  },
];
