"""The network trace's reading of another proxy program, the route probe inputs, the
cloud device, guard status and reputation key actions, the local Claude scan and the
import helpers, through tarvel-api drive. A loopback HTTP server plays the other
program's controller."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from api_session import Drive, check, finish, write_json

TOOL = sys.argv[1]
Drive.tool = TOOL
SECRET = "s3cret"


class Controller:
    """Replies by path: {path: (status, body) or ("hang", seconds)}; a wrong bearer gets 401."""

    def __init__(self, routes):
        self.routes = routes
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.headers.get("Authorization") != "Bearer " + SECRET:
                    self.reply(401, {"message": "Unauthorized"})
                    return
                status, body = owner.routes.get(self.path, (404, {"message": "not found"}))
                if status == "hang":
                    time.sleep(body)
                    return
                self.reply(status, body)

            def reply(self, status, body):
                data = json.dumps(body).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def located(config_path=""):
    return {"locate_proxy_software": {"value": {"config_path": config_path, "port": None, "secret": SECRET}}}


def analyse(routes, config_text=None, config_name="clash.YAML", secret=SECRET):
    """analyse_proxy_software_rules against a controller with these routes: (reply, ms)."""
    controller = Controller(routes)
    folder = tempfile.mkdtemp()
    path = ""
    if config_text is not None:
        path = os.path.join(folder, config_name)
        with open(path, "w") as f:
            f.write(config_text)
    stand_ins = {"locate_proxy_software": {"value": {"config_path": path, "port": controller.port, "secret": secret}},
                 "listening_ports_of_process": {"value": [9090]}}
    drive = Drive(stand_ins)
    try:
        replies = drive.ask({"parallel": [{"call": "analyse_proxy_software_rules", "args": [4242, 7890]}]})
        state = drive.ask({"state": True})
    finally:
        drive.close()
        controller.close()
        subprocess.run(["rm", "-rf", folder])
    return replies[0]["reply"], replies[0]["ms"], state


# ---- the analysis ---------------------------------------------------------------------
PROCESS_RULES = [{"type": "ProcessName", "payload": f"app{i}.exe", "proxy": "G1" if i == 0 else f"n{i}"}
                 for i in range(45)]
RULES = PROCESS_RULES + [{"type": "Match", "payload": "", "proxy": "far"},
                         {"type": "Match", "payload": "", "proxy": "DIRECT"}]


def conn(process, host, chain=("nodeX", "G1"), rule="ProcessName", payload="p"):
    metadata = {"host": host, "destinationIP": "9.9.9.9"}
    if process is not None:
        metadata["process"] = process
    return {"rule": rule, "rulePayload": payload, "chains": list(chain), "metadata": metadata}


# 25 groups: group k has (k % 4) + 1 connections; group 0 gets hosts a, b, a, c, d.
CONNECTIONS = []
for k in range(25):
    count = 5 if k == 0 else (k % 4) + 1
    for n in range(count):
        host = "abacd"[n] if k == 0 else f"h{k}-{n}"
        CONNECTIONS.append(conn(None if k == 7 else f"proc{k}.exe", host, chain=(f"node{k}", "G1")))
CONNECTIONS.append(conn("skipped.exe", "x", rule=""))  # no rule: not grouped
CONFIG = """proxies:
  - {name: hopA, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: hopB}
  - {name: hopB, type: socks5, server: 127.0.0.1, port: 2, dialer-proxy: hopA}
  - {name: node3, type: socks5, server: 127.0.0.1, port: 3, dialer-proxy: G2}
"""
ROUTES = {"/configs": (200, {"mode": "Rule"}),
          "/rules": (200, {"rules": RULES}),
          "/proxies": (200, {"proxies": {"G1": {"now": "hopA"}, "G2": {"now": "hopB"}, "DIRECT": {"now": ""}}}),
          "/connections": (200, {"connections": CONNECTIONS})}

reply, ms, state = analyse(ROUTES, CONFIG)
value = reply.get("value", {})
analysis = value.get("analysis", {})
check(list(analysis) == ["ok", "transport", "mode", "rules", "match", "match_path", "process_rules", "active"],
      f"analysis members: {reply}")
check((analysis.get("ok"), analysis.get("transport"), analysis.get("mode"), analysis.get("rules"),
       analysis.get("match"), analysis.get("match_path")) == (True, "tcp", "rule", 47, "DIRECT", []),
      f"analysis head: {analysis}")
process_rules = analysis.get("process_rules", [])
check([r["payload"] for r in process_rules] == [f"app{i}.exe" for i in range(40)], f"first 40 process rules")
check(process_rules and process_rules[0] == {"type": "ProcessName", "payload": "app0.exe", "target": "G1",
                                             "path": ["hopB", "hopA"]}, f"group resolved, loop stopped: {process_rules[:1]}")
check(process_rules[1:2] == [{"type": "ProcessName", "payload": "app1.exe", "target": "n1", "path": ["n1"]}],
      f"undefined proxy path: {process_rules[1:2]}")
active = analysis.get("active", [])
counts = [5 if k == 0 else (k % 4) + 1 for k in range(25)]
expected_order = sorted(range(25), key=lambda k: -counts[k])[:20]  # Python's sort is stable
check([g["process"] for g in active] == ["未知进程" if k == 7 else f"proc{k}.exe" for k in expected_order],
      f"20 largest groups in first-seen order: {[g['process'] for g in active]}")
check([g["count"] for g in active] == [counts[k] for k in expected_order], "group counts")
first = active[0] if active else {}
check(list(first) == ["process", "rule", "payload", "chain", "count", "hosts", "path"], f"group members: {first}")
check((first.get("count"), first.get("hosts"), first.get("chain")) == (5, ["a", "b", "c"], ["G1", "node0"]),
      f"hosts a, b, a, c, d: {first}")
by_process = {g["process"]: g for g in active}
check(by_process.get("proc3.exe", {}).get("path") == ["hopA", "hopB", "node3"], f"dialer through a group: {by_process.get('proc3.exe')}")
check(state["calls"][:2] == [{"op": "listening_ports_of_process", "args": [4242, 7890]},
                             {"op": "locate_proxy_software", "args": [4242, [9090]]}], f"look-ups: {state['calls']}")
check(value.get("context", {}).get("selections") == {"G1": "hopA", "G2": "hopB"}, f"selections: {value.get('context')}")

# A lower-case JSON file gives no definitions: paths hold only the resolved name.
reply, _, _ = analyse(ROUTES, json.dumps({"proxies": [{"name": "hopA", "dialer-proxy": "hopB"}]}), "clash.json")
check(reply.get("value", {}).get("analysis", {}).get("process_rules", [{}])[0].get("path") == ["hopA"],
      f"json file: {reply}")

# Only the first 16 MiB of the configuration are parsed: what follows cannot spoil it.
big = CONFIG + "#" + "x" * (16 * 1024 * 1024 - len(CONFIG) - 2) + "\n" + "a: [\n"
reply, _, _ = analyse(ROUTES, big)
check(reply.get("value", {}).get("analysis", {}).get("process_rules", [{}])[0].get("path") == ["hopB", "hopA"],
      f"16 MiB cap: {str(reply)[:200]}")

# The chain walk and the connection summary on their own.
drive = Drive()
long_chain = {f"p{i}": {"dialer-proxy": f"p{i + 1}"} for i in range(12)}
for context, name, expected in [
        ({"proxies": long_chain, "selections": {}}, "p0", [f"p{i}" for i in range(7, -1, -1)]),
        ({"proxies": {"a": {"dialer-proxy": "DIRECT"}}, "selections": {}}, "a", ["a"]),
        ({"proxies": {"a": {"dialer-proxy": "G"}}, "selections": {"G": "H", "H": "G"}}, "a", ["G", "a"]),
        ({"proxies": {}, "selections": {"G": "REJECT"}}, "G", []),
        ({"proxies": {"a": {"dialer-proxy": 0}}, "selections": {}}, "a", ["a"])]:
    reply = drive.call("expand_dialer_chain", context, name)
    check(reply == {"value": expected}, f"expand_dialer_chain {name} {context}: {reply}")
for record, expected in [
        ({"rule": "Match", "rulePayload": "", "chains": ["n", "G"], "metadata": {"host": "", "destinationIP": "1.1.1.1"}},
         {"rule": "Match", "payload": "", "chain": ["G", "n"], "node": "n", "process": "", "host": "1.1.1.1"}),
        ({"metadata": {"process": "a.exe", "host": "h"}},
         {"rule": "", "payload": "", "chain": [], "node": "", "process": "a.exe", "host": "h"})]:
    reply = drive.call("summarize_connection", record)
    check(reply == {"value": expected} and list(reply["value"]) == list(expected), f"summarize_connection: {reply}")
drive.close()

# ---- controller failures ----------------------------------------------------------------
reply, _, _ = analyse(dict(ROUTES, **{"/proxies": (500, {"message": "boom"})}), CONFIG)
rules = reply.get("value", {}).get("analysis", {}).get("process_rules", [{}])
check(rules[0].get("path") == ["G1"], f"500 from /proxies still succeeds, no group resolution: {reply}")

reply, _, _ = analyse(ROUTES, CONFIG, secret="wrong")
check(reply == {"ok": False, "error": "Clash 控制接口拒绝访问（密钥不匹配）。", "code": "permission_denied"},
      f"wrong secret: {reply}")

reply, ms, _ = analyse(dict(ROUTES, **{"/rules": ("hang", 8)}), CONFIG)
check(reply == {"ok": False, "error": "读取控制接口失败。", "code": "action_refused"}, f"hanging /rules: {reply}")
check(4500 <= ms <= 7500, f"hanging /rules gives up after about 5 s: {ms} ms")

for routes, what in [(dict(ROUTES, **{"/connections": (502, {})}), "/connections status"),
                     (dict(ROUTES, **{"/configs": (200, "not json")}), "/configs")]:
    if what == "/configs":
        routes = dict(ROUTES)
        del routes["/configs"]
    reply, _, _ = analyse(routes, CONFIG)
    check(reply == {"ok": False, "error": "读取控制接口失败。", "code": "action_refused"}, f"{what}: {reply}")

drive = Drive({"locate_proxy_software": {"error": ["refused", "没有找到代理软件的配置文件或控制接口。"]}})
reply = drive.call("analyse_proxy_software_rules", 1, None)
drive.close()
check(reply == {"ok": False, "error": "没有找到代理软件的配置文件或控制接口。", "code": "action_refused"}, f"not located: {reply}")

# No rules list, a Match whose target is not a text.
reply, _, _ = analyse(dict(ROUTES, **{"/rules": (200, {"rules": {}})}), CONFIG)
a = reply.get("value", {}).get("analysis", {})
check((a.get("rules"), a.get("match"), a.get("process_rules"), len(a.get("active", []))) == (0, "", [], 20),
      f"no rules list: {a}")

# ---- configuration summary ------------------------------------------------------------------
LIMIT = 10_485_760
folder = tempfile.mkdtemp()


def config_file(name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


head = b"mode: Rule\nproxy-groups: [a, b, c]\nrules: {x: 1}\nrule-providers: [p]\n#"
cases = [
    (head + b"x" * (LIMIT - len(head) - 1) + b"\n", {"mode": "rule", "rules": 0, "groups": 3, "providers": 0}),
    (head + b"x" * (LIMIT - len(head)) + b"\n", None),
    (b"- a\n- b\n", None),
    (b"", {"mode": "", "rules": 0, "groups": 0, "providers": 0}),
    (b"mode: null\nrules: [a, b]\nrule-providers: {p: {}, q: {}}\nproxy-groups: abcd\n",
     {"mode": "none", "rules": 2, "groups": 4, "providers": 2}),
]
drive = Drive()
for i, (data, expected) in enumerate(cases):
    reply = drive.call("summarize_proxy_config_file", config_file(f"c{i}.yaml", data))
    check(reply == {"value": expected}, f"summary {len(data)} bytes: {reply}")
check(drive.call("summarize_proxy_config_file", config_file("bad.yaml", b"a: [\n")).get("ok") is False, "invalid YAML fails")
check(drive.call("summarize_proxy_config_file", os.path.join(folder, "missing.yaml")).get("ok") is False, "missing file fails")
# A path another program named may be a FIFO nobody writes: refused at once, not waited on.
os.mkfifo(os.path.join(folder, "fifo.yaml"))
reply = drive.call("summarize_proxy_config_file", os.path.join(folder, "fifo.yaml"))
check(reply.get("ok") is False and reply.get("error") == "not a regular file", f"a FIFO is refused: {reply}")

# ---- probe inputs ---------------------------------------------------------------------------
for payload, expected in [({"ip": " 1.2.3.4"}, "invalid IP address syntax"),
                          ({"ip": "2001:0DB8:0000:0000:0000:0000:0000:0001"}, {"value": "2001:db8::1"}),
                          ({"ip": "1.2.3.4"}, {"value": "1.2.3.4"}),
                          ({"ip": "fe80::1%eth0"}, "invalid IP address syntax"),
                          ({"ip": "example.com"}, "invalid IP address syntax"),
                          ({}, {"value": ""}), ({"ip": None}, {"value": ""}), ({"ip": 5}, {"value": ""}),
                          ({"ip": ""}, {"value": ""})]:
    reply = drive.call("read_payload_ip", payload, "ip")
    if isinstance(expected, str):
        expected = {"ok": False, "error": expected, "code": "action_refused"}
    check(reply == expected, f"read_payload_ip {payload}: {reply}")
for settings, expected in [({"system_proxy_route": "", "routes": [{"name": "A"}, {"name": "B"}]}, "A"),
                           ({"system_proxy_route": "Z", "routes": [{"name": "A"}]}, "Z"),
                           ({"system_proxy_route": "", "routes": []}, None),
                           ({"routes": [{"name": 5}]}, None)]:
    reply = drive.call("system_route_name", settings)
    check(reply == {"value": expected}, f"system_route_name {settings}: {reply}")

# ---- import helpers ----------------------------------------------------------------------------
for path, expected in [("/data/clash/../profiles/./a.yaml", "/data/profiles/a.yaml"), ("/../x", "/x")]:
    reply = drive.call("absolute_normalized_path", path)
    check(reply == {"value": expected}, f"absolute_normalized_path {path}: {reply}")
reply = drive.call("absolute_normalized_path", "rel/../b")
check(reply == {"value": os.path.join(drive.ask({"call": "absolute_normalized_path", "args": ["."]})["value"], "b")},
      f"relative path: {reply}")
USAGE_MEMBERS = {"upload": 1, "total": 2.5, "note": None, "ok": True, "l": [1, "a"], "m": {"k": [2, "é"], "b": {}},
                 "t": "x y", "e": 1e16, "u": "é", "f": -0.0, "n": [None, False, 1.5, "\x7f~"]}
reply = drive.call("usage_member_texts", USAGE_MEMBERS)
# Python's str() of each value, lists and mappings as plain json.dumps text.
check(reply == {"value": [f"{k}={json.dumps(v) if isinstance(v, (list, dict)) else v}"
                          for k, v in USAGE_MEMBERS.items()]}, f"usage texts: {reply}")
for value, expected in [({"upload": 1, "total": 2}, {"usage": {"upload": 1, "total": 2}}),
                        ("1 GB", {"raw": "1 GB"})]:
    reply = drive.call("read_usage_field", value)
    check(reply == {"value": expected}, f"read_usage_field {value}: {reply}")
drive.close()
subprocess.run(["rm", "-rf", folder])

for zone, seconds, expected in [("Asia/Shanghai", 1_700_000_000, "2023-11-15T06:13:20+08:00"),
                                ("UTC", 0, "1970-01-01T00:00:00+00:00"),
                                ("America/New_York", 1_700_000_000, "2023-11-14T17:13:20-05:00"),
                                ("America/New_York", 1_690_000_000, "2023-07-22T00:26:40-04:00")]:
    drive = Drive(env={"TZ": zone})
    reply = drive.call("format_local_time", seconds, 0, "%Y-%m-%dT%H:%M:%S%:z")
    drive.close()
    check(reply == {"value": expected}, f"format_local_time {zone} {seconds}: {reply}")

# ---- reputation key -----------------------------------------------------------------------------
drive = Drive()
key_path = os.path.join(drive.data, "ipqs.json")
key = "密" * 512
reply = drive.action("save_ipqs_key", {"key": "  " + key + " \n"})
check(reply == {"ok": True, "value": {"detail": "IPQS API Key 已加密保存。"}}, f"512 characters: {reply}")
with open(key_path, "rb") as f:
    saved = f.read()
stored = json.loads(saved)
check(stat.S_IMODE(os.stat(key_path).st_mode) == 0o600, "ipqs.json is owner-only")
check(list(stored) == ["key"] and stored["key"].startswith("dpapi:v1:") and key.encode() not in saved,
      f"protected key: {saved[:80]}")
check(drive.call("unprotect_secret", stored["key"]) == {"value": key}, "the key opens again")
reply = drive.action("save_ipqs_key", {"key": "密" * 513})
check(reply == {"ok": False, "error": "API Key 过长。", "code": "action_refused"}, f"513 characters: {reply}")
with open(key_path, "rb") as f:
    check(f.read() == saved, "a refused key keeps the file")
for payload in [{}, {"key": 5}, {"key": None}]:
    reply = drive.action("save_ipqs_key", payload)
    check(reply == {"ok": True, "value": {"detail": "IPQS API Key 已加密保存。"}}, f"{payload}: {reply}")
    with open(key_path, "rb") as f:
        empty = json.loads(f.read())["key"]
    check(drive.call("unprotect_secret", empty) == {"value": ""}, f"{payload} stores the empty text")
drive.close()

# ---- cloud device ------------------------------------------------------------------------------
DEVICES = [{"id": "5", "name": "tokyo"}, {"id": 6, "name": "paris"}, "junk"]
for payload, kept, cache in [({"id": 5}, DEVICES, {"5": {"ok": True}, "7": {}}),
                             ({"id": "5"}, DEVICES[1:], {"7": {}}),
                             ({}, DEVICES[:2], {"5": {"ok": True}, "7": {}})]:  # "junk" has no id
    drive = Drive({"seed": {"cloud_status_cache": {"5": {"ok": True}, "7": {}}}},
                  settings={"cloud_devices": DEVICES, "nodes": {}, "routes": []})
    reply = drive.action("delete_cloud", payload)
    state = drive.ask({"state": True})
    drive.close()
    check(reply == {"ok": True, "value": None}, f"delete_cloud {payload}: {reply}")
    check(state["settings"].get("cloud_devices") == kept, f"delete_cloud {payload} devices: {state['settings']}")
    check(state["cloud_status_cache"] == cache, f"delete_cloud {payload} cache: {state['cloud_status_cache']}")
    check(state["config_revision"] == 1 and state["status_message"] == "", f"delete_cloud {payload} commits silently")
drive = Drive({"commit_settings": {"error": ["io", "disk full"]}, "seed": {"cloud_status_cache": {"5": {}}}},
              settings={"cloud_devices": DEVICES, "nodes": {}, "routes": []})
reply = drive.action("delete_cloud", {"id": "5"})
state = drive.ask({"state": True})
drive.close()
check(reply.get("ok") is False and state["cloud_status_cache"] == {"5": {}}, f"a failed commit keeps the cache: {reply}")

# ---- guard status --------------------------------------------------------------------------------
REPORT = {"checked_at": 1, "guard_status": "running", "error": ""}
drive = Drive({"guard_status_report": {"value": REPORT}, "seed": {"shell": True}})
reply = drive.action("system_guard_status", {})
state = drive.ask({"state": True})
drive.close()
check(reply == {"ok": True, "value": REPORT}, f"system_guard_status: {reply}")
ops = [c["op"] for c in state["calls"]]
check("guard_status_report" in ops and any(c["op"] == "page_event" and c["args"][0] == "tarvel-changed"
                                           for c in state["calls"]), f"guard status change event: {state['calls']}")

# ---- local Claude -------------------------------------------------------------------------------
drive = Drive({"scan_claude_registry": {"value": ["reg"]}, "read_default_browser": {"value": "chrome"},
               "scan_claude_browser_data": {"value": ["reg", "web"]}, "merge_local_claude_items": {"value": ["m"]},
               "build_local_claude_report": {"value": {"items": ["m"], "default_browser": "chrome"}}})
reply = drive.action("local_claude", {})
state = drive.ask({"state": True})
check(reply == {"ok": True, "value": {"items": ["m"], "default_browser": "chrome"}}, f"local_claude: {reply}")
check([(c["op"], c["args"]) for c in state["calls"]] ==
      [("scan_claude_registry", []), ("read_default_browser", []), ("scan_claude_browser_data", [["reg"], "chrome", True]),
       ("merge_local_claude_items", [["reg", "web"]]), ("build_local_claude_report", [["m"]])],
      f"five steps in order: {state['calls']}")

target = os.path.join(drive.home, "touched")
begun = time.monotonic()
reply = drive.ask({"call": "launch_with_argument", "args": ["/usr/bin/touch", target]})
took = time.monotonic() - begun
check(reply == {"value": None} and took < 2, f"launch returns at once: {reply} {took}")
for _ in range(100):
    if os.path.exists(target):
        break
    time.sleep(0.02)
check(os.path.exists(target), "the launched program ran")
time.sleep(0.3)
zombies = []
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == str(drive.process.pid) and fields[0] == "Z":
            zombies.append(entry)
check(zombies == [], f"no zombie is left: {zombies}")
begun = time.monotonic()
reply = drive.call("launch_with_argument", "/usr/bin/sleep", "3")
check(reply == {"value": None} and time.monotonic() - begun < 1, f"no wait for a running program: {reply}")
reply = drive.call("launch_with_argument", "/nonexistent/program", "x")
check(reply == {"ok": False, "error": "无法打开该位置。", "code": "action_refused"}, f"missing program: {reply}")
drive.close()

drive = Drive({"seed": {"admin": True}})
reply = drive.call("launch_with_argument", "/usr/bin/touch", os.path.join(drive.home, "elevated"))
state = drive.ask({"state": True})
check(reply == {"value": None} and not os.path.exists(os.path.join(drive.home, "elevated")), f"elevated: {reply}")
check([c for c in state["calls"] if c["op"] == "shell_execute_as_desktop_user"] ==
      [{"op": "shell_execute_as_desktop_user", "args": ["/usr/bin/touch", os.path.join(drive.home, "elevated")]}],
      f"elevated goes through the desktop user's shell: {state['calls']}")
drive.close()

# Withdrawing the consent drops the reading, the program's proxies and the route probe's
# results together: after a new consent, a trace of another owner is cloned without the
# first owner's results.
CLASH = {"value": {"proxy": {"port": 7897, "owner": {"pid": 4242, "client": "Clash Verge", "tarvel": False}}}}
PARTY = {"value": {"proxy": {"port": 7898, "owner": {"pid": 4343, "process": "mihomo-party", "tarvel": False}}}}
READ = {"value": {"ok": True, "proxies": {"a": {"name": "a", "type": "ss", "password": "p"}}}}
PROBED = {"value": {"results": [{"domain": "a.test", "route": "R1"}]}}
drive = Drive({"run_exit_check": CLASH, "analyse_connection_rules": READ, "probe_route_for_domain": PROBED,
               "clone_proxy_software_rules": {"value": {"routes": [{}]}}},
              settings={"nodes": {}, "routes": [], "proxy_controller_access": True})
KEPT = ("network_trace_cache", "proxy_config", "route_probe_results")
drive.action("network_trace", {})
drive.action("route_probe", {"domains": ["a.test"]})
state = drive.ask({"state": True})
check(all(state[name] for name in KEPT), f"read under the consent: {[state[name] for name in KEPT]}")
check(drive.action("proxy_access", {"enabled": False}) == {"ok": True, "value": None}, "consent withdrawn")
state = drive.ask({"state": True})
check([state[name] for name in KEPT] == [None, None, None], f"dropped at once: {[state[name] for name in KEPT]}")
drive.action("proxy_access", {"enabled": True})
drive.ask({"set": {"run_exit_check": PARTY}})
drive.action("network_trace", {})
drive.action("export_template", {"source": "proxy"})
clones = [c["args"] for c in drive.ask({"state": True})["calls"] if c["op"] == "clone_proxy_software_rules"]
check(len(clones) == 1 and clones[0][0] == "mihomo-party" and clones[0][2] is None,
      f"the other owner's clone carries no earlier probe results: {clones}")
drive.close()

finish()
