"""The commit step and its wrappers through tarvel-api steps --commit, on the fake engine
and service link, with settings.json saved by the real store; with `real-engine`, a route
started and restarted on the real engine and the stand-in core instead."""

import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from api_session import check, finish, run_steps, write_json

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


# What the store's save answers when `backups` in the data folder is a file.
SAVE_ERROR = {"ok": False, "error": "Not a directory (os error 20)"}

TEST_ADDRESS = "100.64.7.2"  # on this namespace's loopback; the built rules do not send it DIRECT


class SocksNode:
    """microsocks on a loopback port, its log of connections in a file."""

    def __init__(self, folder, name):
        self.log_path = os.path.join(folder, name + ".log")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(self.port)],
                                            stdout=log, stderr=log)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.02)

    def connections_to(self, target):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read().count(f"connected to {target}")


class OkHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def real_engine_cases():
    """A route started on the real engine carries traffic over its entry and exit; moving
    its exit restarts the core, after which the traffic leaves by the new exit only."""
    server = http.server.ThreadingHTTPServer((TEST_ADDRESS, 0), OkHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    target = f"{TEST_ADDRESS}:{server.server_address[1]}"
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "data")
        os.makedirs(data)
        n1, n2, n3 = (SocksNode(home, name) for name in ("n1", "n2", "n3"))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]

        def route(exit_node):
            return {"nodes": {name: {"type": "socks5", "server": "127.0.0.1", "port": node.port}
                              for name, node in (("n1", n1), ("n2", n2), ("n3", n3))},
                    "routes": [{"name": "A", "mode": "VPN直连", "port": port, "entry": "n1", "exit": exit_node}]}

        def fetch():
            return subprocess.run(["curl", "-s", "-m", "10", "-x", f"http://127.0.0.1:{port}", f"http://{target}/ok"],
                                  capture_output=True).stdout

        def wait_for(test):
            deadline = time.monotonic() + 3
            while not test() and time.monotonic() < deadline:
                time.sleep(0.02)
            return test()

        write_json(os.path.join(data, "settings.json"), route("n2"))
        env = dict(os.environ, TARVEL_HOME=data, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        command = [TOOL, "steps", "--real-engine"] + commit("start", "", route("n2")) + ["--wait-input"] + \
            commit("verify", "已保存链路", route("n3")) + ["--wait-input", "--state"]
        with open(os.path.join(home, "stderr"), "w+b") as errors:
            tool = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, env=env)
            lines = []

            def next_step():
                for text in iter(tool.stdout.readline, b""):
                    lines.append(json.loads(text))
                    if "step" in lines[-1]:
                        return lines[-1]["reply"]
                return None

            try:
                started = next_step()
                check(started == {"ok": True, "value": None}, f"route started {started}")
                check(fetch() == b"ok", "curl through the started route")
                check(wait_for(lambda: n1.connections_to(f"127.0.0.1:{n2.port}") == 1 and
                               n2.connections_to(target) == 1), "entry n1, then exit n2")
                tool.stdin.write(b"\n")
                tool.stdin.flush()

                restarted = next_step()
                check(restarted == {"ok": True, "value": None}, f"exit moved {restarted}")
                check(fetch() == b"ok", "curl after the restart")
                check(wait_for(lambda: n1.connections_to(f"127.0.0.1:{n3.port}") == 1 and
                               n3.connections_to(target) == 1), "entry n1, then exit n3")
                check(n2.connections_to(target) == 1, "the old exit carries nothing after the restart")
                tool.stdin.write(b"\n")
                tool.stdin.close()
                out = tool.stdout.read()
                tool.wait(timeout=60)
            finally:
                if tool.poll() is None:
                    tool.kill()
                    tool.wait()
                for node in (n1, n2, n3):
                    node.process.kill()
                    node.process.wait()
            errors.seek(0)
            log = errors.read().decode("utf-8", errors="replace")
        lines += [json.loads(text) for text in out.decode().splitlines()]
        check(tool.returncode == 0, f"tool exit {tool.returncode}: {log}")
        check("INFO tarvel.timeline: 内核重启 · 配置变更 · commit" in log and log.count("内核已启动：1 条链路") == 2,
              f"the core restarted {log}")
        final = state(lines)
        check(final["message"] == "已保存链路，内核已重新启动；正在使用的应用可能需要重连。", f"restart message {final}")
        check(final["engine"]["core_running"] is True and
              final["engine"]["last_start_request"]["routes"][0]["exit"] == "n3", f"running on n3 {final['engine']}")
        with open(os.path.join(data, "settings.json"), encoding="utf-8") as f:
            check(json.load(f)["routes"][0]["exit"] == "n3", "the moved exit is saved")
    server.shutdown()


def fake_engine_cases():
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
    check(reply(lines) == SAVE_ERROR and before == after, f"the save error is the reply {reply(lines)}")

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
            "usage_reports": {"s1": {"used": 1}, "gone": {"used": 2}}, "pending_subscription_updates": ["s1"]}
    subscribed = doc(subscriptions=[{"id": "s1", "url": "https://example.org/s", "nodes": {}}])
    marked = dict(subscribed, nodes=dict(NODES, n1=dict(NODES["n1"], _tarvel={"measured_latency": 9})))
    lines, _, _, _ = run(subscribed, commit("plain", "", marked) + ["--state"], fakes={"seed": seed})
    after = state(lines)
    check(after["node_tests"]["revision"] == 5 and after["node_tests"]["cancel"] is False, f"marker only {after['node_tests']}")
    check(after["exit_stability"]["revision"] == 2, "marker only keeps the stability round")
    check(after["usage_reports"] == seed["usage_reports"] and after["pending_subscription_updates"] == ["s1"], f"kept caches {after}")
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
    check(state(lines)["usage_reports"] == {} and state(lines)["pending_subscription_updates"] == [], "a new configuration id empties both")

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
    # Where no elevated relaunch exists, the reply names the TUN switch instead.
    linux_hint = "应用接管已保存，打开顶栏的「TUN」开关后生效。"
    for relaunch, value, message in [(True, {"elevation_required": True}, "应用接管已保存，需要以管理员身份重新启动后生效。"),
                                     (False, {"detail": linux_hint}, linux_hint)]:
        capture = {"seed": {"engine": {"core_running": True, "app_binding_active": False, "last_start_request": doc()},
                            "admin": False, "tun_service_state": "stopped", "can_relaunch_elevated": relaunch}}
        lines, _, _, after = run(doc(), commit("action", "已保存", doc(app_capture=True)) + ["--state"], fakes=capture)
        check(reply(lines) == {"ok": True, "value": value}, f"relaunch {relaunch}: {reply(lines)}")
        check(state(lines)["message"] == message, f"relaunch {relaunch}: {state(lines)['message']}")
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
    check(fakes_named(lines, "apply_system_proxy") == [[7891], [7890]] and reply(lines) == SAVE_ERROR and before == after,
          f"proxy moved back {fakes_named(lines, 'apply_system_proxy')} {reply(lines)}")


if sys.argv[2:] == ["real-engine"]:
    real_engine_cases()
else:
    fake_engine_cases()
finish()
