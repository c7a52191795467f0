import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { waitFor } from "../browser/harness.mjs";
import { launchBrowser, listActions, openBridgePage, post, rawGet, screenshotDir, startBridge } from "./bridge.mjs";

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../src");
let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

// name: "text" pairs of one object literal of a page source file.
function sourceTable(file, name) {
  const text = readFileSync(path.join(src, file), "utf8");
  const block = new RegExp(`${name}[^{]*\\{([\\s\\S]*?)\\n\\};`).exec(text);
  assert.ok(block, `${name} in ${file}`);
  return Object.fromEntries([...block[1].matchAll(/^\s+(\w+): "([^"]*)",$/gm)].map((m) => [m[1], m[2]]));
}

function pages() {
  const text = readFileSync(path.join(src, "pages.ts"), "utf8");
  return [...text.matchAll(/\{ id: "(\w+)", title: "([^"]+)" \}/g)].map((m) => ({ id: m[1], title: m[2] }));
}

// A page that never gets ready says what it logged, and whether it took a snapshot at all.
const settled = (t) =>
  waitFor(() => t.page.evaluate(() => window.__tarvelReady === true), { timeout: 10000 }).catch(async (error) => {
    const state = await t.page
      .evaluate(() => JSON.stringify({ failed: window.__tarvelFailed ?? false, url: location.href }))
      .catch((e) => String(e));
    throw new Error(`${error.message}: the page is not ready (${state}); console: ${t.consoleErrors.join(" | ")}`);
  });
const readSettings = (bridge) => JSON.parse(readFileSync(bridge.settingsPath, "utf8"));
const snapshots = (bridge) => bridge.log().filter((line) => line.cmd === "snapshot");

test("the entry's actions are the page's: 99 names, their kinds and lanes, and a label each", () => {
  const rows = listActions();
  const names = rows.map((r) => r[0]);
  assert.equal(new Set(names).size, 99);
  const count = (kind) => rows.filter((r) => r[1] === kind).length;
  assert.deepEqual([count("query"), count("long"), count("quick")], [19, 28, 52]);
  for (const row of rows) assert.equal(row.length, row[1] === "long" ? 3 : 2, row.join(" "));
  const lanes = Object.fromEntries(rows.filter((r) => r[1] === "long").map((r) => [r[0], r[2]]));
  assert.deepEqual(lanes, sourceTable("actions.ts", "LONG_TASK_LANES"));
  assert.deepEqual(Object.keys(sourceTable("actions.ts", "ACTION_LABELS")).sort(), [...names].sort());
});

test("the page comes up against the real backend, and every page is shown", async () => {
  const bridge = await startBridge();
  const t = await openBridgePage(browser, bridge);
  try {
    await settled(t);
    await waitFor(() => bridge.log().some((line) => line.cmd === "ui_mounted"), { timeout: 25000 });
    const first = snapshots(bridge)[0];
    assert.deepEqual(first.args, { revisions: [] });
    assert.equal(first.ok, true);
    assert.equal(first.result.ui_build, "4491821f36");
    assert.equal(first.result.core_available, true, "the staged core is found as the installed program finds its own");
    const mounted = bridge.log().find((line) => line.cmd === "ui_mounted");
    const { drawn_at: drawnAt, ...report } = mounted.args;
    assert.deepEqual(report, { ready: true, ui: "4491821f36", version: "Tarvel 0.15.45 · Linux" });
    assert.equal(drawnAt, await t.page.evaluate(() => window.__tarvelFirstDrawn));
    assert.equal(mounted.ok, true);
    assert.equal(mounted.result, null);

    assert.deepEqual(await t.page.evaluate(() => window.tarvel.call("Logs")), { ok: false, error: "未知操作" });
    mkdirSync(screenshotDir, { recursive: true });
    for (const { id, title } of pages()) {
      await t.page.getByRole("navigation").getByRole("button", { name: new RegExp(`^${title}`) }).click();
      await t.page.waitForTimeout(200);
      await t.page.screenshot({ path: path.join(screenshotDir, `harness-${id}.png`) });
    }
    assert.deepEqual(t.consoleErrors, []);
  } finally {
    assert.deepEqual(await t.finish(), []);
    await bridge.stop();
  }
});

test("a node and a route through it, saved in the page's editors, reach settings.json and the overview", async () => {
  const bridge = await startBridge();
  const t = await openBridgePage(browser, bridge);
  try {
    await settled(t);
    const revision = () => t.page.evaluate(() => window.tarvel.snapshot().then((s) => s.config_revision));
    const start = await revision();

    await t.page.getByRole("navigation").getByRole("button", { name: /^代理/ }).click();
    await t.page.getByRole("button", { name: "添加节点", exact: true }).click();
    const dialog = t.page.getByRole("dialog", { name: "添加节点" });
    await dialog.waitFor();
    await dialog.getByLabel("名称").fill("东京 A");
    await dialog.getByLabel("类型").selectOption("socks5");
    await dialog.getByLabel("服务器").fill("127.0.0.1");
    await dialog.getByLabel("端口").fill("1080");
    await dialog.getByLabel("用户名").fill("alice");
    await dialog.getByLabel("密码").fill("s3cret-Pa55");
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });
    await waitFor(async () => (await revision()) === start + 1, { timeout: 5000 });
    assert.equal(await revision(), start + 1);
    const saved = readFileSync(bridge.settingsPath, "utf8");
    assert.equal(saved.includes("s3cret-Pa55"), false, "the password is not kept in the clear");
    assert.equal(readSettings(bridge).nodes["东京 A"].server, "127.0.0.1");

    const changed = t.scripts.filter((s) => s.includes("tarvel-changed"));
    assert.ok(changed.length > 0, "tarvel-changed reached the page");
    for (const script of changed) {
      assert.match(script, /^window\.dispatchEvent\(new CustomEvent\(\.\.\.JSON\.parse\(".*"\)\)\)$/);
      assert.equal(script.includes("<"), false);
    }

    // The route editor offers the saved node from the snapshot.
    await t.page.getByRole("navigation").getByRole("button", { name: /^网络总览/ }).click();
    await t.page.getByRole("button", { name: "新建链路" }).click();
    const editor = t.page.getByRole("dialog", { name: "新建链路" });
    await editor.waitFor();
    await editor.getByLabel("名称").fill("经东京");
    await editor.getByRole("combobox", { name: /^出口/ }).selectOption("node:东京 A");
    mkdirSync(screenshotDir, { recursive: true });
    await t.page.screenshot({ path: path.join(screenshotDir, "harness-route-editor.png") });
    await editor.getByRole("button", { name: "保存链路" }).click();
    await editor.waitFor({ state: "detached" });
    await waitFor(async () => (await revision()) === start + 2, { timeout: 5000 });
    assert.equal(await revision(), start + 2);
    const saves = bridge.log().filter((line) => line.cmd === "call" && line.args.action === "save_route");
    assert.deepEqual(saves.map((line) => line.result), [{ ok: true, value: null }]);
    await t.page.getByRole("main").getByText("经东京").first().waitFor({ timeout: 5000 });
    await t.page.screenshot({ path: path.join(screenshotDir, "harness-home-route.png") });
    assert.deepEqual(readSettings(bridge).routes.map((r) => [r.name, r.exit]), [["经东京", "东京 A"]]);
    assert.deepEqual(t.consoleErrors, []);
  } finally {
    assert.deepEqual(await t.finish(), []);
    await bridge.stop();
  }
});

test("file dialogs answer --dialog-answer, or are cancelled without it", async () => {
  const passphrase = { passphrase: "eight chars", confirmation: "eight chars" };
  const call = (bridge) =>
    post(bridge, "/bridge", { key: bridge.key, cmd: "call", args: { action: "export_settings_transfer", payload: passphrase } });
  const target = path.join(mkdtempSync(path.join(os.tmpdir(), "tarvel-dialog-")), "out.json");
  const answered = await startBridge({ args: ["--dialog-answer", target] });
  try {
    const reply = JSON.parse((await call(answered)).body);
    assert.equal(reply.ok, true);
    assert.equal(reply.result.ok, true, JSON.stringify(reply));
    assert.ok(existsSync(target), "the export went to the answered path");
  } finally {
    await answered.stop();
    rmSync(path.dirname(target), { recursive: true, force: true });
  }
  const cancelled = await startBridge();
  try {
    assert.deepEqual(JSON.parse((await call(cancelled)).body), { ok: true, result: { ok: true, value: { cancelled: true } } });
  } finally {
    await cancelled.stop();
  }
});

test("--stand-ins scripts the neighbours; without it they answer neutrally", async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tarvel-stand-ins-"));
  const file = path.join(dir, "stand-ins.json");
  writeFileSync(file, JSON.stringify({ seed: { engine: { core_running: true } } }));
  const snapshot = async (bridge) => JSON.parse((await post(bridge, "/bridge", { key: bridge.key, cmd: "snapshot", args: { revisions: [] } })).body);
  for (const [args, running] of [[["--stand-ins", file], true], [[], false]]) {
    const bridge = await startBridge({ args });
    try {
      const reply = await snapshot(bridge);
      assert.equal(reply.ok, true);
      assert.equal(reply.result.running, running);
    } finally {
      await bridge.stop();
    }
  }
  rmSync(dir, { recursive: true, force: true });
});

test("a wrong key is refused with 403 and runs nothing; SIGTERM ends the bridge", async () => {
  const bridge = await startBridge();
  try {
    for (const body of [{ key: "x".repeat(20), cmd: "snapshot", args: { revisions: [] } }, { cmd: "call", args: { action: "stop" } }, "not json"]) {
      const reply = await post(bridge, "/bridge", body);
      assert.equal(reply.status, 403);
    }
    assert.deepEqual(bridge.log(), []);
    const good = await post(bridge, "/bridge", { key: bridge.key, cmd: "window_hidden", args: {} });
    assert.deepEqual([good.status, JSON.parse(good.body)], [200, { ok: true, result: false }]);
  } catch (error) {
    await bridge.stop();
    throw error;
  }
  assert.equal(await bridge.terminate(), 0);
});

test("a key holding the characters a replacement text reads as patterns reaches the page intact", async () => {
  const key = "k$&y$$z1$<2>3(4)5{6}";
  const bridge = await startBridge({ args: ["--key", key] });
  const t = await openBridgePage(browser, bridge);
  try {
    assert.equal(bridge.key, key);
    await settled(t);
    assert.equal(snapshots(bridge)[0].ok, true);
    assert.deepEqual(await t.page.evaluate(() => window.tarvel.call("Logs")), { ok: false, error: "未知操作" });
    assert.ok(bridge.log().some((line) => line.cmd === "call" && line.args.action === "Logs"), "the call ran in the backend");
  } finally {
    assert.deepEqual(await t.finish(), []);
    await bridge.stop();
  }
});

test("a page hidden to the tray asks for no snapshot until it is shown", async () => {
  const bridge = await startBridge({ args: ["--start-hidden"] });
  const t = await openBridgePage(browser, bridge);
  try {
    await t.page.waitForLoadState("load");
    assert.equal(await t.page.evaluate(() => window.tarvel.windowHidden()), true);
    await t.page.waitForTimeout(3000);
    assert.deepEqual(snapshots(bridge), []);
    const shown = Date.now();
    await post(bridge, "/control", { hidden: false });
    await waitFor(() => snapshots(bridge).length > 0, { timeout: 1000 });
    assert.ok(Date.now() - shown <= 1000);
  } finally {
    assert.deepEqual(await t.finish(), []);
    await bridge.stop();
  }
});

test("an event raised through the window host reaches a page listener intact", async () => {
  const bridge = await startBridge();
  const t = await openBridgePage(browser, bridge);
  try {
    await settled(t);
    await t.page.evaluate(() => {
      window.__progress = [];
      window.addEventListener("tarvel-check-progress", (e) => window.__progress.push(e.detail));
    });
    const detail = { id: "x", update: "</script>中" };
    await post(bridge, "/control", { emit: "tarvel-check-progress", detail });
    await waitFor(() => t.page.evaluate(() => window.__progress.length === 1));
    assert.deepEqual(await t.page.evaluate(() => window.__progress), [detail]);
  } finally {
    assert.deepEqual(await t.finish(), []);
    await bridge.stop();
  }
});

test("the page folder is served with its policy and nothing outside it", async () => {
  const bridge = await startBridge();
  try {
    const index = await rawGet(bridge, "/");
    assert.equal(index.status, 200);
    assert.match(index.headers["content-security-policy"], /default-src 'self'/);
    assert.match(index.headers["content-type"], /^text\/html/);
    assert.match(index.body, /<div id="root">|<script/);
    for (const where of ["/nope.js", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/assets/%2e%2e/%2e%2e/../data/settings.json",
                         "/assets", "/index.html%00"]) {
      assert.equal((await rawGet(bridge, where)).status, 404, where);
    }
  } finally {
    await bridge.stop();
  }
});
