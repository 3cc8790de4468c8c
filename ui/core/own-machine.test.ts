import { describe, expect, it } from "vitest";
import { enrollLede, fleetState, scopeOptionLabel, thisComputer } from "./own-machine";
import type { MachineGroup } from "./threads";

const group = (change: Partial<MachineGroup>): MachineGroup => ({
  id: "r1",
  name: "vm",
  thisMachine: true,
  online: true,
  ownerName: null,
  version: null,
  mine: true,
  tools: null,
  blocked: false,
  threads: [],
  ...change,
});

describe("the words for the machine the page runs on", () => {
  // [the web view's platform text, the words]
  const cases: Array<[string, string]> = [
    ["Linux x86_64", "this computer"],
    ["Linux aarch64", "this computer"],
    ["Win32", "this PC"],
    ["MacIntel", "this Mac"],
    ["", "this computer"],
  ];

  it.each(cases)("%j says %j", (platform, words) => {
    expect(thisComputer(platform)).toBe(words);
  });

  it.each(cases)("the first-run lede on %j names %j and keeps the rest", (platform, words) => {
    expect(enrollLede(platform)).toBe(
      `Enroll ${words} as your personal Tarvel runner. Once it's connected, jobs stream in live and Tarvel can run code here on your behalf.`,
    );
  });
});

describe("this machine in the lists", () => {
  // [case, the group, the platform, the scope picker's option, the fleet row's state]
  const cases: Array<[string, MachineGroup, string, string, string]> = [
    ["this machine on Linux", group({}), "Linux x86_64", "vm (this computer)", "this computer"],
    ["this machine on Windows, offline", group({ online: false }), "Win32", "vm (this PC) — offline", "this PC"],
    ["this machine on a Mac", group({}), "MacIntel", "vm (this Mac)", "this Mac"],
    ["another machine", group({ thisMachine: false, name: "build-box" }), "Linux x86_64", "build-box", "online"],
    ["another machine waiting on someone", group({ thisMachine: false, name: "build-box", blocked: true }), "Linux x86_64", "build-box", "attention"],
    ["another machine, offline", group({ thisMachine: false, name: "old-ci", online: false }), "Linux x86_64", "old-ci — offline", "offline"],
  ];

  it.each(cases)("%s", (_name, machine, platform, option, state) => {
    expect(scopeOptionLabel(machine, platform)).toBe(option);
    expect(fleetState(machine, platform)).toBe(state);
  });
});
