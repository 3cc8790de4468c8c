import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ABOUT_CHECK_LIMIT_MS, createAbout, releaseLinks, releaseNotes, updateStatus, type AboutDeps, type AboutState } from "./about";
import type { UpdateCheck } from "./native-commands";

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

type Answer = UpdateCheck | Error | "never";

function fake(answers: Answer[], overrides: Partial<AboutDeps> = {}) {
  const tray: Array<[boolean, string | null]> = [];
  const late: Array<(answer: UpdateCheck) => void> = [];
  const deps: AboutDeps = {
    commands: {
      checkForUpdates: () => {
        const next = answers.shift() ?? new Error("no answer scripted");
        if (next === "never") return new Promise((resolve) => late.push(resolve));
        return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
      },
      setTrayUpdateState: async (available, version) => void tray.push([available, version]),
      installUpdate: async () => {},
    },
    appVersion: async () => "0.23.0",
    open: async () => {},
    repository: () => "https://github.com/acme/desk/",
    ...overrides,
  };
  return { deps, tray, late };
}

const available: UpdateCheck = { available: true, version: "0.24.0", body: "Faster starts.", installable: true };
const current: UpdateCheck = { available: false, version: null, body: null, installable: true };

describe("the About check", () => {
  // [case, the answer, the update state, what the tray is told]
  const cases: Array<[string, Answer, AboutState["update"], Array<[boolean, string | null]>]> = [
    ["an update on offer", available, { kind: "available", version: "0.24.0", body: "Faster starts.", installable: true }, [[true, "0.24.0"]]],
    [
      "an update without notes or version",
      { available: true, version: null, body: null, installable: true },
      { kind: "available", version: "", body: "", installable: true },
      [[true, null]],
    ],
    [
      "an update this installation cannot install",
      { ...available, installable: false },
      { kind: "available", version: "0.24.0", body: "Faster starts.", installable: false },
      [[true, "0.24.0"]],
    ],
    ["no update", current, { kind: "current" }, [[false, null]]],
    ["a failed check", new Error("check: signature mismatch"), { kind: "error", message: "check: signature mismatch" }, []],
  ];

  it.each(cases)("%s", async (_name, answer, update, tray) => {
    const about = fake([answer]);
    const view = createAbout(about.deps);
    await view.check();
    expect(view.state.get()).toMatchObject({ checking: false, update });
    expect(about.tray).toEqual(tray);
  });

  it("gives up after 20 seconds, drops the late answer, and a new check starts afresh", async () => {
    vi.useFakeTimers();
    const about = fake(["never", current]);
    const view = createAbout(about.deps);
    const first = view.check();
    expect(view.state.get()).toMatchObject({ checking: true, update: { kind: "idle" } });
    expect(updateStatus(view.state.get())).toEqual({ kind: "checking" });
    await view.check(); // ignored while checking
    expect(about.late).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(ABOUT_CHECK_LIMIT_MS - 1);
    expect(view.state.get().checking).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await first;
    expect(view.state.get()).toMatchObject({ checking: false, update: { kind: "error", message: "timed out reaching the update server" } });
    expect(updateStatus(view.state.get())).toEqual({ kind: "error", text: "Couldn't check: timed out reaching the update server" });

    about.late[0]!(available);
    await vi.advanceTimersByTimeAsync(0);
    expect(view.state.get().update.kind).toBe("error");
    expect(about.tray).toEqual([]);

    await view.check();
    expect(view.state.get().update).toEqual({ kind: "current" });
    expect(about.tray).toEqual([[false, null]]);
  });

  it("start asks for the version and checks; a version that cannot be had leaves it unknown", async () => {
    const about = fake([current]);
    const view = createAbout(about.deps);
    await view.start();
    expect(view.state.get()).toMatchObject({ version: "0.23.0", update: { kind: "current" } });

    const without = fake([available], { appVersion: () => Promise.reject(new Error("not in the shell")) });
    const other = createAbout(without.deps);
    await other.start();
    expect(other.state.get()).toMatchObject({ version: null, update: { kind: "available" } });
    expect(other.links().thisVersion).toBeNull();
  });

  it("a tray that cannot be told does not spoil the answer", async () => {
    const about = fake([available]);
    const view = createAbout({ ...about.deps, commands: { ...about.deps.commands, setTrayUpdateState: () => Promise.reject(new Error("no tray")) } });
    await view.check();
    expect(view.state.get().update.kind).toBe("available");
  });
});

describe("the status line", () => {
  const base: AboutState = { version: "1.0.0", checking: false, installing: false, update: { kind: "idle" } };
  const cases: Array<[string, AboutState, ReturnType<typeof updateStatus>]> = [
    ["nothing checked yet", base, { kind: "ready" }],
    ["checking wins over an earlier answer", { ...base, checking: true, update: { kind: "current" } }, { kind: "checking" }],
    ["current", { ...base, update: { kind: "current" } }, { kind: "current" }],
    [
      "available",
      { ...base, update: { kind: "available", version: "2.0.0", body: "", installable: true } },
      { kind: "available", version: "2.0.0", body: "", installable: true },
    ],
    [
      "available from the package manager",
      { ...base, update: { kind: "available", version: "2.0.0", body: "", installable: false } },
      { kind: "available", version: "2.0.0", body: "", installable: false },
    ],
    ["an error", { ...base, update: { kind: "error", message: "offline" } }, { kind: "error", text: "Couldn't check: offline" }],
    [
      "a failed check, said once",
      { ...base, update: { kind: "error", message: "check: Failed to connect to 127.0.0.1 port 9: Connection refused" } },
      { kind: "error", text: "Couldn't check: Failed to connect to 127.0.0.1 port 9: Connection refused" },
    ],
    [
      "a failed install keeps its own prefix",
      { ...base, update: { kind: "error", message: "install: this installation cannot update itself" } },
      { kind: "error", text: "Couldn't check: install: this installation cannot update itself" },
    ],
    [
      "a check named later in the message",
      { ...base, update: { kind: "error", message: "manifest: check: bad signature" } },
      { kind: "error", text: "Couldn't check: manifest: check: bad signature" },
    ],
  ];

  it.each(cases)("%s", (_name, state, status) => {
    expect(updateStatus(state)).toEqual(status);
  });
});

describe("the release notes", () => {
  const cases: Array<[string, ReturnType<typeof updateStatus>, string | null]> = [
    ["an update with notes", { kind: "available", version: "2.0.0", body: "\n- Faster\n", installable: true }, "- Faster"],
    ["an update with empty notes", { kind: "available", version: "2.0.0", body: "", installable: true }, null],
    ["an update with blank notes", { kind: "available", version: "2.0.0", body: " \n ", installable: false }, null],
    ["no update", { kind: "current" }, null],
    ["while checking", { kind: "checking" }, null],
  ];

  it.each(cases)("%s", (_name, status, notes) => {
    expect(releaseNotes(status)).toBe(notes);
  });
});

describe("installing from About", () => {
  it("shows installing until the install fails, then the failure as the update state", async () => {
    let fail!: (reason: Error) => void;
    const about = fake([available]);
    const installUpdate = () => new Promise<void>((_resolve, reject) => (fail = reject));
    const view = createAbout({ ...about.deps, commands: { ...about.deps.commands, installUpdate } });
    await view.check();
    const installing = view.install();
    expect(view.state.get().installing).toBe(true);
    await view.install(); // a second press while installing does nothing
    fail(new Error("install: the update does not contain the program tarvel-desktop"));
    await installing;
    expect(view.state.get()).toMatchObject({
      installing: false,
      update: { kind: "error", message: "install: the update does not contain the program tarvel-desktop" },
    });
  });
});

describe("the links", () => {
  it("point into the source repository, the version's release once the version is known", () => {
    const links = releaseLinks("https://github.com/acme/desk/", "0.23.0");
    expect(links).toMatchObject({
      allReleases: "https://github.com/acme/desk/releases",
      thisVersion: "https://github.com/acme/desk/releases/tag/desktop-v0.23.0",
      reportIssue: "https://github.com/acme/desk/issues/new",
      repository: "https://github.com/acme/desk",
    });
    expect(links.release("0.24.0")).toBe("https://github.com/acme/desk/releases/tag/desktop-v0.24.0");
    expect(releaseLinks("https://github.com/acme/desk", null).thisVersion).toBeNull();
  });

  it("opens with the system's handler; a failure is only logged", async () => {
    const opened: string[] = [];
    const about = fake([], { open: async (url) => void opened.push(url) });
    const view = createAbout(about.deps);
    view.open(view.links().allReleases);
    const failing = createAbout(fake([], { open: () => Promise.reject(new Error("no browser")) }).deps);
    failing.open("https://x.example");
    await vi.waitFor(() => expect(console.warn).toHaveBeenCalledWith("open link failed", expect.any(Error)));
    expect(opened).toEqual(["https://github.com/acme/desk/releases"]);
  });
});
