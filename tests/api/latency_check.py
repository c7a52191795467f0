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
microsocks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(live_port)],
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
