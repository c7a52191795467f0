import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { BRIDGE_KEY, BUILD_ID, baseSnapshot, distDir, browserSuite, openPage, screenshot, waitFor, whenReady } from "./harness.mjs";
import { runningSnapshot } from "./fixtures.mjs";

const suite = browserSuite();

// The entry is the one script index.html loads; every other script is a part fetched later.
function builtPage() {
  const assets = readdirSync(path.join(distDir, "assets")).sort();
  const html = readFileSync(path.join(distDir, "index.html"), "utf8");
  const entry = /<script\b[^>]*\bsrc="\.\/assets\/([^"]+)"/.exec(html)?.[1];
  const style = assets.find((f) => f.endsWith(".css"));
  return { assets, entry, style };
}

test("the built page is index.html, build.json and its assets, and the entry carries the build id", () => {
  const { assets, entry } = builtPage();
  assert.deepEqual(readdirSync(distDir).sort(), ["assets", "build.json", "index.html"]);
  assert.ok(assets.every((f) => /^[\w-]+\.(js|css|svg)$/.test(f)), assets.join());
  assert.ok(assets.some((f) => /^exit-monitor-[\w-]+\.js$/.test(f)), assets.join());
  assert.equal(assets.filter((f) => f.endsWith(".css")).length, 1);
  assert.equal(assets.filter((f) => f.endsWith(".svg")).length, 1);
  assert.deepEqual(JSON.parse(readFileSync(path.join(distDir, "build.json"), "utf8")), { build: "4491821f36" });
  assert.ok(assets.includes(entry), `${entry} among ${assets.join()}`);
  assert.ok(readFileSync(path.join(distDir, "assets", entry), "utf8").includes(BUILD_ID));
});

test("the first screen fetches only the entry and its style sheet; opening every view fetches every other asset", async () => {
  const { assets, entry, style } = builtPage();
  const t = await openPage(suite.browser, suite.server, { snapshot: runningSnapshot({ health: { 美国线路: { connection: "ok", ip: "198.51.100.9" } } }) });
  const served = new Map();
  t.page.on("response", (r) => {
    const name = /\/assets\/([^/?]+)$/.exec(new URL(r.url()).pathname)?.[1];
    if (name) served.set(name, r.status());
  });
  const fetched = new Set();
  t.page.on("request", (r) => {
    const name = /\/assets\/([^/?]+)$/.exec(new URL(r.url()).pathname)?.[1];
    if (name) fetched.add(name);
  });
  await whenReady(t);
  await t.page.getByRole("heading", { level: 1, name: "网络总览" }).waitFor();
  await new Promise((r) => setTimeout(r, 300));
  const atStart = await t.page.evaluate(() =>
    performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname.split("/").pop()),
  );
  assert.deepEqual(atStart.filter((f) => assets.includes(f)).sort(), [entry, style].sort());

  const nav = t.page.getByRole("navigation");
  // Whether the view's own part is first fetched when it opens (the settings pages share one).
  for (const [title, bringsPart] of [
    ["环境清理", true],
    ["代理", true],
    ["分流规则", false],
    ["应用出口", false],
    ["出口检测", true],
    ["连接与日志", true],
    ["设置", false],
  ]) {
    const scriptsBefore = [...fetched].filter((f) => f.endsWith(".js")).length;
    await nav.getByRole("button", { name: new RegExp(`^${title}`) }).click();
    await t.page.getByRole("heading", { level: 1, name: title }).waitFor();
    await t.page.locator(".view-loading").waitFor({ state: "detached" });
    const scriptsAfter = [...fetched].filter((f) => f.endsWith(".js")).length;
    assert.equal(scriptsAfter > scriptsBefore, bringsPart, `${title}: ${[...fetched].join()}`);
    if (title === "出口检测") {
      await t.page.getByRole("button", { name: "展开环境与出口诊断" }).click();
      await t.page.getByRole("region", { name: "出口安全监控" }).waitFor();
    }
  }
  await nav.getByRole("button", { name: /^网络总览/ }).click();
  await t.page.getByRole("button", { name: "查看网络拓扑" }).click();
  await t.page.getByRole("heading", { level: 1, name: "网络拓扑" }).waitFor();
  await waitFor(async () => assets.every((f) => fetched.has(f) || atStart.includes(f)));
  for (const f of assets) {
    if (!atStart.includes(f)) assert.equal(served.get(f), 200, f);
  }
  await t.finish();
});

describe("mounting under the policy", () => {
  for (const [version, footer, shot] of [
    ["0.15.45", "Tarvel 0.15.45 · Linux", "frame"],
    ["", "Tarvel 预览版 · Linux", "frame-preview"],
  ]) {
    test(`version ${JSON.stringify(version)} reads "${footer}" and reports one ui_mounted`, async () => {
      const t = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot({ version }) });
      const mounted = await waitFor(async () => {
        const list = await t.calls("ui_mounted");
        return list.length ? list : null;
      });
      const firstAt = (await t.calls())[0].at;
      assert.ok(mounted[0].at - firstAt <= 1500, `ui_mounted after ${mounted[0].at - firstAt} ms`);
      const { drawn_at: reportedDrawn, ...report } = mounted[0].args;
      assert.deepEqual(report, { ready: true, ui: BUILD_ID, version: footer });
      assert.equal(mounted[0].key, BRIDGE_KEY);
      assert.equal(await t.page.locator(".foot-version").textContent(), footer);
      assert.equal(await t.page.evaluate(() => window.__tarvelReady), true);
      // The first snapshot's moment on screen: after the page began loading, before the report.
      const [drawn, origin] = await t.page.evaluate(() => [window.__tarvelFirstDrawn, performance.timeOrigin]);
      assert.ok(Number.isInteger(drawn) && drawn >= Math.floor(origin) && drawn <= Date.now(), `${drawn} from ${origin}`);
      assert.equal(reportedDrawn, drawn);
      await new Promise((r) => setTimeout(r, 600));
      assert.equal((await t.calls("ui_mounted")).length, 1);
      // Later snapshots leave it as it was.
      assert.equal(await t.page.evaluate(() => window.__tarvelFirstDrawn), drawn);
      await screenshot(t.page, shot);
      await t.finish();
    });
  }
});
