"""The Chrome icon binding as the application drives it, through tarvel-api drive with the
real binding actions, system calls, follow state and endpoint stop: the automatic and the
dialog binding of a planted chromium, the pending request the watchdog completes, the
icon endpoint over a raw loopback socket, the bound icon starting a fake Chrome through the
staged launcher, and the refresh of an edited icon.

The drive runs as the desktop user `nobody` (a root process would hand the icon work to
a worker, which the browser checks show); its home holds an XDG desktop folder."""

import hashlib
import hmac
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_session import check, finish  # noqa: E402

TOOL, STAGE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
NOBODY = 65534
REAL = ["auto_bind_chrome_shortcut", "bind_chrome_shortcut_task", "system_calls", "chrome_follow_state",
        "stop_chrome_icon_endpoint"]
CREATED = "Chrome（专线）.desktop"
ROUTES = {"nodes": {}, "routes": [{"name": "r1", "port": 7891}], "system_proxy_route": "r1"}


class Desk:
    """A home owned by `nobody` with a desktop folder, a data folder and a chromium that is
    planted only when asked."""

    def __init__(self, chromium=True, fake_chrome=False):
        self.fake_chrome = fake_chrome
        self.root = tempfile.mkdtemp()
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.home, "data")
        self.desk = os.path.join(self.home, "desk")
        self.chromium = os.path.join(self.root, "lib", "chromium", "chromium")
        for folder in (self.data, self.desk, os.path.join(self.home, ".config")):
            os.makedirs(folder)
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="$HOME/desk"\n')
        self.endpoints = os.path.join(self.root, "endpoints.json")
        with open(self.endpoints, "w") as f:
            json.dump({"chrome_folders": [self.chromium], "dpkg_info": os.path.join(self.root, "dpkg"),
                       "desktop_executable": os.path.join(STAGE, "Tarvel")}, f)
        if chromium:
            self.plant()
        subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", self.home], check=True)

    def plant(self):
        os.makedirs(os.path.dirname(self.chromium), exist_ok=True)
        if self.fake_chrome:
            shutil.copy(os.path.join(STAGE, "tools", "fake-chrome"), self.chromium)
        else:
            with open(self.chromium, "w") as f:
                f.write("#!/bin/sh\n")
        os.chmod(self.chromium, 0o755)

    def path(self, *names):
        return os.path.join(self.home, *names)

    def settings(self):
        with open(os.path.join(self.data, "settings.json"), encoding="utf-8") as f:
            return json.load(f)

    def close(self):
        shutil.rmtree(self.root)


class Drive:
    """tarvel-api drive as `nobody` over the desk's home, with the real icon slots."""

    def __init__(self, desk, stand_ins, settings=None, options=()):
        self.desk = desk
        if settings is not None:
            path = os.path.join(desk.data, "settings.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(settings, f, ensure_ascii=False)
            os.chown(path, NOBODY, NOBODY)
        script = os.path.join(desk.root, "stand-ins.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump(stand_ins, f, ensure_ascii=False)
        args = [TOOL, "drive", "--stand-ins", script, *options]
        for name in REAL:
            args += ["--real-slot", name]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": desk.home, "TARVEL_HOME": desk.data,
               "TARVEL_TEST_ENDPOINTS": desk.endpoints, "XDG_CONFIG_HOME": desk.path(".config")}
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=desk.home)

    def ask(self, request):
        self.process.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def action(self, name, payload=None):
        return self.ask({"action": name, "payload": payload or {}})

    def call(self, name, *args):
        return self.ask({"call": name, "args": list(args)})

    def shortcut(self):
        return self.ask([0, 0, 0])["chrome_shortcut"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def detail(text):
    return {"ok": True, "value": {"detail": text}}


def endpoint_file(desk):
    path = os.path.join(desk.data, "run", "chrome-icon.json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def click(desk, entry):
    """Starts the entry's command as the desktop user, as the desktop would: (its exit code,
    how long it took, the arguments fake-chrome was started with or None)."""
    log = desk.path("chrome.log")
    if os.path.exists(log):
        os.remove(log)
    with open(entry, encoding="utf-8") as f:
        command = next(line for line in f.read().splitlines() if line.startswith("Exec="))[len("Exec="):]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": desk.home, "FAKE_CHROME_LOG": log,
           "TARVEL_TEST_ENDPOINTS": desk.endpoints, "XDG_CONFIG_HOME": desk.path(".config")}
    begun = time.monotonic()
    done = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           *shlex.split(command)], env=env, cwd=desk.home, capture_output=True, timeout=30)
    took = time.monotonic() - begun
    args = None
    for _ in range(100):
        if os.path.exists(log) and os.path.getsize(log):
            with open(log, encoding="utf-8") as f:
                line = json.loads(f.readline())
            os.kill(line["pid"], 9)
            args = line["argv"][1:]
            break
        time.sleep(0.02)
    return done.returncode, took, args


def exchange(port, data, delay=0.0):
    """What the endpoint sends back for `data`, sent `delay` seconds after connecting."""
    with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
        if delay:
            time.sleep(delay)
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            return b""
        got = b""
        try:
            while chunk := s.recv(8192):
                got += chunk
        except OSError:
            pass
        return got


def query(record, tamper=False):
    """One authentic (or tampered) query: (the reply's body, whether its tag verified)."""
    key = bytes.fromhex(record["key"])
    nonce = os.urandom(16)
    tag = hmac.new(key, b"query" + nonce, hashlib.sha256).digest()
    if tamper:
        tag = bytes([tag[0] ^ 1]) + tag[1:]
    got = exchange(record["port"], nonce + tag)
    if len(got) < 32:
        return None, False
    body = got[32:]
    return body, hmac.compare_digest(got[:32], hmac.new(key, b"reply" + nonce + body, hashlib.sha256).digest())


# ---- the automatic binding of the one installed chromium, the endpoint, an edited icon -----------
desk = Desk()
drive = Drive(desk, {"seed": {"shell": True}})
reply = drive.action("chrome_shortcut_auto")
check(reply == detail(f"已绑定「{CREATED}」。"), f"automatic binding {reply}")
entry = desk.path("desk", CREATED)
with open(entry, encoding="utf-8") as f:
    text = f.read()
exec_line = next((line for line in text.splitlines() if line.startswith("Exec=")), "")
launcher = os.path.join(STAGE, "Tarvel")
# The desktop entry's quoting of these plain paths is the shell's.
check(shlex.split(exec_line[len("Exec="):]) == [launcher, "--chrome-icon", "--home", desk.data],
      f"the entry starts the launcher: {exec_line}")
check(os.stat(entry).st_uid == NOBODY, "the entry is the desktop user's")
shortcut = drive.shortcut()
check(shortcut == {"bound": True, "name": CREATED, "changed": False, "created": True}, f"summary {shortcut}")
record = endpoint_file(desk)
check(record is not None and set(record) == {"port", "key"} and isinstance(record["port"], int)
      and re.fullmatch("[0-9a-f]{64}", record["key"]) is not None, f"endpoint file {record}")

if record:
    key = bytes.fromhex(record["key"])
    nonce = os.urandom(16)
    good = nonce + hmac.new(key, b"query" + nonce, hashlib.sha256).digest()
    for what, data, delay in [("47 bytes then close", good[:47], 0), ("a wrong tag", good[:47] + bytes([good[47] ^ 1]), 0),
                              ("the query after 0.5 s", good, 0.5)]:
        check(exchange(record["port"], data, delay) == b"", f"{what}: no byte back")
    body, verified = query(record)
    check(verified and body == b"null", f"no route running: {body} tag ok {verified}")

# One byte of the bound entry edited: the next refresh sees it and stops the endpoint.
with open(entry, "r+b") as f:
    f.seek(0)
    first = f.read(1)
    f.seek(0)
    f.write(b"#" if first != b"#" else b"[")
reply = drive.call("retry_pending_chrome_shortcut", False)
shortcut = drive.shortcut()
check(reply == {"value": None} and shortcut.get("changed") is True, f"edited entry {reply} {shortcut}")
check(endpoint_file(desk) is None, "the endpoint stopped with the edited binding")
reply = drive.action("chrome_shortcut_auto")
check(reply.get("ok") is False and reply.get("error") == "本机已有图标绑定记录，请先清除后再自动绑定。",
      f"automatic binding over an edited one {reply}")
reply = drive.action("chrome_shortcut_unbind")
check(reply == detail("绑定已解除。原图标已移除或被修改，保留了现有文件。"), f"unbind of the edited one {reply}")
check(os.path.exists(entry), "the edited entry stays")
check(drive.shortcut() == {"bound": False, "detected": True, "pending": False}, "unbound summary")
check(desk.settings().get("chrome_shortcut_opt_out") is True, "the unbind opts out")
drive.close()
desk.close()

# ---- no Chrome yet: the request waits, and the watchdog binds once chromium is there -------------
desk = Desk(chromium=False)
drive = Drive(desk, {"seed": {"shell": True}}, options=["--manual-clock", "--app-dir", STAGE])
reply = drive.action("chrome_shortcut_auto")
check(reply == detail("等待安装 Chrome，检测到后会自动创建桌面图标。"), f"no Chrome {reply}")
check(desk.settings().get("chrome_shortcut_pending") is True, f"pending stored {desk.settings()}")
check(drive.shortcut() == {"bound": False, "detected": False, "pending": True}, "pending summary")
check(endpoint_file(desk) is None, "no endpoint while pending")
desk.plant()
drive.ask({"op": "advance", "seconds": 15})
reply = drive.ask({"op": "job", "name": "watchdog"})
check(reply == {"ok": True}, f"watchdog {reply}")
check("chrome_shortcut_pending" not in desk.settings(), f"pending key gone {desk.settings()}")
check(os.path.exists(desk.path("desk", CREATED)), "the watchdog created the icon")
check(drive.shortcut() == {"bound": True, "name": CREATED, "changed": False, "created": True}, "bound by the watchdog")
check(endpoint_file(desk) is not None, "the endpoint runs after the watchdog's bind")
drive.close()
desk.close()

# ---- the endpoint's answer for a running, captured route with a fresh check, and the icon --------
desk = Desk(fake_chrome=True)
engine = {"core_running": True, "captures_all": True, "last_start_request": ROUTES}
follow = {"exit_country": "US", "expires_at": time.time() + 600}
drive = Drive(desk, {"seed": {"engine": engine, "chrome_follow_state": follow}}, settings=ROUTES)
generation = drive.ask({"state": True})["route_generation"]
check(drive.action("chrome_shortcut_auto") == detail(f"已绑定「{CREATED}」。"), "bound with a route running")
check(drive.call("start_chrome_icon_endpoint") == {"value": None}, "starting a running endpoint does nothing")
record = endpoint_file(desk)
# The icon starts Chrome with the country the application vouches for.
code, _, args = click(desk, desk.path("desk", CREATED))
check(code == 0 and args == ["--variations-override-country=us"], f"the icon with an answering endpoint: {code} {args}")
body, verified = query(record)
check(verified and json.loads(body) == {"route": "r1", "port": 7891, "generation": generation, "country": "US"}
      and body == json.dumps({"route": "r1", "port": 7891, "generation": generation, "country": "US"}).encode(),
      f"answer with a fresh country {body}")
check(query(record, tamper=True) == (None, False), "a wrong tag gets nothing")
# An expired check, and one for a route that has since restarted, give no country.
drive.ask({"set": {"seed": {"chrome_follow_state": dict(follow, expires_at=time.time() - 1)}}})
body, verified = query(record)
check(verified and json.loads(body) == {"route": "r1", "port": 7891, "generation": generation}, f"expired {body}")
drive.ask({"set": {"seed": {"engine": dict(engine, captures_all=False)}}})
body, verified = query(record)
check(verified and body == b"null", f"neither capture nor system proxy {body}")
check(drive.call("stop_chrome_icon_endpoint") == {"value": None} and endpoint_file(desk) is None,
      "the quit's stop deletes the file")
# Without an endpoint the icon starts the bound Chrome at once, without a country: well inside
# the 2.5 s it gives an endpoint and the lookups, with room for a loaded machine's process start.
code, took, args = click(desk, desk.path("desk", CREATED))
check(code == 0 and args == [] and took < 2.0, f"the icon without an endpoint: {code} {args} in {took:.2f} s")
drive.close()
desk.close()

# ---- the dialog's bind of a personal entry, in place, and its exact restore ---------------------
desk = Desk()
apps = desk.path(".local", "share", "applications")
os.makedirs(apps)
personal = os.path.join(apps, "chromium.desktop")
original = ("[Desktop Entry]\nType=Application\nName=Chromium\n"
            f"Exec={desk.chromium} --incognito %U\nIcon=chromium\n\n[Desktop Action new]\nExec={desk.chromium}\n").encode()
with open(personal, "wb") as f:
    f.write(original)
subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", desk.path(".local")], check=True)
drive = Drive(desk, {"seed": {"shell": True}, "pick_chrome_shortcut": [{"value": personal}, {"value": None}]})
reply = drive.action("chrome_shortcut_bind")
check(reply == detail("已绑定「chromium.desktop」。"), f"dialog bind {reply}")
check(drive.shortcut() == {"bound": True, "name": "chromium.desktop", "changed": False, "created": False},
      "bound in place")
check(not os.path.exists(desk.path("desk", CREATED)), "nothing created on the desktop")
check(drive.action("chrome_shortcut_bind") == {"ok": True, "value": None}, "a cancelled dialog answers null")
reply = drive.action("chrome_shortcut_unbind")
check(reply == detail("已还原原有 Chrome 图标。"), f"restore {reply}")
with open(personal, "rb") as f:
    check(f.read() == original, "the personal entry is byte for byte the original")
drive.close()
desk.close()

finish()
