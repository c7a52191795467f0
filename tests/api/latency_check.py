"""The page's latency test through tarvel-api drive with the real start_node_tests over the
staged probe and stand-in core: a microsocks node, a closed port, a loopback
/generate_204 delay target, and nodes whose servers accept and never answer."""

import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from api_session import Drive, check, finish

TOOL = sys.argv[1]
STAGE = sys.argv[2]
Drive.tool = TOOL


class NoContent(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def socks(port, **extra):
    return dict({"type": "socks5", "server": "127.0.0.1", "port": port}, **extra)


def wait_state(drive, done, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        state = drive.ask({"state": True})
        if done(state):
            return state
        time.sleep(0.2)
    return drive.ask({"state": True})


def probe_children(parent):
    """Live probe processes started by `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read()
        except OSError:
            continue
        if int(fields[1]) == parent and fields[0] != "Z" and b"tarvel-probe-linux-amd64" in command:
            found.append(int(entry))
    return found


def tree_with_probe(script):
    """An application folder whose probe is the shell script."""
    tree = tempfile.mkdtemp()
    os.makedirs(os.path.join(tree, "bin"))
    probe = os.path.join(tree, "bin", "tarvel-probe-linux-amd64")
    with open(probe, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(probe, 0o700)
    return tree


# Answers the init with "ready", then never answers again.
SILENT_AFTER_READY = (r"""read l; id=$(printf '%s' "$l" | sed 's/.*"id": "\([0-9a-f]*\)".*/\1/'); """
                      r"""printf '{"kind": "ready", "id": "%s"}\n' "$id"; while read l; do :; done""")


def refused(text):
    return {"ok": False, "error": text, "code": "action_refused"}


folder = tempfile.mkdtemp()
target = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoContent)
threading.Thread(target=target.serve_forever, daemon=True).start()
endpoints = os.path.join(folder, "endpoints.json")
with open(endpoints, "w") as f:
    json.dump({"delay_target": f"http://127.0.0.1:{target.server_address[1]}/generate_204"}, f)
ENV = {"TARVEL_TEST_ENDPOINTS": endpoints}
OPTIONS = ["--app-dir", STAGE, "--real-slot", "start_node_tests"]

live_port = free_port()
microsocks = subprocess.Popen(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(live_port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(256)  # connections complete in the queue and are never read
try:
    # ---- a test runs, its results land in the state and in the nodes' bookkeeping ---------------
    settings = {"nodes": {"A": socks(live_port), "B": socks(free_port(), _tarvel={"measured_latency": 5})},
                "routes": []}
    drive = Drive(settings=settings, env=ENV, options=OPTIONS)
    reply = drive.action("start_node_tests", {"names": ["A", "A", "B"]})
    job = reply.get("value", {}).get("id", "") if reply.get("ok") else ""
    check(re.fullmatch("[0-9a-f]{32}", job) is not None, f"the job id {reply}")
    state = wait_state(drive, lambda s: not s["node_tests"]["active"], 30)
    tests = state["node_tests"]
    check(not tests["active"] and tests["total"] == 2 and tests["names"] == ["A", "B"] and tests["done"] == 2 and
          tests["error"] == "" and tests["id"] == job and tests["cancelled"] is False, f"the ended test {tests}")
    check(tests["results"]["A"]["connection"] == "ok" and tests["results"]["B"]["connection"] == "failed" and
          sorted(tests["completed"]) == ["A", "B"], f"the results {tests}")
    nodes = state["settings"]["nodes"]
    check(isinstance(nodes["A"]["_tarvel"]["measured_latency"], int), f"A's latency kept {nodes['A']}")
    check(nodes["B"]["_tarvel"] == {"measured_latency": None}, f"B's latency emptied {nodes['B']}")
    check(nodes["A"]["port"] == live_port and nodes["B"]["type"] == "socks5", "the definitions are untouched")

    # ---- refusals -----------------------------------------------------------------------------
    for names, text in [(["A"] * 4097, "测速节点列表无效。"), (["A", 1], "测速节点列表无效。"),
                        ([], "请选择仍然存在的节点。"), (["A", "gone"], "请选择仍然存在的节点。")]:
        check(drive.action("start_node_tests", {"names": names}) == refused(text), f"{names[:3]} gives {text}")
    accepted = drive.action("start_node_tests", {"names": ["A"] * 4096})
    check(accepted.get("ok") is True, f"4096 items are accepted {accepted}")
    wait_state(drive, lambda s: not s["node_tests"]["active"], 30)
    drive.close()

    # ---- a second start while one runs; a cancel ends a hanging test --------------------------
    hanging = {f"n{i}": socks(silent.getsockname()[1]) for i in range(40)}
    drive = Drive(settings={"nodes": hanging, "routes": []}, env=ENV, options=OPTIONS)
    first = drive.action("start_node_tests", {"names": list(hanging)})
    check(first.get("ok") is True, f"the hanging test starts {first}")
    second = drive.action("start_node_tests", {"names": ["n1"]})
    check(second == refused("已有测速任务，请先停止或等待完成。"), f"a second start {second}")
    time.sleep(2)
    check(drive.action("cancel_node_tests", {}) == {"ok": True}, "cancel answers at once")
    asked = time.monotonic()
    state = wait_state(drive, lambda s: not s["node_tests"]["active"], 30)
    tests = state["node_tests"]
    check(not tests["active"] and tests["cancelled"] is True and tests["error"] == "" and
          time.monotonic() - asked < 15, f"the cancelled test {tests}")
    drive.close()

    # ---- the quit ends a running test and its probe, and refuses later starts -------------------
    # A probe that stops answering after the cancel holds the quit about 3 s, not the deadline.
    for label, tree, low, high in [("real probe", STAGE, 0, 2.5),
                                   ("silent probe", tree_with_probe(SILENT_AFTER_READY), 2.5, 6)]:
        drive = Drive(settings={"nodes": hanging, "routes": []}, env=ENV,
                      options=["--app-dir", tree, "--real-slot", "start_node_tests",
                               "--real-slot", "stop_background_checks"])
        started = drive.action("start_node_tests", {"names": list(hanging)})
        check(started.get("ok") is True, f"{label}: the test starts {started}")
        wait_state(drive, lambda s: bool(probe_children(drive.process.pid)), 10)
        time.sleep(1.5)
        check(len(probe_children(drive.process.pid)) == 1, f"{label}: one probe runs")
        begun = time.monotonic()
        drive.ask({"op": "shutdown_scheduler"})
        took = time.monotonic() - begun
        check(low <= took < high, f"{label}: the quit took {took:.2f} s")
        check(probe_children(drive.process.pid) == [], f"{label}: the probe is gone after the quit")
        tests = wait_state(drive, lambda s: not s["node_tests"]["active"], 10)["node_tests"]
        check(tests["cancelled"] is True and tests["error"] == "", f"{label}: the test ended cancelled {tests}")
        check(drive.action("start_node_tests", {"names": ["n1"]}) == refused("测速服务正在退出。"),
              f"{label}: no start after the quit")
        drive.close()

    # ---- the write-back: a foreign _tarvel is kept, an unchanged latency commits nothing ----------
    settings = {"nodes": {"A": socks(live_port, _tarvel="mine"), "B": socks(free_port(), _tarvel={"measured_latency": 5})},
                "routes": []}
    errors = open(os.path.join(folder, "stderr"), "wb")
    drive = Drive(settings=settings, env=ENV, options=OPTIONS, stderr=errors)
    revisions = []
    for names in (["A", "B"], ["B"]):
        drive.action("start_node_tests", {"names": names})
        state = wait_state(drive, lambda s: not s["node_tests"]["active"], 30)
        revisions.append(state["config_revision"])
    nodes = state["settings"]["nodes"]
    check(nodes["A"]["_tarvel"] == "mine" and nodes["B"]["_tarvel"] == {"measured_latency": None},
          f"A keeps its own _tarvel, B is written {nodes}")
    check(state["node_tests"]["results"]["A"]["connection"] == "ok", f"A was measured {state['node_tests']}")
    check(revisions[1] == revisions[0], f"an unchanged latency commits nothing {revisions}")
    drive.close()
    errors.close()
    with open(os.path.join(folder, "stderr"), encoding="utf-8") as f:
        log = f.read()
    check("节点 A 的 _tarvel 不是对象" in log, f"the skipped node is named in the log {log[-400:]}")

    # ---- results that cannot be saved: the error says so and the settings stay ---------------------
    unsaved = {"nodes": {"B": socks(free_port(), _tarvel={"measured_latency": 5})}, "routes": []}
    drive = Drive(stand_ins={"commit_settings": {"error": ["io", "磁盘已满"]}}, settings=unsaved, env=ENV, options=OPTIONS)
    drive.action("start_node_tests", {"names": ["B"]})
    state = wait_state(drive, lambda s: not s["node_tests"]["active"], 30)
    check(state["node_tests"]["error"] == "测速结果未保存，请重新测速。" and state["node_tests"]["done"] == 1,
          f"the unsaved results {state['node_tests']}")
    check(state["settings"]["nodes"]["B"]["_tarvel"] == {"measured_latency": 5}, f"nothing saved {state['settings']}")
    drive.close()

    # ---- a probe that never readies its core: the job fails after 10 s and its probe is closed ----
    drive = Drive(settings=settings, env=ENV,
                  options=["--app-dir", tree_with_probe("while read l; do :; done"), "--real-slot", "start_node_tests"])
    drive.ask({"state": True})  # drops the exceptions recorded so far
    begun = time.monotonic()
    drive.action("start_node_tests", {"names": ["A"]})
    recorded = []  # each state request hands over the exceptions recorded since the last

    def ended(s):
        recorded.extend(s["exceptions"])
        return not s["node_tests"]["active"]
    state = wait_state(drive, ended, 20)
    took = time.monotonic() - begun
    check(state["node_tests"]["error"] == "测速内核启动超时。" and 9 <= took < 12.5,
          f"the init time-out after {took:.2f} s: {state['node_tests']}")
    check(["check.latency", "check_failed"] in recorded, f"the failed job is recorded {recorded}")
    check(probe_children(drive.process.pid) == [], "the probe that never answered is gone")
    drive.close()

    # ---- no probe program -------------------------------------------------------------------------
    empty = tempfile.mkdtemp()
    drive = Drive(settings=settings, env=ENV, options=["--app-dir", empty, "--real-slot", "start_node_tests"])
    reply = drive.action("start_node_tests", {"names": ["A"]})
    check(reply.get("ok") is False and "scripts/run" in reply.get("error", ""), f"missing probe {reply}")
    drive.close()
finally:
    microsocks.kill()
    silent.close()
    target.shutdown()

finish()
