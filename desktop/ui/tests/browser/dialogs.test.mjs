import { test } from "node:test";
import assert from "node:assert/strict";
import { baseSnapshot, browserSuite, openPage, pushEvent, screenshot, waitFor, whenReady } from "./harness.mjs";
import { TRACE } from "./fixtures.mjs";

const suite = browserSuite();

const ready = whenReady;
const goTo = (t, title) => t.page.getByRole("navigation").getByRole("button", { name: new RegExp(`^${title}`) }).click();
const local = (name, extra = {}) => ({ name, display_name: name, type: "socks5", server: `${name}.example`, port: 1080, subscription: "", retained: false, excluded: "", roles: [], group_id: "", authenticated: true, ...extra });
const lastAction = async (t, name) => (await t.actions(name)).at(-1)?.payload;

test("editing a node sends its original name and no password; clearing the account sends clear_auth", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot({ nodes: [local("A")] }) });
  await ready(t);
  await goTo(t, "代理");
  for (const clear of [false, true]) {
    await t.page.getByRole("button", { name: "节点菜单 A" }).click();
    await t.page.getByRole("menuitem", { name: "编辑" }).click();
    const dialog = t.page.getByRole("dialog", { name: "编辑节点" });
    await dialog.waitFor();
    if (!clear) await screenshot(t.page, "dialog-node");
    await dialog.getByLabel("服务器").fill("a2.example");
    if (clear) await dialog.getByLabel("清除原账号和密码").check();
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });
    const payload = await lastAction(t, "save_node");
    assert.equal(payload.original, "A");
    assert.equal(payload.server, "a2.example");
    assert.equal("password" in payload, false);
    assert.equal(payload.clear_auth, clear ? true : undefined);
  }
  await t.finish();
});

test("copying a node takes the first unused copy name and sends copy_from without original", async () => {
  const t = await openPage(suite.browser, suite.server, { snapshot: baseSnapshot({ nodes: [local("A"), local("A 副本")] }) });
  await ready(t);
  await goTo(t, "代理");
  await t.page.getByRole("button", { name: "节点菜单 A", exact: true }).click();
  await t.page.getByRole("menuitem", { name: "复制为新节点…" }).click();
  const dialog = t.page.getByRole("dialog", { name: "复制节点" });
  assert.equal(await dialog.getByLabel("名称").inputValue(), "A 副本 2");
  await dialog.getByRole("button", { name: "保存" }).click();
  await waitFor(async () => (await t.actions("save_node")).length === 1);
  const payload = await lastAction(t, "save_node");
  assert.equal(payload.copy_from, "A");
  assert.equal(payload.name, "A 副本 2");
  assert.equal(payload.server, "A.example");
  assert.equal("original" in payload, false);
  await t.finish();
});

test("the route editor offers the first free port, refuses exit-only without an IP, and saves the route's keys", async () => {
  const snapshot = baseSnapshot({
    nodes: [local("A"), local("B")],
    routes: [
      { name: "r1", port: 7901 },
      { name: "r2", port: "7902" },
    ],
    smart_routing: { port: 7903, rules: [] },
  });
  const t = await openPage(suite.browser, suite.server, { snapshot });
  await ready(t);
  await t.page.getByRole("button", { name: "新建链路" }).click();
  const dialog = t.page.getByRole("dialog", { name: "新建链路" });
  assert.equal(await dialog.getByLabel("端口").inputValue(), "7904");
  await dialog.getByLabel("名称").fill("经 B 出口");
  await dialog.getByRole("combobox", { name: /^前置/ }).selectOption("node:A");
  await dialog.getByRole("combobox", { name: /^出口/ }).selectOption("node:B");
  await dialog.getByLabel("全部走出口").check();
  await screenshot(t.page, "dialog-route");
  await dialog.getByRole("button", { name: "保存链路" }).click();
  await dialog.getByText("开启「全部走出口」需要填写预期公网 IP。").waitFor();
  assert.deepEqual(await t.actions("save_route"), []);
  await dialog.getByLabel("全部走出口").uncheck();
  await dialog.getByRole("button", { name: "保存链路" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(await lastAction(t, "save_route"), {
    name: "经 B 出口",
    port: 7904,
    expected: "",
    chain: ["A", "B"],
    pools: [],
    mode: "自定义链路",
    exit_only: false,
  });
  await t.finish();
});

test("settings transfer export needs eight characters twice and sends both", async () => {
  const t = await openPage(suite.browser, suite.server);
  await ready(t);
  await goTo(t, "设置");
  await t.page.getByRole("button", { name: "导出完整配置" }).click();
  const dialog = t.page.getByRole("dialog", { name: "导出完整配置" });
  const saveButton = dialog.getByRole("button", { name: "选择保存位置" });
  await dialog.getByLabel("密码", { exact: true }).fill("1234567");
  await dialog.getByLabel("确认密码").fill("1234567");
  assert.equal(await saveButton.isDisabled(), true);
  await dialog.getByLabel("密码", { exact: true }).fill("八个中文字符组成");
  await dialog.getByLabel("确认密码").fill("八个中文字符组合");
  await dialog.getByText("两次输入的密码不一致。").waitFor();
  assert.equal(await saveButton.isDisabled(), true);
  await dialog.getByLabel("确认密码").fill("八个中文字符组成");
  assert.equal(await saveButton.isDisabled(), false);
  await screenshot(t.page, "dialog-transfer-export");
  await saveButton.click();
  await waitFor(async () => (await t.actions("export_settings_transfer")).length === 1);
  assert.deepEqual(await lastAction(t, "export_settings_transfer"), { passphrase: "八个中文字符组成", confirmation: "八个中文字符组成" });
  await t.finish();
});

test("settings transfer import: preview summary, cancel with the token on closing, apply on confirming", async () => {
  const replies = {
    import_settings_transfer: [
      { ok: true, value: { token: "tok-1" } },
      { ok: true, value: { routes: 2, nodes: 9, subscriptions: 1, profiles: 0, cloud_devices: 1 } },
      { ok: true, value: null },
    ],
  };
  const t = await openPage(suite.browser, suite.server, { replies });
  await ready(t);
  await goTo(t, "设置");
  for (const finish of ["close", "page", "apply"]) {
    await goTo(t, "设置");
    // On closing, the cancel reply is held: the step goes out while the dialog is still there.
    const turn = structuredClone(replies.import_settings_transfer);
    if (finish === "close") turn[2] = "hold";
    await t.page.evaluate((r) => (window.__fake.replies.import_settings_transfer = r), turn);
    await t.page.getByRole("button", { name: "导入完整配置" }).click();
    const dialog = t.page.getByRole("dialog", { name: "导入完整配置" });
    await dialog.getByLabel("密码").fill("correct horse");
    await dialog.getByRole("button", { name: "下一步" }).click();
    await dialog.getByText("导入将替换当前全部配置。替换前会自动备份。").waitFor();
    if (finish === "close") {
      await screenshot(t.page, "dialog-transfer-import");
      await dialog.getByRole("button", { name: "关闭" }).click();
      await waitFor(async () => (await t.actions("import_settings_transfer")).length === 3);
      assert.equal(await dialog.count(), 1);
      await t.page.evaluate(() => window.__fake.held.import_settings_transfer({ ok: true, value: null }));
      await dialog.waitFor({ state: "detached" });
    } else if (finish === "page") {
      // The tray's route item changes page under the open dialog.
      await pushEvent(t.page, "tarvel-routes");
      await dialog.waitFor({ state: "detached" });
      await waitFor(async () => (await t.actions("import_settings_transfer")).length === 6);
    } else {
      await dialog.getByRole("button", { name: "确认替换" }).click();
      await dialog.waitFor({ state: "detached" });
    }
  }
  const steps = (await t.actions("import_settings_transfer")).map((a) => a.payload);
  assert.deepEqual(steps, [
    { step: "pick" },
    { step: "preview", token: "tok-1", passphrase: "correct horse" },
    { step: "cancel", token: "tok-1" },
    { step: "pick" },
    { step: "preview", token: "tok-1", passphrase: "correct horse" },
    { step: "cancel", token: "tok-1" },
    { step: "pick" },
    { step: "preview", token: "tok-1", passphrase: "correct horse" },
    { step: "apply", token: "tok-1", confirmed: true },
  ]);
  await t.finish();
});

test("template export sends include_secrets as a boolean; a null reply reads as cancelled", async () => {
  const t = await openPage(suite.browser, suite.server, { replies: { network_trace: { ok: true, value: TRACE } } });
  await ready(t);
  await t.page.getByRole("button", { name: "查看网络拓扑" }).click();
  await t.page.getByRole("button", { name: "导出网络模板" }).click();
  const dialog = t.page.getByRole("dialog", { name: "导出网络模板" });
  await dialog.getByRole("button", { name: "导出" }).click();
  await dialog.getByText("已取消导出").waitFor();
  await screenshot(t.page, "dialog-template");
  await dialog.getByLabel("包含节点账号密码").check();
  await dialog.getByRole("button", { name: "导出" }).click();
  await waitFor(async () => (await t.actions("export_template")).length === 2);
  assert.deepEqual((await t.actions("export_template")).map((a) => a.payload), [
    { source: "tarvel", include_secrets: false },
    { source: "tarvel", include_secrets: true },
  ]);
  await t.finish();
});

test("with nothing set up, the master switch opens the subscription dialog and the import leads to the route editor", async () => {
  const t = await openPage(suite.browser, suite.server, { replies: { subscribe: { ok: true, value: { first_node: "n2" } } } });
  await ready(t);
  await t.page.getByRole("switch", { name: "系统代理" }).click();
  const dialog = t.page.getByRole("dialog", { name: "添加代理订阅" });
  assert.equal(await dialog.getByLabel("订阅地址").getAttribute("type"), "password");
  await screenshot(t.page, "dialog-subscription");
  await t.setFake({ snapshot: baseSnapshot({ config_revision: 4, nodes: [local("n1", { subscription: "s1" }), local("n2", { subscription: "s1" })] }) });
  await dialog.getByLabel("订阅地址").fill("https://sub.example/link");
  await dialog.getByRole("button", { name: "下载并导入" }).click();
  const editor = t.page.getByRole("dialog", { name: "新建链路" });
  await editor.getByRole("button", { name: "保存链路" }).waitFor();
  assert.equal(await editor.getByRole("combobox", { name: /^出口/ }).inputValue(), "node:n2");
  assert.deepEqual(await lastAction(t, "subscribe"), { name: "", url: "https://sub.example/link" });
  await t.finish();
});

test("a cloud check that needs Mihomo asks to install it and sends the check again with the target", async () => {
  const target = "5f".repeat(32);
  const prompt = { install_required: true, version: "v1.19.31", path: "~/.local/bin/mihomo", destination: "ops@203.0.113.5", install_target: target };
  const t = await openPage(suite.browser, suite.server, {
    snapshot: baseSnapshot({ nodes: [local("A")] }),
    replies: { check_cloud: [{ ok: true, value: prompt }, { ok: true, value: { detail: "已安装" } }] },
  });
  await ready(t);
  await t.page.getByRole("tab", { name: /^云端设备/ }).click();
  await t.page.getByRole("button", { name: "添加云端设备" }).click();
  const dialog = t.page.getByRole("dialog", { name: "添加云端设备" });
  assert.equal(await dialog.getByLabel("端口", { exact: true }).inputValue(), "22");
  await dialog.getByLabel("主机").fill("203.0.113.5");
  await dialog.getByLabel("用户").fill("ops");
  await screenshot(t.page, "dialog-cloud");
  await dialog.getByRole("button", { name: "检测" }).click();
  const ask = t.page.getByRole("dialog", { name: "安装 Mihomo？" });
  await ask.waitFor();
  for (const part of ["v1.19.31", "ops@203.0.113.5", "~/.local/bin/mihomo"]) {
    assert.equal(await ask.getByText(part, { exact: false }).count(), 1, part);
  }
  await ask.getByRole("button", { name: "安装并检测" }).click();
  await waitFor(async () => (await t.actions("check_cloud")).length === 2);
  const [first, second] = (await t.actions("check_cloud")).map((a) => a.payload);
  assert.equal(first.install_target, undefined);
  assert.deepEqual(second, { ...first, install_target: target });
  assert.equal(first.port, 22);
  assert.equal(first.proxy_port, 7900);
  await t.finish();
});

test("routing edits stay in the draft until saved; a new rule goes to the top", async () => {
  const snapshot = baseSnapshot({
    routes: [{ name: "r1", port: 7901 }],
    smart_routing: { port: 7900, rules: [{ kind: "DOMAIN", value: "old.example", target: "r1", category: "claude" }], categories: [] },
  });
  const t = await openPage(suite.browser, suite.server, { snapshot });
  await ready(t);
  await goTo(t, "分流规则");
  await t.page.getByRole("button", { name: "添加规则" }).click();
  await t.page.getByLabel("规则内容").fill("  new.example ");
  await t.page.getByRole("button", { name: "保存规则" }).click();
  await screenshot(t.page, "dialog-routing");
  assert.deepEqual(await t.actions("save_routing"), []);
  await t.page.getByRole("button", { name: "保存分流规则" }).click();
  await waitFor(async () => (await t.actions("save_routing")).length === 1);
  const payload = await lastAction(t, "save_routing");
  assert.deepEqual(payload.rules, [
    { kind: "DOMAIN-SUFFIX", value: "new.example", target: "r1", category: "claude" },
    { kind: "DOMAIN", value: "old.example", target: "r1", category: "claude" },
  ]);
  assert.equal(payload.port, 7900);
  assert.equal(payload.enabled, true);
  assert.equal(payload.categories.length, 5);
  await t.finish();
});

test("every other dialog opens from its view, is named by its title and closes with 关闭", async () => {
  const snapshot = baseSnapshot({ nodes: [local("A")], routes: [{ name: "r1", port: 7901 }] });
  const t = await openPage(suite.browser, suite.server, { snapshot });
  await ready(t);
  const cases = [
    ["import", "代理", "导入节点", "导入配置"],
    ["group", "代理", "新建分组", "新建分组"],
    ["node-new", "代理", "添加节点", "添加节点"],
    ["binding", "应用出口", "添加绑定", "绑定应用"],
    ["profile", "设置", "保存为新方案", "保存网络方案"],
    ["diagnostics", "设置", "发送诊断包给支持", "发送诊断包给支持"],
  ];
  for (const [name, page, button, title] of cases) {
    await goTo(t, page);
    await t.page.getByRole("button", { name: button, exact: true }).click();
    const dialog = t.page.getByRole("dialog", { name: title });
    await dialog.waitFor();
    await screenshot(t.page, `dialog-${name}`);
    await dialog.getByRole("button", { name: "关闭" }).click();
    await dialog.waitFor({ state: "detached" });
  }
  await t.finish();
});

test("a missing client opens its download dialog, which downloads with progress and can cancel", async () => {
  // The installer's mode follows the check's; the CLI's result adds that Tarvel can start it now.
  const cases = [
    ["desktop", "下载安装包", "C:\\Users\\me\\Downloads\\Claude-Setup.exe",
     "已下载到 C:\\Users\\me\\Downloads\\Claude-Setup.exe。"],
    ["cli", "下载 CLI", "/home/me/.local/share/Tarvel/clients/claude.exe",
     "已下载到 /home/me/.local/share/Tarvel/clients/claude.exe。现在可以从 Tarvel 启动 CLI。"],
  ];
  for (const [mode, button, path, result] of cases) {
    const t = await openPage(suite.browser, suite.server, {
      snapshot: baseSnapshot({ routes: [{ name: "r1", port: 7901 }] }),
      replies: {
        check_launch_client: { ok: true, value: { client: "claude", status: "missing", mode, repair: "download", checks: [] } },
        download_client: { ok: true, value: { path, bytes: 4096 } },
        cancel_client_download: { ok: false, error: "没有正在进行的下载" },
      },
    });
    await ready(t);
    await t.page.getByRole("button", { name: "检测并启动 Claude" }).click();
    const dialog = t.page.getByRole("dialog", { name: "下载 Claude" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: button, exact: true }).click();
    await dialog.getByRole("status").getByText(result, { exact: true }).waitFor();
    const [download] = await t.actions("download_client");
    assert.deepEqual({ ...download.payload, check_id: typeof download.payload.check_id }, { client: "claude", mode, check_id: "string" });
    if (mode === "desktop") {
      await dialog.getByRole("button", { name: "取消下载" }).click();
      await dialog.getByText("取消请求失败，请重试。").waitFor();
      await screenshot(t.page, "dialog-client-download");
    }
    await t.finish();
  }
});

test("a missing client that this build cannot download opens no download dialog", async () => {
  const fix = "此版本未内置 Claude Code CLI 安装包的 SHA-256，无法自动安装；请按官方说明安装后重新检测。";
  const t = await openPage(suite.browser, suite.server, {
    snapshot: baseSnapshot({ routes: [{ name: "r1", port: 7901 }] }),
    replies: {
      check_launch_client: {
        ok: true,
        value: {
          client: "claude", status: "missing", mode: "cli", repair: "retry", detail: `未检测到 Claude Code。 ${fix}`,
          checks: [{ key: "install", label: "本机安装", detail: "未检测到 Claude Code。", status: "fail", fix }],
        },
      },
    },
  });
  await ready(t);
  await t.page.getByRole("button", { name: "检测并启动 Claude" }).click();
  await t.page.getByText("未检测到 Claude Code。", { exact: false }).first().waitFor();
  assert.equal(await t.page.getByRole("dialog", { name: "下载 Claude" }).count(), 0);
  assert.deepEqual(await t.actions("download_client"), []);
  await t.finish();
});
