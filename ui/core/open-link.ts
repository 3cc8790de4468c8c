// Links to places in the workspace ("tarvel://open/conversations/abc" or the bare path
// "/conversations/abc"): parsing them into a resource record, and mapping that record onto what
// the window can show.

export type LinkError = "malformed" | "not_resource" | "unsupported_version" | "unknown_route";

export interface OpenLinkRecord {
  version: 1;
  type: string;
  id: string | null;
  subview: string | null;
}

export type ParsedLink = OpenLinkRecord | { error: LinkError };

export type LinkTarget =
  | { kind: "thread"; id: string }
  | { kind: "machine"; id: string }
  | { kind: "job"; id: string }
  | { kind: "page"; page: "settings"; section: string | null }
  | { kind: "unsupported"; reason: string };

const SCHEME = "tarvel://";
const OPEN_PREFIX = "tarvel://open";

/** Paths that name a whole collection view rather than one resource. */
const FIXED_PATHS: Readonly<Record<string, { type: string; subview: string | null }>> = {
  "/sessions": { type: "conversation", subview: null },
  "/jobs": { type: "run", subview: null },
  "/activity": { type: "run", subview: "trace" },
  "/schedules": { type: "automation", subview: null },
  "/skills": { type: "knowledge", subview: "skills" },
  "/memory": { type: "knowledge", subview: "memory" },
};

const COLLECTIONS: Readonly<Record<string, string>> = {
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

const IDENTIFIER = /^[A-Za-z0-9][A-Za-z0-9_.-]*$/;

function record(type: string, id: string | null, subview: string | null): OpenLinkRecord {
  return { version: 1, type, id, subview };
}

export function parseOpenLink(input: unknown): ParsedLink {
  if (typeof input !== "string" || input === "") return { error: "malformed" };
  let rest = input;
  if (rest.startsWith(SCHEME)) {
    if (!rest.startsWith(`${OPEN_PREFIX}/`)) return { error: "not_resource" };
    rest = rest.slice(OPEN_PREFIX.length);
  }
  if (!rest.startsWith("/")) return { error: "malformed" };

  const queryAt = rest.indexOf("?");
  const path = queryAt === -1 ? rest : rest.slice(0, queryAt);
  if (queryAt !== -1) {
    const version = new URLSearchParams(rest.slice(queryAt + 1)).get("v");
    if (version !== null && version !== "1") return { error: "unsupported_version" };
  }

  // Own names only: "constructor" or "__proto__" name no place, whatever objects inherit.
  const fixed = Object.hasOwn(FIXED_PATHS, path) ? FIXED_PATHS[path] : undefined;
  if (fixed) return record(fixed.type, null, fixed.subview);

  const segments = path.slice(1).split("/");
  if (segments.some((segment) => segment === "")) return { error: "malformed" };

  if (segments[0] === "activity" && segments.length === 2) {
    const id = segments[1] ?? "";
    return IDENTIFIER.test(id) ? record("run", id, "trace") : { error: "malformed" };
  }

  const collection = segments[0] ?? "";
  if (!Object.hasOwn(COLLECTIONS, collection)) return { error: "unknown_route" };
  const type = COLLECTIONS[collection]!;
  const [, id, ...more] = segments;
  if (id !== undefined && !IDENTIFIER.test(id)) return { error: "malformed" };
  if (!more.every((segment) => IDENTIFIER.test(segment))) return { error: "malformed" };
  return record(type, id ?? null, more.length > 0 ? more.join("/") : null);
}

export const REASON_PORTAL = "open this resource in the portal";
export const REASON_RUNNER_FLEET = "the runner fleet lives in the portal and the workspace inspector";
export const REASON_RUN_TRACES = "run traces live in the portal";

export function linkTarget(link: OpenLinkRecord): LinkTarget {
  switch (link.type) {
    case "conversation":
      return { kind: "thread", id: link.id ?? "chat" };
    case "runner":
      return link.id !== null ? { kind: "machine", id: link.id } : { kind: "unsupported", reason: REASON_RUNNER_FLEET };
    case "run":
      return link.id !== null && link.subview !== "trace"
        ? { kind: "job", id: link.id }
        : { kind: "unsupported", reason: REASON_RUN_TRACES };
    case "settings":
      return { kind: "page", page: "settings", section: link.subview };
    default:
      return { kind: "unsupported", reason: REASON_PORTAL };
  }
}

export const LINK_IS_HANDOFF = "That link carries a sign-in hand-off, not a place to open.";
export const LINK_UNOPENABLE = "That link couldn't be opened.";

/** The banner for a link that was parsed but cannot be shown here. */
export function unsupportedLinkText(reason: string): string {
  return `This isn't a desktop surface — ${reason}.`;
}

/** A link's target, or the banner text that replaces it. */
export function resolveOpenLink(input: unknown): LinkTarget | { banner: string } {
  const parsed = parseOpenLink(input);
  if ("error" in parsed) return { banner: parsed.error === "not_resource" ? LINK_IS_HANDOFF : LINK_UNOPENABLE };
  const target = linkTarget(parsed);
  return target.kind === "unsupported" ? { banner: unsupportedLinkText(target.reason) } : target;
}
