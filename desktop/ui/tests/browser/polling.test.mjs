import { test } from "node:test";
import assert from "node:assert/strict";
import { baseSnapshot, browserSuite, openPage, pushEvent, screenshot, waitFor } from "./harness.mjs";

const CONNECTING = "正在连接本机桌面服务… 若长时间未连接，请查看 CMD 中的启动提示。";
const RECONNECTING = "与桌面服务的连接中断，正在重新连接…";
const LOST = "仍无法连接本机桌面服务。若 Tarvel 已退出或无响应，请重新打开。";

const suite = browserSuite();

test("the first poll sends no revisions, later ones the held revisions, about once a second", async () => {
  const t = await openPage(suite.browser, suite.server, { clock: true });
  await t.page.clock.runFor(100);
  const first = await t.calls("snapshot");
  assert.equal(first.length, 1);
  assert.deepEqual(first[0].args, { revisions: [] });
  await t.page.clock.runFor(3000);
  const polls = await t.calls("snapshot");
  assert.equal(polls.length, 4, JSON.stringify(polls.map((p) => p.at)));
  // The backend's first poll holds the exit-stability part too: its revision goes third.
  for (const p of polls.slice(1)) assert.deepEqual(p.args, { revisions: [3, 7, 0] });
  await t.setFake({ snapshot: baseSnapshot({ exit_stability: { revision: 2 } }) });
  await t.page.clock.runFor(2000);
  assert.deepEqual((await t.calls("snapshot")).at(-1).args, { revisions: [3, 7, 2] });
  await t.finish();
});

test("no poll while the window is hidden; shown again, one poll at once", async () => {
  const t = await openPage(suite.browser, suite.server, { clock: true, hidden: true });
  await t.page.clock.runFor(3000);
  assert.equal((await t.calls("snapshot")).length, 0);
  assert.equal(await t.page.getByText(CONNECTING).count(), 1);
  await pushEvent(t.page, "tarvel-window", { hidden: false });
  await t.page.clock.runFor(300);
  assert.equal((await t.calls("snapshot")).length, 1);
  await t.page.clock.runFor(2000);
  assert.equal((await t.calls("snapshot")).length, 3);
  await pushEvent(t.page, "tarvel-window", { hidden: true });
  await t.page.clock.runFor(3000);
  assert.equal((await t.calls("snapshot")).length, 3);
  await t.finish();
});

test("a window event before the shell's answer wins over the answer", async () => {
  const t = await openPage(suite.browser, suite.server, { clock: true, hidden: true, hiddenDelay: 2000 });
  await t.page.clock.runFor(500);
  assert.equal((await t.calls("snapshot")).length, 0);
  await pushEvent(t.page, "tarvel-window", { hidden: false });
  await t.page.clock.runFor(3000);
  assert.equal((await t.calls("snapshot")).length, 4);
  await t.finish();
});

test("two change events during a slow poll give exactly one more poll after it", async () => {
  const t = await openPage(suite.browser, suite.server, { clock: true });
  await t.page.clock.runFor(100);
  await t.setFake({ snapshotDelay: 1500 });
  await t.page.clock.runFor(900); // the interval's poll is now in flight
  const inflight = (await t.calls("snapshot")).at(-1);
  await pushEvent(t.page, "tarvel-changed");
  await t.page.clock.runFor(200);
  await pushEvent(t.page, "tarvel-changed");
  await t.page.clock.runFor(1300); // the slow poll ends; the forced one starts at once
  const after = (await t.calls("snapshot")).filter((c) => c.at > inflight.at);
  assert.equal(after.length, 1, JSON.stringify(after));
  assert.equal(after[0].at, inflight.at + 1500);
  await t.finish();
});

test("banners: connecting until the first reply, then reconnecting, lost after 15 s, cleared by a success", async () => {
  const t = await openPage(suite.browser, suite.server, { clock: true, snapshotDelay: 5000 });
  await t.page.clock.runFor(1000);
  assert.equal(await t.page.getByText(CONNECTING).count(), 1);
  await screenshot(t.page, "banner-connecting");
  await t.setFake({ snapshotDelay: 0 }); // for the polls after the slow first one
  await t.page.clock.runFor(4100);
  assert.equal(await t.page.getByText(CONNECTING).count(), 0);
  await t.setFake({ failSnapshot: true });
  await t.page.clock.runFor(1000);
  assert.equal(await t.page.getByText(RECONNECTING).count(), 1);
  await t.page.clock.runFor(13000);
  assert.equal(await t.page.getByText(LOST).count(), 0);
  await t.page.clock.runFor(2000);
  assert.equal(await t.page.getByText(LOST).count(), 1);
  assert.equal(await t.page.getByText(RECONNECTING).count(), 0);
  await screenshot(t.page, "banner-lost");
  await t.setFake({ failSnapshot: false });
  await t.page.clock.runFor(1000);
  assert.equal(await t.page.getByText(LOST).count(), 0);
  assert.equal(await t.page.getByText(RECONNECTING).count(), 0);
  await t.finish();
});
