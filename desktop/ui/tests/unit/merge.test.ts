import { describe, expect, it } from "vitest";
import { deepEqual, mergeSnapshot } from "../../src/merge";

describe("deepEqual", () => {
  it.each([
    [{ a: [1, { b: 2 }] }, { a: [1, { b: 2 }] }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: 1, b: 2 }, { b: 2, a: 1 }, true],
    [[1, 2], [2, 1], false],
    [[], {}, false],
    [null, {}, false],
    [1, "1", false],
    [Number.NaN, Number.NaN, false],
  ])("%j vs %j", (a, b, equal) => {
    expect(deepEqual(a, b)).toBe(equal);
  });
});

describe("mergeSnapshot", () => {
  it("replaces only changed members and keeps the identity of the rest", () => {
    const routes = [{ name: "r1" }];
    const health = { r1: { ok: true } };
    const current = { routes, health, running: false, message: "x" };
    const next = mergeSnapshot(current, { routes: [{ name: "r1" }], health: { r1: { ok: false } }, running: true });
    expect(next.routes).toBe(routes);
    expect(next.health).toEqual({ r1: { ok: false } });
    expect(next.running).toBe(true);
    expect(next.message).toBe("x");
  });

  it("returns the same object when nothing changed", () => {
    const current = { a: [1], b: { c: 2 } };
    expect(mergeSnapshot(current, { a: [1], b: { c: 2 } })).toBe(current);
  });
});
