"""Route health, the exit comparison, the all-checks task and the shared check helpers
through tarvel-api drive, with the engine and the checks' neighbours scripted."""

import json
import sys
import time

from api_session import Drive, check, finish

TOOL = sys.argv[1]
Drive.tool = TOOL

NODES = {"n": {"type": "socks5", "server": "127.0.0.1", "port": 1081, "_tarvel": {"expected": "203.0.113.5"}}}
TEN = {"nodes": NODES, "routes": [{"name": f"R{i}", "port": 7900 + i, "exit": "n"} for i in range(10)],
       "single_route": False}
RUNNING = {"shell": True, "engine": {"core_running": True, "system_proxy": "127.0.0.1:7900"}}
OK = {"ok": True}


def refused(text):
    return {"ok": False, "error": text, "code": "action_refused"}


def route_checks(calls):
    return [c for c in calls if c["op"] == "check_route"]


def most_at_once(checks):
    """The largest number of route checks running at one moment."""
    edges = sorted([(c["at"][0], 1) for c in checks] + [(c["at"][1], -1) for c in checks], key=lambda e: (e[0], e[1]))
    running = peak = 0
    for _, step in edges:
        running += step
        peak = max(peak, running)
    return peak


def session(stand_ins, settings=TEN):
    return Drive(dict(stand_ins, seed=dict(RUNNING, **stand_ins.get("seed", {}))), settings=settings)


# ---- ten routes, four at a time --------------------------------------------------------------------------
drive = session({"check_route": {"sleep_ms": 300, "value": {"latency": 12}}})
(first,) = drive.ask({"parallel": [{"action": "check", "payload": {"overview": True}}]})
state = drive.ask({"state": True})
drive.close()
checks = route_checks(state["calls"])
check(first["reply"] == OK, f"overview reply {first}")
check(sorted(c["args"][0] for c in checks) == sorted(f"R{i}" for i in range(10)), f"each route once {checks}")
check(most_at_once(checks) <= 4, f"at most four at a time: {most_at_once(checks)}")
span = max(c["at"][1] for c in checks) - min(c["at"][0] for c in checks)
# The span and the reply time are whole milliseconds cut from two clocks: up to 2 ms apart.
check(850 <= first["ms"] <= 1600 and span <= first["ms"] + 2, f"three rounds of 300 ms, reply after the last: "
      f"{first['ms']} ms, checks over {span} ms")
check(state["route_health"] == {f"R{i}": {"latency": 12} for i in range(10)}, f"records {state['route_health']}")
check(state["last_health_check"] is not None and state["health_check_running"] is False, "pass finished")
check({"op": "set_status_message", "args": ["链路健康检测完成。"]} in state["calls"], "status message")

# ---- a second call joins the running worker --------------------------------------------------------------
drive = session({"check_route": {"sleep_ms": 500, "value": {"latency": 1}}})
first, second = drive.ask({"parallel": [{"action": "check", "payload": {"name": "R1"}},
                                        {"action": "check", "payload": {"name": "R2"}, "after_ms": 100}]})
checks = route_checks(drive.ask({"state": True})["calls"])
drive.close()
check(second["reply"] == OK and second["ms"] < 200, f"the second call queues only: {second}")
by_name = {c["args"][0]: c for c in checks}
check(sorted(by_name) == ["R1", "R2"] and by_name["R2"]["at"][0] >= by_name["R1"]["at"][1],
      f"R2 in the next pass {checks}")
check(first["reply"] == OK and first["ms"] >= 950, f"the first call replies after both passes: {first}")

# A scheduled and a manual request for one route in one pass: one check, manual. A route
# only the scheduler asked for is checked as scheduled.
drive = session({"check_route": {"sleep_ms": 300, "value": {}}})
drive.ask({"parallel": [{"action": "check", "payload": {"name": "R1"}},
                        {"action": "check", "payload": {"name": "R2", "scheduled": True}, "after_ms": 80},
                        {"action": "check", "payload": {"name": "R2"}, "after_ms": 120},
                        {"action": "check", "payload": {"name": "R3", "scheduled": True}, "after_ms": 120}]})
checks = route_checks(drive.ask({"state": True})["calls"])
drive.close()
check(sorted(c["args"] for c in checks) == [["R1", True], ["R2", True], ["R3", False]], f"merged requests {checks}")

# ---- refusal and payload filters --------------------------------------------------------------------------
drive = session({"check_route": {"value": {}}, "seed": {"engine": {"system_proxy": ""}}})
reply = drive.action("check", {"overview": True})
state = drive.ask({"state": True})
drive.close()
check(reply == refused("请先开启系统代理。") and not route_checks(state["calls"]), f"no system proxy {reply}")
check(state["health_check_running"] is False, "nothing runs after the refusal")

SINGLE = dict(TEN, single_route=True, system_proxy_route="R3")
for payload, names in [({"overview": 1}, ["R3"]), ({"overview": True}, [f"R{i}" for i in range(10)]),
                       ({"name": 5}, []), ({"name": ""}, ["R3"]), ({"name": 0}, ["R3"]), ({"name": "R4"}, []),
                       ({"overview": True, "name": "R4"}, ["R4"])]:
    drive = session({"check_route": {"value": {}}}, settings=SINGLE)
    reply = drive.action("check", payload)
    checks = route_checks(drive.ask({"state": True})["calls"])
    drive.close()
    check(reply == OK and sorted(c["args"][0] for c in checks) == names, f"{payload}: {reply} {checks}")

# ---- stale results and an abnormal end ---------------------------------------------------------------------
drive = session({"check_route": {"sleep_ms": 300, "value": {"latency": 3}}})
check_reply, _ = drive.ask({"parallel": [{"action": "check", "payload": {"overview": True}},
                                         {"call": "reset_route_health", "after_ms": 100}]})
state = drive.ask({"state": True})
drive.close()
check(check_reply["reply"] == OK and state["route_health"] == {} and state["last_health_check"] is None,
      f"a pass of an old generation stores nothing: {state['route_health']} {state['last_health_check']}")
check(not [c for c in state["calls"] if c["op"] == "set_status_message"], "status unchanged")

drive = session({"check_route": {"by": {"R2": {"panic": "invariant"}, "*": {"sleep_ms": 50, "value": {}}}}})
reply = drive.action("check", {"overview": True})
state = drive.ask({"state": True})
again = drive.action("check", {"name": "R5"})
drive.close()
check(reply == refused("检测未完成，请确认链路已启动。") and state["health_check_running"] is False,
      f"abnormal route check {reply} {state['health_check_running']}")
check(again == OK, f"the next check runs again {again}")

# ---- ip111 --------------------------------------------------------------------------------------------------
def ip111(expected, measured, lookup_ms=0, during=None):
    settings = {"nodes": {}, "routes": [{"name": "R1", "port": 7901, "expected": expected}], "single_route": False}
    answer = {"ip": measured, "location": "JP", "checked_at": 1790000000.5, "request_ms": 80}
    drive = session({"lookup_split_exits": {"sleep_ms": lookup_ms, "value": answer}}, settings=settings)
    request = {"action": "ip111", "payload": {"source": "cn", "via": {"kind": "route", "name": "R1"}}}
    replies = drive.ask({"parallel": [request] + ([during] if during else [])})
    state = drive.ask({"state": True})
    drive.close()
    return replies[0]["reply"], answer, state


for expected, measured, different, family, stored in [
        ("2001:DB8:0:0:0:0:0:1", "2001:db8::1", None, None, True),
        ("203.0.113.5", "203.0.113.6", "203.0.113.5", None, True),
        ("2001:db8::1", "203.0.113.5", "2001:db8::1", "IPv4", False),
        ("203.0.113.5", "203.0.113.5", None, None, True)]:
    reply, answer, state = ip111(expected, measured)
    value = reply.get("value", {})
    check(reply["ok"] and value.get("different_from") == different and value.get("unverified_family") == family,
          f"{expected} / {measured}: {reply}")
    mismatch = different is not None
    check(state["exceptions"] == ([["check.ip111", "exit_mismatch"]] if mismatch else []),
          f"{expected} / {measured} exceptions {state['exceptions']}")
    record = state["pending_exit_record"]
    if stored:
        check(record == {"route": "R1", "expected": expected, "answer": answer, "generation": 0},
              f"{expected} / {measured} record {record}")
    else:
        check(record is None, f"{expected} / {measured} stores nothing: {record}")
    lookups = [c["args"] for c in state["calls"] if c["op"] == "lookup_split_exits"]
    check(lookups == [[{"host": "127.0.0.1", "port": 7901, "name": "R1", "expected": expected}, "cn", True]],
          f"lookup {lookups}")
for expected, measured in [("203.0.113.5", ""), ("2001:db8::1", "not an address"), ("exit.example", "203.0.113.5")]:
    reply, _, state = ip111(expected, measured)
    check(reply == refused("invalid IP address syntax") and state["pending_exit_record"] is None,
          f"{expected} / {measured!r}: {reply}")
reply, _, state = ip111("203.0.113.5", "203.0.113.5", lookup_ms=300,
                        during={"call": "reset_route_health", "after_ms": 100})
check(reply == refused("链路已切换或停止") and state["pending_exit_record"] is None, f"switched meanwhile {reply}")

# ---- the precondition is the TUN adapter being up, not a whole-machine start request ------------------------
ADAPTER_ROUTE = {"nodes": {}, "routes": [{"name": "R1", "port": 7901, "expected": "203.0.113.5"}], "single_route": False}
for engine, passes in [({"core_running": True, "system_proxy": "", "app_binding_active": True}, True),
                       ({"core_running": True, "system_proxy": "", "captures_all": True, "app_binding_active": False}, False)]:
    answer = {"ip": "203.0.113.5", "location": "JP", "checked_at": 1790000000.5, "request_ms": 80}
    drive = Drive({"seed": {"shell": True, "engine": engine}, "check_route": {"value": {"latency": 3}},
                   "lookup_split_exits": {"value": answer}}, settings=ADAPTER_ROUTE)
    health = drive.action("check", {"overview": True})
    exit_reply = drive.action("ip111", {"source": "cn", "via": {"kind": "route", "name": "R1"}})
    drive.close()
    if passes:
        check(health == OK and exit_reply.get("ok") is True, f"{engine}: {health} {exit_reply}")
    else:
        check(health == refused("请先开启系统代理。") and exit_reply == refused("请先开启系统代理。"),
              f"{engine}: {health} {exit_reply}")

# ---- all_checks -----------------------------------------------------------------------------------------------
ROUTE_REPORT = {"route": "R1", "generation": 0, "checks": {"ip": "ok"}}
REPORTS = {"claude": {"value": {"status": "ok", "client": "claude"}},
           "chatgpt": {"sleep_ms": 50, "value": {"status": "ok", "client": "chatgpt"}},
           "antigravity": {"panic": "thread gone"}}
SUBSTITUTE = {"status": "error", "error": "检测线程异常退出。", "detail": "检测线程异常退出。", "repairs": []}
ALL = {"via": {"kind": "route", "name": "R1"}, "check_id": "k"}


def all_checks(clients, payload=ALL):
    drive = session({"run_inline_route_checks": {"value": ROUTE_REPORT},
                     "run_client_environment_check": {"by": clients}})
    reply = drive.action("all_checks", payload)
    calls = drive.ask({"state": True})["calls"]
    drive.close()
    progress = [c["args"][1] for c in calls if c["op"] == "page_event" and c["args"][0] == "tarvel-check-progress"]
    client_calls = [c["args"] for c in calls if c["op"] == "run_client_environment_check"]
    return reply, progress, client_calls


reply, progress, client_calls = all_checks(REPORTS)
value = reply.get("value", {})
check(reply["ok"] and list(value) == ["route", "generation", "checks", "clients"], f"all checks {reply}")
check(list(value["clients"]) == ["claude", "chatgpt", "antigravity"]
      and value["clients"]["antigravity"] == SUBSTITUTE and value["clients"]["claude"]["client"] == "claude",
      f"clients {value.get('clients')}")
check({"id": "k", "update": {"client": "antigravity", "result": SUBSTITUTE}} in progress
      and sorted(p["update"]["client"] for p in progress) == ["antigravity", "chatgpt", "claude"],
      f"progress {progress}")
check(sorted(a[0]["client"] for a in client_calls) == ["antigravity", "chatgpt", "claude"]
      and all(a[0]["launch"] is False and a[0]["check_id"] == "k" for a in client_calls), f"client payloads {client_calls}")
reply, _, _ = all_checks(dict(REPORTS, chatgpt={"error": ["io", "ChatGPT 检测失败"]}))
check(reply == {"ok": False, "error": "ChatGPT 检测失败", "code": "io_error"}, f"a client error fails the task {reply}")
for include in [False, 0, ""]:
    reply, progress, client_calls = all_checks(REPORTS, dict(ALL, include_clients=include))
    check(reply == {"ok": True, "value": ROUTE_REPORT} and not progress and not client_calls,
          f"include_clients {include!r}: {reply} {progress}")
reply, progress, _ = all_checks(REPORTS, {"via": {"kind": "route", "name": "R1"}})
check(reply["ok"] and "clients" in reply["value"] and not progress, f"no check_id, no events {progress}")
reply, _, _ = all_checks(REPORTS, {"via": {"kind": "route", "name": "R10"}})
check(reply == refused("请选择检测链路。"), f"unknown route {reply}")

# ---- helpers -----------------------------------------------------------------------------------------------------
drive = Drive({}, settings=TEN)
check(drive.call("require_running_route") == refused("请先启动链路。"), "no core")
check(drive.call("ask_yaml_save_path", "Tarvel-网络模板.yaml") == refused("窗口尚未就绪。"), "no shell")
before = time.time()
now = drive.call("unix_time_now")["value"]
check(abs(now - before) < 1 and isinstance(now, float), f"unix_time_now {now} against {before}")
check(drive.call("health_check_precondition") == {"value": False}, "stopped core")
drive.close()

STARTED = dict(TEN, system_proxy_route="R4")
drive = Drive({"seed": dict(RUNNING, engine={"core_running": True, "last_start_request": STARTED, "system_proxy": ""}),
               "save_file_dialog": {"value": "/tmp/out.yaml"}}, settings=dict(TEN, system_proxy_route="R7"))
check(drive.call("require_running_route") == {"value": STARTED["routes"][4]}, "the start request decides")
check(drive.call("ask_yaml_save_path", "Tarvel-nodes-template.yaml") == {"value": "/tmp/out.yaml"}, "dialog answer")
check(drive.call("health_check_precondition") == {"value": False}, "no proxy applied, no capture")
drive.ask({"set": {"seed": {"engine": {"captures_all": True}}}})
check(drive.call("health_check_precondition") == {"value": False}, "a whole-machine start request is no adapter")
drive.ask({"set": {"seed": {"engine": {"captures_all": False, "app_binding_active": True}}}})
check(drive.call("health_check_precondition") == {"value": True}, "the TUN adapter being up counts")
dialogs = [c["args"] for c in drive.ask({"state": True})["calls"] if c["op"] == "save_file_dialog"]
drive.close()
check(dialogs == [[{"dialog": "save", "title": None, "filters": [["YAML", ["yaml", "yml"]]],
                    "file_name": "Tarvel-nodes-template.yaml"}]], f"dialog request {dialogs}")
routes = [{"name": "A", "port": 7901}, {"name": "B", "port": "7902"}, {"name": "C", "port": 7903}, "x",
          {"name": "D", "port": -1}, {"name": "E", "port": 7905}]
drive = Drive({})
selected = drive.call("next_exit_detail_route", routes, ["A", "B", "C", "D"],
                      {"A": "203.0.113.1", "B": "203.0.113.2", "D": "203.0.113.4", "E": "203.0.113.5"})
drive.close()
check(selected == {"value": [["A", "203.0.113.1", 7901]]}, f"exit detail selection {selected}")

finish()
