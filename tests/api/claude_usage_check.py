"""The Claude guard usage job for real through tarvel-api drive --real-slot, in a network
namespace of its own (run under unshare --net) whose loopback also holds the public address
8.8.8.8: a copy of Python named claude holds a connection to it while the guard status
says the service is missing."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from api_session import check, drive_session, finish

tool = sys.argv[1]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", "8.8.8.8/32", "dev", "lo"], check=True)

MISSING = {"unavailable": True, "service_action": "install", "active": False}
JOB = {"op": "job", "name": "claude-guard-usage"}
OPTIONS = ["--real-slot", "check_claude_connection_job"]
EVENT = ["claude.connection", "claude_guard_inactive"]


def run(cached, fresh, runs=2):
    """Per run of the job: (exceptions recorded, fresh reports made)."""
    stand_ins = {"seed": {"guard_status_cache": cached}, "guard_status_report": {"value": fresh}}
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

finish()
