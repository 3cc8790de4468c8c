import { afterEach, describe, expect, it, vi } from "vitest";
import { cell, holdNotifications, readonly } from "./cell";
import { derived } from "./derived";

afterEach(() => {
  vi.restoreAllMocks();
});

describe("cell", () => {
  it("holds a value that every change replaces, and tells its listeners", () => {
    const count = cell(1);
    const heard: number[] = [];
    count.subscribe((value) => heard.push(value));
    count.set(2);
    count.update((n) => n * 10);
    expect(count.get()).toBe(20);
    expect(heard).toEqual([2, 20]);
  });

  it("says nothing when the value does not change", () => {
    const same = { a: 1 };
    const holder = cell(same);
    const listener = vi.fn();
    holder.subscribe(listener);
    holder.set(same);
    holder.set({ a: 1 }); // equal, but another value: a change
    expect(listener.mock.calls).toEqual([[{ a: 1 }]]);
  });

  it("ends a subscription, and one function subscribed twice is two subscriptions", () => {
    const holder = cell("a");
    const heard: string[] = [];
    const listener = (value: string) => heard.push(value);
    const first = holder.subscribe(listener);
    holder.subscribe(listener);
    holder.set("b");
    first();
    first();
    holder.set("c");
    expect(heard).toEqual(["b", "b", "c"]);
  });

  it("a listener that fails does not keep the others from hearing", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const holder = cell(0);
    const heard: number[] = [];
    holder.subscribe(() => {
      throw new Error("broken view");
    });
    holder.subscribe((value) => heard.push(value));
    holder.set(1);
    expect(heard).toEqual([1]);
    expect(error).toHaveBeenCalledTimes(1);
  });

  it("a listener that sets the cell again leaves everyone with the newest value, never a stale one", () => {
    const holder = cell(0);
    const last: Record<string, number> = {};
    holder.subscribe((value) => {
      last["first"] = value;
      if (value === 1) holder.set(2);
    });
    holder.subscribe((value) => {
      last["second"] = value;
    });
    holder.set(1);
    expect(holder.get()).toBe(2);
    expect(last).toEqual({ first: 2, second: 2 });
  });

  it("a listener added while a value is delivered starts with the next value; one removed hears no more", () => {
    const holder = cell(0);
    const late: number[] = [];
    const removed: number[] = [];
    let stopOther = () => {};
    holder.subscribe(() => {
      stopOther();
      holder.subscribe((value) => late.push(value));
    });
    stopOther = holder.subscribe((value) => removed.push(value));
    holder.set(1);
    expect([late, removed]).toEqual([[], []]);
    holder.set(2);
    expect(late).toEqual([2]);
  });

  it("a read-only view follows the cell and has no setter", () => {
    const holder = cell("x");
    const view = readonly(holder);
    const heard: string[] = [];
    view.subscribe((value) => heard.push(value));
    holder.set("y");
    expect([view.get(), heard]).toEqual(["y", ["y"]]);
    expect("set" in view).toBe(false);
  });

  it("while held, cells change at once and tell their listeners once, of the last value, when the hold ends", () => {
    const a = cell(0);
    const b = cell("x");
    const sum = derived([a], () => a.get() * 10);
    const heard: string[] = [];
    a.subscribe((v) => heard.push(`a=${v}`));
    b.subscribe((v) => heard.push(`b=${v}`));
    sum.subscribe((v) => heard.push(`sum=${v}`));

    const outer = holdNotifications();
    const inner = holdNotifications();
    a.set(1);
    a.set(2);
    b.set("y");
    b.set("x"); // back to what its listeners know: nothing to tell
    expect([a.get(), sum.get(), heard]).toEqual([2, 20, []]);
    inner();
    expect(heard).toEqual([]);
    outer();
    outer(); // a second release changes nothing
    expect(heard).toEqual(["a=2", "sum=20"]);
    a.set(3);
    expect(heard).toEqual(["a=2", "sum=20", "a=3", "sum=30"]);
  });

});
