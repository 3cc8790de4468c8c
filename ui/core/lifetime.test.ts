import { describe, expect, it } from "vitest";
import { Lifetime, OwnedState } from "./lifetime";

describe("Lifetime", () => {
  it("renewing fires the old span's signal with the reason given and begins a live one", () => {
    const owner = new Lifetime();
    const first = owner.signal;
    expect(first.aborted).toBe(false);
    const second = owner.renew("newer request");
    expect([first.aborted, first.reason, second.aborted, owner.signal === second, owner.ended]).toEqual([true, "newer request", false, true, false]);
  });

  it("work that noted its span sees it stale after a renewal, and only then", () => {
    const owner = new Lifetime();
    const mine = owner.renew();
    const results: string[] = [];
    const settle = (signal: AbortSignal, value: string) => !signal.aborted && results.push(value);
    const newer = owner.renew();
    settle(mine, "old");
    settle(newer, "new");
    expect(results).toEqual(["new"]);
  });

  it("ending fires the current span and every later renewal gives a fired signal", () => {
    const owner = new Lifetime();
    const span = owner.signal;
    owner.end(new Error("view closed"));
    expect([span.aborted, (span.reason as Error).message, owner.ended]).toEqual([true, "view closed", true]);
    const after = owner.renew();
    expect([after.aborted, after === span]).toEqual([true, true]);
    owner.end(new Error("again"));
    expect((owner.signal.reason as Error).message).toBe("view closed");
  });

  it("a parent's signal ends the owner with the parent's reason, at once when it has fired already", () => {
    const parent = new AbortController();
    const owner = new Lifetime(parent.signal);
    owner.renew();
    const span = owner.signal;
    parent.abort("stopped");
    expect([span.aborted, span.reason, owner.ended]).toEqual([true, "stopped", true]);

    const late = new Lifetime(AbortSignal.abort("gone"));
    expect([late.ended, late.signal.aborted, late.signal.reason]).toEqual([true, true, "gone"]);
  });
});

describe("OwnedState", () => {
  it("changes the fields given while its owner lives, and nothing once it has ended", () => {
    const state = new OwnedState({ loading: false, error: null as string | null });
    const seen: unknown[] = [];
    state.cell.subscribe((value) => seen.push(value));
    state.patch({ loading: true });
    state.life.renew();
    state.patch({ error: "offline" });
    state.life.end(new Error("panel closed"));
    state.patch({ loading: false, error: null });
    expect(state.get()).toEqual({ loading: true, error: "offline" });
    expect(seen).toEqual([
      { loading: true, error: null },
      { loading: true, error: "offline" },
    ]);
  });
});
