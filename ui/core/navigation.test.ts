import { beforeEach, describe, expect, it, vi } from "vitest";
import * as navigationModule from "./navigation";
import { createStores } from "./stores";

async function fresh() {
  const { navigation, runner } = createStores();
  return Promise.resolve({ navigation: { ...navigationModule, ...navigation }, runner });
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("layout", () => {
  it("narrow closes the sidebar and leaving it opens it; compact changes close the floating inspector", async () => {
    const { navigation: n } = await fresh();
    n.setNarrow(true);
    expect(n.layout.get().sidebarOpen).toBe(false);
    n.toggleSidebar();
    expect(n.layout.get().sidebarOpen).toBe(true);
    n.selectThread("s1");
    expect(n.layout.get().sidebarOpen).toBe(false);
    n.setNarrow(false);
    expect(n.layout.get().sidebarOpen).toBe(true);

    n.setCompact(true);
    expect(n.inspectorShown(n.layout.get())).toBe(false);
    n.toggleInspector();
    expect(n.layout.get()).toMatchObject({ inspectorCompactOpen: true, inspectorWideOpen: true });
    expect(n.inspectorDocked(n.layout.get())).toBe(false);
    n.openPage("settings");
    expect(n.layout.get().inspectorCompactOpen).toBe(false);
    n.toggleInspector();
    n.setCompact(false);
    expect(n.layout.get().inspectorCompactOpen).toBe(false);
    expect(n.inspectorDocked(n.layout.get())).toBe(true);
  });
});

describe("openLink", () => {
  it("moves to the place a link names, and only shows a banner for one it cannot open", async () => {
    const { navigation: n, runner } = await fresh();
    n.openLink("tarvel://open/runners/r1");
    expect(n.place.get()).toMatchObject({ page: "machine", machineId: "r1" });
    n.openLink("tarvel://open/settings/x/runner");
    expect(n.place.get()).toMatchObject({ page: "settings", section: "runner" });
    n.openLink("tarvel://open/runs/j1");
    expect(runner.selectedJobId.get()).toBe("j1");
    n.openLink("tarvel://open/conversations/s9");
    expect(runner.requestedSession.get()).toBe("s9");
    n.openLink("tarvel://open/sessions");
    expect(n.place.get()).toMatchObject({ threadId: "chat", page: null });
    expect(n.linkBanner.get()).toBeNull();

    const before = n.place.get();
    n.openLink("tarvel://open/runs//x");
    expect(n.linkBanner.get()).toBe("That link couldn't be opened.");
    n.openLink("tarvel://enroll?code=c&state=s");
    expect(n.linkBanner.get()).toBe("That link carries a sign-in hand-off, not a place to open.");
    n.openLink("/work/7");
    expect(n.linkBanner.get()).toBe("This isn't a desktop surface — open this resource in the portal.");
    expect(n.place.get()).toBe(before);
    n.dismissLinkBanner();
    expect(n.linkBanner.get()).toBeNull();
  });

  it("a requested session opens once it is known", async () => {
    const { navigation: n, runner } = await fresh();
    const stop = n.followRequestedSession();
    runner.requestSession("s_new");
    expect(n.place.get().threadId).toBe("chat");
    runner.handleRunnerEvent({ type: "job:claim", id: "s_new", kind: "session", payload: { task: "Fix it" } });
    runner.handleRunnerEvent({ type: "session:event", id: "s_new", event: { type: "agent:text", payload: { text: "hi" } } });
    expect(n.place.get().threadId).toBe("s_new");
    expect(runner.requestedSession.get()).toBeNull();
    stop();
  });
});

describe("pageTitle", () => {
  const list = [
    { id: "chat", title: "Chat with Tarvel" },
    { id: "s1", title: "Fix flaky test", subtitle: "brindlex/api" },
  ];
  const groups = [{ id: "r1", name: "build-box" }];
  const at = (change: object) => ({ threadId: "chat", page: null, section: null, machineId: null, ...change });
  it.each([
    [at({ page: "settings" }), { title: "Settings" }],
    [at({ page: "inbox" }), { title: "Inbox" }],
    [at({ page: "machine", machineId: "r1" }), { title: "build-box" }],
    [at({ page: "machine", machineId: "gone" }), { title: "Machine" }],
    [at({ threadId: "s1" }), { title: "Fix flaky test", subtitle: "brindlex/api" }],
    [at({ threadId: "unknown" }), { title: "Chat with Tarvel" }],
    [at({ threadId: "s1", page: "inbox" }), { title: "Inbox" }],
  ])("%j", async (place, want) => {
    const { navigation: n } = await fresh();
    expect(n.pageTitle(place as never, list, groups)).toEqual(want);
    expect(n.pageTitle(at({}) as never, [], [])).toEqual({ title: "Tarvel" });
  });
});
