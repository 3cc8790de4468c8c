import { describe, expect, it } from "vitest";
import { machineStripLabel } from "./machine-strip";

describe("the machine strip's name", () => {
  // [runner name, strip, active jobs, name]
  it.each([
    ["vm", { text: "online", attention: false }, 0, "vm online"],
    ["vm", { text: "online", attention: false }, 2, "vm online · 2 running"],
    ["vm", { text: "offline", attention: true }, 0, "vm offline · needs attention"],
    ["desk", { text: "starting…", attention: true }, 1, "desk starting… · 1 running · needs attention"],
  ])("%s, %j with %i running reads %j", (name, strip, running, label) => {
    expect(machineStripLabel(name, strip, running)).toBe(label);
  });
});
