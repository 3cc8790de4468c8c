// The choices of the machine page's new-session form: which agents a machine offers and which one
// is chosen, and the gate options.
import { harnessLabel, installedHarnesses } from "./harnesses";
import { permissionModeLabels, permissionModes } from "./session-model";

export interface Choice {
  /** "" stands for the runner's default. */
  value: string;
  label: string;
  title?: string;
}

/**
 * The agent options of a machine: none without a tool list (the runner picks), else one per
 * installed agent; "claude" is the runner's default, so its option has the empty value.
 */
export function agentChoices(tools: readonly unknown[] | null | undefined): Choice[] {
  if (!Array.isArray(tools)) return [];
  return installedHarnesses(tools).map((key) => ({ value: key === "claude" ? "" : key, label: harnessLabel(key) }));
}

/** The user's choice while it is offered; else the first agent when Claude is not among them; else the default. */
export function chosenAgent(choice: string | null, choices: readonly Choice[]): string {
  if (choice !== null && choices.some((option) => option.value === choice)) return choice;
  if (choices.length > 0 && !choices.some((option) => option.value === "")) return choices[0]!.value;
  return "";
}

/** "Runner default" (empty), then every gate mode in its fixed order. */
export const gateChoices: readonly Choice[] = [
  { value: "", label: "Runner default" },
  ...permissionModes.map((mode) => ({ value: mode, label: `${mode} — ${permissionModeLabels[mode]}`, title: permissionModeLabels[mode] })),
];
