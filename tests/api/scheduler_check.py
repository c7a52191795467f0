"""The scheduler through tarvel-api drive: the jobs' first runs and their failures on the
stand-ins, then on the real engine over the staged stand-in core a core killed four times
(three restarts, then the give-up) and the quit sequence behind a held operation slot."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from api_session import Drive, check, finish

Drive.tool = sys.argv[1]

TOOL = sys.argv[1]
STAGE = sys.argv[2]


class Session(Drive):
    """A drive process with its standard error and its calls in files of its own."""

    def __init__(self, settings=None, stand_ins=None, real_engine=False):
        self.folder = tempfile.mkdtemp()
        self.calls_path = os.path.join(self.folder, "calls.jsonl")
        self.errors_path = os.path.join(self.folder, "stderr")
        self.errors = open(self.errors_path, "wb")
        options = ["--app-dir", STAGE, "--calls", self.calls_path] + (["--real-engine"] if real_engine else [])
        super().__init__(stand_ins=stand_ins, settings=settings, options=options, stderr=self.errors)

    def close(self):
        super().close()
        self.errors.close()
        self.saved = (self.log(), self.calls())
        shutil.rmtree(self.folder)

    def log(self):
        if hasattr(self, "saved"):
            return self.saved[0]
        with open(self.errors_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def calls(self, op=None):
        if hasattr(self, "saved"):
            return [c for c in self.saved[1] if op is None or c["op"] == op]
        if not os.path.exists(self.calls_path):
            return []
        with open(self.calls_path, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f if line.strip()]
        return [c for c in calls if op is None or c["op"] == op]


def alive(pid):
    """A process that exists and has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.05)
    return test()


# ---- the jobs at start, on the stand-ins ----------------------------------------------------------
session = Session(stand_ins={"check_mail_rules": {"error": ["refused", "x"]}})
begun = time.time()
check(session.ask({"op": "start_scheduler"}) == {"ok": True}, "scheduler started")
time.sleep(8)
session.close()
firsts = {op: session.calls(op)[0]["t"] for op in ("tray_refresh", "check_mail_rules", "check_claude_connection_job")
          if session.calls(op)}
check(len(firsts) == 3 and max(firsts.values()) - min(firsts.values()) < 0.5, f"the first runs together: {firsts}")
reports = session.calls("guard_status_report")
check(len(reports) == 1 and reports[0]["t"] - min(firsts.values()) >= 0.9, f"one guard report, a second later: {reports}")
failures = session.log().count("后台调度任务 mail-rule-notice 失败：x")
check(2 <= failures <= 4, f"the failing job keeps its period: {failures} failures")
trays = [c["t"] for c in session.calls("tray_refresh") if c["t"] - begun <= 8]
check(len(trays) >= 7 and all(b - a < 1.5 for a, b in zip(trays, trays[1:])), f"the tray every second: {trays}")

session = Session(stand_ins={"check_mail_rules": {"panic": "boom"}})
session.ask({"op": "start_scheduler"})
wait_until(lambda: "失败：boom" in session.log(), 3)
session.close()
check("后台调度任务 mail-rule-notice 失败：boom" in session.log(), "a panicking job is logged with its text")

# A settings document of a new install has no monitor_enabled: the route monitor runs for it
# within one monitor interval; switched off, it does not.
ROUTED = {"nodes": {"n1": {"type": "socks5", "server": "127.0.0.1", "port": 1080}},
          "routes": [{"name": "A", "mode": "VPN直连", "port": 7890, "entry": "n1", "exit": "n1"}]}
RUNNING = {"seed": {"engine": {"core_running": True, "system_proxy": "127.0.0.1:7890"}}}
for settings, monitored in ((ROUTED, True), (dict(ROUTED, monitor_enabled=False), False)):
    session = Session(settings=settings, stand_ins=RUNNING)
    session.ask({"op": "start_scheduler"})
    if monitored:
        wait_until(lambda: session.calls("check_route"), 60)
    else:
        time.sleep(3)
    session.close()
    checks = [c["args"] for c in session.calls("check_route")]
    check(checks == ([["A", False]] if monitored else []), f"monitor_enabled {settings.get('monitor_enabled')}: {checks}")


# ---- a core that dies, on the real engine -----------------------------------------------------------
def socks_node():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    return process, port


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


nodes = [socks_node(), socks_node()]
SETTINGS = {"nodes": {"n1": {"type": "socks5", "server": "127.0.0.1", "port": nodes[0][1]},
                      "n2": {"type": "socks5", "server": "127.0.0.1", "port": nodes[1][1]}},
            "routes": [{"name": "A", "mode": "VPN直连", "port": free_port(), "entry": "n1", "exit": "n2"}],
            "system_proxy_enabled": False}
try:
    session = Session(settings=SETTINGS, real_engine=True)
    check(session.ask({"op": "start_core"}) == {"ok": True}, "the core starts")
    pid = session.ask({"op": "core_pid"})["pid"]
    check(isinstance(pid, int) and alive(pid), f"a core process {pid}")
    session.ask({"op": "start_scheduler"})
    for count in range(3):
        os.kill(pid, 9)
        new = wait_until(lambda: (lambda p: p if p not in (None, pid) and alive(p) else None)(
            session.ask({"op": "core_pid"})["pid"]), 20)
        check(new is not None, f"restart {count}: a new core within 20 s")
        line = re.search(rf"WARNING tarvel.timeline: 内核异常退出 · PID {pid} · 退出码 (-?\d+) · 最近重启 {count} 次",
                         session.log())
        check(line is not None, f"restart {count}: the timeline line for {pid}")
        # The recovery check logs once per restart; the message is set after it.
        reviewed = wait_until(lambda: session.log().count("INFO tarvel.timeline: 代理状态已复核，等待出口复检") > count, 5)
        check(reviewed, f"restart {count}: the recovery check's line")
        message = wait_until(lambda: session.ask([0, 0, 0])["message"] == "内核已恢复，正在重新核验链路。", 5)
        check(message, f"restart {count}: the recovery message")
        pid = new or pid
        time.sleep(1.5)  # the new core settles before it is killed again
    os.kill(pid, 9)
    gave_up = wait_until(lambda: "最近重启 3 次" in session.log(), 20)
    check(gave_up, "the fourth exit is logged with three restarts")
    stopped = wait_until(lambda: session.ask([0, 0, 0])["message"] == "内核反复退出，已停止自动重启。请导出诊断包。", 5)
    check(stopped, "the give-up message")
    time.sleep(5)
    snapshot = session.ask([0, 0, 0])
    check(snapshot["running"] is False and session.ask({"op": "core_pid"})["pid"] is None, "no core after giving up")
    check(not alive(pid), "the last core is gone")
    session.close()

    # The quit sequence behind an operation that holds the slot for 3 s, then for 1 s.
    for hold, warned in ((3, True), (1, False)):
        session = Session(settings=SETTINGS, real_engine=True)
        session.ask({"op": "start_core"})
        pid = session.ask({"op": "core_pid"})["pid"]
        session.ask({"op": "start_scheduler"})
        session.ask({"op": "hold_slot", "seconds": hold})
        begun = time.monotonic()
        session.ask({"op": "shutdown_scheduler"})
        took = time.monotonic() - begun
        warning = "退出时等待操作结束超时，继续停止内核。" in session.log()
        check(warning == warned, f"hold {hold} s: warning {warning}")
        if warned:
            check(1.8 <= took < 2.9, f"hold {hold} s: the quit went on after about 2 s ({took:.2f} s)")
        else:
            check(0.8 <= took < 1.9, f"hold {hold} s: the quit waited for the operation ({took:.2f} s)")
        check(not alive(pid), f"hold {hold} s: the core is gone")
        session.close()
finally:
    for process, _ in nodes:
        process.kill()
        process.wait()

finish()
