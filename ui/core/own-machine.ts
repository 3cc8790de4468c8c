// How the page names the machine it runs on, in that platform's own word: in the first-run
// screen's lede, the scope picker and the fleet. `platform` is the web view's platform text.
import { platformText } from "./host-page";
import type { MachineGroup } from "./threads";

/** The words for the machine the page runs on: "this Mac", "this PC", else "this computer". */
export function thisComputer(platform: string = platformText()): string {
  if (/^mac/i.test(platform)) return "this Mac";
  if (/^win/i.test(platform)) return "this PC";
  return "this computer";
}

/** The first-run screen's lede. */
export function enrollLede(platform: string = platformText()): string {
  return `Enroll ${thisComputer(platform)} as your personal Tarvel runner. Once it's connected, jobs stream in live and Tarvel can run code here on your behalf.`;
}

/** A machine's option in the scope picker. */
export function scopeOptionLabel(group: MachineGroup, platform: string = platformText()): string {
  return `${group.name}${group.thisMachine ? ` (${thisComputer(platform)})` : ""}${group.online ? "" : " — offline"}`;
}

/** The state a fleet row shows for a machine. */
export function fleetState(group: MachineGroup, platform: string = platformText()): string {
  return group.thisMachine ? thisComputer(platform) : group.blocked ? "attention" : group.online ? "online" : "offline";
}
