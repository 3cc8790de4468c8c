import { describe, expect, it } from "vitest";
import { cell } from "./cell";
import { derived, sameItems } from "./derived";

describe("derived", () => {
  it("unfollowed, computes only when read and only when a source changed", () => {
    const a = cell(1);
    const b = cell(10);
    let computed = 0;
    const sum = derived([a, b], () => {
      computed++;
      return a.get() + b.get();
    });
    expect(computed).toBe(1);
    for (let i = 0; i < 5; i++) a.set(i);
    expect(computed).toBe(1);
    expect(sum.get()).toBe(14);
    expect(sum.get()).toBe(14);
    expect(computed).toBe(2);
  });

  it("followed, recomputes on every change and tells only of different values", () => {
    const list = cell<number[]>([1, 2, 3]);
    const limit = cell(2);
    const small = derived([list, limit], () => list.get().filter((n) => n <= limit.get()), sameItems);
    const heard: number[][] = [];
    const stop = small.subscribe((value) => heard.push(value));
    list.set([1, 2, 3, 4]); // same result: nobody hears
    limit.set(3);
    list.set([0]);
    expect(heard).toEqual([[1, 2, 3], [0]]);
    stop();
    list.set([0, 1]);
    expect(heard).toHaveLength(2);
    expect(small.get()).toEqual([0, 1]);
  });

  it("keeps the same value while equal, so followers can compare old and new", () => {
    const source = cell({ n: 1 });
    const view = derived([source], () => [source.get().n], sameItems);
    const first = view.get();
    source.set({ n: 1 });
    expect(view.get()).toBe(first);
    source.set({ n: 2 });
    expect(view.get()).not.toBe(first);
  });

  it("stops following its sources when the last follower leaves", () => {
    const source = cell(0);
    let computed = 0;
    const view = derived([source], () => {
      computed++;
      return source.get();
    });
    const stopA = view.subscribe(() => {});
    const stopB = view.subscribe(() => {});
    stopA();
    stopA();
    source.set(1);
    const whileFollowed = computed;
    stopB();
    source.set(2);
    source.set(3);
    expect(computed).toBe(whileFollowed);
    expect(view.get()).toBe(3);
  });
});
