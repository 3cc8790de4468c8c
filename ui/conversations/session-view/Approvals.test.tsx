// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { afterEach, describe, expect, it, vi } from "vitest";
import { newSession, type PendingPermission, type SessionRecord } from "../../core/session-model";
import { approveRefusal, rightsOf } from "../../core/session-view";
import { ApprovalCard } from "./Approvals";

afterEach(cleanup);

const prompt: PendingPermission = { requestId: "req-7", tool: "Bash", detail: "rm -rf build/", note: "Outside the project folder", at: null };

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** The card as the session view shows it for `session`, deciding through `decide`. */
function renderCard(session: SessionRecord, signedIn: boolean, decide: (decision: "allow" | "deny") => Promise<unknown>) {
  const onDecide = vi.fn(decide);
  render(() => (
    <ApprovalCard prompt={prompt} refusal={approveRefusal(session, signedIn)} allowed={rightsOf(session, signedIn).approve} busy={false} onDecide={onDecide} />
  ));
  const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
  return { onDecide, approve: button("Approve"), deny: button("Deny") };
}

describe("the approval card", () => {
  it("names the tool and shows what it runs and the note", () => {
    renderCard(newSession("s1"), true, async () => true);
    const card = screen.getByRole("group", { name: "Approve tool Bash" });
    expect(screen.getByLabelText("What it runs").textContent).toBe("rm -rf build/");
    expect(card.textContent).toContain("Outside the project folder");
  });

  it.each([
    { click: "Approve", decision: "allow" },
    { click: "Deny", decision: "deny" },
  ] as const)("$click decides $decision once, both buttons waiting until the answer is back", async ({ click, decision }) => {
    const answer = deferred<boolean>();
    const card = renderCard(newSession("s1"), true, () => answer.promise);
    const pressed = click === "Approve" ? card.approve : card.deny;
    fireEvent.click(pressed);
    fireEvent.click(pressed);
    fireEvent.click(click === "Approve" ? card.deny : card.approve);
    expect(card.onDecide.mock.calls).toEqual([[decision]]);
    expect([card.approve.disabled, card.deny.disabled]).toEqual([true, true]);

    // A refused decision can be made again.
    answer.resolve(false);
    await vi.waitFor(() => expect(card.approve.disabled).toBe(false));
    expect(card.deny.disabled).toBe(false);
    fireEvent.click(pressed);
    expect(card.onDecide).toHaveBeenCalledTimes(2);
  });

  it("a session the user may only watch: both buttons off, and who can approve it", () => {
    const shared: SessionRecord = { ...newSession("s2"), runnerName: "build-box", access: { read: true, approve: false } };
    const card = renderCard(shared, true, async () => true);
    expect([card.approve.disabled, card.deny.disabled]).toEqual([true, true]);
    fireEvent.click(card.approve);
    expect(card.onDecide).not.toHaveBeenCalled();
    expect(screen.getByText("Only whoever owns this session on build-box can approve this — it runs on their machine.")).toBeTruthy();
  });

  it("signed out: both buttons off and no owner named (the banner says why)", () => {
    const card = renderCard({ ...newSession("s3"), runnerName: "build-box" }, false, async () => true);
    expect([card.approve.disabled, card.deny.disabled]).toEqual([true, true]);
    expect(screen.queryByText(/can approve this/)).toBeNull();
  });
});
