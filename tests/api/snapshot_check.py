"""The page's poll as tarvel-api drive answers it: which parts a list of revisions brings
back, the live members of a fresh data folder, the five-second readings and the check for
a replaced executable, on the hand-moved clock."""

import hashlib
import json
import os
import shutil
import struct
import sys
import tempfile

from api_session import Drive, check, drive_session, finish, run_tool

TOOL = sys.argv[1]
STAGE = sys.argv[2]

LIVE = ["running", "busy", "checking", "message", "health", "route_generation", "active_smart_port",
        "client_launch_modes", "chrome_region_auto", "chrome_region", "chrome_region_checking",
        "chrome_session_country", "chrome_running", "chrome_shortcut", "traffic", "system_proxy_unavailable",
        "system_proxy", "exit_guard_enabled", "system_guard", "claude_monitor_enabled", "account_route",
        "exit_guard_states", "exit_guard_checked_at", "route_picks", "claude_connections", "guard",
        "browser_report", "dns_guard", "capture_active", "tun_service", "full_tun", "core_available", "core_path",
        "home", "version", "ui_build", "usage_reports", "ui_preferences", "recommended_update", "startup_update",
        "update_available", "update_revision"]
ALWAYS = LIVE + ["config_revision"]


def drive(requests, settings=None, stand_ins=None, app_dir=STAGE):
    replies, data, _, _ = drive_session(TOOL, requests, settings=settings, stand_ins=stand_ins,
                                        options=["--manual-clock", "--app-dir", app_dir])
    return replies, data


def view_of(settings):
    """The settings view of the document as `tarvel-api view` builds it."""
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "data")
        os.makedirs(data)
        path = os.path.join(home, "settings.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(settings, f, ensure_ascii=False)
        return json.loads(run_tool([TOOL, "view", path], data, home).stdout)


# A fresh data folder: the live members, the configuration revision, the whole view and both
# test states, each with its revision last.
(first,), data = drive([[]])
keys = list(first)
view = view_of({"nodes": {}, "routes": []})
check(len(LIVE) == 42 and keys[:43] == ALWAYS, f"live members in order: {keys[:43]}")
check(len(view) == 22 and keys[43:65] == list(view), f"the view follows: {keys[43:65]}")


def unstamped(members):
    """The members without the time the WebRTC policies were read, which differs per read."""
    out = dict(members)
    out["webrtc_policy"] = {k: v for k, v in out["webrtc_policy"].items() if k != "checked_at"}
    return out


check(unstamped({k: first[k] for k in view}) == unstamped(view), "the view members are the settings view")
check(keys[65:] == ["node_tests", "exit_stability"], f"then the test states: {keys[65:]}")
check(json.dumps(first["node_tests"]) == json.dumps(
    {"active": False, "id": "", "names": [], "results": {}, "done": 0, "total": 0, "elapsed_ms": 0,
     "cancelled": False, "error": "", "revision": 0}), f"node tests {first['node_tests']}")
check(json.dumps(first["exit_stability"]) == json.dumps({"source": None, "active": False, "results": {}, "revision": 0}),
      f"exit stability {first['exit_stability']}")

expected_live = {
    "version": "0.15.45", "home": data, "guard": {"rules": [], "profiles": [], "checked_at": None},
    "exit_guard_enabled": True, "claude_monitor_enabled": True, "account_route": "", "system_proxy": "",
    "system_proxy_unavailable": False, "traffic": None, "route_picks": None, "claude_connections": None,
    "exit_guard_checked_at": None, "exit_guard_states": {}, "core_available": True, "busy": "", "running": False,
    "dns_guard": {"enabled": False, "error": ""}, "config_revision": 0,
    "core_path": os.path.join(STAGE, "core", "mihomo"),
}
for key, value in expected_live.items():
    check(first[key] == value and type(first[key]) is type(value), f"{key}: {first[key]!r} against {value!r}")

# Which parts each list of revisions brings back.
cases = [
    ([0], ALWAYS + ["node_tests", "exit_stability"]),
    ([0, 0, 0], ALWAYS),
    ([0, 0, 0, 9], ALWAYS),
    ([0, 0], ALWAYS + ["exit_stability"]),
]
everything = ALWAYS + list(view) + ["node_tests", "exit_stability"]
replies, _ = drive([revisions for revisions, _ in cases])
for (revisions, wanted), reply in zip(cases, replies):
    check(list(reply) == wanted, f"{revisions}: {list(reply)}")
# Places that are no unsigned integer count as absent: all three parts come back. These are
# the page's own texts, written out as it would write them.
absent = [b'[-1, null, "7"]', b"[5.0]", b"[1e3]", b"[-0]", b"[18446744073709551616]", b'["0", false, 0.0, 1]']
with tempfile.TemporaryDirectory() as home:
    data = os.path.join(home, "data")
    os.makedirs(data)
    done = run_tool([TOOL, "drive", "--app-dir", STAGE], data, home, stdin=b"\n".join(absent) + b"\n[-0, 0, 0]\n[0, -0, 0]\n")
    replies = [json.loads(line) for line in done.stdout.decode().splitlines()]
for text, reply in zip(absent, replies):
    check(list(reply) == everything, f"{text}: {list(reply)}")
check(list(replies[-2]) == ALWAYS + list(view), f"-0 is no configuration revision: {list(replies[-2])}")
check(list(replies[-1]) == ALWAYS + ["node_tests"], f"-0 is no node-tests revision: {list(replies[-1])}")

# A commit moves the configuration revision; the page's old revision brings the new view.
settings = {"nodes": {}, "routes": [], "single_route": False}
changed = dict(settings, single_route=True)
replies, _ = drive([{"op": "commit", "settings": changed}, [0, 0, 0], [1, 0, 0], [0], [1]], settings=settings)
check(replies[0] == {"ok": True}, f"commit {replies[0]}")
check(replies[1]["config_revision"] == 1 and replies[1].get("single_route") is True, f"[0] after the commit")
check(list(replies[1]) == ALWAYS + list(view), f"[0] carries the view: {list(replies[1])}")
check(list(replies[2]) == ALWAYS, f"[1] carries none: {list(replies[2])}")
check(replies[3].get("single_route") is True and list(replies[3]) == everything, f"lone [0]: {list(replies[3])}")
check(list(replies[4]) == ALWAYS + ["node_tests", "exit_stability"], f"lone [1]: {list(replies[4])}")

# Stored switches, the system-proxy route of a front+VPN route, an empty application folder.
front_vpn = {"nodes": {"x": {"type": "socks5", "server": "127.0.0.1", "port": 1}},
             "routes": [{"name": "A", "mode": "前置+VPN", "port": 7901, "entry": "x", "exit": "x", "expected": "1.2.3.4"}],
             "system_proxy_route": "A", "exit_guard_enabled": None}
with tempfile.TemporaryDirectory() as empty:
    (reply,), _ = drive([[]], settings=front_vpn, app_dir=empty)
check(reply["exit_guard_enabled"] is None and reply["claude_monitor_enabled"] is None, "stored null stays null")
check(reply["account_route"] == "", f"a front+VPN route is no account route: {reply['account_route']!r}")
check(reply["core_available"] is False, "no core in an empty folder")
plain = dict(front_vpn, routes=[dict(front_vpn["routes"][0], mode="链式代理")], exit_guard_enabled=False)
(reply,), _ = drive([[]], settings=plain)
check(reply["account_route"] == "A" and reply["exit_guard_enabled"] is False, f"a plain route: {reply['account_route']!r}")

# The TUN service reading is kept for five seconds unless the cache is emptied.
requests = [
    [0, 0, 0],
    {"set": {"seed": {"tun_service_state": "running"}}},
    {"op": "advance", "seconds": 4.875}, [0, 0, 0],
    {"op": "advance", "seconds": 0.125}, [0, 0, 0],
    {"set": {"seed": {"tun_service_state": "paused"}}}, [0, 0, 0],
    {"state": True}, {"op": "invalidate"}, {"state": True}, [0, 0, 0],
]
replies, _ = drive(requests, stand_ins={"seed": {"tun_service_state": "stopped", "shell": True}})
readings = [r["tun_service"] for r in replies if "tun_service" in r]
check(readings == ["stopped", "stopped", "running", "running", "paused"], f"service readings {readings}")
events_before = [c for c in replies[8]["calls"] if c["op"] == "page_event"]
events_after = [c for c in replies[10]["calls"] if c["op"] == "page_event"]
check(events_before == [], f"no event before the invalidation: {events_before}")
check(events_after == [{"op": "page_event", "args": ["tarvel-changed", None]}], f"invalidation event {events_after}")


# The running executable replaced on disk, then put back.
def stamp_of(path):
    info = os.stat(path)
    return hashlib.sha256(struct.pack("<Q", info.st_size) + info.st_mtime_ns.to_bytes(16, "little")).hexdigest()


with tempfile.TemporaryDirectory() as folder:
    copy = os.path.join(folder, "tarvel-api")
    shutil.copy2(TOOL, copy)
    original = os.stat(copy)
    drive_process = Drive(options=["--manual-clock", "--app-dir", STAGE], program=copy)
    ask = drive_process.ask
    update = lambda reply: (reply["update_available"], reply["update_revision"])
    check(update(ask([0, 0, 0])) == (False, None), "unchanged at start")
    with open(copy + ".new", "wb") as f:
        with open(TOOL, "rb") as source:
            f.write(source.read() + b"\0replaced")
    os.replace(copy + ".new", copy)
    replaced = stamp_of(copy)
    ask({"op": "advance", "seconds": 5.0})
    check(update(ask([0, 0, 0])) == (False, None), "a reading exactly 5 s old is reused")
    ask({"op": "advance", "seconds": 0.25})
    check(update(ask([0, 0, 0])) == (True, replaced), "the replaced file is seen")
    shutil.copyfile(TOOL, copy + ".new")
    os.utime(copy + ".new", ns=(original.st_atime_ns, original.st_mtime_ns))
    os.replace(copy + ".new", copy)
    ask({"op": "advance", "seconds": 5.0})
    check(update(ask([0, 0, 0])) == (True, replaced), "still the last reading")
    ask({"op": "advance", "seconds": 0.25})
    check(update(ask([0, 0, 0])) == (False, None), "the first file back")
    drive_process.close()

finish()
