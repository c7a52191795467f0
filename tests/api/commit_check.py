"""The commit step and its wrappers through tarvel-api steps --commit, on the fake engine
and service link, with settings.json saved by the real store."""

import json
import sys

from api_session import check, finish, run_steps

TOOL = sys.argv[1]


def run(settings, args, fakes=None, backups_file=False):
    return run_steps(TOOL, args, fakes=fakes, settings=settings, backups_file=backups_file)


def commit(kind, text, document):
    return ["--commit", kind, text, json.dumps(document, ensure_ascii=False)]


def reply(lines):
    return next(line for line in lines if "step" in line)["reply"]


def state(lines, i=0):
    return [line["state"] for line in lines if "state" in line][i]


def fakes_named(lines, name):
    return [line["args"] for line in lines if line.get("fake") == name]


def saved(after):
    return json.loads(after.decode("utf-8"))


NODES = {"n1": {"type": "socks5", "server": "127.0.0.1", "port": 1081},
         "n2": {"type": "socks5", "server": "127.0.0.1", "port": 1082}}


def doc(**members):
    base = {"nodes": NODES, "routes": [{"name": "A", "port": 7890, "entry": "n1", "exit": "n1"}]}
    base.update(members)
    return base


# The guard policy goes out before the save; a refusal or a failed save undoes it.
guarded = doc(system_guard_enabled=True, bindings=[])
with_binding = dict(guarded, bindings=[{"name": "a", "kind": "process", "process": "a.exe", "route": "A"}])
lines, _, before, after = run(guarded, commit("plain", "", with_binding) + ["--state"],
                              fakes={"guard_set": {"error": ["refused", "策略无效"]}})
check(reply(lines) == {"ok": False, "error": "策略无效"}, f"refused policy {reply(lines)}")
check(before == after and state(lines)["config_revision"] == 0, "nothing saved after a refused policy")
lines, _, before, after = run(guarded, commit("plain", "", with_binding), fakes={"guard_set": {"value": {"active": True}}},
                              backups_file=True)
sent = fakes_named(lines, "guard_set")
check(len(sent) == 2 and sent[0][0]["bindings"] and not sent[1][0]["bindings"], f"new then old policy {sent}")
check(reply(lines)["ok"] is False and before == after, f"the save error is the reply {reply(lines)}")

# Timeline lines for changed exits, compared with the first old route on the same port.
cases = [
    (doc(), doc(routes=[{"name": "B", "port": 7890, "entry": "n2", "exit": "n2"}]),
     'WARNING tarvel.timeline: 端口 7890 · 出口配置变更 · "A" → "B"'),
    (doc(), doc(routes=[{"name": "B", "port": "7890", "entry": "n2", "exit": "n2"}]), None),
    (doc(routes=[{"name": "A", "port": 7890, "chain": ["a", "b"], "exit": "c"}]),
     doc(routes=[{"name": "A", "port": 7890, "chain": ["a", "b"], "exit": "d"}]), None),
]
for old, new, expected in cases:
    lines, log, _, _ = run(old, commit("plain", "", new))
    timeline = [line[line.index("WARNING"):] for line in log.splitlines() if "tarvel.timeline" in line]
    check(timeline == ([] if expected is None else [expected]), f"timeline {timeline}")

# Test states and caches that a change makes stale.
seed = {"node_tests": {"revision": 5, "cancel": False, "document": {"active": True, "results": {"n1": {"latency": 9}}}},
        "exit_stability": {"revision": 2, "stop": False, "document": {"source": "s", "active": True, "results": {"n1": {}}}},
        "usage_reports": {"s1": {"used": 1}, "gone": {"used": 2}}, "pending_updates": ["s1"]}
subscribed = doc(subscriptions=[{"id": "s1", "url": "https://example.org/s", "nodes": {}}])
marked = dict(subscribed, nodes=dict(NODES, n1=dict(NODES["n1"], _tarvel={"measured_latency": 9})))
lines, _, _, _ = run(subscribed, commit("plain", "", marked) + ["--state"], fakes={"seed": seed})
after = state(lines)
check(after["node_tests"]["revision"] == 5 and after["node_tests"]["cancel"] is False, f"marker only {after['node_tests']}")
check(after["exit_stability"]["revision"] == 2, "marker only keeps the stability round")
check(after["usage_reports"] == seed["usage_reports"] and after["pending_updates"] == ["s1"], f"kept caches {after}")
moved = dict(subscribed, nodes=dict(NODES, n1=dict(NODES["n1"], server="10.0.0.1")))
lines, _, _, _ = run(subscribed, commit("plain", "", moved) + ["--state"], fakes={"seed": seed})
after = state(lines)
check(after["node_tests"] == {"revision": 6, "cancel": True, "document": {"active": True, "results": {}}},
      f"changed server {after['node_tests']}")
check(after["exit_stability"]["revision"] == 3 and after["exit_stability"]["stop"] is True and
      after["exit_stability"]["document"]["results"] == {} and after["exit_stability"]["document"]["source"] is None,
      f"stability reset {after['exit_stability']}")
renewed = dict(subscribed, ui_preferences={"configuration_id": "new"})
lines, _, _, _ = run(subscribed, commit("plain", "", renewed) + ["--state"], fakes={"seed": seed})
check(state(lines)["usage_reports"] == {} and state(lines)["pending_updates"] == [], "a new configuration id empties both")

# A rename while the core runs keeps its configuration: applied in place.
running = {"seed": {"engine": {"core_running": True, "last_start_request": doc()}, "health": {"A": {"connection": "ok"}}}}
renamed = doc(routes=[{"name": "A2", "port": 7890, "entry": "n1", "exit": "n1"}])
lines, _, _, after_bytes = run(doc(), commit("verify", "已保存链路", renamed) + ["--state"], fakes=running)
check(reply(lines) == {"ok": True, "value": None}, f"rename reply {reply(lines)}")
st = state(lines)
check(st["route_generation"] == 1 and st["health"] == {} and st["message"] == "已保存链路", f"rename state {st}")
ops = [line["fake"] for line in lines if "fake" in line]
check("stop" not in ops and "start" not in ops, f"no restart on a rename {ops}")
check("apply_route_runtime" in ops and "set_last_start_request" in ops, f"runtime and start request {ops}")
check(saved(after_bytes)["routes"][0]["name"] == "A2", "the rename is saved")

# An exit change while running restarts the core, falling back to the previous configuration.
exit_moved = doc(routes=[{"name": "A", "port": 7890, "entry": "n1", "exit": "n2"}])
lines, _, _, _ = run(doc(), commit("verify", "已保存链路", exit_moved) + ["--state"], fakes=running)
ops = [line["fake"] for line in lines if "fake" in line]
check(ops.index("stop") < ops.index("start"), f"stop then start {ops}")
check(state(lines)["message"] == "已保存链路，内核已重新启动；正在使用的应用可能需要重连。", f"restart message {state(lines)}")
once = dict(running, start=[{"error": ["refused", "端口占用"]}, {}])
lines, _, before, after = run(doc(), commit("verify", "已保存链路", exit_moved), fakes=once)
check(reply(lines) == {"ok": False, "error": "新配置未能生效，已恢复原配置：端口占用"}, f"restored {reply(lines)}")
check(before == after, "settings.json unchanged after the fallback")
twice = dict(running, start={"error": ["refused", "端口占用"]})
lines, _, _, _ = run(doc(), commit("verify", "已保存链路", exit_moved), fakes=twice)
check(reply(lines) == {"ok": False, "error": "新配置启动失败，原配置也未能重新启动，请检查网络后手动启动。"},
      f"neither starts {reply(lines)}")

# The last route cannot go while the core runs; capture without rights asks to elevate.
lines, _, before, after = run(doc(), commit("verify", "", doc(routes=[])), fakes=running)
check(reply(lines) == {"ok": False, "error": "运行中至少需要保留一条链路，请先停止再修改。"} and before == after,
      f"last route {reply(lines)}")
capture = {"seed": {"engine": {"core_running": True, "app_binding_active": False, "last_start_request": doc()},
                    "admin": False, "tun_service_state": "stopped"}}
lines, _, _, after = run(doc(), commit("action", "已保存", doc(app_capture=True)) + ["--state"], fakes=capture)
check(reply(lines) == {"ok": True, "value": {"elevation_required": True}}, f"elevation {reply(lines)}")
check(state(lines)["message"] == "应用接管已保存，需要以管理员身份重新启动后生效。", "elevation message")
check(saved(after).get("app_capture") is True, "capture saved")
check("stop" not in [line.get("fake") for line in lines], "no stop while asking to elevate")

# The system proxy follows the system-proxy route to its new port, and back on failure.
two = doc(routes=[{"name": "A", "port": 7890, "entry": "n1", "exit": "n1"},
                  {"name": "B", "port": 7891, "entry": "n1", "exit": "n1"}],
          system_proxy_enabled=True, system_proxy_route="A")
moved_proxy = dict(two, system_proxy_route="B")
applied = {"seed": {"engine": {"core_running": True, "system_proxy": "127.0.0.1:7890", "last_start_request": two}}}
lines, _, _, after = run(two, commit("verify", "", moved_proxy), fakes=applied)
check(fakes_named(lines, "apply_system_proxy") == [[7891]] and saved(after)["system_proxy_route"] == "B",
      f"proxy moved {fakes_named(lines, 'apply_system_proxy')}")
lines, _, before, after = run(two, commit("verify", "", moved_proxy), fakes=applied, backups_file=True)
check(fakes_named(lines, "apply_system_proxy") == [[7891], [7890]] and reply(lines)["ok"] is False and before == after,
      f"proxy moved back {fakes_named(lines, 'apply_system_proxy')} {reply(lines)}")

finish()
