"""Real Tarvel processes sent SIGKILL at seeded random moments inside the interval a case
names, and what must hold afterwards: nothing lost, nothing left running, every restart
within the watchdog's limits.

    kill_check.py CASE TARVEL_API STAGE_DIR [TARVEL_PLATFORM [TARVEL_ENGINE [TARVEL_CHECKS]]]

KILL_TRIALS=N runs N trials (a short series by default), KILL_SEED=S repeats a series,
KILL_SECONDS=T bounds its time. Each series prints its seed, its trials and how many of
its kills fell inside the interval."""

import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "api"))
from api_session import Drive, check, failures, finish, write_json  # noqa: E402

CASE = sys.argv[1]
TOOL = sys.argv[2]
STAGE = sys.argv[3]
PLATFORM_TOOL = sys.argv[4] if len(sys.argv) > 4 else None
ENGINE_TOOL = sys.argv[5] if len(sys.argv) > 5 else None
CHECKS_TOOL = sys.argv[6] if len(sys.argv) > 6 else None
Drive.tool = TOOL


class Series:
    """The seeded trials of one case."""

    def __init__(self, name, default_trials, default_seconds):
        self.name = name
        self.seed = int(os.environ.get("KILL_SEED") or random.SystemRandom().randrange(1 << 31))
        self.trials = int(os.environ.get("KILL_TRIALS") or default_trials)
        self.seconds = float(os.environ.get("KILL_SECONDS") or max(default_seconds, 30 * self.trials))
        self.random = random.Random(self.seed)
        self.begun = time.monotonic()
        self.done = 0
        self.inside = 0
        print(f"{name}: seed {self.seed}, {self.trials} trials", flush=True)

    def __iter__(self):
        for trial in range(self.trials):
            if time.monotonic() - self.begun > self.seconds:
                print(f"{self.name}: time bound of {self.seconds:.0f} s reached after {trial} trials", flush=True)
                break
            before = len(failures)
            yield trial
            self.done += 1
            if len(failures) > before:
                print(f"{self.name}: trial {trial} failed; KILL_SEED={self.seed} repeats the series", flush=True)
                break

    def kill_inside(self, inside):
        self.inside += bool(inside)

    def finish(self):
        print(f"{self.name}: seed {self.seed}, {self.done} trials, {self.inside} kills inside the interval", flush=True)
        check(self.done > 0, f"{self.name}: no trial ran")
        # A longer series must mostly land where it aims; a short one only shows the path.
        if self.trials >= 10:
            check(self.inside * 5 >= self.done * 3, f"{self.name}: {self.inside} of {self.done} kills inside")


def alive(pid):
    """A process that exists and has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def ended(pid):
    """Ended with all of its threads, so that its parent can collect it: a killed
    process's main thread shows as a zombie while its other threads are still exiting."""
    if alive(pid):
        return False
    try:
        return len(os.listdir(f"/proc/{pid}/task")) <= 1
    except OSError:
        return True


def kill(pid):
    """SIGKILL; false when the process had ended already."""
    try:
        os.kill(pid, signal.SIGKILL)
        return True
    except ProcessLookupError:
        return False


def wait_until(test, seconds, step=0.01):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(step)
    return test()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.5).close()
        return True
    except OSError:
        return False


def running(relative, marker, without):
    """Process ids of the staged program at this path that run with `marker` in their
    command line (other tests' processes are not ours to count) and not the argument
    `without`."""
    program = os.path.realpath(os.path.join(STAGE, relative))
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != program or not alive(int(entry)):
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().decode(errors="replace")
        except OSError:
            continue
        if marker in command and without not in command.split("\0"):  # empty mid-exec: no marker
            found.append(int(entry))
    return found


def cores(data):
    """The cores running in the run folders of this data folder (not their configuration
    checks, which run with -t)."""
    return running(os.path.join("core", "mihomo"), marker=os.path.join(data, "run"), without="-t")


def children(parent, relative, without=None):
    """The staged program's processes among the children of `parent`, read from its
    threads' child lists (cheap enough to poll every millisecond)."""
    program = os.path.realpath(os.path.join(STAGE, relative))
    found = []
    try:
        tasks = os.listdir(f"/proc/{parent}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{parent}/task/{task}/children") as f:
                pids = [int(pid) for pid in f.read().split()]
        except OSError:
            continue
        for pid in pids:
            try:
                if os.path.realpath(f"/proc/{pid}/exe") != program or not alive(pid):
                    continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read().split(b"\0")
            except OSError:
                continue
            # Mid-exec a process shows the new program before its arguments: not yet known.
            if len(command) > 1 and (without is None or without.encode() not in command):
                found.append(pid)
    return found


def probes(parent):
    return children(parent, os.path.join("bin", "tarvel-probe-linux-amd64"))


def child_cores(parent):
    return children(parent, os.path.join("core", "mihomo"), without="-t")


def socks_node():
    port = free_port()
    process = subprocess.Popen(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_until(lambda: listening(port), 5)
    return process, port


class Session(Drive):
    """A drive process on the real engine with its standard error in a file; its replies
    are read by a thread of their own, so that a request can be sent before a kill and its
    answer awaited after it."""

    def __init__(self, settings, engine="--real-engine", env=None, program=None):
        self.folder = tempfile.mkdtemp()
        self.errors_path = os.path.join(self.folder, "stderr")
        self.errors = open(self.errors_path, "wb")
        super().__init__(settings=settings, options=["--app-dir", STAGE, engine], stderr=self.errors, env=env,
                         program=program)
        self.answers = []
        self.arrived = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in iter(self.process.stdout.readline, b""):
            with self.arrived:
                self.answers.append((time.monotonic(), json.loads(line)))
                self.arrived.notify_all()

    def send(self, request):
        """Sends a request; the index of its answer."""
        with self.arrived:
            index = self.sent = getattr(self, "sent", 0) + 1
        self.process.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.process.stdin.flush()
        return index - 1

    def answer(self, index, seconds=60):
        """(the time it arrived, the answer), or (None, None) when none came in time."""
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.answers) > index, seconds)
            return self.answers[index] if len(self.answers) > index else (None, None)

    def ask(self, request):
        return self.answer(self.send(request))[1]

    def log(self):
        with open(self.errors_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def run_folders(self):
        folder = os.path.join(self.data, "run")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            check(False, "the drive process did not end")
        self.errors.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        subprocess.run(["rm", "-rf", self.home])


def route_settings(nodes, port):
    return {"nodes": {"n1": {"type": "socks5", "server": "127.0.0.1", "port": nodes[0][1]},
                      "n2": {"type": "socks5", "server": "127.0.0.1", "port": nodes[1][1]}},
            "routes": [{"name": "A", "mode": "VPN直连", "port": port, "entry": "n1", "exit": "n2"}],
            "system_proxy_enabled": False}


STARTED = "内核已启动："


def left_behind(session, killed):
    """What a killed core may not leave: its process, and run folders beyond the running core's."""
    for pid in killed:
        check(wait_until(lambda: not alive(pid), 5), f"the killed core {pid} is gone")
    running = [pid for pid in cores(session.data) if pid not in killed]
    folders = session.run_folders()
    check(len(folders) <= len(running), f"run folders {folders} for running cores {running}")


def core_restart(nodes):
    """A core killed 0.2, 0.5 and 1.0 s, then at random moments up to 1.5 s, after its
    automatic restart completed comes back on the watchdog's next round."""
    series = Series("core killed after its automatic restart", 3, 150)
    fixed = [0.2, 0.5, 1.0]
    for trial in series:
        delay = fixed[trial] if trial < len(fixed) else series.random.uniform(0, 1.5)
        port = free_port()
        session = Session(route_settings(nodes, port))
        try:
            check(session.ask({"op": "start_core"}) == {"ok": True}, "the core starts")
            first = session.ask({"op": "core_pid"})["pid"]
            session.ask({"op": "start_scheduler"})
            os.kill(first, signal.SIGKILL)
            restarted = wait_until(lambda: session.log().count(STARTED) >= 2, 20)
            done_at = time.monotonic()
            check(restarted, f"trial {trial}: the first automatic restart completed")
            if not restarted:
                continue
            second = session.ask({"op": "core_pid"})["pid"]
            check(second not in (None, first) and alive(second), f"trial {trial}: a new core {second}")
            time.sleep(max(0.0, done_at + delay - time.monotonic()))
            killed_at = time.monotonic() - done_at
            os.kill(second, signal.SIGKILL)
            series.kill_inside(killed_at <= 1.5)
            line = wait_until(lambda: re.search(
                rf"内核异常退出 · PID {second} · 退出码 (-?\d+) · 最近重启 1 次", session.log()), 20)
            check(line, f"trial {trial} ({delay:.2f} s): the timeline line names the killed core {second}")
            back = wait_until(lambda: session.log().count(STARTED) >= 3, 20)
            check(back, f"trial {trial} ({delay:.2f} s): the core came back: {session.log()[-2000:]}")
            check("内核重启失败" not in session.log(), f"trial {trial} ({delay:.2f} s): no failed restart")
            third = session.ask({"op": "core_pid"})["pid"]
            check(third not in (None, first, second) and alive(third), f"trial {trial}: a third core {third}")
            check(wait_until(lambda: listening(port), 5), f"trial {trial}: the route's port {port} listens again")
            left_behind(session, [first, second])
            check(session.run_folders() and len(session.run_folders()) == 1, f"one run folder {session.run_folders()}")
        finally:
            data = session.data
            session.close()
        check(wait_until(lambda: not cores(data), 10), f"trial {trial}: no core outlives the drive: {cores(data)}")
    series.finish()


# The text of the step the start reached: the configuration's write to the core's input
# (its I/O error), the port wait (naming the listener it waited for: the route's or one the
# configuration adds), and every step after the ports opened.
START_FAILURES = re.compile(r"Broken pipe \(os error 32\)|Tarvel 未能开启端口 \d+。|Mihomo 启动后已退出。")


def fused_session(nodes, port, knobs):
    """A drive whose route is exit-only with the exit guard off, so that the start's last
    step sets the route's fuse group through the controller, and whose core holds each
    controller request a while: the first controller request is an interval of its own."""
    document = dict(route_settings(nodes, port), exit_guard_enabled=False)
    document["routes"][0].update(exit_only=True, expected="198.51.100.7")
    return Session(document, env={"TARVEL_TESTCORE_KNOBS": knobs})


def core_start(nodes):
    """A core killed while its start waits for the ports or makes its first controller
    requests: the start fails with the text of that step, leaves nothing behind, and the
    watchdog does not restart it."""
    folder = tempfile.mkdtemp()
    knobs = os.path.join(folder, "knobs.json")
    write_json(knobs, {"controller_delay_ms": 150})
    try:
        core_start_series(nodes, knobs)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def core_start_series(nodes, knobs):
    # How long a start runs after its core was spawned: the interval the kills aim at.
    lengths = []
    for _ in range(2):
        session = fused_session(nodes, free_port(), knobs)
        try:
            index = session.send({"op": "start_core"})
            pid = wait_until(lambda: (child_cores(session.process.pid) or [None])[0], 10, step=0.0005)
            spawned = time.monotonic()
            arrived, answer = session.answer(index)
            check(pid is not None and answer == {"ok": True}, f"a start that is not killed succeeds {answer}")
            lengths.append(arrived - spawned)
            steps = re.search(r"内核启动分段：(.*)", session.log())
            print(f"its steps: {steps.group(1) if steps else None}", flush=True)
        finally:
            data = session.data
            session.close()
        check(wait_until(lambda: not cores(data), 10), "no core outlives the drive")
    length = min(lengths)
    print(f"a start runs {length:.3f} s after its core's spawn", flush=True)

    series = Series("core killed during its start", 6, 120)
    outcomes = {}
    for trial in series:
        port = free_port()
        session = fused_session(nodes, port, knobs)
        try:
            session.ask({"op": "start_scheduler"})
            index = session.send({"op": "start_core"})
            pid = wait_until(lambda: (child_cores(session.process.pid) or [None])[0], 10, step=0.0005)
            spawned = time.monotonic()
            check(pid is not None, f"trial {trial}: a core was started")
            if pid is None:
                continue
            time.sleep(max(0.0, spawned + series.random.uniform(0, 0.8 * length) - time.monotonic()))
            sent = kill(pid)
            killed = time.monotonic()
            arrived, answer = session.answer(index)
            check(answer is not None, f"trial {trial}: the start answered")
            if answer is None:
                continue
            if not sent:
                # The start had ended it already: only a failed start stops its core.
                check("ok" not in answer, f"trial {trial}: the core ended before the kill {answer}")
                continue
            inside = arrived > killed
            series.kill_inside(inside)
            outcome = re.sub(r"端口 \d+", "端口 {port}", answer.get("error", "started"))
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if inside:
                check("ok" not in answer and START_FAILURES.fullmatch(answer.get("error", "")),
                      f"trial {trial} ({killed - spawned:.3f} s after the spawn): {answer}")
                check(session.ask({"op": "core_pid"})["pid"] is None, f"trial {trial}: no core recorded")
                left_behind(session, [pid])
                check(session.run_folders() == [], f"trial {trial}: no run folder {session.run_folders()}")
                # Two watchdog rounds: a start that failed is not restarted.
                time.sleep(2.5)
                check(not cores(session.data) and "内核异常退出" not in session.log(), f"trial {trial}: not restarted")
            else:
                check(answer == {"ok": True}, f"trial {trial}: a start that finished first succeeded {answer}")
        finally:
            data = session.data
            session.close()
        check(wait_until(lambda: not cores(data), 10), f"trial {trial}: no core outlives the drive: {cores(data)}")
    print(f"outcomes: {outcomes}", flush=True)
    if series.trials >= 10:
        for text in ("Tarvel 未能开启端口 {port}。", "Mihomo 启动后已退出。"):
            check(outcomes.get(text), f"no kill of the series fell where the start fails with {text}")
    series.finish()


# A start with application capture adds the TUN wait to the steps above.
TUN_START_FAILURES = re.compile(START_FAILURES.pattern + r"|Tarvel 的 TUN 网卡未启用，应用绑定没有启动。")


def tun_start_session(nodes, folder, port):
    """A drive on the machine's capture checks (run as root, so without the service, which
    this machine lacks: a service registry of its own, empty) whose core's TUN device comes
    up a while after its listeners."""
    write_json(os.path.join(folder, "knobs.json"), {"tun": {"delay_ms": 250}})
    write_json(os.path.join(folder, "endpoints.json"),
               {"run_dir": os.path.join(folder, "run"), "service_manager_dir": os.path.join(folder, "scm")})
    session = Session(route_settings(nodes, port), engine="--real-service",
                      env={"TARVEL_TESTCORE_KNOBS": os.path.join(folder, "knobs.json"),
                           "TARVEL_TEST_ENDPOINTS": os.path.join(folder, "endpoints.json")})
    # Capture without the guard, as the load would never leave it.
    document = dict(route_settings(nodes, port), app_capture=True, tun_scope="all", system_guard_enabled=False,
                    smart_routing={"enabled": True, "port": free_port()})
    return session, {"op": "start_core", "settings": document}


def core_start_tun(nodes):
    """A capture core killed while its start waits for the ports or for its TUN device:
    the start fails with the text of that step and leaves nothing behind, its device
    included, and the watchdog does not restart it."""
    folder = tempfile.mkdtemp()
    try:
        lengths = []
        for _ in range(2):
            session, start = tun_start_session(nodes, folder, free_port())
            try:
                index = session.send(start)
                pid = wait_until(lambda: (child_cores(session.process.pid) or [None])[0], 10, step=0.0005)
                spawned = time.monotonic()
                arrived, answer = session.answer(index)
                check(pid is not None and answer == {"ok": True} and os.path.exists("/sys/class/net/TarvelTun"),
                      f"a capture start that is not killed succeeds {answer} {session.log()[-1500:]}")
                lengths.append(arrived - spawned)
                steps = re.search(r"内核启动分段：(.*)", session.log())
                print(f"its steps: {steps.group(1) if steps else None}", flush=True)
            finally:
                data = session.data
                session.close()
            check(wait_until(lambda: not cores(data), 10), "no core outlives the drive")
        length = min(lengths)
        print(f"a capture start runs {length:.3f} s after its core's spawn", flush=True)

        series = Series("capture core killed during its start", 6, 120)
        outcomes = {}
        for trial in series:
            session, start = tun_start_session(nodes, folder, free_port())
            try:
                session.ask({"op": "start_scheduler"})
                index = session.send(start)
                pid = wait_until(lambda: (child_cores(session.process.pid) or [None])[0], 10, step=0.0005)
                spawned = time.monotonic()
                check(pid is not None, f"trial {trial}: a core was started")
                if pid is None:
                    continue
                time.sleep(max(0.0, spawned + series.random.uniform(0, 0.9 * length) - time.monotonic()))
                sent = kill(pid)
                killed = time.monotonic()
                arrived, answer = session.answer(index)
                check(answer is not None, f"trial {trial}: the start answered")
                if answer is None:
                    continue
                if not sent:
                    check("ok" not in answer, f"trial {trial}: the core ended before the kill {answer}")
                    continue
                inside = arrived > killed
                series.kill_inside(inside)
                outcome = re.sub(r"端口 \d+", "端口 {port}", answer.get("error", "started"))
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                if inside:
                    check("ok" not in answer and TUN_START_FAILURES.fullmatch(answer.get("error", "")),
                          f"trial {trial} ({killed - spawned:.3f} s after the spawn): {answer}")
                    check(session.ask({"op": "core_pid"})["pid"] is None, f"trial {trial}: no core recorded")
                    left_behind(session, [pid])
                    check(session.run_folders() == [], f"trial {trial}: no run folder {session.run_folders()}")
                    check(wait_until(lambda: not os.path.exists("/sys/class/net/TarvelTun"), 5),
                          f"trial {trial}: the killed core's TUN device is gone")
                    time.sleep(2.5)
                    check(not cores(session.data) and "内核异常退出" not in session.log(), f"trial {trial}: not restarted")
                else:
                    check(answer == {"ok": True}, f"trial {trial}: a start that finished first succeeded {answer}")
            finally:
                data = session.data
                session.close()
            check(wait_until(lambda: not cores(data), 10), f"trial {trial}: no core outlives the drive: {cores(data)}")
        print(f"outcomes: {outcomes}", flush=True)
        if series.trials >= 10:
            # This route makes no controller request after its TUN wait: the two waits are the interval.
            for text in ("Tarvel 未能开启端口 {port}。", "Tarvel 的 TUN 网卡未启用，应用绑定没有启动。"):
                check(outcomes.get(text), f"no kill of the series fell where the start fails with {text}")
        series.finish()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


INET_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
ORIGINAL_PROXY = {"ProxyEnable": [0, 4], "ProxyServer": ["corp.example:8080", 1],
                  "ProxyOverride": ["%HOSTS%;<local>", 2], "AutoConfigURL": None}


def applied_proxy(port):
    return {"ProxyEnable": [1, 4], "ProxyServer": [f"127.0.0.1:{port}", 1],
            "ProxyOverride": ["<local>;localhost;127.*;[::1]", 1], "AutoConfigURL": None}


class Commit:
    """tarvel-api steps in a home of its own: the route of `old` started on the real
    engine with the system proxy, then, after a line on its standard input, the commit of
    `new` from the page."""

    def __init__(self, nodes, old, new):
        self.home = tempfile.mkdtemp()
        self.data = os.path.join(self.home, "data")
        os.makedirs(self.data)
        self.env = dict(os.environ, TARVEL_HOME=self.data, HOME=self.home)
        self.env.pop("XDG_CONFIG_HOME", None)
        self.platform("inet", "write", json.dumps(ORIGINAL_PROXY))
        self.path = os.path.join(self.data, "settings.json")
        write_json(self.path, old)
        command = [TOOL, "steps", "--real-engine", "--commit", "start", "", json.dumps(old, ensure_ascii=False),
                   "--wait-input", "--commit", "verify", "已保存链路", json.dumps(new, ensure_ascii=False),
                   "--wait-input"]
        self.errors = open(os.path.join(self.home, "stderr"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
                                        env=self.env)

    def platform(self, *args):
        return subprocess.run([PLATFORM_TOOL, *args], capture_output=True, env=self.env, timeout=60).stdout.decode()

    def next_step(self):
        for text in iter(self.process.stdout.readline, b""):
            line = json.loads(text)
            if "step" in line:
                return line["reply"]
        return None

    def start(self):
        """The old route's start, which saves the old document as the store writes it."""
        started = self.next_step()
        self.old_bytes = self.settings_bytes()
        return started

    def settings_bytes(self):
        with open(self.path, "rb") as f:
            return f.read()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.errors.close()
        shutil.rmtree(self.home, ignore_errors=True)


def commit_kill(nodes):
    """Tarvel killed during a commit from the page (the save, the core's restart, the
    system proxy): the settings file is the old or the new document, and after the next
    start's restore the system proxy is the user's or the saved route's, with no core left."""
    old_port, new_port = free_port(), free_port()
    old = dict(route_settings(nodes, old_port), system_proxy_enabled=True)
    new = dict(route_settings(nodes, new_port), system_proxy_enabled=True)
    # One commit that is not killed: the new document's bytes as the store writes them, and
    # how long the commit takes, which is the interval the kills are drawn from.
    reference = Commit(nodes, old, new)
    try:
        check(reference.start() == {"ok": True, "value": None}, "the reference route starts")
        check(json.loads(reference.platform("inet", "read")) == applied_proxy(old_port), "the old port is applied")
        begun = time.monotonic()
        reference.process.stdin.write(b"\n")
        reference.process.stdin.flush()
        check(reference.next_step() == {"ok": True, "value": None}, "the reference commit succeeds")
        length = time.monotonic() - begun
        new_bytes = reference.settings_bytes()
        check(json.loads(new_bytes)["routes"][0]["port"] == new_port, "the reference commit saved the new route")
        check(json.loads(reference.platform("inet", "read")) == applied_proxy(new_port), "the new port is applied")
        reference.process.stdin.close()
        check(reference.process.wait(timeout=30) == 0, "the reference run ends")
        check(json.loads(reference.platform("inet", "read")) == ORIGINAL_PROXY, "its end gives the user's values back")
    finally:
        reference.close()
    check(wait_until(lambda: not cores(reference.data), 10), "no core outlives the reference commit")
    print(f"a commit takes {length:.2f} s", flush=True)

    series = Series("Tarvel killed during a commit", 4, 120)
    for trial in series:
        commit = Commit(nodes, old, new)
        try:
            check(commit.start() == {"ok": True, "value": None}, f"trial {trial}: the route starts")
            delay = series.random.uniform(0, length)
            commit.process.stdin.write(b"\n")
            commit.process.stdin.flush()
            time.sleep(delay)
            ended_first = commit.process.poll() is not None
            commit.process.kill()
            commit.process.wait()
            series.kill_inside(not ended_first)
            now = commit.settings_bytes()
            check(now in (commit.old_bytes, new_bytes), f"trial {trial} ({delay:.3f} s): settings.json is "
                                                        f"neither document: {now[:200]!r}")
            check(wait_until(lambda: not cores(commit.data), 5),
                  f"trial {trial}: no core outlives the killed Tarvel {cores(commit.data)}")
            check(commit.platform("proxy", "restore") == "ok\n", f"trial {trial}: the next start's restore")
            saved_port = new_port if now == new_bytes else old_port
            values = json.loads(commit.platform("inet", "read"))
            check(values in (ORIGINAL_PROXY, applied_proxy(saved_port)),
                  f"trial {trial} ({delay:.3f} s): the system proxy after the restore {values}")
        finally:
            commit.close()
    series.finish()


class EngineSession:
    """tarvel-engine session (or another tool's session) over the staged tree, its answers
    read by a thread of their own."""

    def __init__(self, program=None, env=None):
        self.home = tempfile.mkdtemp()
        env = dict(os.environ, TARVEL_HOME=self.home, HOME=self.home, **(env or {}))
        env.pop("XDG_CONFIG_HOME", None)
        self.process = subprocess.Popen([program or ENGINE_TOOL, "session", "--app-dir", STAGE], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.answers = []
        self.arrived = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in iter(self.process.stdout.readline, b""):
            with self.arrived:
                self.answers.append((time.monotonic(), json.loads(line)))
                self.arrived.notify_all()

    def send(self, request):
        with self.arrived:
            index = len(self.answers)
        self.process.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.process.stdin.flush()
        return index

    def answer(self, index, seconds=60):
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.answers) > index, seconds)
            return self.answers[index] if len(self.answers) > index else (None, None)

    def ask(self, request):
        return self.answer(self.send(request))[1]

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


PROBE_EXITED = "tarvel-probe 意外退出，无法生成内核配置。"


def many_nodes_settings(nodes, tag):
    """A document whose configuration takes the probe a while, distinct per tag so that no
    answer comes from the cache."""
    document = route_settings(nodes, 20000)
    for i in range(6000):
        document["nodes"][f"{tag}-{i}"] = {"type": "socks5", "server": "127.0.0.1", "port": 1024 + i}
    return document


def timed_request(session, settings):
    """How long a configuration request takes from the moment it was sent."""
    index = session.send({"op": "config", "settings": settings})
    sent = time.monotonic()
    arrived, _ = session.answer(index)
    return arrived - sent if arrived is not None else 1.0


def probe_config(nodes):
    """tarvel-probe killed during a configuration request: the request is written once more
    to a new probe, and fails only when that one dies too."""
    session = EngineSession()
    started = set()
    try:
        warm = session.ask({"op": "config", "settings": many_nodes_settings(nodes, "warm")})
        check(warm.get("ok") is True, f"the first configuration {str(warm)[:300]}")
        length = timed_request(session, many_nodes_settings(nodes, "measure"))
        print(f"a configuration request takes {length:.3f} s", flush=True)
        series = Series("tarvel-probe killed during a configuration request", 6, 120)
        failed_twice = 0
        for trial in series:
            twice = trial % 2 == 1
            first = session.ask({"op": "probe_pid"}).get("value")
            check(first is not None and alive(first), f"trial {trial}: a probe runs {first}")
            index = session.send({"op": "config", "settings": many_nodes_settings(nodes, f"t{trial}")})
            time.sleep(series.random.uniform(0, 0.7 * length))
            os.kill(first, signal.SIGKILL)
            killed = time.monotonic()
            second = None
            second_killed = None
            if twice:
                second = wait_until(lambda: next((p for p in probes(session.process.pid) if p != first), None), 10,
                                    step=0.001)
                if second is not None:
                    os.kill(second, signal.SIGKILL)
                    second_killed = time.monotonic()
            arrived, answer = session.answer(index)
            check(answer is not None, f"trial {trial}: the request answered")
            if answer is None:
                break
            inside = arrived > killed
            series.kill_inside(inside)
            now = probes(session.process.pid)
            if inside and twice and second_killed is not None and arrived > second_killed:
                # The request reaches at most two probes: it fails when both of those died;
                # it succeeds only on a third one, when the first ended before it was written.
                if answer.get("ok") is True:
                    check(any(p not in (first, second) for p in now), f"trial {trial}: answered by a third probe")
                else:
                    check(answer.get("error") == PROBE_EXITED, f"trial {trial}: both probes killed {str(answer)[:300]}")
                    failed_twice += 1
            elif inside:
                check(answer.get("ok") is True, f"trial {trial}: the request went to a new probe {str(answer)[:300]}")
            check(wait_until(lambda: not alive(first), 5), f"trial {trial}: the killed probe is gone")
            # The next request starts a new probe and succeeds.
            after = session.ask({"op": "config", "settings": many_nodes_settings(nodes, f"after{trial}")})
            check(after.get("ok") is True, f"trial {trial}: the next request succeeds {str(after)[:300]}")
            # A request's length changes with the machine's load: measured again on the warm probe.
            length = timed_request(session, many_nodes_settings(nodes, f"measure{trial}"))
            check(len(probes(session.process.pid)) == 1, f"trial {trial}: one probe runs")
        print(f"{failed_twice} requests failed after both of their probes were killed", flush=True)
        series.finish()
        started = set(probes(session.process.pid))
    finally:
        session.close()
    check(wait_until(lambda: not any(alive(p) for p in started), 10), "no probe outlives the engine")


PROBE_STOPPED = "测速服务已退出，请重新测速。"


class SlowNoContent(http.server.BaseHTTPRequestHandler):
    """The delay target: answers 204 after a pause, so that a latency batch lasts a while."""

    def do_GET(self):
        time.sleep(0.4)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def latency_job(nodes, tag):
    names = [f"{tag}-{i}" for i in range(90)]
    document = {name: {"type": "socks5", "server": "127.0.0.1", "port": nodes[i % len(nodes)][1]}
                for i, name in enumerate(names)}
    return {"op": "run_latency_job", "nodes": document, "names": names, "id": tag}


def timed_job(session, nodes, tag):
    index = session.send(latency_job(nodes, tag))
    sent = time.monotonic()
    arrived, answer = session.answer(index)
    check(answer is not None and answer.get("value", {}).get("result") == "ok", f"{tag}: the job runs {str(answer)[:300]}")
    return (arrived - sent if arrived is not None else 1.0), (answer or {}).get("value", {}).get("probe_pid")


def probe_latency(nodes):
    """tarvel-probe killed during a latency batch: the job ends at once with the probe's
    exit error, and the next job starts a new probe."""
    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowNoContent)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    folder = tempfile.mkdtemp()
    endpoints = os.path.join(folder, "endpoints.json")
    write_json(endpoints, {"delay_target": f"http://127.0.0.1:{site.server_address[1]}/generate_204"})
    session = EngineSession(CHECKS_TOOL, {"TARVEL_TEST_ENDPOINTS": endpoints})
    started = set()
    try:
        length, pid = timed_job(session, nodes, "warm")
        print(f"a latency job takes {length:.3f} s", flush=True)
        series = Series("tarvel-probe killed during a latency batch", 6, 120)
        for trial in series:
            check(pid is not None and alive(pid), f"trial {trial}: a probe runs {pid}")
            if pid is None:
                break
            # The same nodes as the warm job: the held probe tests them without a new core.
            index = session.send(latency_job(nodes, "warm"))
            time.sleep(series.random.uniform(0.05, 0.8 * length))
            os.kill(pid, signal.SIGKILL)
            killed = time.monotonic()
            arrived, answer = session.answer(index)
            check(answer is not None, f"trial {trial}: the job answered")
            if answer is None:
                break
            result = answer.get("value", {}).get("result")
            inside = arrived > killed
            series.kill_inside(inside)
            if inside:
                check(isinstance(result, dict) and result.get("error") == PROBE_STOPPED,
                      f"trial {trial}: the job ends with the probe's exit {str(answer)[:300]}")
                check(arrived - killed < 2.0, f"trial {trial}: the job ended {arrived - killed:.2f} s after the kill")
            check(wait_until(lambda: ended(pid), 5), f"trial {trial}: the killed probe is gone")
            # The next job starts a new probe and succeeds.
            length, next_pid = timed_job(session, nodes, "warm")
            check(next_pid is not None and next_pid != pid, f"trial {trial}: a new probe {next_pid} after {pid}")
            pid = next_pid
            check(len(probes(session.process.pid)) == 1, f"trial {trial}: one probe runs")
        series.finish()
        started = set(probes(session.process.pid))
    finally:
        session.close()
        site.shutdown()
        shutil.rmtree(folder, ignore_errors=True)
    check(wait_until(lambda: not any(alive(p) for p in started), 10), "no probe outlives the session")


CONSOLE_UID = 65534
RECOVERY_FAILED = "内核恢复失败，请检查配置后手动启动。"


def own_session():
    with open("/proc/self/sessionid") as f:
        return f.read().strip()


class ServiceTree:
    """The staged service installed in a folder of its own, its console the unprivileged
    user in this process's session, and the drive (run as that user) as its desktop program."""

    def __init__(self):
        self.root = tempfile.mkdtemp()
        os.chmod(self.root, 0o755)
        self.app = os.path.join(self.root, "app")
        os.makedirs(os.path.join(self.app, "core"))
        shutil.copy2(os.path.join(STAGE, "TarvelTunService"), self.app)
        shutil.copy2(os.path.join(STAGE, "core", "mihomo"), os.path.join(self.app, "core"))
        shutil.copytree(os.path.join(STAGE, "assets"), os.path.join(self.app, "assets"))
        # The service admits the file that its desktop location names: the drive itself.
        desktop = os.path.join(self.root, "desktop")
        os.makedirs(desktop)
        self.admitted = os.path.join(desktop, "Tarvel")
        self.admit(TOOL)
        self.run_dir = os.path.join(self.root, "run")
        self.scm = os.path.join(self.root, "scm")
        os.makedirs(self.scm)
        self.config = os.path.join(self.root, "config.json")
        write_json(self.config, {"run_dir": self.run_dir, "service_manager_dir": self.scm,
                                 "filter_table": os.path.join(self.root, "filters.json"),
                                 "console": {"uid": CONSOLE_UID, "session": own_session()},
                                 "desktop_install_location": desktop})
        os.chmod(self.config, 0o600)
        write_json(os.path.join(self.scm, "TarvelTunService.json"),
                   {"image_path": os.path.join(self.app, "TarvelTunService")})
        self.endpoints = os.path.join(self.root, "endpoints.json")
        write_json(self.endpoints, {"run_dir": self.run_dir, "service_manager_dir": self.scm})
        os.chmod(self.endpoints, 0o644)
        # The drive as the console user, over a home of its own.
        self.desktop_as_console = os.path.join(self.root, "as-console-user")
        with open(self.desktop_as_console, "w") as f:
            f.write(f'#!/bin/sh\nexec setpriv --reuid={CONSOLE_UID} --regid={CONSOLE_UID} --clear-groups "$@"\n')
        os.chmod(self.desktop_as_console, 0o755)
        self.desktop = os.path.join(self.root, "drive-as-console-user")
        with open(self.desktop, "w") as f:
            f.write(f'#!/bin/sh\nchown -R {CONSOLE_UID}:{CONSOLE_UID} "$HOME"\nexec {self.desktop_as_console} {TOOL} "$@"\n')
        os.chmod(self.desktop, 0o755)
        self.process = None

    def admit(self, program):
        """Makes `program` the one desktop program the service admits."""
        if os.path.lexists(self.admitted):
            os.remove(self.admitted)
        os.symlink(os.path.realpath(program), self.admitted)

    def set_guard(self, policy):
        """Installs a guard policy through the desktop's pipe client (tarvel-platform)."""
        self.admit(PLATFORM_TOOL)
        try:
            done = subprocess.run([self.desktop_as_console, PLATFORM_TOOL, "pipe", "call", "guard_set", json.dumps({"spec": policy})],
                                  capture_output=True, timeout=60, env=dict(os.environ, TARVEL_TEST_ENDPOINTS=self.endpoints))
        finally:
            self.admit(TOOL)
        return done.stdout.decode() + done.stderr.decode()

    def start(self):
        """Starts the service; true once its pipe is there and its status says this process
        runs (a killed service leaves its own status saying running)."""
        # In a cgroup namespace of its own, as the service tests run it: its clients then read
        # as "/" and are judged by their audit session, whichever desktop slice the run is in.
        with open(os.path.join(self.root, "service.log"), "ab") as output:
            self.process = subprocess.Popen(["/usr/bin/unshare", "--cgroup", os.path.join(self.app, "TarvelTunService")],
                                            stdout=output,
                                            stderr=subprocess.STDOUT,
                                            env=dict(os.environ, TARVEL_SERVICE_CONFIG=self.config))
        status = os.path.join(self.scm, "TarvelTunService.status.json")

        def ready():
            try:
                with open(status) as f:
                    reported = json.load(f)
                running = reported.get("state") == 4 and reported.get("pid") == self.process.pid
            except (OSError, ValueError):
                running = False
            return running and os.path.exists(os.path.join(self.run_dir, "Tarvel.Tun.v1"))
        return wait_until(lambda: ready() or self.process.poll() is not None, 10) and self.process.poll() is None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                check(False, "the service did not end on SIGTERM")

    def log(self):
        """The service's own output and its warnings."""
        text = ""
        for path in (os.path.join(self.root, "service.log"), os.path.join(self.app, "sessions", "warnings.log")):
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def run_folders(self):
        folder = os.path.join(self.app, "sessions")
        return sorted(f for f in os.listdir(folder) if f.startswith("run-")) if os.path.isdir(folder) else []

    def cores(self):
        program = os.path.realpath(os.path.join(self.app, "core", "mihomo"))
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.path.realpath(f"/proc/{entry}/exe") == program and alive(int(entry)):
                    found.append(int(entry))
            except OSError:
                continue
        return found

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def capture_settings(nodes, port, smart_port):
    # Capture switched on at load brings the system guard with it.
    return dict(route_settings(nodes, port), app_capture=True, tun_scope="all",
                smart_routing={"enabled": True, "port": smart_port})


GUARD_POLICY = {"account": "", "bindings": [], "rules": [{"kind": "DOMAIN", "value": "one.test", "target": "A"}]}


def guard_tun_up():
    return os.path.exists("/sys/class/net/TarvelGuardTun")


def service_kill(nodes):
    """TarvelTunService killed while a capture core it runs for the desktop is up: the core
    goes with the service, the desktop's watchdog shows the failure within a few of its
    rounds, and a restarted service takes the desktop's next start."""
    tree = ServiceTree()
    series = Series("TarvelTunService killed while a capture core runs", 3, 150)
    shown_after = []
    try:
        for trial in series:
            check(tree.start(), f"trial {trial}: the service starts")
            if trial == 0:
                installed = tree.set_guard(GUARD_POLICY)
                check('"active":true' in installed, f"the guard policy is installed: {installed}")
            port, smart = free_port(), free_port()
            second = None
            session = Session(capture_settings(nodes, port, smart), engine="--real-service",
                              env={"TARVEL_TEST_ENDPOINTS": tree.endpoints}, program=tree.desktop)
            try:
                started = session.ask({"op": "start_core"})
                check(started == {"ok": True}, f"trial {trial}: the capture core starts in the service {started} "
                                               f"{session.log()[-2000:]} {tree.log()[-2000:]}")
                if started != {"ok": True}:
                    continue
                core = session.ask({"op": "core_pid"})["pid"]
                # The session's core and the guard core that holds the TUN device.
                running = tree.cores()
                check(core in running and len(running) == 2 and guard_tun_up(),
                      f"trial {trial}: the service runs the session core {core} beside its guard core {running}")
                session.ask({"op": "start_scheduler"})
                time.sleep(series.random.uniform(0, 2.0))
                series.kill_inside(alive(core))
                os.kill(tree.process.pid, signal.SIGKILL)
                killed = time.monotonic()
                shown = wait_until(lambda: session.ask([]).get("message") == RECOVERY_FAILED, 10)
                shown_after.append(time.monotonic() - killed)
                check(shown, f"trial {trial}: the page shows the failed recovery {session.ask([]).get('message')}")
                # Detected by the first request that meets the closed pipe (the log follower's,
                # once a second) and the next watchdog round.
                check(shown_after[-1] < 3.0, f"trial {trial}: the failure showed {shown_after[-1]:.2f} s after the kill")
                tree.process.wait()
                check(wait_until(lambda: not any(alive(pid) for pid in running), 5),
                      f"trial {trial}: the cores {running} ended with the service")
                check(wait_until(lambda: not guard_tun_up(), 5), f"trial {trial}: the TUN device went with them")
                log = session.log()
                check(re.search(rf"内核异常退出 · PID {core} · 退出码 \S+ · 最近重启 0 次", log) and "内核重启失败" in log,
                      f"trial {trial}: the timeline names the service's core {core} and the failed restart: {log[-2000:]}")
                check(not child_cores(session.process.pid) and not tree.cores(),
                      f"trial {trial}: no core runs without the service")
                # The service comes back; the desktop's next start goes to it without a restart of its own.
                check(tree.start(), f"trial {trial}: the service starts again")
                again = session.ask({"op": "start_core"})
                check(again == {"ok": True}, f"trial {trial}: the restarted service takes the start {again}: "
                                             f"{session.log()[-1500:]} {tree.log()[-1500:]}")
                second = session.ask({"op": "core_pid"})["pid"]
                check(second not in running and second in tree.cores() and listening(port) and guard_tun_up(),
                      f"trial {trial}: a new service core {second} serves the route's port {port}")
            finally:
                session.close()
            check(second is None or wait_until(lambda: not alive(second), 10),
                  f"trial {trial}: the session core {second} ends with the desktop")
            tree.stop()
            check(wait_until(lambda: not tree.cores(), 10), f"trial {trial}: no core outlives the service {tree.cores()}")
            check(tree.run_folders() == [], f"trial {trial}: the service left run folders {tree.run_folders()}")
    finally:
        for pid in tree.cores():
            kill(pid)
        tree.close()
    if shown_after:
        print(f"the failure showed {min(shown_after):.2f}-{max(shown_after):.2f} s after the kill", flush=True)
    series.finish()


CASES = {"probe_config": probe_config, "probe_latency": probe_latency, "core_restart": core_restart,
         "core_start": core_start, "commit": commit_kill, "service": service_kill,
         "core_start_tun": core_start_tun}

if __name__ == "__main__":
    nodes = [socks_node(), socks_node()]
    try:
        CASES[CASE](nodes)
    finally:
        for process, _ in nodes:
            process.kill()
            process.wait()
    finish()
