"""tarvel-diag session as the desktop's start, quit and failures use the diagnostics: one
session process per case, each with its own data folder, home and registry."""

import base64
import json
import os
import subprocess
import sys
import tempfile

DIAG, PLATFORM = sys.argv[1], sys.argv[2]
failures = []
CURRENT_VERSION = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Session:
    """A case's folders: HOME, the data folder below it and a registry of its own."""

    def __init__(self):
        self.home = tempfile.mkdtemp()
        self.data = os.path.join(self.home, "data")
        self.logs = os.path.join(self.data, "logs")
        os.makedirs(self.logs)
        endpoints = os.path.join(self.home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({"registry_root": os.path.join(self.home, "registry")}, f)
        self.env = dict(os.environ, TZ="UTC", HOME=self.home, TARVEL_HOME=self.data, TARVEL_TEST_ENDPOINTS=endpoints)
        self.env.pop("USERPROFILE", None)

    def run(self, commands, expect_replies=True):
        text = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in commands)
        done = subprocess.run([DIAG, "session"], input=text.encode(), capture_output=True, env=self.env, timeout=60)
        replies = [json.loads(line) for line in done.stdout.decode().splitlines()]
        if expect_replies:
            check(done.returncode == 0, f"exit code {done.returncode}: {done.stderr.decode()[-2000:]}")
            check(len(replies) == len(commands), f"one reply per command: {replies}")
        return replies, done

    def values(self, commands):
        replies, _ = self.run(commands)
        return [r.get("value") for r in replies]

    def log_bytes(self, name="tarvel.log"):
        with open(os.path.join(self.logs, name), "rb") as f:
            return f.read()

    def registry(self, name, data):
        subprocess.run([PLATFORM, "registry", "set", "HKLM", CURRENT_VERSION, name, json.dumps([data, 1])],
                       env=self.env, check=True, capture_output=True, timeout=60)

    def close(self):
        subprocess.run(["rm", "-rf", self.home])


def clock(local):
    return {"op": "clock", "local": local}


def log(message, level="warning", target="tarvel_lib::checks::traffic"):
    return {"op": "log", "level": level, "target": target, "message": message}


def body_lines(data):
    """The lines after the start line, without their CR LF."""
    check(data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b""), f"CR LF line ends: {data[-200:]!r}")
    return data.decode().split("\r\n")[1:-1]


# ---- repeats ------------------------------------------------------------------------------------
s = Session()
commands = [clock("2025-03-01T10:00:00.000"), {"op": "init_logging"}]
for _ in range(5):
    commands += [log("出口异常 203.0.113.9"), {"op": "advance", "seconds": 10}]
commands += [log("新消息"), log("调试文本 203.0.113.9", level="debug")]
s.run(commands)
data = s.log_bytes()
check(body_lines(data) == ["2025-03-01 10:00:00,000 WARNING tarvel.checks.traffic: 出口异常 203.0.113.9",
                           "2025-03-01 10:00:50,000 WARNING tarvel.checks.traffic: 以上消息又重复 4 次，最后一次 10:00:40：出口异常 203.0.113.9",
                           "2025-03-01 10:00:50,000 WARNING tarvel.checks.traffic: 新消息"], f"repeats {data.decode()}")
check("调试文本".encode() not in data, "no debug text")
s.close()

# ---- the start line -----------------------------------------------------------------------------
s = Session()
s.registry("ProductName", "Windows 10 Pro")
s.registry("CurrentBuildNumber", "22631")
s.run([{"op": "init_logging"}])
start = s.log_bytes().decode().split("\r\n")[0]
check(" INFO tarvel: Tarvel 0.15.45 启动 · Native · Windows 11 Pro-22631 · 管理员=" in start, f"start line {start}")
check(start.endswith(" · 数据目录=%USERPROFILE%/data"), f"data folder under HOME {start}")
s.close()

# ---- roll-over at midnight ----------------------------------------------------------------------
s = Session()
s.run([clock("2025-03-01T23:59:59.000"), {"op": "init_logging"}, log("前一天", level="info"),
       clock("2025-03-02T00:00:01.000"), log("第二天", level="info")])
older = s.log_bytes("tarvel.log.1").decode()
check(older.endswith("2025-03-01 23:59:59,000 INFO tarvel.checks.traffic: 前一天\r\n"), f"the old day {older}")
check(s.log_bytes() == "2025-03-02 00:00:01,000 INFO tarvel.checks.traffic: 第二天\r\n".encode(), f"new day {s.log_bytes()}")
s.close()

# ---- roll-over at the size limit ----------------------------------------------------------------
# On the real clock (the file's own date is today): a first session writes its start line,
# the second one the same length again, a padding line and then a line of PREFIX + 3 bytes.
PREFIX = len("2025-03-01 10:00:00,000 INFO t: ".encode())
for extra in (0, 1):
    s = Session()
    s.run([{"op": "init_logging"}])
    start = len(s.log_bytes())
    pad = 999_999 + extra - 2 * start - 2 * PREFIX - 5
    s.run([{"op": "init_logging"}, log("a" * pad, level="info", target="t"), log("b", level="info", target="t")])
    rolled = os.path.exists(os.path.join(s.logs, "tarvel.log.1"))
    current = s.log_bytes()
    if extra == 0:
        check(not rolled and len(current) == 999_999, f"exactly 999,999 bytes stay one file: {len(current)} {rolled}")
    else:
        check(rolled and len(s.log_bytes("tarvel.log.1")) == 999_999 + 1 - PREFIX - 3, "one byte more rolls over")
        check(len(current) == PREFIX + 3 and current.endswith(b" INFO t: b\r\n"), f"the new file {current[:100]}")
    s.close()

# ---- fourteen older files -----------------------------------------------------------------------
s = Session()
for n in range(1, 15):
    with open(os.path.join(s.logs, f"tarvel.log.{n}"), "w") as f:
        f.write(f"file {n}")
with open(os.path.join(s.logs, "tarvel.log"), "w") as f:
    f.write("today\r\n")
# The file was written today; the session's day is another, so the start line rolls over.
s.run([clock("2025-03-01T10:00:00.000"), {"op": "init_logging"}])
check(s.log_bytes("tarvel.log.14") == b"file 13", f"former 13th {s.log_bytes('tarvel.log.14')}")
check(s.log_bytes("tarvel.log.1") == b"today\r\n", "the current file moved to .1")
s.close()

# ---- the failure hook ---------------------------------------------------------------------------
s = Session()
replies, done = s.run([{"op": "init_logging"}, {"op": "thread_failure", "thread": "tarvel-crash-report",
                                               "message": "boom"}], expect_replies=False)
check(len(replies) == 1 and done.returncode != 0, f"the session ends: {replies} {done.returncode}")
lines = s.log_bytes().decode().split("\r\n")
at = next((i for i, line in enumerate(lines) if " ERROR tarvel: " in line), None)
check(at is not None and lines[at].endswith(" ERROR tarvel: 线程 tarvel-crash-report 中未处理的异常"), f"record {lines}")
if at is not None:
    check(lines[at + 1].startswith("panicked at "), f"description {lines[at + 1]}")
    check("boom" in lines[at + 2:], f"message {lines[at:]}")
s.close()

# ---- redaction ----------------------------------------------------------------------------------
s = Session()
secrets = s.values([{"op": "collect_secret_values", "settings": {
    "nodes": {"n": {"type": "socks5", "server": "203.0.113.25", "username": "alice", "password": "s3cr3t!"}}}}])[0]
basic = base64.b64encode(b"alice:s3cr3t!").decode()
cases = [("alice:s3cr3t!", "<已隐藏>"), (basic, "<已隐藏>"), ("s3cr3t%21", "<已隐藏>"),
         ("Proxy-Authorization: Basic xyz\r\nnext", "Authorization: <已隐藏>\r\nnext"),
         ("socks5://u:p@Host.Example:1080/x", "https://host.example/<已隐藏>"),
         ("api_key='k k'", "api_key=<已隐藏>"), ("出口 203.0.113.25", "出口 203.0.113.x"),
         (s.home + "/x", "%USERPROFILE%/x")]
got = s.values([{"op": "redact_text", "text": text, "addresses": ["203.0.113.25"], "secrets": secrets,
                 "short_words": False} for text, _ in cases])
for (text, expected), value in zip(cases, got):
    check(value == expected, f"redact_text {text!r}: {value!r}")
short = s.values([{"op": "redact_text", "text": text, "addresses": [], "secrets": ["ab12"], "short_words": True}
                  for text in ["[ab12]", "xab12", "ab12.c"]] +
                 [{"op": "sorted_secret_values", "values": ["ab12", "abcdef"], "short_words": True}])
check(short == ["[<已隐藏>]", "xab12", "ab12.c",
                [{"text": "abcdef", "whole_word": False}, {"text": "ab12", "whole_word": True}]], f"short words {short}")
s.close()

# ---- the redacted settings -----------------------------------------------------------------------
s = Session()
replies, done = s.run([{"op": "redacted_settings_json", "settings": {"a": 1}},
                       {"op": "redacted_settings_json", "settings": {"subscriptions": [
                           {"name": "s", "url": 5, "nodes": [{"n": i} for i in range(12)]}]}},
                       {"op": "collect_exit_addresses", "settings": {"routes": [{"expected": "[2001:DB8::1]"}]}}])
# The reply line keeps member order: compare the texts.
lines = done.stdout.decode().splitlines()
check(lines[0] == '{"ok":true,"value":{"a":1,"nodes":{},"routes":[],"bindings":[],"subscriptions":[]}}', lines[0])
check(replies[1]["value"]["subscriptions"] == [{"name": "s", "url": "https://?/<已隐藏>", "nodes": 12}] and
      list(replies[1]["value"]["subscriptions"][0]) == ["name", "url", "nodes"], f"subscription {replies[1]}")
check(replies[2]["value"] == ["2001:db8::1"], f"addresses {replies[2]}")
s.close()

# ---- exception events ---------------------------------------------------------------------------
s = Session()
pending = os.path.join(s.data, "pending-exceptions.json")
s.run([{"op": "record_exception", "source": "a", "reason": "b"}, {"op": "save_pending_exceptions"}])
check(not os.path.exists(pending), "a save before any load writes nothing")

events, done = s.run([clock("2025-03-01T10:00:00.000"), {"op": "load_pending_exceptions"},
                      {"op": "record_exception", "source": "a", "reason": "b"}, {"op": "advance", "seconds": 59},
                      {"op": "record_exception", "source": "a", "reason": "b"}, {"op": "advance", "seconds": 1},
                      {"op": "record_exception", "source": "a", "reason": "b"},
                      {"op": "record_exception", "source": "desktop", "reason": "unclean_exit"},
                      {"op": "save_pending_exceptions"}, {"op": "exception_events"}])
events = events[-1]["value"]
check([(e["source"], e["count"]) for e in events] == [("a", 2), ("a", 1), ("desktop", 1)], f"59 s folds, 60 s not: {events}")
check(done.stderr.decode().splitlines() == ["exception a b"] * 3 + ["exception desktop unclean_exit"],
      f"standard error {done.stderr}")
with open(pending, "rb") as f:
    saved = f.read()
saved_events = json.loads(saved)
check(saved_events == events and all(list(e) == ["id", "at", "source", "reason", "count"] for e in saved_events) and
      saved == json.dumps(saved_events, separators=(",", ":"), ensure_ascii=False).encode(), f"written form {saved}")

# Read back at the next start, ahead of what that run recorded before the load.
loaded = s.values([clock("2025-03-01T10:05:00.000"), {"op": "record_exception", "source": "early", "reason": "r"},
                   {"op": "load_pending_exceptions"}, {"op": "exception_events"}])[-1]
check(loaded[:3] == saved_events and [e["source"] for e in loaded[3:]] == ["early"], f"loaded {loaded}")

one = [dict(saved_events[0], count=1)]
for count, expected in [(1, one), ("1", [])]:
    with open(pending, "w") as f:
        f.write(json.dumps([dict(saved_events[0], count=count)]))
    loaded = s.values([clock("2025-03-01T10:05:00.000"), {"op": "load_pending_exceptions"}, {"op": "exception_events"},
                       {"op": "read_pending_exceptions", "path": pending}])
    check(loaded[2] == expected and loaded[3] == expected, f"count {count!r}: {loaded}")
s.close()

if failures:
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1)
