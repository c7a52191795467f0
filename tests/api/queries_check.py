"""The immediate queries through tarvel-api steps: the event log window, display
preferences, cancellations, connections while stopped and route exit details, each run a
process of its own on scripted stand-ins."""

import json
import os
import subprocess
import sys
import tempfile
import time

from api_session import Drive, check, finish, write_json

TOOL = sys.argv[1]
Drive.tool = TOOL


def session(args, fakes=None, settings=None, prepare=None):
    """(output lines, data folder state after) for one tarvel-api steps run."""
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "data")
        os.makedirs(data)
        if settings is not None:
            write_json(os.path.join(data, "settings.json"), settings)
        if prepare:
            prepare(data)
        command = [TOOL, "steps"]
        if fakes is not None:
            write_json(os.path.join(home, "fakes.json"), fakes)
            command += ["--fakes", os.path.join(home, "fakes.json")]
        env = dict(os.environ, TARVEL_HOME=data, HOME=home)
        for variable in ["XDG_CONFIG_HOME", "XDG_DATA_HOME"]:
            env.pop(variable, None)
        done = subprocess.run(command + args, capture_output=True, env=env, timeout=60)
        check(done.returncode == 0, f"exit code {done.returncode}: {done.stderr.decode()}")
        lines = [json.loads(line) for line in done.stdout.decode().splitlines()]
        prefs = os.path.join(data, "ui-preferences.json")
        files = {}
        if os.path.exists(prefs):
            with open(prefs, encoding="utf-8") as f:
                files["ui-preferences.json"] = json.load(f)
        return lines, files


def replies(lines):
    return [line["reply"] for line in lines if "step" in line]


def records(lines):
    return [line["record"] for line in lines if "record" in line]


def refused(text):
    return {"ok": False, "error": text}


def failed(text):
    return {"ok": False, "error": text}


def stamp(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


# ---- logs: the event window -----------------------------------------------------------------
T = 1_790_000_000
CATEGORIES = ["tarvel.timeline: a", "tarvel.exit_guard: b", "tarvel.claude_monitor: c", "tarvel.engine: d",
              "tarvel.shell: 上次 Tarvel 未正常退出", "tarvel.platform.system_proxy: f", "tarvel.desktop: other"]
OFFSETS = [-301, -300, 0, 300, 301]


# Oldest first by number, not by name or modification time: .10 sorts before .2 as a
# name, and the files' times run the other way.
LOG_FILES = ["tarvel.log.10", "tarvel.log.2", "tarvel.log.1", "tarvel.log"]


def write_logs(data):
    folder = os.path.join(data, "logs")
    os.makedirs(folder)
    for age, name in enumerate(LOG_FILES):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            for offset in OFFSETS:
                for text in CATEGORIES:
                    f.write(f"{stamp(T + offset)},5 INFO {text} {name} {offset}\r\n".encode())
        os.utime(path, (T - age * 60, T - age * 60))
    with open(os.path.join(folder, "core.log"), "wb") as f:
        f.write(b"time=\"x\" level=info msg=\"core line\"\n")


lines, _ = session(["logs", json.dumps({"source": "events", "at": T}), "logs", '{"source": "events", "at": 1.5}',
                    "logs", '{"source": 5}'], prepare=write_logs)
events, fraction, core = replies(lines)
expected = [f"{text} {name} {offset}" for name in LOG_FILES
            for offset in [-300, 0, 300] for text in CATEGORIES[:6]]
got = [entry["text"] for entry in events["value"]["lines"]]
check(events["ok"] and got == expected, f"events window {got}")
check(all("\r" not in entry["text"] for entry in events["value"]["lines"]), "carriage returns dropped")
# 1.5 is no whole second: the window is around now, far from T.
check(fraction == {"ok": True, "value": {"source": "events", "lines": [], "missing": False}}, f"at 1.5 {fraction}")
check(core["ok"] and core["value"]["source"] == "core" and core["value"]["missing"] is False
      and len(core["value"]["lines"]) == 1, f"a non-text source reads the core log {core}")


def write_recent(data):
    """One line now and one at second 1, which a cut-off 1.5 would pick."""
    os.makedirs(os.path.join(data, "logs"))
    with open(os.path.join(data, "logs", "tarvel.log"), "wb") as f:
        for moment, text in [(1, "tarvel.engine: epoch"), (int(time.time()), "tarvel.engine: now")]:
            f.write(f"{stamp(moment)},5 INFO {text}\n".encode())


lines, _ = session(["logs", '{"source": "events", "at": 1.5}'], prepare=write_recent)
got = [entry["text"] for entry in replies(lines)[0]["value"]["lines"]]
check(got == ["tarvel.engine: now"], f"at 1.5 reads around now {got}")
# A moment no calendar holds is refused without a report.
for at in [10 ** 15, -(10 ** 15)]:
    lines, _ = session(["logs", json.dumps({"source": "events", "at": at})], prepare=write_logs)
    check(replies(lines) == [failed("无效的回溯时间。")] and not records(lines), f"at {at}: {replies(lines)}")
# Past the signed 64-bit range the moment is now, far from T.
for at in [2 ** 63, 2 ** 64 - 1]:
    lines, _ = session(["logs", json.dumps({"source": "events", "at": at})], prepare=write_logs)
    check(replies(lines) == [{"ok": True, "value": {"source": "events", "lines": [], "missing": False}}],
          f"at {at}: {replies(lines)}")

# ---- save_ui_preferences ------------------------------------------------------------------------
SIDEBAR = "侧栏宽度应在 168 到 320 之间。"
cases = [({"sidebar_width": 168}, None), ({"sidebar_width": 320}, None), ({"theme": "pink"}, None),
         ({"sidebar_width": 167}, SIDEBAR), ({"sidebar_width": 321}, SIDEBAR), ({"sidebar_width": -1}, SIDEBAR),
         ({"sidebar_width": 200.5}, SIDEBAR), ("200.0", SIDEBAR), ({"sidebar_width": "200"}, SIDEBAR),
         ({}, SIDEBAR), ({"theme": "Dark"}, "请选择有效的界面主题。"),
         ({"first_run_guide_dismissed": None}, "使用引导的显示设置无效。")]
SETTINGS = {"nodes": {}, "routes": [], "ui_preferences": {"configuration_id": "cfg-1"}}
for payload, error in cases:
    text = '{"sidebar_width": 200.0}' if payload == "200.0" else json.dumps(payload)
    lines, files = session(["save_ui_preferences", text, "--state"], settings=SETTINGS)
    reply = replies(lines)[0]
    state = lines[-1]["state"]
    if error is None:
        member = next(iter(payload))
        check(reply == {"ok": True, "value": None}, f"{payload}: {reply}")
        check(files["ui-preferences.json"].get(member) == payload[member]
              and files["ui-preferences.json"].get("configuration_id") == "cfg-1", f"{payload} file {files}")
        check(state["ui_preferences"].get(member) == payload[member]
              and "configuration_id" not in state["ui_preferences"], f"{payload} state {state['ui_preferences']}")
    else:
        check(reply == failed(error), f"{text}: {reply}")
        check(not files and not records(lines), f"{text} stores and records nothing: {files} {records(lines)}")
        check(state["ui_preferences"] == {"theme": "system", "sidebar_width": None}, f"{text} state unchanged")


# The same save twice writes once: the file's mtime stays.
with tempfile.TemporaryDirectory() as home:
    data = os.path.join(home, "data")
    os.makedirs(data)
    env = dict(os.environ, TARVEL_HOME=data, HOME=home)
    path = os.path.join(data, "ui-preferences.json")
    subprocess.run([TOOL, "steps", "save_ui_preferences", '{"theme": "dark"}'], env=env, capture_output=True)
    again = subprocess.run([TOOL, "steps", "save_ui_preferences", '{"theme": "dark"}', "save_ui_preferences",
                            '{"theme": "system"}'], env=env, capture_output=True)
    first, second = [json.loads(line)["reply"] for line in again.stdout.decode().splitlines() if '"step"' in line]
    check(first == {"ok": True, "value": None} and second == {"ok": True, "value": None}, f"saves {first} {second}")
    # The second run starts from the file: dark is already stored, so only "system" writes.
    with open(path, encoding="utf-8") as f:
        check(json.load(f)["theme"] == "system", "the changed save wrote")
    same = subprocess.run([TOOL, "steps", "save_ui_preferences", '{"theme": "system"}'], env=env,
                          capture_output=True)
    before = os.stat(path).st_mtime_ns
    check(b'"value": null' in same.stdout and os.stat(path).st_mtime_ns == before, "no change leaves the mtime")
    # A data folder where the file cannot be replaced (read-only; root ignores the mode,
    # so a folder stands where the file goes): the save fails whole, the stored value stays.
    os.chmod(data, 0o500)
    if os.geteuid() == 0:
        os.remove(path)
        os.makedirs(os.path.join(path, "in-the-way"))
    try:
        ro = subprocess.run([TOOL, "steps", "save_ui_preferences", '{"theme": "light"}', "--state"], env=env,
                            capture_output=True)
    finally:
        os.chmod(data, 0o700)
    out = [json.loads(line) for line in ro.stdout.decode().splitlines()]
    check(out[0]["reply"] == failed("界面偏好未能保存。") and not records(out), f"read-only {out[0]}")
    check(out[-1]["state"]["ui_preferences"]["theme"] != "light", "a failed save keeps the stored value")

# ---- cancellations and the node-test refusal ------------------------------------------------------
ACTIVE = {"seed": {"exit_stability": {"document": {"source": None, "active": True, "results": {}}, "revision": 4}}}
IDLE = {"seed": {"exit_stability": {"document": {"source": None, "active": False, "results": {}}, "revision": 4}}}
lines, _ = session(["cancel_node_tests", "{}", "cancel_client_download", "{}", "cancel_exit_stability", "{}",
                    "start_node_tests", '{"names": "a"}', "--state"], fakes=ACTIVE)
node, download, stability, start = replies(lines)
state = lines[-1]["state"]
check(node == {"ok": True} and stability == {"ok": True}, f"cancel replies {node} {stability}")
check(download == {"ok": True, "value": None}, f"download cancel {download}")
check(start == refused("请选择需要测速的节点。") and records(lines) == [["start_node_tests", "action_refused"]],
      f"start_node_tests names text {start}")
check(state["node_tests"]["cancel"] is True, "the node-test cancel flag is set")
check(state["exit_stability"]["stop"] is True and state["exit_stability"]["revision"] == 5
      and state["exit_stability"]["document"].get("stopping") is True, f"active stability {state['exit_stability']}")
lines, _ = session(["cancel_exit_stability", "{}", "--state"], fakes=IDLE)
check(lines[-1]["state"]["exit_stability"] == {"revision": 4, "stop": False, "document": IDLE["seed"]["exit_stability"]["document"]},
      f"inactive stability unchanged {lines[-1]['state']['exit_stability']}")

# ---- connections while stopped -------------------------------------------------------------------------
lines, _ = session(["connections", "{}", "close_connections", "{}"])
view, close = replies(lines)
check(view == {"ok": True, "value": {"running": False, "total": 0, "matched": 0, "connections": [],
                                     "upload_total": 0, "download_total": 0}}, f"stopped view {view}")
check(list(view["value"]) == ["running", "total", "matched", "connections", "upload_total", "download_total"],
      "member order")
check(close == failed("链路未运行。") and not records(lines), f"stopped close {close}")

# ---- route_exit_details ------------------------------------------------------------------------------------
ROUTES = [{"name": f"R{i}", "port": 7900 + i, "entry": "n", "exit": "n"} for i in range(1, 7)]
ROUTES.append({"name": "R7", "port": "7903", "entry": "n", "exit": "n"})
ADDRESSES = {f"R{i}": f"203.0.113.{i}" for i in range(1, 8)}
NODES = {"n": {"type": "socks5", "server": "127.0.0.1", "port": 1081}}
SEVEN = {"nodes": NODES, "routes": ROUTES, "single_route": False}
SLOW = {"seed": {"engine": {"core_running": True}},
        "lookup_ip_location": {"sleep_ms": 500, "value": {"country_code": "JP", "location": "Tokyo", "operator": "X"}}}
lines, _ = session(["route_exit_details", json.dumps({"addresses": ADDRESSES})], fakes=SLOW, settings=SEVEN)
step = next(line for line in lines if "step" in line)
value = step["reply"]["value"]
check(list(value) == [f"R{i}" for i in range(1, 7)], f"six routes in order, none for a text port {list(value)}")
check(all(value[f"R{i}"]["ip"] == f"203.0.113.{i}" and value[f"R{i}"]["country_code"] == "JP" for i in range(1, 7)),
      f"entries {value}")
check(900 <= step["ms"] <= 1600, f"four workers share six lookups: {step['ms']} ms")
for addresses in ["1.2.3.4", True, [1]]:
    lines, _ = session(["route_exit_details", json.dumps({"addresses": addresses})])
    check(replies(lines)[0] == refused("链路出口格式无效。") and records(lines) == [["route_exit_details", "action_refused"]],
          f"addresses {addresses} while stopped")
for addresses in [{}, False, "", 0]:
    lines, _ = session(["route_exit_details", json.dumps({"addresses": addresses})], fakes=SLOW, settings=SEVEN)
    check(replies(lines)[0] == {"ok": True, "value": {}}, f"no addresses {addresses}")
# Single-route mode: only the system-proxy route is in use.
lines, _ = session(["route_exit_details", json.dumps({"addresses": ADDRESSES})], fakes=SLOW,
                   settings={"nodes": NODES, "routes": ROUTES, "single_route": True, "system_proxy_route": "R3"})
check(list(replies(lines)[0]["value"]) == ["R3"], f"single route {replies(lines)[0]}")

# ---- cloud_status ------------------------------------------------------------------------------------------
DEVICE_ID = "0123456789abcdef0123456789abcdef"
DEVICE = {"id": DEVICE_ID, "name": "vps", "host": "203.0.113.9", "port": 22, "user": "me", "key_file": "/k",
          "proxy_port": 7901}
PRINTED = {"ok": True, "active": True, "enabled": True, "listening": True}


def cloud(args, device=DEVICE, ssh=None):
    fakes = {"run_ssh": {"value": PRINTED} if ssh is None else ssh}
    lines, _ = session(args, fakes=fakes, settings={"nodes": {}, "routes": [], "cloud_devices": [device]})
    calls = [line["args"] for line in lines if line.get("fake") == "run_ssh"]
    return replies(lines), calls


ask = json.dumps({"id": DEVICE_ID})
forced = json.dumps({"id": DEVICE_ID, "force": True})
(first, second), calls = cloud(["cloud_status", ask, "cloud_status", ask])
check(len(calls) == 1 and first == second, f"a fresh reading is kept: {len(calls)} calls")
check(first["ok"] and list(first["value"]) == ["state", "checked_at", "reachable", "active", "enabled", "listening"]
      and first["value"]["state"] == "running" and first["value"]["reachable"] is True, f"reading {first}")
check(isinstance(first["value"]["checked_at"], float), "checked_at keeps its fractions")
_, calls = cloud(["cloud_status", ask, "cloud_status", forced])
check(len(calls) == 2, f"force asks again: {len(calls)}")
device, command, script, timeout = calls[0]
check(command == "sh -s" and timeout == 40, f"ssh call {command} {timeout}")
# The script begins with a line break: an empty line follows the port line.
check(script.startswith(f"unit=tarvel-shared-{DEVICE_ID}.service\nport=7901\n\nexport LC_ALL=C\n"),
      f"script head {script[:80]!r}")
(missing,), _ = cloud(["cloud_status", '{"id": "other"}'])
check(missing == refused("设备已移除。"), f"missing device {missing}")

# The cache ages on the application clock; `checked_at` is the wall clock's, which here
# steps back an hour while the application clock goes on.
drive = Drive({"run_ssh": {"value": PRINTED}}, settings={"nodes": {}, "routes": [], "cloud_devices": [DEVICE]},
              options=["--manual-clock"])
answers = [drive.action("cloud_status", {"id": DEVICE_ID})["value"]]
for seconds, wall, payload in [(10, -3600, {"id": DEVICE_ID}), (1, 1, {"id": DEVICE_ID, "force": True}),
                               (299, 299, {"id": DEVICE_ID}), (1, 1, {"id": DEVICE_ID})]:
    drive.ask({"op": "advance", "seconds": seconds, "wall_seconds": wall})
    answers.append(drive.action("cloud_status", payload)["value"])
ssh_runs = len([c for c in drive.ask({"state": True})["calls"] if c["op"] == "run_ssh"])
drive.close()
stamps = [a["checked_at"] - answers[0]["checked_at"] for a in answers]
check(ssh_runs == 3 and stamps == [0, 0, -3599, -3599, -3299], f"after the wall clock stepped back: {ssh_runs} {stamps}")

# The state table over what the script printed.
TABLE = [((True, True), ("running", True)), ((False, True), ("stopped", False)), ((True, False), ("stopped", True)),
         ((None, False), ("stopped", None)), ((None, True), ("unreachable", None)),
         ((False, None), ("stopped", False)), ((True, None), ("unreachable", True)),
         ((None, None), ("unreachable", None))]
for (active, listening), (state, shown) in TABLE:
    printed = {"ok": True, "active": active, "enabled": None, "listening": listening}
    (reply,), _ = cloud(["cloud_status", ask], ssh={"value": printed})
    value = reply["value"]
    check((value["state"], value["active"], value["listening"]) == (state, shown, listening),
          f"active {active} listening {listening}: {value}")
(reply,), _ = cloud(["cloud_status", ask], ssh={"value": {"ok": False, "active": True, "listening": True}})
check(reply["value"]["reachable"] is True and reply["value"]["state"] == "unreachable", f"ok false {reply}")
(reply,), _ = cloud(["cloud_status", ask], ssh={"error": ["io", "ssh: connect refused"]})
check(reply["value"]["reachable"] is False and reply["value"]["state"] == "unreachable", f"ssh error {reply}")

# Shell text in the id or the port never reaches the server.
for bad in [dict(DEVICE, id="x$(rm -rf ~)"), dict(DEVICE, id=DEVICE_ID.upper()), dict(DEVICE, proxy_port="$(id)"),
            dict(DEVICE, proxy_port=0), dict(DEVICE, proxy_port=65536)]:
    (reply,), calls = cloud(["cloud_status", json.dumps({"id": bad["id"]})], device=bad)
    check(not calls and reply["value"]["reachable"] is False and reply["value"]["state"] == "unreachable",
          f"unsafe device {bad['id']} {bad['proxy_port']}: {calls} {reply}")

# The script itself, beside a fake systemctl, with the port listening and not.
with tempfile.TemporaryDirectory() as bin_dir:
    with open(os.path.join(bin_dir, "systemctl"), "w") as f:
        f.write('#!/bin/sh\ncase "$2" in is-active) echo active ;; is-enabled) echo enabled ;; esac\n')
    os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])
    import socket
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 7901))
    server.listen()
    up = subprocess.run(["sh", "-s"], input=script.encode(), capture_output=True, env=env, timeout=30)
    server.close()
    down = subprocess.run(["sh", "-s"], input=script.encode(), capture_output=True, env=env, timeout=30)
    check(up.stdout == b'{"ok":true,"active":true,"enabled":true,"listening":true}\n', f"listening {up.stdout}")
    check(down.stdout == b'{"ok":true,"active":true,"enabled":true,"listening":false}\n', f"not listening {down.stdout}")

# ---- route_probe ---------------------------------------------------------------------------------------------
REPORT = {"value": {"results": [{"domain": "x.test", "route": "R1"}]}}
PROBE_SETTINGS = {"nodes": {}, "routes": [], "proxy_controller_access": True}
lines, _ = session(["route_probe", '{"domains": "x"}', "route_probe",
                    json.dumps({"domains": ["a.test", 5, "b.test"], "direct_ip": "2001:DB8::1", "proxy_ip": ""}),
                    "route_probe", '{"domains": [], "proxy_ip": "1.2.3"}', "--state"],
                   fakes={"probe_route_for_domain": REPORT, "seed": {"proxy_live": {"rules": 3}}},
                   settings=PROBE_SETTINGS)
wrong, probed, bad_ip = replies(lines)
probes = [line["args"] for line in lines if line.get("fake") == "probe_route_for_domain"]
check(wrong == refused("请选择需要检测的域名。") and ["route_probe", "action_refused"] in records(lines),
      f"domains text {wrong}")
check(probed == {"ok": True, "value": REPORT["value"]} and len(probes) == 1, f"the next probe runs {probed}")
check(probes[0][:3] == [["a.test", "b.test"], "2001:db8::1", ""] and probes[0][5] == {"rules": 3},
      f"probe arguments {probes}")
check(bad_ip == refused("invalid IP address syntax"), f"bad ip {bad_ip}")
check(lines[-1]["state"]["route_probe_results"] == REPORT["value"]["results"], "results kept")

# Under smart routing the probe runs on the system-proxy route, resolved as a check route.
SMART = {"nodes": {"n": {"type": "socks5", "server": "127.0.0.1", "port": 1081, "_tarvel": {"expected": "203.0.113.8"}}},
         "routes": [{"name": "R0", "port": 7900, "exit": "n"}, {"name": "R1", "port": "7901", "exit": "n"}],
         "system_proxy_route": "R1", "smart_routing": {"enabled": True}}
for running, expected_reply, route in [
        (True, {"ok": True, "value": dict(REPORT["value"], route_name="R1")},
         {"host": "127.0.0.1", "port": 7901, "name": "R1", "expected": "203.0.113.8"}),
        (False, refused("请先启动链路。"), None)]:
    lines, _ = session(["route_probe", '{"domains": ["a.test"]}'],
                       fakes={"probe_route_for_domain": REPORT, "seed": {"engine": {"core_running": running}}},
                       settings=SMART)
    probes = [line["args"] for line in lines if line.get("fake") == "probe_route_for_domain"]
    check(replies(lines) == [expected_reply], f"smart probe, running {running}: {replies(lines)}")
    check([p[3:5] for p in probes] == ([[None, route]] if route else []), f"smart probe arguments {probes}")

# ---- network_trace ------------------------------------------------------------------------------------------
TRACE = {"value": {"proxy": {"port": 7897, "owner": {"pid": 4242, "client": "Clash Verge", "tarvel": False}}}}
lines, _ = session(["network_trace", "{}", "--state"],
                   fakes={"run_exit_check": TRACE, "seed": {"proxy_live": {"old": True}},
                          "analyse_connection_rules": {"value": {"ok": True}}},
                   settings={"nodes": {}, "routes": [{"name": "R1", "port": 7890}], "proxy_controller_access": False})
(trace,) = replies(lines)
owner = trace["value"]["proxy"]["owner"]
check(owner["live"] == {"ok": False, "error": "未授权读取代理软件的控制接口"}, f"live {owner}")
check(trace["value"]["controller_access"] is False, "controller access shown")
check(lines[-1]["state"]["proxy_live"] is None, f"proxy_live emptied {lines[-1]['state']['proxy_live']}")
check(not [line for line in lines if line.get("fake") == "analyse_connection_rules"], "no controller read")
exit_checks = [line["args"] for line in lines if line.get("fake") == "run_exit_check"]
check(exit_checks and exit_checks[0][0] == {"7890": "R1"}, f"port labels {exit_checks}")
lines, _ = session(["network_trace", "{}", "--state"],
                   fakes={"run_exit_check": TRACE, "analyse_connection_rules": {"value": {"ok": True, "rules": 2}}},
                   settings={"nodes": {}, "routes": [], "proxy_controller_access": True})
(trace,) = replies(lines)
check(trace["value"]["proxy"]["owner"]["live"] == {"ok": True, "rules": 2, "client": "Clash Verge"},
      f"granted live {trace}")
check(lines[-1]["state"]["proxy_live"] == {"ok": True, "rules": 2, "client": "Clash Verge"}, "live kept")

# Clash Verge's running configuration is summarised into the owner and kept; without the
# file, or for another program, both are null. A program without a client text is named by
# its process.
CLASH_FOLDER = os.path.join(".config", "io.github.clash-verge-rev.clash-verge-rev")


def clash_config(data):
    folder = os.path.join(os.path.dirname(data), CLASH_FOLDER)
    os.makedirs(folder)
    with open(os.path.join(folder, "clash-verge.yaml"), "wb") as f:
        f.write(b"mode: Rule\nrules: [a, b, c]\nproxy-groups: [g]\nrule-providers: {p: {}}\n")


SUMMARY = {"mode": "rule", "rules": 3, "groups": 1, "providers": 1}
OTHER = {"value": {"proxy": {"port": 7897, "owner": {"pid": 4242, "process": "mihomo-party", "tarvel": False}}}}
# The program's proxies come with the reading of any owner, are kept beside it for the
# routing clone and never reach the page.
PROXIES = {"a": {"name": "a", "type": "ss", "password": "p"}}
for trace_fake, prepare, config in [(TRACE, clash_config, SUMMARY), (TRACE, None, None), (OTHER, clash_config, None)]:
    lines, _ = session(["network_trace", "{}", "--state"],
                       fakes={"run_exit_check": trace_fake,
                              "analyse_connection_rules": {"value": {"ok": True, "proxies": PROXIES}}},
                       settings={"nodes": {}, "routes": [], "proxy_controller_access": True}, prepare=prepare)
    owner = replies(lines)[0]["value"]["proxy"]["owner"]
    if trace_fake is TRACE:
        check(owner["config"] == config, f"owner config {owner}")
    else:
        check("config" not in owner and owner["live"]["client"] == "mihomo-party", f"other program {owner}")
    check("proxies" not in owner["live"] and "proxies" not in lines[-1]["state"]["proxy_live"], f"no proxies shown {owner}")
    check(lines[-1]["state"]["proxy_config"] == PROXIES, f"kept proxies {lines[-1]['state']['proxy_config']}")

# ---- local_claude_open -------------------------------------------------------------------------------------
# drive's replies name the failure's code.
GONE = dict(refused("该位置已不存在，请重新检测。"), code="action_refused")
with tempfile.TemporaryDirectory() as place:
    folder = os.path.join(place, "Claude")
    os.makedirs(folder)
    record = os.path.join(place, "records.log")
    open(record, "w").close()
    os.symlink(folder, os.path.join(place, "link"))
    ITEMS = [{"id": "d:data", "open": {"kind": "directory", "path": folder}},
             {"id": "records", "open": {"kind": "file", "path": record}},
             {"id": "d:link", "open": {"kind": "directory", "path": os.path.join(place, "link")}},
             {"id": "d:gone", "open": {"kind": "file", "path": os.path.join(place, "gone.json")}},
             {"id": "d:registered", "open": {"kind": "apps"}},
             {"id": "c:env", "open": {"kind": "environment"}}, {"id": "c:none"}]
    ids = ["d:data", "records", "d:link", "d:gone", "c:none", "d:registered", "c:env", 5]
    # The scan and the opener run for real here (drive), over the scripted scan steps.
    drive = Drive({"seed": {"admin": True}, "merge_local_claude_items": {"value": ITEMS}})
    before = drive.action("local_claude_open", {"id": "d:data"})
    scan = drive.action("local_claude", {})
    data_open, record_open, link, gone, none, apps, env, number = [drive.action("local_claude_open", {"id": item})
                                                                    for item in ids]
    opened = [c["args"] for c in drive.ask({"state": True})["calls"] if c["op"] == "shell_execute_as_desktop_user"]
    drive.close()
    check(before == GONE and scan["ok"], f"before a scan {before}, scan {scan}")
    check(data_open == {"ok": True, "value": None} and record_open == {"ok": True, "value": None},
          f"opened {data_open} {record_open}")
    # The desktop's file manager shows the folder that holds the item.
    check(opened == [["/usr/bin/xdg-open", place], ["/usr/bin/xdg-open", place]], f"opener calls {opened}")
    check(link == GONE and gone == GONE and none == GONE and number == GONE, f"refusals {link} {gone} {none} {number}")
    check(apps == dict(failed("无法打开 ms-settings:appsfeatures"), code="io_error")
          and env == dict(failed("无法打开该位置。"), code="action_refused"),
          f"system pages {apps} {env}")

finish()
