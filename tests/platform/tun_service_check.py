"""The desktop's TUN service client through tarvel-platform against a fake service written
here: a Unix socket in a run folder of the test's own, with the registration and status
files naming this process. Frames on the wire, the handshake, the identity check, reply
values, the turns of a shared session, the frame size limit and, in group "timeout", a
request the service never answers.

usage: tun_service_check.py TOOL [calls|timeout]"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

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

    def __init__(self, run_dir):
        self.path = os.path.join(run_dir, "Tarvel.Tun.v1")
        self.replies = {"hello": compact({"value": {"protocol": 2, "version": "0.15.45"}})}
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
            op = json.loads(body).get("op")
            reply = self.replies.get(op, compact({"value": None}))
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
    def __init__(self, status=None, registered=True, serve=True):
        self.root = tempfile.mkdtemp(dir=BASE)
        run_dir = os.path.join(self.root, "run")
        services = os.path.join(self.root, "services")
        os.makedirs(run_dir)
        os.makedirs(services)
        endpoints = os.path.join(self.root, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({"run_dir": run_dir, "service_manager_dir": services}, f)
        self.env = dict(os.environ, TARVEL_TEST_ENDPOINTS=endpoints)
        if registered:
            with open(os.path.join(services, "TarvelTunService.json"), "w") as f:
                json.dump({"image_path": os.path.join(self.root, "TarvelTunService")}, f)
            with open(os.path.join(services, "TarvelTunService.status.json"), "w") as f:
                json.dump(status or {"state": 4, "pid": os.getpid(), "exit_code": 0}, f)
        self.service = FakeService(run_dir) if serve else None

    def run(self, *args, stdin=None, timeout=60):
        p = subprocess.run([TOOL, *args], input=stdin, capture_output=True, env=self.env, timeout=timeout)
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


try:
    {"calls": calls, "timeout": timeout}[GROUP]()
finally:
    shutil.rmtree(BASE, ignore_errors=True)
if failures:
    sys.exit(1)
print("ok")
