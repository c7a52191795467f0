import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { baseSnapshot, browserSuite, openPage, pushEvent, screenshot, waitFor, whenReady } from "./harness.mjs";

const suite = browserSuite();

const ready = whenReady;
const storage = (t, key) => t.page.evaluate((k) => localStorage.getItem(k), key);

describe("quit request", () => {
  for (const [running, text] of [
    [false, "关闭桌面程序和托盘图标。"],
    [true, "退出会停止全部链路，应用可能恢复直连。"],
  ]) {
    test(`with the core ${running ? "running" : "stopped"}`, async () => {
      const t = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot({ running }) });
      await ready(t);
      await pushEvent(t.page, "tarvel-quit-request");
      const dialog = t.page.getByRole("dialog", { name: "退出 Tarvel？" });
      await dialog.waitFor();
      assert.equal(await dialog.getByText(text).count(), 1);
      if (running) await screenshot(t.page, "quit-confirm");
      await dialog.getByRole("button", { name: "退出", exact: true }).click();
      await waitFor(async () => (await t.actions("quit")).length === 1);
      assert.deepEqual(await t.actions(), [{ action: "quit", payload: {} }]);
      assert.equal(await dialog.count(), 0);
      await t.finish();
    });
  }
});

test("a declined local update is stored and not prompted again; accepting restarts", async () => {
  const snapshot = baseSnapshot({ update_available: true, update_revision: "r7" });
  const t = await openPage(suite.browser, suite.server, { snapshot });
  const prompt = t.page.getByRole("dialog", { name: "发现新版本" });
  await prompt.getByText("现在重启 Tarvel 以应用更新？").waitFor();
  await screenshot(t.page, "update-prompt");
  await prompt.getByRole("button", { name: "取消" }).click();
  assert.equal(await storage(t, "tarvel.dismissedUpdate.desktop"), "desktop:r7");
  await t.page.reload();
  await ready(t);
  await new Promise((r) => setTimeout(r, 1200));
  assert.equal(await prompt.count(), 0);
  assert.deepEqual(await t.actions(), []);

  await t.setFake({ snapshot: { ...snapshot, update_revision: "r8" } });
  await prompt.getByRole("button", { name: "确定" }).click();
  await waitFor(async () => (await t.actions("restart")).length === 1);
  assert.deepEqual(await t.actions(), [{ action: "restart", payload: {} }]);
  await t.finish();
});

test("theme: the stored one before the first reply, then the application's", async () => {
  const t = await openPage(suite.browser, suite.server, {
    storage: { "tarvel.theme": "dark" },
    snapshotDelay: 800,
    snapshot: baseSnapshot({ ui_preferences: { theme: "pink" } }),
  });
  assert.equal(await t.page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
  assert.equal(await t.page.evaluate(() => window.__tarvelReady === true), false);
  await screenshot(t.page, "theme-dark");
  await ready(t);
  await waitFor(() => t.page.evaluate(() => document.documentElement.getAttribute("data-theme") === "pink"));
  assert.equal(await storage(t, "tarvel.theme"), "pink");
  await screenshot(t.page, "theme-pink");
  await t.finish();
});

test("sidebar width: clamped to the window, saved 350 ms after a change, retried twice 750 ms apart", async () => {
  const t = await openPage(suite.browser, suite.server, {
    clock: true,
    viewport: { width: 1000, height: 700 },
    snapshot: baseSnapshot({ ui_preferences: { sidebar_width: 400 } }),
    replies: { save_ui_preferences: { ok: false, error: "写入失败" } },
  });
  await t.page.clock.runFor(200);
  assert.equal(await storage(t, "tarvel.sidebarWidth"), "320");
  assert.equal((await t.actions("save_ui_preferences")).length, 0);

  await t.page.setViewportSize({ width: 850, height: 700 });
  await waitFor(async () => (await storage(t, "tarvel.sidebarWidth")) === "250");
  const resizedAt = await t.page.evaluate(() => Date.now());
  await t.page.clock.runFor(3000);
  const saves = (await t.calls("call")).filter((c) => c.args.action === "save_ui_preferences");
  assert.deepEqual(saves.map((c) => c.args.payload), [{ sidebar_width: 250 }, { sidebar_width: 250 }, { sidebar_width: 250 }]);
  assert.deepEqual(saves.map((c) => c.at - resizedAt), [350, 1100, 1850]);

  await t.page.setViewportSize({ width: 700, height: 700 });
  await waitFor(async () => (await storage(t, "tarvel.sidebarWidth")) === "168");
  await t.finish();
});

test("a view that fails to render shows its failure and writes the record; another page clears it", async () => {
  const nodes = [
    { name: "甲", server: "a.example", subscription: "", excluded: "", retained: false, type: "socks5" },
    { name: "乙", server: "b.example", subscription: "", excluded: "", retained: false, type: "socks5" },
  ];
  const t = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot({ nodes }) });
  // The node list sorts with a collator; one that throws makes that view fail to render.
  await t.page.evaluate(() => {
    Object.defineProperty(Intl.Collator.prototype, "compare", {
      get: () => () => {
        throw new Error("collation failed");
      },
    });
  });
  await ready(t);
  await t.page.getByRole("navigation").getByRole("button", { name: /^代理/ }).click();
  await t.page.getByText("此页面显示出错").waitFor();
  assert.equal(await t.page.getByRole("button", { name: "重新加载此页" }).count(), 1);
  assert.equal(await t.page.getByRole("heading", { level: 1 }).textContent(), "代理");
  const records = await Promise.all(t.consoleErrors.map((m) => m.args?.()[0]?.jsonValue()));
  const record = records.find((r) => r && r.type === "caught");
  assert.ok(record, JSON.stringify(records));
  assert.deepEqual(Object.keys(record), ["type", "message", "componentStack", "stack"]);
  assert.equal(record.message, "collation failed");
  assert.ok(record.componentStack.length > 0);
  assert.equal(await t.page.evaluate(() => window.__tarvelFailed === undefined), true);
  await screenshot(t.page, "view-failure");
  const before = t.consoleErrors.length;
  await t.page.evaluate(() => void Promise.reject(new Error("lost reply")));
  const rejection = await waitFor(async () => {
    const logged = await Promise.all(t.consoleErrors.slice(before).map((m) => m.args?.()[0]?.jsonValue()));
    return logged.find((r) => r?.type === "unhandledrejection");
  });
  assert.equal(rejection.message, "lost reply");
  await t.page.getByRole("navigation").getByRole("button", { name: "设置" }).click();
  assert.equal(await t.page.getByText("此页面显示出错").count(), 0);
  await t.finish({ allowConsoleErrors: true });
});

test("a failure of the whole page shows its screen, from which routes can still be stopped and the app quit", async () => {
  const snapshot = baseSnapshot({ running: true, traffic: { upload_rate: 1500, download_rate: 2500, upload_total: 4096, download_total: 8192, sample_time: 1 } });
  // The first reply comes after the formatter below is replaced.
  const t = await openPage(suite.browser, suite.server, { snapshot, snapshotDelay: 400 });
  // The sidebar's traffic panel formats numbers; a formatter that throws breaks the frame itself.
  await t.page.evaluate(() => {
    Number.prototype.toFixed = () => {
      throw new Error("format failed");
    };
  });
  await t.page.getByText("界面显示出错").waitFor();
  assert.equal(await t.page.getByText("format failed").count(), 1);
  assert.deepEqual(await t.page.evaluate(() => [window.__tarvelFailed, window.__tarvelReady]), [true, false]);
  await screenshot(t.page, "app-failure");
  await t.page.getByRole("button", { name: "停止全部链路" }).click();
  await t.page.getByText("链路已停止。").waitFor();
  await pushEvent(t.page, "tarvel-quit-request");
  await t.page.getByText("退出会停止全部链路，应用可能恢复直连。").waitFor();
  await t.page.getByRole("button", { name: "确认退出" }).click();
  await waitFor(async () => (await t.actions("quit")).length === 1);
  assert.deepEqual((await t.actions()).map((a) => [a.action, a.payload]), [["stop", {}], ["quit", {}]]);
  const records = await Promise.all(t.consoleErrors.map((m) => m.args?.()[0]?.jsonValue()));
  assert.ok(records.some((r) => r?.type === "caught" && r.message === "format failed"), JSON.stringify(records));
  await t.finish({ allowConsoleErrors: true });
});
