// The agent harnesses the page knows, in the order every view lists them.

export interface Harness {
  key: string;
  label: string;
  /** The harness's name in a machine's tool list. */
  tool: string;
}

export const harnesses: readonly Harness[] = [
  { key: "claude", label: "Claude", tool: "claude-code" },
  { key: "codex", label: "Codex", tool: "codex" },
  { key: "opencode", label: "OpenCode", tool: "opencode" },
];

export function harnessLabel(key: unknown): string {
  return harnesses.find((harness) => harness.key === key)?.label ?? "Harness";
}

/** The keys of the harnesses a machine has, in table order; all of them when it gives no tool list. */
export function installedHarnesses(tools?: readonly unknown[] | null): string[] {
  if (!Array.isArray(tools)) return harnesses.map((harness) => harness.key);
  return harnesses.filter((harness) => tools.includes(harness.tool)).map((harness) => harness.key);
}
