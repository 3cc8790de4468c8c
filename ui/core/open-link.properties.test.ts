import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { parseOpenLink, resolveOpenLink, type OpenLinkRecord } from "./open-link";

// The grammar's names, as the link format fixes them.
const COLLECTIONS: Record<string, string> = {
  work: "work-item",
  conversations: "conversation",
  runs: "run",
  artifacts: "artifact",
  assistants: "assistant",
  automations: "automation",
  runners: "runner",
  pools: "pool",
  apps: "app",
  knowledge: "knowledge",
  inbox: "inbox-item",
  settings: "settings",
};
const FIXED: Record<string, { type: string; subview: string | null }> = {
  "/sessions": { type: "conversation", subview: null },
  "/jobs": { type: "run", subview: null },
  "/activity": { type: "run", subview: "trace" },
  "/schedules": { type: "automation", subview: null },
  "/skills": { type: "knowledge", subview: "skills" },
  "/memory": { type: "knowledge", subview: "memory" },
};
const TYPES = new Set([...Object.values(COLLECTIONS), ...Object.values(FIXED).map((f) => f.type)]);
const ERRORS = new Set(["malformed", "not_resource", "unsupported_version", "unknown_route"]);
const IDENTIFIER = /^[A-Za-z0-9][A-Za-z0-9_.-]*$/;

const identifier = fc.stringMatching(IDENTIFIER, { maxLength: 12 });

/** A place and the link that names it: [path, the record it parses to]. */
const place: fc.Arbitrary<[string, OpenLinkRecord]> = fc.oneof(
  fc.constantFrom(...Object.entries(FIXED)).map(([path, f]): [string, OpenLinkRecord] => [
    path,
    { version: 1, type: f.type, id: null, subview: f.subview },
  ]),
  identifier.map((id): [string, OpenLinkRecord] => [`/activity/${id}`, { version: 1, type: "run", id, subview: "trace" }]),
  fc
    .tuple(
      fc.constantFrom(...Object.keys(COLLECTIONS)),
      fc.option(identifier, { nil: undefined }),
      fc.array(identifier, { maxLength: 3 }),
    )
    .map(([collection, id, more]): [string, OpenLinkRecord] => {
      const subview = id === undefined || more.length === 0 ? null : more.join("/");
      const segments = [collection, ...(id === undefined ? [] : [id, ...more])];
      return [`/${segments.join("/")}`, { version: 1, type: COLLECTIONS[collection]!, id: id ?? null, subview }];
    }),
);

/** The link as written: bare or with the open prefix, with or without a query. */
function written(path: string, prefixed: boolean, query: string | null): string {
  return `${prefixed ? "tarvel://open" : ""}${path}${query === null ? "" : `?${query}`}`;
}
const query = fc.option(fc.constantFrom("v=1", "v=1&tab=log", "tab=log", "", "from=mail&v=1"), { nil: null });

// Segments that are names of the object prototype, beside ordinary text.
const segment = fc.oneof(
  fc.string({ maxLength: 8 }),
  fc.constantFrom("constructor", "__proto__", "toString", "hasOwnProperty", "valueOf"),
);
const anyLink = fc.oneof(
  fc.string(),
  fc
    .tuple(
      fc.constantFrom("", "/", "tarvel://open/", "tarvel://", "tarvel://open"),
      fc.array(segment, { maxLength: 4 }),
      fc.option(fc.string({ maxLength: 10 }), { nil: null }),
    )
    .map(([head, parts, q]) => `${head}${parts.join("/")}${q === null ? "" : `?${q}`}`),
);

function isValid(record: OpenLinkRecord): boolean {
  return (
    record.version === 1 &&
    TYPES.has(record.type) &&
    (record.id === null || IDENTIFIER.test(record.id)) &&
    (record.subview === null || typeof record.subview === "string")
  );
}

describe("the link grammar", () => {
  it("parses every link it can write back to the place written", () => {
    fc.assert(
      fc.property(place, fc.boolean(), query, ([path, record], prefixed, q) => {
        expect(parseOpenLink(written(path, prefixed, q))).toEqual(record);
      }),
      { numRuns: 300 },
    );
  });

  it("refuses a version other than 1 for every place", () => {
    fc.assert(
      fc.property(place, fc.boolean(), fc.string().filter((v) => v !== "1"), ([path], prefixed, v) => {
        const link = written(path, prefixed, new URLSearchParams({ v }).toString());
        expect(parseOpenLink(link)).toEqual({ error: "unsupported_version" });
      }),
      { numRuns: 100 },
    );
  });

  it("never throws: anything is refused with a known error or is a valid place", () => {
    fc.assert(
      fc.property(fc.oneof(anyLink, fc.anything()), (input) => {
        const parsed = parseOpenLink(input);
        if ("error" in parsed) expect(ERRORS.has(parsed.error), parsed.error).toBe(true);
        else expect(isValid(parsed), JSON.stringify(parsed)).toBe(true);
        const resolved = resolveOpenLink(input);
        if ("banner" in resolved) expect(resolved.banner).toBeTypeOf("string");
        else expect(["thread", "machine", "job", "page"]).toContain(resolved.kind);
      }),
      { numRuns: 400 },
    );
  });

  it.each(["constructor", "__proto__", "toString"])("a collection named like Object's %s is unknown", (name) => {
    expect(parseOpenLink(`/${name}`)).toEqual({ error: "unknown_route" });
    expect(parseOpenLink(`tarvel://open/${name}/x`)).toEqual({ error: "unknown_route" });
  });
});
