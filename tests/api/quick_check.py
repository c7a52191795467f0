"""The quick actions the frame carries out itself, through tarvel-api steps on the real
settings store with scripted stand-ins for the rest: each run a process of its own."""

import json
import os
import subprocess
import sys
import tempfile

from api_session import check, finish, read_bytes, run_steps, write_json

TOOL = sys.argv[1]

BASE = {"nodes": {}, "routes": []}


def steps(args, settings=None, fakes=None):
    """(output lines, settings.json after as a document or None, its bytes before and after)."""
    lines, _, before, after = run_steps(TOOL, args, fakes=fakes, settings=BASE if settings is None else settings)
    return lines, (json.loads(after) if after is not None else None), before, after


def replies(lines):
    return [line["reply"] for line in lines if "step" in line]


def fakes_of(lines, name):
    return [line["args"] for line in lines if line.get("fake") == name]


def states(lines):
    return [line["state"] for line in lines if "state" in line]


def refused(text):
    return {"ok": False, "error": text}


OK = {"ok": True, "value": None}

# monitor: the truth of `enabled`, written whether or not the member was there.
for payload, stored in [({"enabled": "0"}, True), ({"enabled": 0}, False), ({"enabled": None}, False),
                        ({}, False), ({"enabled": [0]}, True), ({"enabled": 0.0}, False)]:
    for document in [dict(BASE), dict(BASE, monitor_enabled=not stored)]:
        lines, after, _, _ = steps(["monitor", json.dumps(payload)], settings=document)
        check(replies(lines) == [OK], f"monitor {payload}: {lines}")
        check(after is not None and after.get("monitor_enabled") is stored, f"monitor {payload} over {document}: {after}")
        if "monitor_enabled" not in document:
            check(after is not None and list(after)[-1] == "monitor_enabled", f"an absent member goes last: {after}")

# client_launch_mode: its refusals save nothing; a mode goes into the client's member.
for payload, text in [({"client": "claude", "mode": "open_web"}, "请选择桌面版、CLI 或网页版。"),
                      ({"client": "Claude", "mode": "cli"}, "不支持的客户端。"),
                      ({"client": "claude", "mode": " cli"}, "请选择桌面版、CLI 或网页版。"),
                      ({"client": ["claude"], "mode": "cli"}, "不支持的客户端。")]:
    lines, _, before, after = steps(["client_launch_mode", json.dumps(payload)])
    check(replies(lines) == [refused(text)], f"launch mode {payload}: {lines}")
    check(before == after, f"a refused launch mode saves nothing: {after}")
for document, modes in [(BASE, {"claude": "cli"}), (dict(BASE, client_launch_modes={"chatgpt": "web"}),
                                                     {"chatgpt": "web", "claude": "cli"}),
                        (dict(BASE, client_launch_modes=["x"]), {"claude": "cli"})]:
    lines, after, _, _ = steps(["client_launch_mode", '{"client": "claude", "mode": "cli"}'], settings=document)
    check(replies(lines) == [OK], f"launch mode over {document}: {lines}")
    check(after is not None and after.get("client_launch_modes") == modes and
          list(after["client_launch_modes"]) == list(modes), f"launch modes {after}")

# delete_node hands delete_nodes a list of its one name, whatever it is.
lines, _, _, _ = steps(["delete_node", "{}", "delete_node", '{"name": 5}'], fakes={"delete_nodes": {"value": 9}})
check(fakes_of(lines, "delete_nodes") == [[{"names": [None]}], [{"names": [5]}]], f"delete_node {lines}")
check(replies(lines) == [{"ok": True, "value": 9}] * 2, f"delete_node passes the reply on: {lines}")

# delete_binding: exact JSON equality on `process`, an absent one being null; it commits
# and sets its status even when nothing matched.
BINDINGS = [{"name": "A", "process": "/usr/bin/Foo", "route": "R"}, {"name": "B", "process": "/usr/bin/foo", "route": "R"},
            {"name": "C", "route": "R"}, {"name": "D", "process": "/usr/bin/foo", "route": "R"}]
for payload, kept in [({"process": "/usr/bin/foo"}, ["A", "C"]), ({}, ["A", "B", "D"]),
                      ({"process": "/nope"}, ["A", "B", "C", "D"])]:
    lines, after, _, _ = steps(["delete_binding", json.dumps(payload), "--state"],
                               settings=dict(BASE, bindings=BINDINGS))
    check(replies(lines) == [OK], f"delete_binding {payload}: {lines}")
    check(after is not None and [b["name"] for b in after.get("bindings", [])] == kept, f"bindings left {after}")
    check(states(lines)[0]["message"] == "应用绑定已移除" and states(lines)[0]["config_revision"] == 1,
          f"delete_binding commits {states(lines)}")

# delete_resource_group: built-in groups are only hidden.
GROUPED = {"type": "socks5", "server": "127.0.0.1", "port": 1080,
           "_tarvel": {"group_id": "g1", "roles": ["front"], "expected": ""}}
EXIT_NODE = {"type": "socks5", "server": "127.0.0.1", "port": 1081, "_tarvel": {"group_id": "", "roles": ["exit"]}}
GROUPS = dict(BASE, nodes={"n1": GROUPED, "n2": EXIT_NODE},
              resource_groups=[{"id": "g1", "name": "G1", "role": "front"}, {"id": "5", "name": "Five", "role": "exit"}])
lines, after, _, _ = steps(["delete_resource_group", '{"id": "exit"}', "delete_resource_group", '{"id": "exit"}',
                            "--state"], settings=GROUPS)
check(replies(lines) == [OK, OK], f"hiding exit {lines}")
check(after is not None and after.get("hidden_resource_groups") == ["exit"], f"exit hidden once {after}")
check(after is not None and {k: v["_tarvel"]["roles"] for k, v in after["nodes"].items()} == {"n1": ["front"], "n2": ["exit"]},
      f"roles unchanged {after}")
check(after is not None and after.get("resource_groups") == GROUPS["resource_groups"], f"groups kept {after}")
check(states(lines)[0]["message"] == "分组已删除。", f"status {states(lines)}")

# Unknown ids (JSON equality: 5 is not "5") and groups still drawn by a route refuse and save nothing.
PROFILE_ROUTE = {"name": "P路", "mode": "自定义链路", "chain": ["n1", "n2"], "pools": ["g1", ""], "port": 7901}
for document, payload, text in [
        (GROUPS, {"id": 5}, "分组不存在。"), (GROUPS, {"id": "nope"}, "分组不存在。"), (GROUPS, {}, "分组不存在。"),
        (dict(GROUPS, network_profiles=[{"id": "p0", "name": "无配置"},
                                        {"id": "p1", "name": "方案", "config": {"routes": [PROFILE_ROUTE]}}]),
         {"id": "g1"}, "链路「P路」的可变跳正在使用这个分组，请先修改链路。"),
        (dict(GROUPS, routes=[dict(PROFILE_ROUTE, name=None)]), {"id": "g1"},
         "链路「None」的可变跳正在使用这个分组，请先修改链路。")]:
    lines, _, before, after = steps(["delete_resource_group", json.dumps(payload), "--state"], settings=document)
    check(replies(lines) == [refused(text)], f"delete_resource_group {payload}: {lines}")
    check(before == after and states(lines)[0]["config_revision"] == 0, f"a refusal saves nothing {payload}")

# A deleted group's nodes leave it and their roles' built-in groups are shown again; the
# hidden set is written in UTF-8 byte order.
lines, after, _, _ = steps(["delete_resource_group", '{"id": "g1"}', "--state"],
                           settings=dict(GROUPS, hidden_resource_groups=["zeta", "front", "Éa", "zeta"]))
check(replies(lines) == [OK] and states(lines)[0]["message"] == "分组已删除。", f"group deleted {lines}")
check(after is not None and after.get("hidden_resource_groups") == ["zeta", "Éa"], f"hidden after {after}")
check(after is not None and after["nodes"]["n1"]["_tarvel"] == {"group_id": "", "roles": ["front"], "expected": ""},
      f"the node left the group {after}")
check(after is not None and [g["id"] for g in after["resource_groups"]] == ["5"], f"groups after {after}")
lines, after, _, _ = steps(["delete_resource_group", '{"id": "g1"}'], settings=GROUPS)
check(after is not None and "hidden_resource_groups" not in after, f"no hidden set is added {after}")
lines, after, _, _ = steps(["delete_resource_group", '{"id": "front"}'],
                           settings=dict(GROUPS, hidden_resource_groups=[None, 3, "b"]))
check(after is not None and after.get("hidden_resource_groups") == ["3", "None", "b", "front"], f"texts {after}")

# remove_subscription: no refusal, reply null, and a commit even when nothing matched.
SUBS = [{"id": "s1", "name": "one", "url": "https://example.invalid/a", "nodes": {}}]
lines, after, _, _ = steps(["--state", "remove_subscription", '{"id": "nope"}', "--state"],
                           settings=dict(BASE, subscriptions=SUBS))
check(replies(lines) == [OK], f"remove_subscription {lines}")
check(after is not None and [(s["id"], s["name"]) for s in after.get("subscriptions", [])] == [("s1", "one")],
      f"subscriptions as they were {after}")
check([s["config_revision"] for s in states(lines)] == [0, 1], f"the revision rose {states(lines)}")
lines, after, _, _ = steps(["remove_subscription", '{"id": "s1"}'], settings=dict(BASE, subscriptions=SUBS + [{"name": "x"}]))
check(replies(lines) == [OK] and after is not None and after.get("subscriptions") == [{"name": "x"}],
      f"remove_subscription removes {lines} {after}")

# The update switches take only booleans.
for name, payload, text in [("set_auto_software_updates", {"enabled": "true"}, "请选择软件更新方式。"),
                            ("set_auto_software_updates", {}, "请选择软件更新方式。"),
                            ("set_auto_refresh_subscriptions", {"enabled": 1}, "请选择订阅更新方式。"),
                            ("set_auto_refresh_subscriptions", {"enabled": None}, "请选择订阅更新方式。")]:
    lines, _, before, after = steps([name, json.dumps(payload)])
    check(replies(lines) == [refused(text)] and before == after, f"{name} {payload}: {lines}")
for document in [BASE, dict(BASE, auto_refresh_subscriptions="no")]:
    lines, _, before, after = steps(["set_auto_refresh_subscriptions", '{"enabled": true}', "--state"], settings=document)
    check(replies(lines) == [OK] and before == after and states(lines)[0]["config_revision"] == 0,
          f"an equal value writes nothing {document}: {lines}")
lines, after, _, _ = steps(["set_auto_refresh_subscriptions", '{"enabled": false}'])
check(replies(lines) == [OK] and after is not None and after.get("auto_refresh_subscriptions") is False, f"refresh off {after}")


def updates_twice():
    """set_auto_software_updates false twice in one data folder, the second run in a process
    of its own: (lines of each run, settings after each, the mtime before the second run
    and after it)."""
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "data")
        os.makedirs(data)
        path = os.path.join(data, "settings.json")
        write_json(path, BASE)
        fakes = os.path.join(home, "fakes.json")
        write_json(fakes, {"seed": {"startup_update": {"available": True, "version": "9.9.9", "staged": False}}})
        env = dict(os.environ, TARVEL_HOME=data, HOME=home)
        runs = []
        mtimes = []
        for _ in range(2):
            done = subprocess.run([TOOL, "steps", "--fakes", fakes, "--state", "set_auto_software_updates",
                                   '{"enabled": false}', "--state"], capture_output=True, env=env, timeout=60)
            check(done.returncode == 0, f"steps exit {done.returncode}: {done.stderr.decode()}")
            runs.append([json.loads(line) for line in done.stdout.decode().splitlines()])
            if not mtimes:
                os.utime(path, ns=(1_000_000_000, 1_000_000_000))
            mtimes.append(os.stat(path).st_mtime_ns)
        return runs, json.loads(read_bytes(path)), mtimes


runs, after, mtimes = updates_twice()
first, second = runs
check(replies(first) == [{"ok": True, "value": {}}], f"updates off {first}")
check([s["startup_update"] for s in states(first)] == [{"available": True, "version": "9.9.9", "staged": False}, None],
      f"the start-up offer is dropped {states(first)}")
check(after.get("auto_software_updates") is False, f"updates stored off {after}")
check(replies(second) == [{"ok": True, "value": {}}], f"the same call again {second}")
check(mtimes == [1_000_000_000, 1_000_000_000], f"the same call writes nothing {mtimes}")
check(states(second)[1]["config_revision"] == 0, f"no commit the second time {states(second)}")

# start_exit_stability over two nodes while a latency test runs: the check starts, the
# latency test's refusal becomes the detail, and a second start waits for the first.
NODE = {"type": "socks5", "server": "127.0.0.1", "port": 1080}
TWO = dict(BASE, nodes={"东京": NODE, "大阪": dict(NODE, port=1081), "免费1": NODE},
           subscriptions=[{"id": "sub", "name": "s", "url": "https://example.invalid/s", "nodes": {"free": "免费1"}}])
BUSY = {"start_node_tests": {"error": ["refused", "已有测速任务，请先停止或等待完成。"]}}
lines, _, _, _ = steps(["--state", "start_exit_stability", '{"source": ""}', "--state",
                        "start_exit_stability", '{"source": ""}'], settings=TWO, fakes=BUSY)
check(replies(lines) == [{"ok": True, "value": {"detail": "稳定 IP 检测已开始，节点测速未启动：已有测速任务，请先停止或等待完成。"}},
                         refused("请等待当前出口检测结束。")], f"exit stability {lines}")
before_state, started = states(lines)
check(started["exit_stability"]["document"] == {"source": "", "active": True, "round": 1, "rounds": 3, "done": 0,
                                                "total": 6, "results": {}, "cancelled": False, "error": "",
                                                "checked_at": None} and
      list(started["exit_stability"]["document"]) == ["source", "active", "round", "rounds", "done", "total", "results",
                                                      "cancelled", "error", "checked_at"],
      f"the new state document {started}")
check(started["exit_stability"]["revision"] > before_state["exit_stability"]["revision"], f"revision {states(lines)}")
check(fakes_of(lines, "run_exit_stability") == [[{"东京": NODE, "大阪": dict(NODE, port=1081)}, "run"]],
      f"the worker gets both nodes {fakes_of(lines, 'run_exit_stability')}")
# The latency test gets the job's own nodes, as the worker does: not the free one left out.
check(fakes_of(lines, "start_node_tests") == [[{"东京": NODE, "大阪": dict(NODE, port=1081)}, ["东京", "大阪"]]],
      f"latency test {lines}")

# A start after a cancel is not stopped by it; other latency failures are the action's.
lines, _, _, _ = steps(["start_exit_stability", '{"source": ""}', "--state"], settings=TWO,
                       fakes={"seed": {"exit_stability": {"stop": True, "revision": 4}},
                              "start_node_tests": {"error": ["io", "磁盘错误"]}})
check(replies(lines) == [refused("磁盘错误")] and states(lines)[0]["exit_stability"]["stop"] is False and
      states(lines)[0]["exit_stability"]["document"]["active"] is True, f"stop cleared {lines}")

for document, payload, extra, text in [
        (dict(BASE, nodes={"免费A": NODE, "free": NODE, "Free": NODE}), {"source": ""}, {}, "当前订阅没有可检测的候选节点。"),
        (TWO, {"source": "sub"}, {}, "当前订阅没有可检测的候选节点。"),
        (TWO, {"source": "other"}, {}, "请先选择要检测的订阅。"),
        (TWO, {}, {}, "请先选择要检测的订阅。"),
        (TWO, {"source": ""}, {"core_usable": {"value": False}}, "缺少当前平台的 Mihomo 内核。"),
        (TWO, {"source": ""}, {"seed": {"exit_stability": {"document": {"source": "", "active": True, "results": {}}}}},
         "请等待当前出口检测结束。")]:
    lines, _, _, _ = steps(["start_exit_stability", json.dumps(payload), "--state"], settings=document, fakes=extra)
    check(replies(lines) == [refused(text)], f"start_exit_stability {payload} {extra}: {lines}")
    check(not fakes_of(lines, "run_exit_stability") and not fakes_of(lines, "start_node_tests"),
          f"a refused start starts nothing {lines}")

finish()
