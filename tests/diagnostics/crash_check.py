"""The reason for an unclean exit through tarvel-diag session: the queries handed to the
event-record tool, the parsing of its pages, the events recorded and the warning logged;
scripted tools for the page cases, and the real tarvel-eventlog over a kernel log file."""

import calendar
import json
import os
import subprocess
import sys
import tempfile

DIAG, EVENTLOG = sys.argv[1], sys.argv[2]
failures = []
STARTED = calendar.timegm((2025, 2, 19, 21, 20, 0)) * 1000
NOW = STARTED + 3_600_000
EXE = "/opt/tarvel/Tarvel"


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def app_error(pid="0x4d2", code="0xC0000005", offset="0x1a2b", path=None, name="Tarvel, version: 0.15.45"):
    lines = ["  Log Name: Application", "  Source: Application Error", "  Event ID: 1000", "  Description: "]
    if name is not None:
        lines.append(f"Faulting application name: {name}")
    lines.append(f"Faulting process id: {pid}")
    lines.append(f"Exception code: {code}")
    if offset is not None:
        lines.append(f"Fault offset: {offset}")
    if path is not None:
        lines.append(f"Faulting application path: {path}")
    return lines


def popup(text):
    return ["  Source: Application Popup", "  Event ID: 26", f"  Description: {text}"]


EXHAUSTION = ["  Source: Microsoft-Windows-Resource-Exhaustion-Detector", "  Event ID: 2004"]
OTHER = ["  Source: Other", "  Event ID: 7"]


def page(events):
    return "".join(f"Event[{i}]:\r\n" + "".join(line + "\r\n" for line in e) for i, e in enumerate(events))


class Case:
    """A data folder with its log and a scripted tool answering pages of events per log."""

    def __init__(self, pages=None, tool=None, encoding="utf-16-le"):
        self.home = tempfile.mkdtemp()
        self.data = os.path.join(self.home, "data")
        os.makedirs(self.data)
        self.calls = os.path.join(self.home, "calls.jsonl")
        if tool is None:
            tool = os.path.join(self.home, "tool")
            answers = os.path.join(self.home, "pages.json")
            with open(answers, "w") as f:
                json.dump({"pages": pages or {}, "encoding": encoding}, f)
            with open(tool, "w") as f:
                f.write(f"""#!/usr/bin/python3
import json, sys
args = sys.argv[1:]
with open({self.calls!r}, "a") as f:
    f.write(json.dumps(args) + "\\n")
answers = json.load(open({answers!r}))
pages = answers["pages"].get(args[1], [])
bookmark = [a[4:] for a in args if a.startswith("/bm:")]
number = int(open(bookmark[0]).read()) if bookmark else 0
save = [a[5:] for a in args if a.startswith("/sbm:")][0]
open(save, "w").write(str(number + 1))
text = pages[number] if number < len(pages) else ""
data = text.encode(answers["encoding"]) if answers["encoding"] != "utf-8-sig" else b"\\xef\\xbb\\xbf" + text.encode()
sys.stdout.buffer.write(data)
""")
            os.chmod(tool, 0o755)
        endpoints = os.path.join(self.home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({"event_log_tool": tool}, f)
        self.env = dict(os.environ, HOME=self.home, TARVEL_HOME=self.data, TARVEL_TEST_ENDPOINTS=endpoints, TZ="UTC")
        self.env.pop("USERPROFILE", None)

    def detect(self, pid=1234, executable=EXE, started=STARTED, now=NOW):
        command = {"op": "detect_previous_crash", "pid": pid, "started_ms": started, "now_ms": now}
        if executable is not None:
            command["executable"] = executable
        text = "".join(json.dumps(c, ensure_ascii=False) + "\n"
                       for c in [{"op": "init_logging"}, command, {"op": "exception_events"}, {"op": "flush_log"}])
        done = subprocess.run([DIAG, "session"], input=text.encode(), capture_output=True, env=self.env, timeout=60)
        replies = [json.loads(line) for line in done.stdout.decode().splitlines()]
        check(done.returncode == 0 and len(replies) == 4, f"session {done.returncode} {done.stderr[-500:]}")
        events = [(e["source"], e["reason"]) for e in replies[2]["value"]] if len(replies) == 4 else []
        warnings = [line.split("tarvel.shell: ", 1)[1] for line in self.log().splitlines() if " WARNING tarvel.shell: " in line]
        return replies[1].get("value") if replies else None, events, warnings

    def log(self):
        path = os.path.join(self.data, "logs", "tarvel.log")
        return open(path, encoding="utf-8").read() if os.path.exists(path) else ""

    def queries(self):
        if not os.path.exists(self.calls):
            return []
        return [json.loads(line) for line in open(self.calls)]

    def close(self):
        subprocess.run(["rm", "-rf", self.home])


# ---- the application error page: the query sent, the events, the warning -------------------------
c = Case({"Application": [page([app_error(pid="0x4d2")])]})
low, events, warnings = c.detect(pid=0x4d2)
calls = c.queries()
window = "TimeCreated[@SystemTime>='2025-02-19T21:20:00.000Z' and @SystemTime<='2025-02-19T22:20:00.000Z']"
check(calls and calls[0][:3] == ["qe", "Application",
                                 "/q:*[System[Provider[@Name='Application Error'] and EventID=1000 and " + window +
                                 "] and EventData[Data=\"Tarvel\"]]"], f"application query {calls[:1]}")
check(calls and calls[0][3:7] == ["/rd:true", "/f:text", "/uni:true", "/c:32"] and calls[0][7].startswith("/sbm:")
      and calls[0][7].endswith("/events.xml") and len(calls[0]) == 8, f"first page arguments {calls[:1]}")
check(len(calls) == 2 and calls[1][1] == "System" and "EventID=2004" in calls[1][2], f"the system query {calls}")
check(events == [("windows_exception", "0xc0000005"), ("desktop", "unclean_exit")], f"events {events}")
check(warnings == ["上次 Tarvel 异常退出：异常代码 0xc0000005，偏移 0x1a2b"] and low is False, f"warning {warnings} {low}")
bookmark_folder = os.path.dirname(calls[0][7][5:]) if calls else ""
check(bookmark_folder and not os.path.exists(bookmark_folder), "the temporary folder is removed")
c.close()

# ---- the page cases -------------------------------------------------------------------------------
UNKNOWN = "上次 Tarvel 异常退出：原因未知"
forty = [OTHER] * 34 + [app_error(pid="0x4d2", offset=None)] + [OTHER] * 5
for name, pages, executable, expected_events, expected_warning, expected_low in [
        ("decimal pid", {"Application": [page([app_error(pid="1234")])]}, EXE, [("desktop", "unclean_exit")], UNKNOWN, False),
        ("long path in other case", {"Application": [page([app_error(pid="0x4d2", path="\\\\?\\/OPT/tarvel/TARVEL")])]},
         EXE, [("windows_exception", "0xc0000005"), ("desktop", "unclean_exit")],
         "上次 Tarvel 异常退出：异常代码 0xc0000005，偏移 0x1a2b", False),
        ("other path", {"Application": [page([app_error(pid="0x4d2", path="/opt/other/Tarvel")])]},
         EXE, [("desktop", "unclean_exit")], UNKNOWN, False),
        ("name in capitals, no offset", {"Application": [page([app_error(pid="0x4d2", name="TARVEL，1.0", offset=None)])]},
         EXE, [("windows_exception", "0xc0000005"), ("desktop", "unclean_exit")],
         "上次 Tarvel 异常退出：异常代码 0xc0000005", False),
        ("the 35th of forty", {"Application": [page(forty[:32]), page(forty[32:])]}, EXE,
         [("windows_exception", "0xc0000005"), ("desktop", "unclean_exit")], "上次 Tarvel 异常退出：异常代码 0xc0000005", False),
        ("popup without a phrase", {"System": [page([popup("Something else happened")])]}, EXE,
         [("desktop", "unclean_exit")], UNKNOWN, False),
        ("popup in capitals", {"System": [page([popup("Your system is LOW ON VIRTUAL MEMORY.")])]}, EXE,
         [("desktop", "low_memory_exit")], "上次 Tarvel 异常退出：系统内存不足（事件 26）", True),
        ("exhaustion in other case", {"System": [page([["  Source: microsoft-windows-resource-exhaustion-detector",
                                                        "  Event ID: 2004"]])]}, EXE,
         [("desktop", "unclean_exit")], UNKNOWN, False),
        ("exhaustion", {"System": [page([EXHAUSTION])]}, EXE, [("desktop", "low_memory_exit")],
         "上次 Tarvel 异常退出：系统内存不足（事件 2004）", True),
        ("everything", {"Application": [page([app_error(pid="0x4d2")])],
                        "System": [page([EXHAUSTION, popup("虚拟内存不足")])]}, EXE,
         [("windows_exception", "0xc0000005"), ("desktop", "low_memory_exit")],
         "上次 Tarvel 异常退出：异常代码 0xc0000005，偏移 0x1a2b，系统内存不足（事件 2004、26）", True),
        ("no executable", {"Application": [page([app_error(pid="0x4d2")])], "System": [page([EXHAUSTION])]}, None,
         [("desktop", "unclean_exit")], UNKNOWN, False)]:
    c = Case(pages)
    low, events, warnings = c.detect(pid=0x4d2, executable=executable)
    check((events, warnings, low) == (expected_events, [expected_warning], expected_low), f"{name}: {events} {warnings} {low}")
    if name == "the 35th of forty":
        calls = c.queries()
        check(len(calls) == 3 and calls[1][-1].startswith("/bm:") and calls[1][-2].startswith("/sbm:"), f"second page {calls}")
    if name == "no executable":
        check(c.queries() == [], "no queries without an executable")
    c.close()

for encoding in ("utf-8-sig", "utf-16"):
    c = Case({"Application": [page([app_error(pid="0x4d2")])]}, encoding=encoding)
    _, events, _ = c.detect(pid=0x4d2)
    check(("windows_exception", "0xc0000005") in events, f"output in {encoding}: {events}")
    c.close()

# A quote in the executable's name would end the query's string: only the System query runs.
c = Case({"Application": [page([app_error(pid="0x4d2")])]})
c.detect(pid=0x4d2, executable='/opt/tarvel/a"b')
check([call[1] for call in c.queries()] == ["System"], f"a name with a quote {c.queries()}")
c.close()

# ---- the real tarvel-eventlog over a kernel log file ----------------------------------------------
btime = next(int(line.split()[1]) for line in open("/proc/stat") if line.startswith("btime "))
home = tempfile.mkdtemp()
kmsg = os.path.join(home, "kmsg")
usec = 1000 * 1_000_000
at_ms = btime * 1000 + usec // 1000
with open(kmsg, "w") as f:
    f.write("6,810,1000,-;unrelated message\n")
    f.write(f"4,811,{usec - 5_000_000},-;other[1234]: segfault at 0 ip 0000000000401000 sp 0 error 4 in other[400000+20000]\n")
    f.write(f"4,812,{usec},-;Tarvel[1234]: segfault at 0 ip 0000000000401a2b sp 00007ffd00000000 error 4 in Tarvel[400000+20000]\n")
    f.write(" SUBSYSTEM=continuation\n")
    f.write(f"3,813,{usec + 1_000_000},-;Out of memory: Killed process 999 (someone)\n")
wrapper = os.path.join(home, "eventlog")
with open(wrapper, "w") as f:
    f.write(f'#!/bin/sh\nexec {EVENTLOG} --kmsg {kmsg} "$@"\n')
os.chmod(wrapper, 0o755)
c = Case(tool=wrapper)
low, events, warnings = c.detect(pid=1234, executable=EXE, started=at_ms - 60_000, now=at_ms + 500)
check(warnings == ["上次 Tarvel 异常退出：异常代码 0xb，偏移 0x1a2b"], f"kernel log warning {warnings}")
check(events == [("windows_exception", "0xb"), ("desktop", "unclean_exit")] and low is False, f"kernel log events {events}")
low, events, warnings = c.detect(pid=1234, executable=EXE, started=at_ms + 500, now=at_ms + 60_000)
check(events == [("desktop", "low_memory_exit")] and low is True, f"the out-of-memory kill alone {events}")
check(warnings[-1:] == ["上次 Tarvel 异常退出：系统内存不足（事件 2004）"], f"out-of-memory warning {warnings}")
c.close()

for args in (["qe", "Application", "/q:*", "/c:32"], ["qe", "Security", "/q:*[System]", "/c:32"]):
    done = subprocess.run([EVENTLOG, "--kmsg", kmsg, *args], capture_output=True, timeout=60)
    check(done.returncode == 1, f"another query {args}: {done.returncode}")
done = subprocess.run([EVENTLOG, "--kmsg", os.path.join(home, "missing"), "qe", "System",
                       "/q:*[System[((Provider[@Name='Microsoft-Windows-Resource-Exhaustion-Detector'] and EventID=2004) "
                       "or (Provider[@Name='Application Popup'] and EventID=26)) and " + window + "]]", "/c:32"],
                      capture_output=True, timeout=60)
check(done.returncode == 1, f"an unreadable source {done.returncode}")
subprocess.run(["rm", "-rf", home])

if failures:
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1)
print("ok")
