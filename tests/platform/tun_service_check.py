"""The desktop's TUN service client through tarvel-platform against a fake service written
here: a Unix socket in a run folder of the test's own, with the registration and status
files naming this process. Frames on the wire, the handshake, the identity check, reply
values, the turns of a shared session, the frame size limit and, in group "timeout", a
request the service never answers.

In group "service": the call entry's guard policy precondition, the guard timing line,
the copy of a service-run core's log, one-shot calls over the running session and the
check of the installed service's files against the staged ones.

In group "install": installing the service through a recording fake elevator, and the
staged elevated helper's own install-service action run as root. In group "update" (run in
a network namespace of its own): an in-app update's service install through the staged
helper, installer and service.

usage: tun_service_check.py TOOL [calls|timeout|service|install|update]"""

import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types

TOOL = sys.argv[1]
GROUP = sys.argv[2] if len(sys.argv) > 2 else "calls"
BASE = tempfile.mkdtemp(prefix="tarvel-pipe-")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class FakeService:
    """Serves one connection at a time: the listener is closed while a client is served,
    so others are refused, as the real service's single pipe instance does."""

    def __init__(self, run_dir, replies=None):
        self.path = os.path.join(run_dir, "Tarvel.Tun.v1")
        self.replies = {"hello": compact({"value": {"protocol": 2, "version": "0.15.45"}})}
        # Replies known before the socket exists: a client polling for the service must
        # never meet it half set up.
        self.replies.update(replies or {})
        self.delays = {}
        self.frames = []
        self.lock = threading.Lock()
        self.stopping = False
        self.listener = self._listen()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _listen(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.path)
        s.listen(8)
        s.settimeout(0.05)
        return s

    def ops(self):
        with self.lock:
            return [json.loads(f[4:]).get("op") for f in self.frames]

    def _serve(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.listener.close()
            try:
                self._client(client)
            finally:
                client.close()
            self.listener = self._listen()

    def _read(self, client, n):
        data = b""
        while len(data) < n:
            chunk = client.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _client(self, client):
        while True:
            header = self._read(client, 4)
            if header is None:
                return
            body = self._read(client, struct.unpack("<I", header)[0])
            if body is None:
                return
            with self.lock:
                self.frames.append(header + body)
            request = json.loads(body)
            op = request.get("op")
            reply = self.replies.get(op, compact({"value": None}))
            if callable(reply):
                reply = reply(request)
            if reply is None:  # never answered: hold until the client goes
                while client.recv(1):
                    pass
                return
            time.sleep(self.delays.get(op, 0))
            data = reply.encode()
            client.sendall(struct.pack("<I", len(data)) + data)

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


class World:
    def __init__(self, status=None, registered=True, serve=True, image_path=None, extra=None):
        self.root = tempfile.mkdtemp(dir=BASE)
        run_dir = os.path.join(self.root, "run")
        services = os.path.join(self.root, "services")
        os.makedirs(run_dir)
        os.makedirs(services)
        endpoints = os.path.join(self.root, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({"run_dir": run_dir, "service_manager_dir": services, **(extra or {})}, f)
        self.env = dict(os.environ, TARVEL_TEST_ENDPOINTS=endpoints)
        self.services = services
        if registered:
            with open(os.path.join(services, "TarvelTunService.json"), "w") as f:
                json.dump({"image_path": image_path or os.path.join(self.root, "TarvelTunService")}, f)
            with open(os.path.join(services, "TarvelTunService.status.json"), "w") as f:
                json.dump(status or {"state": 4, "pid": os.getpid(), "exit_code": 0}, f)
        self.run_dir = run_dir
        self.service = FakeService(run_dir) if serve else None

    def run(self, *args, stdin=None, timeout=60):
        started = time.monotonic()
        p = subprocess.run([TOOL, *args], input=stdin, capture_output=True, env=self.env, timeout=timeout)
        self.took = time.monotonic() - started
        return p.stdout.decode().rstrip("\n"), p.stderr.decode()

    def close(self):
        if self.service:
            self.service.stop()


def session_results(out):
    results = {}
    for line in out.splitlines():
        n, _, rest = line.partition(" ")
        results[int(n)] = rest
    return results


def calls():
    w = World()
    w.service.replies["guard_status"] = compact({"value": {"installed": False, "rules": None}})
    out, err = w.run("pipe", "call", "guard_status")
    check(out == '{"installed":false,"rules":null}', f"guard_status value printed: {out!r} {err!r}")
    check(w.service.frames == [b'\x0e\x00\x00\x00{"op":"hello"}', b'\x15\x00\x00\x00{"op":"guard_status"}'],
          f"hello then guard_status on the wire: {w.service.frames!r}")
    out, _ = w.run("pipe", "status")
    check(out == "running", f"status running: {out!r}")

    old = "error action_refused Tarvel TUN 服务协议版本过旧，请修复服务。"
    for reply, expected in [({"value": {"protocol": 1}}, old), ({"value": {"protocol": 2.0}}, old),
                            ({"error": "x"}, old), ({"value": {"protocol": 3}}, '{"installed":false,"rules":null}')]:
        w.service.replies["hello"] = compact(reply)
        out, _ = w.run("pipe", "call", "guard_status")
        check(out == expected, f"handshake {reply}: {out!r}")
    w.service.replies["hello"] = compact({"value": {"protocol": 2}})

    for reply, expected in [('{"error":"x","value":1}', "error action_refused x"),
                            ('{"error":5}', "error action_refused 5"),
                            ('{"value":null}', "null"),
                            ("{}", "error internal_error KeyError: 'value'"),
                            ("[1]", "error internal_error TUN 服务回复格式无效。")]:
        w.service.replies["ordinary"] = reply
        out, _ = w.run("pipe", "call", "ordinary")
        check(out == expected, f"reply {reply}: {out!r}")
    w.close()

    identity = "error io_error 无法确认 Tarvel TUN 服务身份。"
    for status in [{"state": 4, "pid": 1, "exit_code": 0}, {"state": 1, "pid": 0}]:
        w = World(status=status)
        out, _ = w.run("pipe", "call", "guard_status")
        check(out == identity, f"identity with status {status}: {out!r}")
        check(w.service.ops() == [], f"nothing sent to an unproven server: {w.service.ops()}")
        w.close()

    w = World(serve=False)
    started = time.monotonic()
    out, _ = w.run("pipe", "call", "guard_status")
    took = time.monotonic() - started
    check(out == "error io_error 无法连接 Tarvel TUN 服务，请检查服务状态。", f"no socket: {out!r}")
    check(3.0 <= took <= 3.6, f"no socket gives up after 3 s: {took:.2f}")
    out, _ = w.run("pipe", "status")
    check(out == "running", f"status without socket: {out!r}")
    w = World(registered=False, serve=False)
    out, _ = w.run("pipe", "status")
    check(out == "missing", f"status unregistered: {out!r}")

    # Nine ordinary requests and a log read queue behind a held one: the log read goes
    # ninth, after eight ordinary turns, although it was queued first.
    w = World()
    w.service.delays["reload"] = 2
    lines = ["reload", 'log {"offset":0}'] + [f'ordinary {{"i":{i}}}' for i in range(9)]
    out, err = w.run("pipe", "session", stdin="\n".join(lines).encode())
    ops = w.service.ops()
    check(ops[:2] == ["hello", "reload"] and len(ops) == 12 and ops[1:].index("log") == 8,
          f"log served ninth: {ops} {err!r}")
    check(sorted(session_results(out)) == list(range(1, 12)), f"every request answered: {out!r}")
    w.close()

    # The size limit counts the request's text: exactly 16 MiB goes, one byte more is
    # refused before anything is written, and the session stays usable.
    w = World()
    base = len(compact({"op": "ordinary", "x": ""}))
    fits = {"x": "a" * (16_777_216 - base)}
    over = {"x": "a" * (16_777_217 - base)}
    stdin = f"ordinary {compact(fits)}\nwait\nordinary {compact(over)}\nwait\nguard_status\n"
    out, err = w.run("pipe", "session", stdin=stdin.encode())
    results = session_results(out)
    check(results == {1: "null", 2: "error action_refused TUN 服务消息过大。", 3: "null"},
          f"size limit results: {out[:300]!r} {err[:300]!r}")
    frames = w.service.frames
    check(len(frames) == 3 and frames[1][:4] == struct.pack("<I", 16_777_216)
          and frames[1][4:] == compact({"op": "ordinary", **fits}).encode(),
          f"the 16 MiB request arrives whole: {[len(f) for f in frames]}")
    check([json.loads(f[4:])["op"] for f in frames] == ["hello", "ordinary", "guard_status"],
          "the oversize request is never sent")
    w.close()


def timeout():
    w = World()
    w.service.replies["timings"] = None
    started = time.monotonic()
    out, err = w.run("pipe", "session", stdin=b"timings\nwait\nguard_status\n", timeout=90)
    took = time.monotonic() - started
    check(out.splitlines() == ["1 error io_error Tarvel TUN 服务响应超时，连接已关闭。",
                               "2 error io_error TUN 服务会话已结束。"], f"time-out results: {out!r}")
    check(29.5 <= took <= 33, f"the request waited its 30 s: {took:.1f}")
    check("TUN 服务请求 timings 失败，会话已关闭：TUN 服务响应超时" in err, f"warning logged: {err!r}")
    check("exception connection.tun_service timeout" in err, f"exception recorded: {err!r}")
    check(w.service.ops() == ["hello", "timings"], f"guard_status never sent: {w.service.ops()}")
    w.close()


def service():
    # A policy is installed only by a service with mail verdicts and the filtering platform.
    w = World()
    w.service.replies["service_policy"] = compact({"value": {"mail_verdict": True, "wfp": False}})
    out, _ = w.run("service", "guard-set", '{"rules":[]}')
    check(out == "error internal_error Tarvel TUN 服务与当前桌面版不配套，请重新开启顶栏的「TUN」开关修复服务。", f"precondition: {out!r}")
    check("guard_set" not in w.service.ops(), f"no guard_set sent: {w.service.ops()}")
    w.service.frames.clear()
    out, _ = w.run("service", "guard-set", "null")
    check(out == "null", f"guard_set null: {out!r}")
    bodies = [f[4:].decode() for f in w.service.frames]
    check('{"op":"service_policy"}' not in bodies and '{"op":"guard_set","spec":null}' in bodies,
          f"null spec goes without asking the policy: {bodies}")
    w.service.replies["service_policy"] = compact({"value": {"mail_verdict": True, "wfp": True}})
    w.service.frames.clear()
    out, _ = w.run("service", "guard-set", '{"rules":[],"account":"a"}')
    bodies = [f[4:].decode() for f in w.service.frames]
    check(bodies[1::2] == ['{"op":"service_policy"}', '{"op":"guard_set","spec":{"rules":[],"account":"a"}}',
                           '{"op":"timings"}'], f"policy, guard_set, timings: {bodies}")

    # The timing line: the guard's steps, or the time alone for a slow operation.
    w.service.replies["guard_set"] = compact({"value": {"installed": True}})
    w.service.replies["timings"] = compact({"value": {"worker": [], "guard": [["config", 12], ["tun", 3500]]}})
    # The time given lies between the service's own delay and the whole run's.
    def timed(match, delay):
        return match is not None and delay * 1000 <= int(match[1]) <= w.took * 1000

    w.service.delays["guard_set"] = 1.2
    out, err = w.run("service", "guard-set", '{"rules":[]}')
    lines = [l for l in err.splitlines() if "TUN 服务 guard_set 用时" in l]
    check(out == '{"installed":true}' and len(lines) == 1 and
          timed(re.search(r"TUN 服务 guard_set 用时 (\d+) ms；熔断内核启动分段：config 12 ms · tun 3500 ms$", lines[0]), 1.2),
          f"timing line with steps: {out!r} {err!r} {w.took:.2f}")
    w.service.replies["timings"] = compact({"value": {"worker": [["x", 1]]}})
    w.service.delays["guard_set"] = 0.4
    out, err = w.run("service", "guard-set", '{"rules":[]}')
    check("用时" not in err, f"no line for a quick operation without steps: {err!r}")
    w.service.delays["guard_set"] = 1.1
    out, err = w.run("service", "guard-set", '{"rules":[]}')
    check(timed(re.search(r"TUN 服务 guard_set 用时 (\d+) ms$", err.strip().splitlines()[-1]), 1.1),
          f"slow operation without steps: {err!r} {w.took:.2f}")
    for steps, expected in [('[["x",1.5],["y"]]', "none"), ('[["z",-4]]', "z -4 ms"),
                            ('[["config",12],["tun",3500]]', "config 12 ms · tun 3500 ms"),
                            ('[["a",9223372036854775807,"extra"],["b",9223372036854775808],7]',
                             "a 9223372036854775807 ms"), ('{"a":1}', "none")]:
        out, _ = w.run("service", "format-steps", steps)
        check(out == expected, f"format-steps {steps}: {out!r}")

    # The service serves one connection: a one-shot call while a session runs goes over it.
    w.service.frames.clear()
    started = time.monotonic()
    out, err = w.run("pipe", "session", stdin=b"guard_status\nwait\noneshot service_policy\n")
    took = time.monotonic() - started
    check(session_results(out) == {1: "null", 2: '{"mail_verdict":true,"wfp":true}'} and took < 1.5,
          f"oneshot over the running session: {out!r} {err!r} {took:.2f}")
    check(w.service.ops() == ["hello", "guard_status", "service_policy"], f"one connection: {w.service.ops()}")
    w.close()

    # The core log: full chunks are asked for again at once, the stop is followed by a
    # last copy, and the file ends up holding every byte.
    w = World()
    log = bytearray(os.urandom(100_000) + bytes(range(256)) * 390 + b"x" * 160)
    offsets = []

    def log_chunk(request):
        offsets.append((request["offset"], time.monotonic()))
        chunk = bytes(log[request["offset"]:request["offset"] + 65536])
        return compact({"value": base64.b64encode(chunk).decode()})

    def stop(_request):
        log.extend(b"last lines\r\n" * 40 + b"0123456789" * 2)
        offsets.append(("stop", time.monotonic()))
        return compact({"value": None})

    check(len(log) == 200_000, "log fixture size")
    w.service.replies["log"] = log_chunk
    w.service.replies["stop"] = stop
    target = os.path.join(w.root, "core.log")
    with open(target, "wb") as f:
        f.write(b"banner\r\n")
    out, err = w.run("service", "follow-log", target, "1.6")
    with open(target, "rb") as f:
        copied = f.read()
    check(out == "ok", f"follow-log: {out!r} {err!r}")
    check(copied == b"banner\r\n" + bytes(log) and len(log) == 200_500, f"file holds all the log: {len(copied)} of {len(log)}")
    names = [o for o, _ in offsets]
    check(names[:4] == [0, 65536, 131072, 196608], f"one burst of full chunks: {names}")
    check(offsets[3][1] - offsets[0][1] < 0.3, "the burst asks again at once")
    check(names[names.index("stop"):] == ["stop", 200_000], f"one log after stop: {names}")
    check(all(o == 200_000 for o in names[4:names.index("stop")]), f"quiet seconds ask from the end: {names}")
    w.close()

    # The installed service's files against the staged ones.
    stage = os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))
    w = World(serve=False)
    installed = os.path.join(w.root, "installed dir")
    os.makedirs(os.path.join(installed, "core"))
    os.makedirs(os.path.join(installed, "assets"))
    for name in ["TarvelTunService", "core/mihomo", "assets/geosite-cn.mrs", "assets/geoip-cn.mrs",
                 "assets/geosite-google.mrs"]:
        shutil.copyfile(os.path.join(stage, name), os.path.join(installed, name))
    with open(os.path.join(w.services, "TarvelTunService.json"), "w") as f:
        json.dump({"image_path": f'  "{installed}/TarvelTunService"  '}, f)
    out, _ = w.run("service", "digests")
    check(out == "match", f"staged copy matches: {out!r}")
    out, _ = w.run("service", "verify")
    check(out == "false", f"verify of a matching service: {out!r}")
    with open(os.path.join(installed, "assets/geoip-cn.mrs"), "r+b") as f:
        first = f.read(1)
        f.seek(0)
        f.write(bytes([first[0] ^ 1]))
    out, _ = w.run("service", "digests")
    check(out == "differ", f"one byte changed: {out!r}")
    out, _ = w.run("service", "verify")
    check(out == "true", f"verify of a changed service: {out!r}")
    with open(os.path.join(w.services, "TarvelTunService.json"), "w") as f:
        json.dump({"image_path": "TarvelTunService"}, f)
    out, _ = w.run("service", "digests")
    check(out == "cannot tell", f"a path without folder: {out!r}")
    out, _ = w.run("service", "verify")
    check(out == "error action_refused 无法核对已安装的 Tarvel TUN 服务文件。", f"verify without folder: {out!r}")
    os.unlink(os.path.join(w.services, "TarvelTunService.json"))
    out, _ = w.run("service", "verify")
    check(out == "false", f"verify without registration: {out!r}")


STAGED_FILES = ["TarvelTunService", "core/mihomo", "assets/geosite-cn.mrs", "assets/geoip-cn.mrs",
                "assets/geosite-google.mrs"]

ELEVATOR = """#!/usr/bin/python3
import json, os, shutil, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "elevator.log"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
with open(os.path.join(here, "scenario.json")) as f:
    scenario = json.load(f)
for name in scenario.get("copy", []):
    shutil.copyfile(os.path.join(scenario["stage"], name), os.path.join(scenario["installed"], name))
# The wait for the new service starts after this: the monotonic clock is the system's, so
# the test can time the wait from here.
with open(os.path.join(here, "elevated-at"), "w") as f:
    f.write(repr(time.monotonic()))
if scenario["exit"] is None:
    sys.exit(126)
print("installing")
print("exit %d" % scenario["exit"])
"""


class InstallWorld(World):
    """A registered service whose files lie in a folder of the test's own (stale until the
    fake elevator copies the staged ones over), an install root and an app folder. With
    `serve_after` the service comes up that many seconds after the install starts; with
    `serving` it is up from the start."""

    def __init__(self, stage, exit_code, copy=False, serve_after=None, serving=False, policy=None):
        root = tempfile.mkdtemp(dir=BASE)
        self.install_root = os.path.join(root, "install root")
        self.app_dir = os.path.join(root, "app")
        os.makedirs(self.app_dir)
        shutil.copyfile(os.path.join(stage, "TarvelServiceSetup"), os.path.join(self.app_dir, "TarvelServiceSetup"))
        installed = os.path.join(root, "service")
        for d in ["core", "assets"]:
            os.makedirs(os.path.join(installed, d))
        for name in STAGED_FILES:
            with open(os.path.join(installed, name), "wb") as f:
                f.write(b"an older release of " + name.encode())
        elevator = os.path.join(root, "elevator")
        with open(elevator, "w") as f:
            f.write(ELEVATOR)
        os.chmod(elevator, 0o755)
        with open(os.path.join(root, "scenario.json"), "w") as f:
            json.dump({"exit": exit_code, "copy": STAGED_FILES if copy else [], "stage": stage,
                       "installed": installed}, f)
        self.log = os.path.join(root, "elevator.log")
        self.elevated_at = os.path.join(root, "elevated-at")
        super().__init__(serve=False, image_path=os.path.join(installed, "TarvelTunService"),
                         extra={"install_root": self.install_root, "elevator": elevator})
        self.policy = policy or {"guard_switch": True, "mail_verdict": True, "wfp": True}
        self.serve_after = serve_after
        self.timer = None
        if serving:
            self._serve()

    def _serve(self):
        self.service = FakeService(self.run_dir, {"service_policy": compact({"value": self.policy})})

    def install(self):
        """The result, the seconds from the install's start and from the elevator's end."""
        started = time.monotonic()
        if self.serve_after is not None:
            self.timer = threading.Timer(self.serve_after, self._serve)
            self.timer.start()
        out, err = self.run("--app-dir", self.app_dir, "service", "install", timeout=60)
        ended = time.monotonic()
        waited = None
        if os.path.exists(self.elevated_at):
            with open(self.elevated_at) as f:
                waited = ended - float(f.read())
        return out, ended - started, waited, err

    def close(self):
        if self.timer:
            self.timer.cancel()
            self.timer.join()
        super().close()

    def elevator_calls(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]


def install():
    stage = os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))
    slow = {}

    def run_slow(name, world):
        slow[name] = world.install()

    answering = InstallWorld(stage, 0, copy=True, serve_after=15)
    silent = InstallWorld(stage, 0, copy=True)
    threads = [threading.Thread(target=run_slow, args=("answering", answering)),
               threading.Thread(target=run_slow, args=("silent", silent))]
    for t in threads:
        t.start()

    for exit_code, copy, expected in [
            (None, False, "error action_refused 已取消熔断服务更新。"),
            (101, False, "error action_refused 熔断服务安装程序校验失败。"),
            (7, False, "error action_refused 熔断服务更新失败（7）。"),
            (0, False, "error action_refused 更新后的 Tarvel TUN 服务文件与当前发行包不一致。")]:
        w = InstallWorld(stage, exit_code, copy=copy)
        out, _, _, err = w.install()
        check(out == expected, f"install with elevator exit {exit_code}: {out!r} {err!r}")
        check(w.elevator_calls() == [[os.path.join(w.install_root, "bin", "tarvel-elevated"), "install-service",
                                      os.path.join(w.app_dir, "TarvelServiceSetup")]],
              f"the elevator runs the helper with the installer: {w.elevator_calls()}")
    w = InstallWorld(stage, 0, copy=True, serving=True, policy={"guard_switch": False, "mail_verdict": True,
                                                                 "wfp": True})
    out, _, _, _ = w.install()
    check(out == "error action_refused 更新后的 Tarvel TUN 服务与当前桌面版不兼容。", f"old service: {out!r}")
    w.close()
    w = InstallWorld(stage, 0)
    os.unlink(os.path.join(w.app_dir, "TarvelServiceSetup"))
    os.symlink(os.path.join(stage, "TarvelServiceSetup"), os.path.join(w.app_dir, "TarvelServiceSetup"))
    out, _, _, _ = w.install()
    check(out == "error action_refused 找不到当前版本随附的熔断服务安装程序 TarvelServiceSetup。", f"installer a link: {out!r}")
    check(not os.path.exists(w.log), "nothing elevated without the installer")

    for t in threads:
        t.join()
    out, took, _, err = slow["answering"]
    check(out == "ok" and 15 <= took < 20, f"service answering after 15 s: {out!r} {took:.1f} {err[-300:]!r}")
    answering.close()
    # Timed from the elevator's end, where the 20 s begin; the last connect may take its 3 s.
    out, _, waited, _ = slow["silent"]
    check(out == "error action_refused 服务更新后未就绪：无法连接 Tarvel TUN 服务，请检查服务状态。" and waited is not None
          and 20 <= waited < 25, f"service never answering: {out!r} {waited}")

    # The staged helper itself, as root, in an install root of the test's own.
    root = tempfile.mkdtemp(dir=BASE)
    os.chmod(root, 0o755)
    os.makedirs(os.path.join(root, "bin"))
    helper = os.path.join(root, "bin", "tarvel-elevated")
    shutil.copy2(os.path.join(stage, "bin", "tarvel-elevated"), helper)
    changed = os.path.join(BASE, "changed setup")
    shutil.copyfile(os.path.join(stage, "TarvelServiceSetup"), changed)
    with open(changed, "r+b") as f:
        f.seek(100)
        byte = f.read(1)
        f.seek(100)
        f.write(bytes([byte[0] ^ 0xFF]))

    def helper_run(*args):
        p = subprocess.run([helper, *args], capture_output=True, timeout=30)
        return p.returncode, p.stdout.decode().strip().splitlines()[-1:], p.stderr.decode()

    def leftovers():
        return [n for n in os.listdir(root) if n.startswith("Tarvel-update-")]

    code, last, err = helper_run("install-service", changed)
    check(last == ["exit 101"] and "TarvelServiceSetup:" not in err and not leftovers(),
          f"changed installer: {code} {last} {err!r} {leftovers()}")
    # The pinned installer runs from its copy, and refuses a release without its service
    # files before it touches any service; a FIFO in the program's place is not waited on.
    alone = tempfile.mkdtemp(dir=BASE)
    shutil.copyfile(os.path.join(stage, "TarvelServiceSetup"), os.path.join(alone, "TarvelServiceSetup"))
    os.mkfifo(os.path.join(alone, "TarvelTunService"))
    code, last, err = helper_run("install-service", os.path.join(alone, "TarvelServiceSetup"))
    check(last == ["exit 101"] and "TarvelServiceSetup: TarvelTunService is not the file of this release" in err
          and not leftovers() and os.listdir(root) == ["bin"], f"pinned installer runs: {code} {last} {err!r}")
    link = os.path.join(BASE, "link to setup")
    os.symlink(os.path.join(stage, "TarvelServiceSetup"), link)
    code, last, _ = helper_run("install-service", link)
    check(last == ["exit 1"], f"a link as source: {last}")
    code, last, _ = helper_run("install-service", "relative/TarvelServiceSetup")
    check(code == 2 and last == [], f"a relative source is refused: {code} {last}")
    os.chmod(root, 0o777)
    code, last, _ = helper_run("install-service", changed)
    check(last == ["exit 1"] and not leftovers(), f"an install root others may write: {last}")
    os.chmod(root, 0o755)


OLD_SERVICE = """#!/bin/sh
exec sleep 120
"""


def own_session():
    with open("/proc/self/sessionid") as f:
        return f.read().strip()


def update():
    """An in-app update: the release in the user's update folder and an older service,
    running, in an install root; the desktop's install goes through the real elevated
    helper (the elevator only starts it) and the real service program."""
    stage = os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))
    with open(os.path.join(stage, "TarvelTunService"), "rb") as f:
        new_service = f.read()

    def world(changed=None, intact=False):
        """With `intact` the install root holds this release, installer included, and no
        service is registered or running."""
        w = tempfile.mkdtemp(dir=BASE)
        os.chmod(w, 0o755)
        root = os.path.join(w, "install root")
        os.makedirs(os.path.join(root, "bin"))
        os.chmod(root, 0o755)
        shutil.copy2(os.path.join(stage, "bin", "tarvel-elevated"), os.path.join(root, "bin", "tarvel-elevated"))
        for name in STAGED_FILES:
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "wb") as f:
                f.write(OLD_SERVICE.encode() if name == "TarvelTunService" else b"an older release of " + name.encode())
            os.chmod(os.path.join(root, name), 0o755)
            if intact:
                shutil.copy2(os.path.join(stage, name), os.path.join(root, name))
        if intact:
            shutil.copy2(os.path.join(stage, "TarvelServiceSetup"), os.path.join(root, "TarvelServiceSetup"))
        release = os.path.join(w, "home", ".local", "share", "Tarvel", "updates", "commercial", "releases", "ab" * 32,
                               "Tarvel")
        for name in ["TarvelServiceSetup"] + STAGED_FILES:
            os.makedirs(os.path.dirname(os.path.join(release, name)), exist_ok=True)
            shutil.copy2(os.path.join(stage, name), os.path.join(release, name))
        if changed:
            with open(os.path.join(release, changed), "r+b") as f:
                first = f.read(1)
                f.seek(0)
                f.write(bytes([first[0] ^ 1]))
        # The desktop, where the service looks for it, so that it is served once installed.
        desktop = os.path.join(w, "desktop")
        os.makedirs(desktop)
        shutil.copy2(TOOL, os.path.join(desktop, "Tarvel"))
        services = os.path.join(w, "services")
        os.makedirs(services)
        old = "0"
        if not intact:
            with open(os.path.join(services, "TarvelTunService.json"), "w") as f:
                json.dump({"image_path": os.path.join(root, "TarvelTunService"), "start_type": 2}, f)
            old = subprocess.run(["sh", "-c", f"setsid '{root}/TarvelTunService' >/dev/null 2>&1 & echo $!"],
                                 capture_output=True, text=True).stdout.strip()
            with open(os.path.join(services, "TarvelTunService.status.json"), "w") as f:
                json.dump({"state": 4, "pid": int(old), "exit_code": 0}, f)
        run_dir = os.path.join(w, "run")
        config = os.path.join(w, "tun-service.json")
        with open(config, "w") as f:
            json.dump({"run_dir": run_dir, "service_manager_dir": services, "filter_table": os.path.join(w, "filters.json"),
                       "install_root": root, "desktop_install_location": desktop,
                       "console": {"uid": 0, "session": own_session()}}, f)
        os.chmod(config, 0o600)
        endpoints = os.path.join(w, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({"run_dir": run_dir, "service_manager_dir": services, "install_root": root,
                       "elevator": "/usr/bin/env"}, f)
        env = dict(os.environ, TARVEL_TEST_ENDPOINTS=endpoints, TARVEL_SERVICE_CONFIG=config,
                   HOME=os.path.join(w, "home"))

        def tool(*args):
            p = subprocess.run([os.path.join(desktop, "Tarvel"), *args], capture_output=True, env=env, timeout=90)
            return p.stdout.decode().rstrip("\n"), p.stderr.decode()

        def status():
            with open(os.path.join(services, "TarvelTunService.status.json")) as f:
                return json.load(f)

        return types.SimpleNamespace(root=root, parent=w, release=release, tool=tool, status=status, old=int(old),
                                     env=env)

    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return ") Z" not in f.read()
        except OSError:
            return False

    def installed(w, name):
        with open(os.path.join(w.root, name), "rb") as f:
            return f.read()

    def leftovers(w):
        return [n for n in os.listdir(w.root) if n.startswith("Tarvel-update-")]

    # Every service process the worlds started ends with the check, whatever it found.
    started = []
    try:
        w = world()
        started.append(w.old)
        check(w.tool("service", "digests")[0] == "differ", "the older service differs from the release")
        out, err = w.tool("--app-dir", w.release, "service", "install")
        check(out == "ok", f"the update installs the release's service: {out!r} {err[-600:]!r}")
        check(w.tool("service", "digests")[0] == "match", "the installed files are the release's")
        check(w.tool("service", "verify")[0] == "false", "nothing left to update")
        check(installed(w, "TarvelTunService") == new_service and not leftovers(w), "installed in place, no staging left")
        check(os.stat(os.path.join(w.root, "TarvelTunService")).st_mode & 0o777 == 0o755
              and os.stat(os.path.join(w.root, "assets", "geoip-cn.mrs")).st_mode & 0o777 == 0o644, "file modes")
        check(not alive(w.old), "the older service was stopped")
        status = w.status()
        started.append(status.get("pid", 0))
        check(status.get("state") == 4 and alive(status.get("pid", 0))
              and os.readlink(f"/proc/{status.get('pid')}/exe") == os.path.join(w.root, "TarvelTunService"),
              f"the new service runs from the install root: {status}")
        subprocess.run([os.path.join(w.root, "TarvelTunService"), "--stop"], env=w.env, capture_output=True, timeout=60)
        check(not alive(status.get("pid", 0)), "the new service stops")

        # A release file that is not the release's: nothing is stopped or replaced.
        w = world(changed="assets/geoip-cn.mrs")
        started.append(w.old)
        out, err = w.tool("--app-dir", w.release, "service", "install")
        check(out == "error action_refused 熔断服务安装程序校验失败。", f"a changed release file: {out!r} {err[-600:]!r}")
        check(alive(w.old) and installed(w, "TarvelTunService") == OLD_SERVICE.encode()
              and installed(w, "assets/geoip-cn.mrs") == b"an older release of assets/geoip-cn.mrs" and not leftovers(w),
              "the older service keeps running on its own files")

        # The installed copy started by hand (or by the guard's preparation, as the user)
        # obtains the rights through the helper beside it, which installs from a checked copy.
        w = world(intact=True)
        p = subprocess.run([os.path.join(w.root, "TarvelServiceSetup")], capture_output=True, env=w.env, timeout=90)
        status = w.status()
        started.append(status.get("pid", 0))
        check(p.stdout.decode().splitlines()[-1:] == ["exit 0"], f"the installed copy installs: {p!r}")
        check(status.get("state") == 4 and alive(status.get("pid", 0))
              and os.readlink(f"/proc/{status.get('pid')}/exe") == os.path.join(w.root, "TarvelTunService"),
              f"the service runs from the install root: {status}")
        check(installed(w, "TarvelTunService") == new_service and not leftovers(w)
              and not {"TarvelTunService", "core", "assets"} & set(os.listdir(w.parent)),
              f"the files stay in place: {sorted(os.listdir(w.parent))}")
        check(w.tool("service", "digests")[0] == "match", "the installed service is this release")
    finally:
        for pid in started:
            if pid and alive(pid):
                os.kill(pid, 9)


try:
    {"calls": calls, "timeout": timeout, "service": service, "install": install, "update": update}[GROUP]()
finally:
    shutil.rmtree(BASE, ignore_errors=True)
if failures:
    sys.exit(1)
print("ok")
