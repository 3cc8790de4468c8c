// How the page names the machine it runs on: in the first-run screen's lede, the scope picker and
// the fleet.
import type { MachineGroup } from "./threads";

/** The words for the machine the page runs on. */
export function thisComputer(): string {
  return "this Mac";
}

/** The first-run screen's lede. */
export function enrollLede(): string {
  return `Enroll ${thisComputer()} as your personal Tarvel runner. Once it's connected, jobs stream in live and Tarvel can run code here on your behalf.`;
}

/** A machine's option in the scope picker. */
export function scopeOptionLabel(group: MachineGroup): string {
  return `${group.name}${group.thisMachine ? ` (${thisComputer()})` : ""}${group.online ? "" : " — offline"}`;
}

/** The state a fleet row shows for a machine. */
export function fleetState(group: MachineGroup): string {
  return group.thisMachine ? thisComputer() : group.blocked ? "attention" : group.online ? "online" : "offline";
}
