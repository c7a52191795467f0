"""tarvel-api drive as a user of the state object sees it: one process per case, each
with its own data folder, requests on standard input and one reply line for each."""

import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

from api_session import check, drive_session, finish

TOOL = sys.argv[1]


def drive(requests, settings=None, prefs_bytes=None, stand_ins=None, calls_file=None):
    return drive_session(TOOL, requests, settings=settings, stand_ins=stand_ins, prefs_bytes=prefs_bytes,
                         calls_file=calls_file)[0]


def state(**kwargs):
    return drive([{"state": True}], **kwargs)[0]


# UI preferences: stored ones, the file with its byte-order marks, foreign files.
stored = {"theme": "dark", "sidebar_width": 200}
file_prefs = json.dumps({"theme": "pink", "sidebar_width": 400}).encode()
prefs = state(settings={"nodes": {}, "routes": [], "ui_preferences": stored},
              prefs_bytes="\ufeff\ufeff".encode() + file_prefs)["ui_preferences"]
check(prefs == {"theme": "pink", "sidebar_width": 200}, f"merged preferences {prefs}")
check(list(prefs) == ["theme", "sidebar_width"], f"preference order {list(prefs)}")
prefs = state(settings={"nodes": {}, "routes": [],
                        "ui_preferences": dict(stored, configuration_id="a")},
              prefs_bytes=json.dumps({"theme": "pink", "sidebar_width": 300, "configuration_id": "b"}).encode())
check(prefs["ui_preferences"] == stored, f"foreign file ignored {prefs['ui_preferences']}")
first = state()
check(first["ui_preferences"] == {"theme": "system", "sidebar_width": None}, f"defaults {first['ui_preferences']}")

# Initial state.
check(first["config_revision"] == 0 and first["route_generation"] == 0, "counters start at 0")
check(first["last_health_check"] is None, "no health check yet")
check(json.dumps(first["node_tests"]) == json.dumps(
    {"active": False, "id": "", "names": [], "results": {}, "done": 0, "total": 0, "elapsed_ms": 0,
     "cancelled": False, "error": ""}), f"node tests {first['node_tests']}")
check(len(first["lanes"]) == 28 and first["lanes"]["all_checks"] == "exit_checks", f"lanes {first['lanes']}")

# The build stamp of the tool itself, and of a file that changes.
info = os.stat(TOOL)
expected = hashlib.sha256(struct.pack("<Q", info.st_size) + info.st_mtime_ns.to_bytes(16, "little")).hexdigest()
check(first["executable_stamp"] == {"path": os.path.realpath(TOOL), "stamp": expected},
      f"executable stamp {first['executable_stamp']} against {expected}")
with tempfile.NamedTemporaryFile(delete=False) as f:
    f.write(b"stamp")
    sample = f.name
try:
    os.utime(sample, ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))
    before = drive([{"call": "ui_build_stamp", "args": [sample]}])[0]["value"]
    with open(sample, "ab") as f:
        f.write(b"!")
    os.utime(sample, ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))
    grown = drive([{"call": "ui_build_stamp", "args": [sample]}])[0]["value"]
    os.utime(sample, ns=(1_700_000_000_123_456_790, 1_700_000_000_123_456_790))
    touched = drive([{"call": "ui_build_stamp", "args": [sample]}])[0]["value"]
    size = os.stat(sample).st_size
    check(touched == hashlib.sha256(struct.pack("<Q", size) + (1_700_000_000_123_456_790).to_bytes(16, "little"))
          .hexdigest(), "stamp of a known file")
    check(len({before, grown, touched}) == 3, f"stamps change: {before} {grown} {touched}")
    missing = drive([{"call": "ui_build_stamp", "args": [sample + ".gone"]}])[0]
    check(missing.get("ok") is False and missing.get("code") == "not_found", f"missing file {missing}")
finally:
    os.unlink(sample)

# Working set of a live process and of a reaped child.
child = subprocess.Popen(["true"])
child.wait()
live, reaped = drive([{"call": "process_working_set", "args": [os.getpid()]},
                      {"call": "process_working_set", "args": [child.pid]}])
check(isinstance(live["value"], int) and live["value"] > 0, f"own working set {live}")
check(reaped == {"value": None}, f"reaped child {reaped}")

# The route-health reset through a recording shell.
replies = drive([{"call": "reset_route_health"}, {"state": True}], stand_ins={"seed": {"shell": True}})
after = replies[1]
check(after["route_generation"] == 1 and after["route_health"] == {}, "reset raises the generation")
check(after["calls"] == [{"op": "page_event", "args": ["tarvel-changed", None]}], f"calls {after['calls']}")

# Group-drawn hops.
def custom(chain, pools):
    return {"name": "r", "mode": "自定义链路", "chain": chain, "pools": pools}


def nodes(**groups):
    return {name: {"type": "socks5", "_tarvel": {"group_id": group}} for name, group in groups.items()}


document = {"nodes": nodes(A="", C="g1", D="g1"), "routes": [custom(["A", "B"], ["", "g1"])],
            "network_profiles": [{"id": "p", "config": {"routes": [custom(["A", "B"], ["", "g1"])]}}]}
edited = drive([{"call": "rederive_group_hops", "args": [document]}])[0]["value"]
for route in (edited["routes"][0], edited["network_profiles"][0]["config"]["routes"][0]):
    check(route["chain"] == ["A", "C"] and route["entry"] == "A" and route["exit"] == "C", f"rederived {route}")
document["nodes"] = nodes(A="", C="g1", B="g1", D="g1")
kept = drive([{"call": "rederive_group_hops", "args": [document]}])[0]["value"]["routes"][0]
check(kept["chain"] == ["A", "B"] and kept["entry"] == "A" and kept["exit"] == "B", f"member kept {kept}")

# Smart routing with its defaults.
plain, stored_smart = drive([
    {"call": "smart_routing_with_defaults", "args": [{}]},
    {"call": "smart_routing_with_defaults",
     "args": [{"smart_routing": {"port": 8000, "default": "HK", "ordinary_node": "A", "categories": []}}]}])
check(json.dumps(plain["value"]) == json.dumps({"enabled": False, "port": 7900, "default": "", "rules": []}),
      f"defaults {plain}")
check(json.dumps(stored_smart["value"]) == json.dumps(
    {"enabled": False, "port": 8000, "default": "", "rules": [], "categories": []}), f"stored {stored_smart}")

# A seed given in session replaces the state members it names.
replies = drive([{"set": {"seed": {"auto_restarts": [1.5, 2.5], "shell": True}}}, {"call": "notify_changed"},
                 {"state": True}], stand_ins={"seed": {"auto_restarts": [9.0]}})
check(replies[2]["auto_restarts"] == [1.5, 2.5], f"restarts replaced {replies[2]['auto_restarts']}")
check({"op": "page_event", "args": ["tarvel-changed", None]} in replies[2]["calls"], "a shell seeded in session")

# Capture rights from the seed, changed in session.
replies = drive([{"call": "can_capture_apps"},
                 {"set": {"seed": {"tun_service_state": "running"}}},
                 {"call": "can_capture_apps"}],
                stand_ins={"seed": {"admin": False, "tun_service_state": "stopped"}})
check(replies[0] == {"value": False} and replies[2] == {"value": True}, f"capture rights {replies}")

# The rule check goes through the engine's client to the staged probe helper.
malformed, wellformed = drive([{"call": "check_smart_rules", "args": [{"rules": {}}]},
                               {"call": "check_smart_rules", "args": [{"rules": []}]}])
check(malformed == {"ok": False, "error": "分流规则格式无效。", "code": "action_refused"}, f"malformed rules {malformed}")
check(wellformed == {"value": None}, f"well-formed rules {wellformed}")

# Actions go through the entry; a refusal carries its code.
unknown, known = drive([{"action": "Logs", "payload": {}}, {"action": "save_cloud", "payload": {"name": "a"}}])
check(unknown == {"ok": False, "error": "未知操作", "code": "action_refused"}, f"unknown action {unknown}")
check(known == {"ok": True, "value": None}, f"stand-in handler {known}")

# Requests side by side, and the calls file written as calls happen.
with tempfile.TemporaryDirectory() as scratch:
    calls_path = os.path.join(scratch, "calls.jsonl")
    replies = drive([{"parallel": [{"action": "reputation", "payload": {}},
                                   {"action": "platform_check", "payload": {}, "after_ms": 150},
                                   {"action": "stage_update", "payload": {}, "after_ms": 150}]},
                     {"state": True}],
                    stand_ins={"check_reputation": {"sleep_ms": 600, "value": "done"}}, calls_file=calls_path)
    side = replies[0]
    check([r["reply"] for r in side] == [{"ok": True, "value": "done"},
                                        {"ok": False, "error": "这项操作正在进行，请稍候。", "code": "action_refused"},
                                        {"ok": True, "value": None}], f"parallel replies {side}")
    check(side[0]["ms"] >= 550 and side[1]["ms"] < 100, f"parallel times {side}")
    with open(calls_path, encoding="utf-8") as f:
        written = [json.loads(line) for line in f]
    # Staging reloads the staged release once it is done.
    staged_calls = ["check_reputation", "refresh_staged_update", "stage_update"]
    check(sorted(c["op"] for c in written) == staged_calls, f"calls file {written}")
    check(all(isinstance(c["t"], float) for c in written), "calls carry their time")
    check(sorted(c["op"] for c in replies[1]["calls"]) == staged_calls, "state calls")

finish()
