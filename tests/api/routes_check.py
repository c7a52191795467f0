"""The route switches through tarvel-api drive: stop, the system-proxy route, the system
proxy, the start-up start, the routing settings and the application switches, on the
fake engine, shell and service with settings.json saved by the real store."""

import hashlib
import json
import sys

from api_session import check, drive_session, finish

TOOL = sys.argv[1]

NODES = {"n1": {"type": "socks5", "server": "127.0.0.1", "port": 1081},
         "n2": {"type": "socks5", "server": "127.0.0.1", "port": 1082}}
ROUTES = [{"name": "R1", "port": 7890, "entry": "n1", "exit": "n1"},
          {"name": "R2", "port": 7891, "entry": "n2", "exit": "n2"}]
# The configuration proof is not what these checks are about.
PROVEN = {"generate_core_config": {"value": {}}, "request_core_config": {"value": None}}


def doc(**members):
    base = {"nodes": NODES, "routes": ROUTES, "system_proxy_route": "R1", "single_route": True}
    base.update(members)
    return base


def run(action, payload, settings=None, seed=None, more=None, engine=None):
    """One action, then the state: (reply, state, data folder, settings bytes before, after)."""
    stand_ins = dict(PROVEN, seed=dict(seed or {}, engine=engine or {"core_running": False}))
    stand_ins.update(more or {})
    requests = [{"action": action, "payload": payload}, {"state": True}]
    replies, data, before, after = drive_session(TOOL, requests, settings=settings or doc(), stand_ins=stand_ins)
    return replies[-2], replies[-1], data, before, after


def ops(state, *names):
    return [c["op"] for c in state["calls"] if not names or c["op"] in names]


def args_of(state, name):
    return [c["args"] for c in state["calls"] if c["op"] == name]


def refused(reply, text):
    return reply == {"ok": False, "error": text, "code": "action_refused"}


OK = {"ok": True, "value": None}

# stop: what still protects the user, and a new route generation.
GUARDED = "链路已停止，绑定应用和指定代理的分流目标由后台服务阻断。"
OPEN = "链路已停止。应用绑定停止后可能恢复直连。"
for settings, cache, message in [
        (doc(system_guard_enabled=True), {"active": True}, GUARDED),
        (doc(system_guard_enabled=True), None, OPEN),
        (doc(system_guard_enabled=False), {"active": True}, OPEN),
        (doc(system_guard_enabled=True), {"active": False}, OPEN)]:
    seed = {"guard_status_cache": cache} if cache is not None else {}
    reply, state, _, _, _ = run("stop", {}, settings=settings, seed=seed, engine={"core_running": True})
    check(reply == OK and state["status_message"] == message, f"stop {cache}: {reply} {state['status_message']}")
    check(state["route_generation"] == 1 and ops(state, "stop") == ["stop"], f"stop generation {state['route_generation']}")
reply, state, _, _, _ = run("stop", {}, engine={"core_running": True}, more={"stop": {"error": ["io", "停不下来"]}})
check(reply["error"] == "停不下来" and state["status_message"] != OPEN, f"stop failure {reply}")

# switch_route on a running core: proof, switch, commit, stored request; switch back on failure.
RUNNING = {"core_running": True, "last_start_request": doc()}
LIVE = ("generate_core_config", "switch_exit", "commit_settings", "set_last_start_request")
reply, state, _, _, after = run("switch_route", {"name": "R2"}, engine=RUNNING, seed={"last_health_check": 5.0})
check(reply == OK and ops(state, *LIVE) == list(LIVE), f"live switch order {ops(state)}")
switch = args_of(state, "switch_exit")[0]
check(switch[0]["system_proxy_route"] == "R1" and switch[1]["system_proxy_route"] == "R2" and switch[2] is False,
      f"switch from R1 to R2 {switch}")
check(args_of(state, "commit_settings")[0][1:] == [True, True], "commit with reset and backup")
check(args_of(state, "set_last_start_request")[0][0]["system_proxy_route"] == "R2", "stored request is the candidate")
check(state["status_message"] == "当前链路已选择「R2」" and state["last_health_check"] is None,
      f"switch message {state['status_message']} {state['last_health_check']}")
check(json.loads(after)["system_proxy_route"] == "R2", "R2 saved")
failing_commit = {"commit_settings": {"error": ["io", "磁盘已满"]}}
for switch_exit, error in [(None, "磁盘已满"),
                           ([{"value": None}, {"error": ["io", "内核无应答"]}], "切换失败，内核未确认恢复原出口，请检查连接。")]:
    more = dict(failing_commit, **({"switch_exit": switch_exit} if switch_exit else {}))
    reply, state, _, before, after = run("switch_route", {"name": "R2"}, engine=RUNNING, more=more)
    switches = args_of(state, "switch_exit")
    check(reply["ok"] is False and reply["error"] == error, f"failed commit reply {reply}")
    check([s[2] for s in switches] == [False, True] and switches[1][1]["system_proxy_route"] == "R1",
          f"switched back {switches}")
    check(before == after and not args_of(state, "set_last_start_request"), "nothing stored after the failure")
reply, state, _, _, _ = run("switch_route", {"name": "R1"}, engine=RUNNING, seed={"last_health_check": 5.0})
check(reply == OK and state["calls"] == [] and state["last_health_check"] == 5.0,
      f"the current route again {reply} {state['calls']} {state['last_health_check']}")
reply, state, _, _, _ = run("switch_route", {"name": "R3"}, engine=RUNNING)
check(refused(reply, "链路不存在。") and not ops(state, *LIVE), f"missing route {reply}")
reply, state, _, _, _ = run("switch_route", {"name": "R2"}, engine=RUNNING,
                            more={"generate_core_config": {"error": ["refused", "链路端口重复。"]}})
check(refused(reply, "链路端口重复。") and not ops(state, "switch_exit", "commit_settings"), f"unproven {ops(state)}")
# With the guard on and no guarded service session the change goes through the action commit.
reply, state, _, _, after = run("switch_route", {"name": "R2"}, settings=doc(system_guard_enabled=True),
                                seed={"admin": True}, engine=dict(RUNNING, last_start_request=doc(system_guard_enabled=True)))
check(reply == OK and not ops(state, "switch_exit") and ops(state, "commit_settings") == ["commit_settings"],
      f"guarded switch commits {ops(state)}")
check(state["status_message"] == "当前链路已选择「R2」", f"guarded message {state['status_message']}")
reply, state, _, _, after = run("switch_route", {"name": "R2"}, settings=doc(single_route=False))
check(reply == OK and ops(state, "switch_exit") == [] and json.loads(after)["single_route"] is True,
      f"no core: commit only {ops(state)}")

# The switch reads `enabled` by truthiness.
for enabled, on in [("0", True), (0, False), ([], False), ({"a": 1}, True)]:
    reply, state, _, _, after = run("system_proxy", {"enabled": enabled})
    check(reply == OK and json.loads(after)["system_proxy_enabled"] is on, f"enabled {enabled!r}")

# system_proxy on with no core: a smart-routing core, committed, or stopped again.
reply, state, _, before, after = run("system_proxy", {"enabled": True}, seed={"auto_restarts": [5.0]})
started = args_of(state, "start")
check(reply == OK and len(started) == 1, f"one start {reply} {ops(state)}")
check(started and list(started[0][0]["smart_routing"].items()) == [("port", 7900), ("rules", []), ("enabled", True)],
      f"start smart routing {started and started[0][0].get('smart_routing')}")
check(state["status_message"] == "系统代理已开启。" and state["auto_restarts"] == [], f"on {state['status_message']}")
check(json.loads(after)["system_proxy_enabled"] is True, "on saved")
check(args_of(state, "set_last_start_request")[0][0]["system_proxy_enabled"] is True, "stored request")
reply, state, _, before, after = run("system_proxy", {"enabled": True}, more=failing_commit)
check(reply["error"] == "磁盘已满" and ops(state, "start", "stop") == ["start", "stop"], f"rolled back {ops(state)}")
check(before == after, "settings.json unchanged after the failed commit")
reply, state, _, _, _ = run("system_proxy", {"enabled": True}, settings=doc(routes=[]))
check(refused(reply, "请先创建链路。") and state["calls"] == [], f"no routes {reply}")
# Capture without rights: the elevated relaunch where the build has one, else the TUN switch
# that prepares the service, and never the relaunch that cannot happen.
for relaunch, expected in [(True, {"ok": True, "value": {"elevation_required": True, "purpose": "tun_with_proxy"}}),
                           (False, {"ok": False, "error": "应用接管需要 Tarvel TUN 服务：请打开顶栏的「TUN」开关。",
                                    "code": "action_refused"})]:
    for action, payload in [("system_proxy", {"enabled": True}), ("start", {})]:
        reply, state, _, before, after = run(action, payload, settings=doc(app_capture=True, tun_scope="all"),
                                             seed={"admin": False, "tun_service_state": "stopped",
                                                   "can_relaunch_elevated": relaunch})
        want = expected if action == "system_proxy" or not relaunch else {"ok": True, "value": {"elevation_required": True}}
        check(reply == want, f"{action}, relaunch {relaunch}: {reply}")
        check(not ops(state, "start", "commit_settings") and before == after, f"nothing started {ops(state)}")
# A running core: Windows is pointed at it again; a failed commit leaves an intact proxy alone.
reply, state, _, _, _ = run("system_proxy", {"enabled": True}, more=failing_commit,
                            engine={"core_running": True, "system_proxy": "127.0.0.1:7890",
                                    "last_start_request": doc(system_proxy_enabled=False)})
check(ops(state, "apply_system_proxy", "restore_system_proxy", "start") == ["apply_system_proxy"],
      f"intact proxy kept {ops(state)}")
check(args_of(state, "apply_system_proxy") == [[7890]], f"route port {args_of(state, 'apply_system_proxy')}")

# Switching off: the tray keeps a TUN core; the page stops a plain one.
tun = doc(app_capture=True, tun_scope="all", system_proxy_enabled=True)
reply, state, _, _, after = run("tray_mode", {"mode": "system_proxy"}, settings=tun,
                                engine={"core_running": True, "system_proxy": "127.0.0.1:7900",
                                        "last_start_request": tun})
check(reply == OK and ops(state, "restore_system_proxy", "stop") == ["restore_system_proxy"], f"tray off {ops(state)}")
check(state["status_message"] == "系统代理已关闭。" and json.loads(after)["system_proxy_enabled"] is False,
      f"tray off message {state['status_message']}")
check(args_of(state, "set_last_start_request")[0][0]["system_proxy_enabled"] is False, "stored request off")
reply, state, _, _, after = run("system_proxy", {"enabled": False}, settings=doc(system_proxy_enabled=True),
                                engine={"core_running": True})
check(reply == OK and ops(state, "stop", "commit_settings") == ["stop", "commit_settings"], f"page off {ops(state)}")
check(args_of(state, "commit_settings")[0][1:] == [False, True], "committed without the reset")
check(state["status_message"] == "系统代理已关闭，链路已停止。", f"page off message {state['status_message']}")

# start: the four roads.
reply, state, _, _, _ = run("start", {"after_update": True}, settings=doc(routes=[]))
check(refused(reply, "请先创建链路。") and state["calls"] == [], f"update road without routes {reply}")
for payload in ({"after_update": 1, "resume_proxy": None}, {"autostart": "yes"}):
    reply, state, _, _, _ = run("start", payload)
    check(reply == OK and ops(state, "start") == ["start"], f"{payload} is the plain road {ops(state)}")
reply, state, _, _, after = run("start", {"autostart": True})
committed = args_of(state, "commit_settings")[0][0]
check(reply == OK and list(committed["smart_routing"].items()) == [("enabled", True), ("port", 7900), ("default", ""),
                                                                   ("rules", [])],
      f"autostart smart routing {committed.get('smart_routing')}")
check(committed["system_proxy_enabled"] is True and state["status_message"] == "分流和系统代理已开启。",
      f"autostart message {state['status_message']}")
reply, state, _, before, after = run("start", {"resume_proxy": False, "resume_app_capture": False},
                                     settings=doc(app_capture=True, tun_scope="process"),
                                     more={"verify_recovery": {"value": "内核已恢复，正在重新核验链路。"}})
started = args_of(state, "start")
check(reply == OK and started and started[0][0]["app_capture"] is False and started[0][0]["tun_scope"] == "all"
      and started[0][0]["system_proxy_enabled"] is False, f"resume copy {started}")
check(before == after and not ops(state, "commit_settings"), "the resume copy is not saved")
check(state["status_message"] == "内核已恢复，正在重新核验链路。" and ops(state, "verify_recovery") == ["verify_recovery"],
      f"recovery message {state['status_message']}")
reply, state, _, _, _ = run("start", {}, engine={"core_running": True, "app_binding_active": True})
check(reply == OK and not ops(state, "start") and state["status_message"] == "", f"TUN up {ops(state)}")
reply, state, _, _, _ = run("start", {"resume_proxy": True}, settings=doc(app_capture=True, tun_scope="all"),
                            seed={"admin": True}, more={"verify_recovery": {"value": "恢复后内核已停止，请检查运行日志。"}})
check(state["status_message"] == "恢复后内核已停止，请检查运行日志。", f"resume_proxy alone {state['status_message']}")

# elevate: the argument list, then quit; a declined relaunch stops nothing.
shell = {"shell": True}
reply, state, data, _, _ = run("elevate", {"purpose": "tray_tun", "proxy_on": True}, seed=shell,
                               engine={"core_running": True}, more={"relaunch_elevated": {"value": True}})
check(args_of(state, "relaunch_elevated") == [[["--elevated", "--home", data, "--tray-tun", "with-proxy", "--tray",
                                                "--resume-listeners"]]], f"tray_tun arguments {state['calls']}")
check(ops(state, "stop", "quit_request") == ["stop", "quit_request"] and state["quitting"] is True, "quit after")
for payload, tail in [({}, ["--start"]), ({"purpose": "guard"}, []), ({"purpose": "tun_with_proxy"},
                                                                      ["--tray-tun", "with-proxy"])]:
    reply, state, data, _, _ = run("elevate", payload, seed=shell, more={"relaunch_elevated": {"value": True}})
    check(args_of(state, "relaunch_elevated") == [[["--elevated", "--home", data] + tail]], f"{payload}: {state['calls']}")
reply, state, _, _, _ = run("elevate", {"purpose": "guard"}, seed=shell, engine={"core_running": True})
check(refused(reply, "Linux 版 Tarvel 不会以 root 身份重新打开；应用接管请打开顶栏的「TUN」开关。"), f"declined {reply}")
check(not ops(state, "stop", "quit_request") and state["quitting"] is False, f"nothing stopped {ops(state)}")

# quit, restart, tray_mode.
reply, state, _, _, _ = run("quit", {}, engine={"core_running": True})
check(reply == OK and state["calls"] == [] and state["quitting"] is False, f"quit without a shell {state['calls']}")
reply, state, _, _, _ = run("quit", {}, seed=shell, engine={"core_running": True})
check(reply == OK and ops(state) == ["stop", "quit_request"] and state["quitting"] is True,
      f"quit with a shell {state['calls']}")
reply, state, _, _, _ = run("quit", {}, seed=shell, engine={"core_running": True},
                            more={"stop": {"error": ["io", "停不下来"]}})
check(reply["error"] == "停不下来" and not ops(state, "quit_request") and state["quitting"] is False, "quit aborted")
for payload, flag in [({"enable_proxy": "yes"}, False), ({"enable_proxy": True}, True), ({}, False)]:
    reply, state, _, _, _ = run("restart", payload, seed=shell)
    check(reply == OK and args_of(state, "restart_request") == [[flag]], f"restart {payload}: {state['calls']}")
reply, _, _, _, _ = run("restart", {})
check(refused(reply, "当前启动方式不支持重启，请完全退出后重新打开。"), f"restart without a shell {reply}")
reply, _, _, _, _ = run("tray_mode", {"mode": "TUN"})
check(refused(reply, "未知托盘模式。"), f"unknown tray mode {reply}")
reply, state, _, _, _ = run("tray_mode", {"mode": "tun"}, settings=doc(system_guard_enabled=True))
check(args_of(state, "set_guard_switches") == [[{"enabled": False, "tun": True}]], f"guard off {state['calls']}")
reply, state, _, _, _ = run("tray_mode", {"mode": "tun"}, engine={"core_running": True, "app_binding_active": False,
                                                                  "system_proxy": "127.0.0.1:7890"})
check(args_of(state, "prepare_guard_service") == [[{"enable_after_update": True, "tun": True}]],
      f"prepare for TUN {state['calls']}")
reply, state, _, _, _ = run("tray_mode", {"mode": "tun", "resume_proxy": True})
check(ops(state, "prepare_guard_service", "start") == ["prepare_guard_service", "start"], f"resume proxy {ops(state)}")

# save_routing: rule count, references, port, repeated saves, categories.
stored = {"kind": "DOMAIN-SUFFIX", "value": "例子.com/a\"b", "target": "R1", "category": "claude", "note": "\t"}
routing = doc(smart_routing={"enabled": True, "port": 7900, "default": "", "rules": [stored]})
ref = hashlib.sha256(json.dumps(stored, ensure_ascii=False, separators=(",", ":")).encode()).hexdigest()
reply, _, _, _, _ = run("save_routing", {"rules": [{"kind": "DOMAIN", "value": f"a{i}.com", "target": "R1"}
                                                   for i in range(201)]})
check(refused(reply, "请使用不超过 200 条分流规则。"), f"201 rules {reply}")
reply, state, _, _, after = run("save_routing", {"rules": [{"builtin_ref": ref}], "port": "8080"}, settings=routing)
saved = json.loads(after)["smart_routing"] if after else {}
check(reply == OK and saved.get("rules") == [stored] and list(saved["rules"][0]) == list(stored),
      f"reference resolved {saved}")
check(saved.get("port") == 8080 and state["status_message"] == "分流规则已保存", f"port text {saved}")
stale = hashlib.sha256(json.dumps(dict(stored, target="R2"), ensure_ascii=False,
                                  separators=(",", ":")).encode()).hexdigest()
reply, _, _, before, after = run("save_routing", {"rules": [{"builtin_ref": stale}]}, settings=routing)
check(refused(reply, "分流规则已变更，请重新打开分流页。") and before == after, f"stale reference {reply}")
payload = {"rules": [{"value": "x.com", "kind": "DOMAIN", "target": "R1"}], "port": 7901}
stand_ins = dict(PROVEN, seed={"engine": {"core_running": False}})
replies, _, _, _ = drive_session(TOOL, [{"action": "save_routing", "payload": payload}, {"state": True},
                                        {"action": "save_routing", "payload": payload}, {"state": True}],
                                 settings=doc(), stand_ins=stand_ins)
check(replies[0] == OK and replies[2] == OK, f"two saves {replies[0]} {replies[2]}")
check(ops(replies[1], "commit_settings") == ["commit_settings"] and ops(replies[3], "commit_settings") == [],
      f"the second save commits nothing {ops(replies[3])}")
check(list(replies[1]["settings"]["smart_routing"]["rules"][0]) == ["kind", "value", "target"], "rule member order")
check(ops(replies[1], "request_core_config", "generate_core_config") == ["generate_core_config"], "proved by a build")
reply, state, _, _, _ = run("save_routing", {"rules": [], "categories": ["x"]})
check(refused(reply, "分流分类无效。"), f"categories ['x'] {reply}")
cats = [{"id": "claude", "name": "Claude", "enabled": False}]
reply, state, _, _, after = run("save_routing", {"rules": [], "categories": cats}, settings=doc(routes=[]))
checked = args_of(state, "request_core_config")
check(checked and checked[0][0] == "check_rules" and checked[0][1]["categories"][0]["enabled"] is True,
      f"switched-off categories are checked {checked}")
check(json.loads(after)["smart_routing"]["categories"] == cats, "stored switched off")
for port in (0, 65536):
    reply, _, _, _, _ = run("save_routing", {"rules": [], "port": port})
    check(refused(reply, "端口必须是 1 到 65535 之间的整数。"), f"port {port}: {reply}")

# Other routing actions.
reply, _, _, _, _ = run("system_proxy_route", {"name": "ghost"}, settings=doc(single_route=False))
check(refused(reply, "链路不存在。"), f"ghost route {reply}")
reply, state, _, _, after = run("system_proxy_route", {"name": "R2"}, settings=doc(single_route=False))
check(reply == OK and state["status_message"] == "系统代理链路已更新" and json.loads(after)["system_proxy_route"] == "R2",
      f"system-proxy route {state['status_message']}")
for enabled, cache in [(False, None), (True, {"owner": "x"})]:
    reply, state, _, _, after = run("proxy_access", {"enabled": enabled}, seed={"network_trace_cache": {"owner": "x"}})
    check(reply == OK and json.loads(after)["proxy_controller_access"] is enabled, f"access {enabled}")
    check(state["network_trace_cache"] == cache, f"trace cache after {enabled}: {state['network_trace_cache']}")
    check(args_of(state, "commit_settings")[0][1:] == [False, True], "access committed without the reset")

# Applying a held-back subscription refresh.
subs = doc(subscriptions=[{"id": "s1", "name": "订阅", "url": "https://example.invalid/s"}, {"id": "s2"}])
held = {"pending_subscription_updates": {"s1": {"nodes": 3}}}
for payload, seed, result in [({"id": "s1"}, held, OK), ({"id": "s3"}, held, "订阅已移除。"),
                              ({"id": "s2"}, held, "没有待应用的订阅更新。"), ({"id": "s1"}, {}, "没有待应用的订阅更新。")]:
    reply, state, _, _, _ = run("apply_subscription_update", payload, settings=subs, seed=seed)
    check(reply == result if result == OK else refused(reply, result), f"{payload} {seed}: {reply}")
    applied = args_of(state, "update_subscription")
    check(applied == ([["https://example.invalid/s", "订阅", {"nodes": 3}, None]] if result == OK else []),
          f"update_subscription {applied}")

finish()
