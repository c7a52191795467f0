import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { BRIDGE_KEY, BUILD_ID, baseSnapshot, distDir, browserSuite, openPage, screenshot, waitFor } from "./harness.mjs";

const suite = browserSuite();

test("the built page is exactly the six embedded files, and the entry carries the build id", () => {
  const assets = readdirSync(path.join(distDir, "assets")).sort();
  assert.deepEqual(readdirSync(distDir).sort(), ["assets", "build.json", "index.html"]);
  assert.equal(assets.length, 4);
  assert.ok(assets.some((f) => /^exit-monitor-[\w-]+\.js$/.test(f)), assets.join());
  assert.equal(assets.filter((f) => f.endsWith(".css")).length, 1);
  assert.equal(assets.filter((f) => f.endsWith(".svg")).length, 1);
  assert.deepEqual(JSON.parse(readFileSync(path.join(distDir, "build.json"), "utf8")), { build: "4491821f36" });
  const entry = assets.find((f) => f.endsWith(".js") && !f.startsWith("exit-monitor-"));
  assert.ok(readFileSync(path.join(distDir, "assets", entry), "utf8").includes(BUILD_ID));
});

describe("mounting under the policy", () => {
  for (const [version, footer, shot] of [
    ["0.15.45", "Tarvel 0.15.45 · Windows", "frame"],
    ["", "Tarvel 预览版 · Windows", "frame-preview"],
  ]) {
    test(`version ${JSON.stringify(version)} reads "${footer}" and reports one ui_mounted`, async () => {
      const t = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot({ version }) });
      const mounted = await waitFor(async () => {
        const list = await t.calls("ui_mounted");
        return list.length ? list : null;
      });
      const firstAt = (await t.calls())[0].at;
      assert.ok(mounted[0].at - firstAt <= 1500, `ui_mounted after ${mounted[0].at - firstAt} ms`);
      assert.deepEqual(mounted[0].args, { ready: true, ui: BUILD_ID, version: footer });
      assert.equal(mounted[0].key, BRIDGE_KEY);
      assert.equal(await t.page.locator(".foot-version").textContent(), footer);
      assert.equal(await t.page.evaluate(() => window.__tarvelReady), true);
      await new Promise((r) => setTimeout(r, 600));
      assert.equal((await t.calls("ui_mounted")).length, 1);
      await screenshot(t.page, shot);
      await t.finish();
    });
  }
});
