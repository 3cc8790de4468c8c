import { describe, expect, it } from "vitest";
import {
  LINK_IS_HANDOFF,
  LINK_UNOPENABLE,
  linkTarget,
  parseOpenLink,
  resolveOpenLink,
  type LinkTarget,
  type ParsedLink,
} from "./open-link";

const rec = (type: string, id: string | null = null, subview: string | null = null): ParsedLink => ({ version: 1, type, id, subview });

describe("parseOpenLink", () => {
  const cases: Array<[unknown, ParsedLink]> = [
    ["tarvel://open/sessions", rec("conversation")],
    ["/sessions", rec("conversation")],
    ["tarvel://enroll?code=abc&state=xyz", { error: "not_resource" }],
    ["tarvel://chat?code=abc", { error: "not_resource" }],
    ["tarvel://other/x", { error: "not_resource" }],
    ["tarvel://open", { error: "not_resource" }],
    ["tarvel://opener/x", { error: "not_resource" }],
    ["sessions", { error: "malformed" }],
    ["", { error: "malformed" }],
    [null, { error: "malformed" }],
    [42, { error: "malformed" }],
    ["/runs/abc?v=2", { error: "unsupported_version" }],
    ["/runs/abc?v=1", rec("run", "abc")],
    ["/runs/abc?utm=x", rec("run", "abc")],
    ["/activity", rec("run", null, "trace")],
    ["/activity/abc", rec("run", "abc", "trace")],
    ["/activity/-abc", { error: "malformed" }],
    ["/jobs", rec("run")],
    ["/schedules", rec("automation")],
    ["/skills", rec("knowledge", null, "skills")],
    ["/memory", rec("knowledge", null, "memory")],
    ["/runs//x", { error: "malformed" }],
    ["/runs/x/", { error: "malformed" }],
    ["/", { error: "malformed" }],
    ["/nope", { error: "unknown_route" }],
    ["/nope/x", { error: "unknown_route" }],
    ["/runners", rec("runner")],
    ["/runners/r_1.box-2", rec("runner", "r_1.box-2")],
    ["/conversations/-x", { error: "malformed" }],
    ["/conversations/ab%20c", { error: "malformed" }],
    ["/conversations/é", { error: "malformed" }],
    ["/work/7", rec("work-item", "7")],
    ["/settings/x/runner", rec("settings", "x", "runner")],
    ["/settings/runner", rec("settings", "runner")],
    ["/settings/x/a/b", rec("settings", "x", "a/b")],
    ["/settings/x/a/_b", { error: "malformed" }],
    ["/inbox/i1", rec("inbox-item", "i1")],
    ["tarvel://open/runners/abc?v=1", rec("runner", "abc")],
  ];
  it.each(cases)("%j", (input, want) => {
    expect(parseOpenLink(input)).toEqual(want);
  });
});

describe("linkTarget", () => {
  const cases: Array<[string, LinkTarget]> = [
    ["/sessions", { kind: "thread", id: "chat" }],
    ["/conversations/s1", { kind: "thread", id: "s1" }],
    ["/runners/r1", { kind: "machine", id: "r1" }],
    ["/runners", { kind: "unsupported", reason: "the runner fleet lives in the portal and the workspace inspector" }],
    ["/runs/abc", { kind: "job", id: "abc" }],
    ["/jobs", { kind: "unsupported", reason: "run traces live in the portal" }],
    ["/activity/abc", { kind: "unsupported", reason: "run traces live in the portal" }],
    ["/settings/x/runner", { kind: "page", page: "settings", section: "runner" }],
    ["/settings/runner", { kind: "page", page: "settings", section: null }],
    ["/work/7", { kind: "unsupported", reason: "open this resource in the portal" }],
    ["/skills", { kind: "unsupported", reason: "open this resource in the portal" }],
  ];
  it.each(cases)("%s", (input, want) => {
    const parsed = parseOpenLink(input);
    if ("error" in parsed) throw new Error(`${input} did not parse`);
    expect(linkTarget(parsed)).toEqual(want);
  });
});

describe("resolveOpenLink banners", () => {
  it.each([
    ["tarvel://enroll?code=c&state=s", LINK_IS_HANDOFF],
    ["/nope", LINK_UNOPENABLE],
    ["/runs/x?v=9", LINK_UNOPENABLE],
    ["garbage", LINK_UNOPENABLE],
    ["/activity/abc", "This isn't a desktop surface — run traces live in the portal."],
  ])("%s", (input, banner) => {
    expect(resolveOpenLink(input)).toEqual({ banner });
  });
  it("passes a place through", () => {
    expect(resolveOpenLink("tarvel://open/runs/j1")).toEqual({ kind: "job", id: "j1" });
  });
});
