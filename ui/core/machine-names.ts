// The names the page shows for the workspace's machines: each one's own name, and when machines
// share a name, what tells them apart — its owner's name when the others sharing it have other
// owners, else its id ("build-box (Dana Ruiz)", "ci (r_2)").
import type { Runner } from "./server-client";

const filled = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

/** The shown name of every listed runner that has a name, by runner id. */
export function machineNames(runners: readonly unknown[]): Map<string, string> {
  const named: Array<{ id: string; name: string; owner: string | undefined }> = [];
  const seen = new Set<string>();
  for (const runner of runners) {
    if (runner === null || typeof runner !== "object") continue;
    const record = runner as Runner;
    const id = filled(record.id);
    const name = filled(record.name);
    if (id === undefined || name === undefined || seen.has(id)) continue;
    seen.add(id);
    named.push({ id, name, owner: filled(record["ownerName"]) });
  }
  const names = new Map<string, string>();
  for (const runner of named) {
    const sharing = named.filter((other) => other.name === runner.name);
    if (sharing.length === 1) {
      names.set(runner.id, runner.name);
      continue;
    }
    const ownOwner = runner.owner !== undefined && sharing.every((other) => other === runner || other.owner !== runner.owner);
    names.set(runner.id, `${runner.name} (${ownOwner ? runner.owner : runner.id})`);
  }
  return names;
}
