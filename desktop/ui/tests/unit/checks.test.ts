import { describe, expect, it } from "vitest";
import { observedResults } from "../../src/checks";

describe("observedResults", () => {
  const report = { via: "R", status: "done", summary: "未发现泄漏" };
  it.each([
    ["each check under its own name", { via: "R", generation: 3, ip: { ip: "5.6.7.8" }, fingerprint: { score: 1 }, platform: { targets: [] } },
      { reputation: { ip: "5.6.7.8" }, fingerprint: { score: 1 }, platform: { targets: [] } }],
    ["the browser check's report beside its opening record", { browser: { url: "http://127.0.0.1:1/t", via: "R", expected: "", report } },
      { browser: report }],
    ["the browser check's failure as an error report", { browser: { error: "浏览器泄漏检测超时。" } },
      { browser: { status: "error", summary: "浏览器泄漏检测超时。", via: "R" } }],
    ["an opening record alone leaves the snapshot's report in place", { browser: { url: "http://127.0.0.1:1/t", via: "R" } }, {}],
    ["names the page once guessed are not read", { reputation: { ip: "1.1.1.1" }, browser_check: report }, {}],
  ])("%s", (_, observation, expected) => {
    expect(observedResults(observation as Parameters<typeof observedResults>[0], "R")).toEqual(expected);
  });
});
