"""The user's proxy setting through tarvel-platform, each run a process of its own over a
registry folder and data folder of the test's own: value conversions, partial writes,
and the controller giving the user's values back after kill -9 at each step."""

import json
import os
import signal
import subprocess
import sys
import time

import tool_checks
from tool_checks import check

TOOL = sys.argv[1]
KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
NAMES = ["ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"]
APPLIED = {"ProxyEnable": [1, 4], "ProxyServer": ["127.0.0.1:7890", 1],
           "ProxyOverride": ["<local>;localhost;127.*;[::1]", 1], "AutoConfigURL": None}
BEFORE = {"ProxyEnable": [0, 4], "ProxyServer": ["corp.example:8080", 1],
          "ProxyOverride": ["%HOSTS%;<local>", 2], "AutoConfigURL": None}

class World(tool_checks.World):
    """A fresh user with its own data folder."""

    def __init__(self):
        super().__init__(TOOL)
        self.data = os.path.join(self.root, "data dir")
        self.env["TARVEL_HOME"] = self.data
        self.journal = os.path.join(self.data, "system-proxy-backup.json")

    def values(self):
        return json.loads(self.out("inet", "read"))

    def set_values(self, values):
        check(self.out("inet", "write", json.dumps(values)) == "ok\n", f"write {values}")

    def journal_object(self):
        with open(self.journal, "rb") as f:
            text = f.read().decode("ascii")
        obj = json.loads(text)
        check(text == json.dumps(obj), "the journal is json.dumps text with the default options")
        return obj


def ask(process, line):
    process.stdin.write((line + "\n").encode())
    process.stdin.flush()
    return process.stdout.readline().decode().rstrip("\n")


def kill(process):
    process.send_signal(signal.SIGKILL)
    process.wait()
    process.stdin.close()
    process.stdout.close()
    process.stderr.close()


def wait_for(condition, what):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    check(False, what)
    return False


def conversions():
    w = World()
    check(w.values() == {n: None for n in NAMES}, "a new user reads four nulls")
    check(not os.path.exists(w.hive), "reading does not create the hive")
    cases = [("1", "410042", ["A", 1]), ("1", "41000000420000", ["A", 1]),
             ("7", "41000000420000000000", [["A", "B"], 7]), ("4", "010203", [[1, 2, 3], 4]),
             ("5", "00000102", [258, 5])]
    for type_number, data, expected in cases:
        check(w.out("registry", "set-raw", "HKCU", KEY, "ProxyServer", type_number, data) == "ok\n", "set-raw")
        got = w.values()
        check(got["ProxyServer"] == expected, f"type {type_number} {data} reads {got['ProxyServer']}")
        check(w.out("registry", "get-raw", "hkcu", KEY.upper(), "proxyserver") == f"{type_number} {data}\n",
              "get-raw with other letter case gives the bytes back")
    w.out("registry", "set-raw", "HKCU", KEY, "ProxyServer", "12", "00")
    code, out, _ = w.run("inet", "read")
    check(code == 1 and out.startswith("error io_error ") and out.endswith("(os error 222)\n"),
          f"type 12 fails the read: {out!r}")

    w = World()
    code, out, err = w.run("inet", "write",
                           '{"ProxyOverride":["a",1],"ProxyEnable":["x",4],"AutoConfigURL":["b",1]}')
    check((code, out) == (1, 'error internal_error invalid registry value ["x",4]\n'), f"invalid value: {out!r}")
    check("notice" not in err, "a stopped write sends no notice")
    check(w.values() == {"ProxyEnable": None, "ProxyServer": None, "ProxyOverride": ["a", 1],
                         "AutoConfigURL": None}, "members before the invalid one stay written")
    code, out, err = w.run("inet", "write", "{}")
    check((code, out) == (0, "ok\n"), "an empty write succeeds")
    check([l for l in err.splitlines() if l.startswith("notice")] == ["notice 39", "notice 37"],
          f"both notices, in order: {err!r}")

    w = World()
    w.out("registry", "set", "HKCU", KEY, "ProxyEnable", '["0",1]')
    check(w.out("inet", "status") == '{"enabled":true,"server":"","pac":""}\n', "status of a text ProxyEnable")


def crash_recovery():
    # kill -9 after the apply, and while each registry write is stuck.
    for hang in [None, "set:ProxyEnable", "set:ProxyServer"]:
        w = World()
        w.set_values(BEFORE)
        if hang is None:
            p = w.start("proxy", "session")
            check(ask(p, "apply 7890") == "ok", "session apply")
            kill(p)
            check(w.values() == APPLIED, "after kill -9 the registry holds the applied values")
        else:
            p = w.start("--hang", hang, "proxy", "apply", "7890")
            if hang == "set:ProxyEnable":
                wait_for(lambda: os.path.exists(w.journal), "the journal is written before the registry")
                time.sleep(0.2)
                check(w.values() == BEFORE, "the registry is untouched while the first write hangs")
            else:
                wait_for(lambda: w.values()["ProxyEnable"] == [1, 4], "ProxyEnable is written first")
                time.sleep(0.2)
                check(w.values() == dict(BEFORE, ProxyEnable=[1, 4]), "only ProxyEnable is written")
            check(p.poll() is None, f"--hang {hang} blocks")
            kill(p)
            check(os.path.exists(w.journal), "the journal survives the kill")
        check(w.out("proxy", "restore") == "ok\n", "start-up restore")
        check(w.values() == BEFORE, f"after {hang}: the values found before, with their types")
        check(not os.path.exists(w.journal), "the restore removes the journal")


def journal_durable_first():
    """The journal's rename is synced with its folder before the hive is touched."""
    w = World()
    w.set_values(BEFORE)
    trace = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,rename,fsync", TOOL, "proxy", "apply", "7890"],
                           capture_output=True, timeout=60,
                           env=dict(w.env, ASAN_OPTIONS="detect_leaks=0"))  # the leak checker cannot run traced
    check(trace.returncode == 0, f"apply under strace: {trace.stderr[-500:]!r}")
    lines = trace.stderr.decode(errors="replace").splitlines()

    def first(pred):
        return next((i for i, l in enumerate(lines) if pred(l)), None)

    renamed = first(lambda l: l.startswith("rename(") and "system-proxy-backup.json\"" in l)
    hive_lock = first(lambda l: "HKCU.json.lock" in l)
    check(renamed is not None and hive_lock is not None and renamed < hive_lock, "journal renamed before the hive")
    if renamed is not None and hive_lock is not None:
        between = lines[renamed:hive_lock]
        opened = [l for l in between if "O_DIRECTORY" in l and f'"{w.data}"' in l]
        check(bool(opened), "the data folder is opened after the rename")
        if opened:
            fd = opened[0].rsplit("=", 1)[1].strip()
            check(any(l.startswith(f"fsync({fd})") for l in between[between.index(opened[0]):]),
                  "and synced before the registry is touched")


def port_change():
    w = World()
    w.set_values(BEFORE)
    p = w.start("proxy", "session")
    check(ask(p, "apply 7890") == "ok", "first apply")
    inodes = os.stat(w.journal).st_ino, os.stat(w.hive).st_ino
    first = w.journal_object()
    check(first == {"before": BEFORE, "applied": APPLIED}, f"journal after apply: {first}")
    check(list(first) == ["before", "applied"] and list(first["before"]) == NAMES, "journal member order")
    check(ask(p, "apply 7890") == "ok", "same port again")
    check((os.stat(w.journal).st_ino, os.stat(w.hive).st_ino) == inodes, "the same port writes nothing")
    check(ask(p, "apply 7891") == "ok", "port change")
    second = w.journal_object()
    check(list(second) == ["before", "applied", "previous_server"], "previous_server is appended")
    check(second["previous_server"] == ["127.0.0.1:7890", 1], "previous_server names the old endpoint")
    check(second["before"] == BEFORE, "before is unchanged")
    check(second["applied"]["ProxyServer"] == ["127.0.0.1:7891", 1], "applied names the new endpoint")
    check(w.values() == dict(APPLIED, ProxyServer=["127.0.0.1:7891", 1]), "only ProxyServer changed")
    check(ask(p, "check") == "ok 127.0.0.1:7891", "check shows the new endpoint")
    check(ask(p, "restore") == "ok" and w.values() == BEFORE, "restore after a port change")
    kill(p)


def user_changes():
    w = World()
    w.set_values(BEFORE)
    p = w.start("proxy", "session")
    check(ask(p, "apply 7890") == "ok", "apply")
    w.set_values({"ProxyEnable": [0, 4], "AutoConfigURL": ["http://pac.example/p.pac", 1]})
    check(ask(p, "check") == "ok" and ask(p, "check") == "ok", "both checks find the proxy gone")
    check(ask(p, "restore") == "ok", "restore")
    p.stdin.close()
    p.wait()
    err = p.stderr.read().decode()
    p.stdout.close()
    p.stderr.close()
    warnings = [l for l in err.splitlines() if "系统代理状态变化：" in l]
    check(len(warnings) == 1 and warnings[0].endswith("proxy_disabled") and "WARNING" in warnings[0],
          f"one warning: {err!r}")
    check(err.count("exception system_proxy proxy_disabled") == 1, "one exception event")
    check(w.values() == dict(BEFORE, AutoConfigURL=["http://pac.example/p.pac", 1]),
          "restore gives back server and override, keeps ProxyEnable off and the PAC address")

    w = World()
    w.set_values(dict(BEFORE, ProxyEnable=[1, 4], ProxyServer=["127.0.0.1:7890", 1]))
    os.makedirs(w.data)
    with open(w.journal, "wb") as f:
        f.write(b"not json{")
    check(w.out("proxy", "restore") == "ok\n", "restore of a damaged journal")
    check(w.values() == dict(BEFORE, ProxyServer=["127.0.0.1:7890", 1]), "a loopback proxy is switched off only")
    with open(w.journal + ".corrupt", "rb") as f:
        check(f.read() == b"not json{", "the damaged journal is set aside")
    check(not os.path.exists(w.journal), "and no longer in the way")

    w = World()
    w.set_values(BEFORE)
    p = w.start("proxy", "session")
    check(ask(p, "apply 7890") == "ok", "apply")
    other = ["10.1.1.1:3128", 1]
    w.set_values({"ProxyServer": other})
    hive_before = os.stat(w.hive)
    check(ask(p, "restore") == "ok", "restore with another program's server")
    kill(p)
    hive_after = os.stat(w.hive)
    check((hive_after.st_ino, hive_after.st_mtime_ns) == (hive_before.st_ino, hive_before.st_mtime_ns),
          "restore writes nothing")
    check(not os.path.exists(w.journal), "and deletes the journal")
    check(w.values() == dict(APPLIED, ProxyServer=other), "the other program's setting stays")


tool_checks.run_checks(conversions, crash_recovery, journal_durable_first, port_change, user_changes)
