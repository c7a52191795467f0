"""The Claude guard usage job for real through tarvel-api drive --real-slot, in a network
namespace of its own (run under unshare --net) whose loopback also holds the public address
8.8.8.8: a copy of Python named claude holds a connection to it while the guard status
says the service is missing."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from api_session import check, drive_session, finish

tool = sys.argv[1]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", "8.8.8.8/32", "dev", "lo"], check=True)

MISSING = {"unavailable": True, "service_action": "install", "active": False}
JOB = {"op": "job", "name": "claude-guard-usage"}
OPTIONS = ["--real-slot", "check_claude_connection_job"]
EVENT = ["claude.connection", "claude_guard_inactive"]


def run(cached, fresh, runs=2, core=False):
    """Per run of the job: (exceptions recorded, fresh reports made). With `core` the
    stand-in engine runs a core whose controller is the stand-in on 127.0.0.1:9090."""
    stand_ins = {"seed": {"guard_status_cache": cached}, "guard_status_report": {"value": fresh}}
    if core:
        stand_ins["core_running"] = {"value": True}
    requests = []
    for _ in range(runs):
        requests += [JOB, {"state": True}]
    replies, _, _, _ = drive_session(tool, requests, stand_ins=stand_ins, options=OPTIONS)
    out = []
    for i in range(runs):
        check(replies[2 * i] == {"ok": True}, f"the job never fails: {replies[2 * i]}")
        state = replies[2 * i + 1]
        reports = [c for c in state["calls"] if c["op"] == "guard_status_report"]
        out.append((state["exceptions"], len(reports)))
    return out


server = socket.socket()
server.bind(("8.8.8.8", 0))
server.listen()
port = server.getsockname()[1]

with tempfile.TemporaryDirectory() as folder:
    claude = os.path.join(folder, "claude")
    shutil.copy(os.path.realpath("/usr/bin/python3"), claude)
    child = subprocess.Popen([claude, "-c", f"import socket,time\ns=socket.create_connection(('8.8.8.8',{port}))\n"
                              "print('up',flush=True)\ntime.sleep(120)"], stdout=subprocess.PIPE)
    try:
        check(child.stdout.readline().strip() == b"up", "the claude process is connected")
        accepted, _ = server.accept()

        # Recorded once, after a fresh report confirms it; the second run stays quiet.
        runs = run(dict(MISSING, checked_at=time.time() - 10), dict(MISSING))
        check(runs == [([EVENT], 1), ([], 0)], f"recorded once with a fresh report: {runs}")

        cases = [
            # The fresh report replaces the cached one, so the next run sees the guard active.
            ("a fresh report that says active", dict(MISSING, checked_at=time.time() - 5),
             {"unavailable": False, "active": True}, [([], 1), ([], 0)]),
            ("a service that needs a retry", dict(MISSING, service_action="retry", checked_at=time.time() - 5),
             dict(MISSING), [([], 0), ([], 0)]),
            ("a cached report 121 s old", dict(MISSING, checked_at=time.time() - 121), dict(MISSING), [([], 0), ([], 0)]),
            ("an active guard", {"checked_at": time.time() - 5, "unavailable": False, "active": True}, dict(MISSING),
             [([], 0), ([], 0)]),
        ]
        for name, cached, fresh, expected in cases:
            runs = run(cached, fresh)
            check(runs == expected, f"{name}: {runs}")
    finally:
        child.kill()
        child.wait()

    # Without a Claude client nothing is asked or recorded.
    time.sleep(0.2)
    runs = run(dict(MISSING, checked_at=time.time() - 5), dict(MISSING), runs=1)
    check(runs == [([], 0)], f"no Claude client: {runs}")


# ---- Claude clients connected through the core ----------------------------------------------
class Controller(http.server.BaseHTTPRequestHandler):
    """The core's controller as the stand-in engine names it: GET /connections only."""
    listed = []

    def do_GET(self):
        body = json.dumps({"connections": Controller.listed}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


controller = http.server.ThreadingHTTPServer(("127.0.0.1", 9090), Controller)
threading.Thread(target=controller.serve_forever, daemon=True).start()
local_server = socket.socket()
local_server.bind(("127.0.0.2", 0))
local_server.listen()

with tempfile.TemporaryDirectory() as folder:
    # A Claude process on a private address: only the core can tell of it.
    claude = os.path.join(folder, "claude")
    shutil.copy(os.path.realpath("/usr/bin/python3"), claude)
    child = subprocess.Popen([claude, "-c", "import socket,time\n"
                              f"s=socket.create_connection(('127.0.0.2',{local_server.getsockname()[1]}),"
                              "source_address=('127.0.0.1',0))\n"
                              "print(s.getsockname()[1],flush=True)\ntime.sleep(120)"], stdout=subprocess.PIPE)
    try:
        source_port = int(child.stdout.readline())
        accepted, _ = local_server.accept()

        def connection(rule="MATCH", inbound="tarvel-1", **metadata):
            return {"id": "a", "rule": rule, "chains": ["DIRECT"],
                    "metadata": dict({"host": "claude.ai", "inboundName": inbound, "network": "tcp"}, **metadata)}

        cases = [
            ("claude.exe through the core", connection(processPath="/x/claude.exe"), [([EVENT], 1)]),
            ("the installer through the core", connection(processPath="D:\\Claude Setup.EXE"), [([], 0)]),
            ("the desktop itself", connection(processPath="/opt/tarvel/Tarvel"), [([], 0)]),
            ("neither rule nor inbound", connection(rule="", inbound="", processPath="/x/claude.exe"), [([], 0)]),
            ("an inbound without a rule", connection(rule="", processPath="/x/claude.exe"), [([EVENT], 1)]),
            ("the owner found through the TCP table",
             connection(sourceIP="127.0.0.1", sourcePort=str(source_port)), [([EVENT], 1)]),
            ("no TCP row for the source", connection(sourceIP="127.0.0.1", sourcePort=1), [([], 0)]),
            ("neither a Claude host nor a Claude program", connection(host="example.org", processPath="/usr/bin/curl"),
             [([], 0)]),
        ]
        for name, listed, expected in cases:
            Controller.listed = [listed]
            runs = run(dict(MISSING, checked_at=time.time() - 5), dict(MISSING), runs=1, core=True)
            check(runs == expected, f"{name}: {runs}")
    finally:
        child.kill()
        child.wait()
        controller.shutdown()

finish()
