import { describe, expect, it } from "vitest";
import { sectionOnScreen } from "./settings-index";

describe("the section on screen", () => {
  const at = (...tops: number[]) => tops.map((top, index) => ({ key: `s${index + 1}`, top }));
  // [case, the sections' tops, the view's height, the section marked]
  const cases: Array<[string, ReturnType<typeof at>, number, string | null]> = [
    ["the page at its top", at(16, 400, 900), 600, "s1"],
    ["the second section scrolled to the top", at(-384, 16, 516), 600, "s2"],
    ["the third section's heading in the upper third", at(-900, -500, 150), 600, "s3"],
    ["the third section's heading lower down", at(-900, -500, 250), 600, "s2"],
    ["a heading exactly on the line", at(-100, 200), 600, "s2"],
    ["every section above the view", at(-3000, -2000, -1000), 600, "s3"],
    ["the first section still below the top", at(40, 700), 600, "s1"],
    ["no sections", at(), 600, null],
  ];

  it.each(cases)("%s", (_name, sections, height, marked) => {
    expect(sectionOnScreen(sections, height)).toBe(marked);
  });
});
