"""The client download for real in tarvel-api drive: packages from a loopback HTTPS server
with a test CA are streamed, checked and only then put in place; failures and cancels keep
the earlier file and leave no temporary file behind."""

import hashlib
import http.server
import io
import json
import os
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

from api_session import Drive, check, finish, read_bytes, replies, run_steps

Drive.tool = sys.argv[1]
OPTIONS = ["--real-slot", "install_client"]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
from test_ca import make_test_ca  # noqa: E402
WORK = tempfile.mkdtemp(prefix="tarvel-client-install-")


def path(name):
    return os.path.join(WORK, name)


make_test_ca(WORK)


def make_zip(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return out.getvalue()


CLAUDE = b"MZ" + bytes(range(256)) * 1200
OTHER = b"MZ" + b"a newer build " * 5000
ENTRIES = ["codex-command-runner.exe", "codex-windows-sandbox-setup.exe", "codex-x86_64-pc-windows-msvc.exe"]
RUNNER, SANDBOX, CODEX = b"MZ runner", b"\x7fELF sandbox", b"MZ" + b"codex " * 40000
CODEX_ZIP = make_zip([(ENTRIES[2], CODEX), (ENTRIES[0], RUNNER), (ENTRIES[1], SANDBOX)])
CODEX_MISSING = make_zip([(ENTRIES[0], RUNNER), (ENTRIES[2], CODEX)])
MSIX = b"PK\x03\x04" + b"msix package " * 1000
SLOW_BLOCKS = 40
SLOW = (b"MZ" + b"s" * 998) * SLOW_BLOCKS
REQUESTS = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, length=None, content_type="application/octet-stream"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        route = self.path
        REQUESTS.append(route)
        if route == "/claude":
            self.send_body(CLAUDE)
        elif route == "/other":
            self.send_body(OTHER)
        elif route == "/html":
            self.send_body(b"<!DOCTYPE html><html><body>Download</body></html>", content_type="text/html")
        elif route == "/short":
            self.send_body(CLAUDE[:5000], length=len(CLAUDE))
            self.close_connection = True
        elif route == "/chunked-cut":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(CLAUDE[:3000]), CLAUDE[:3000]))
            self.wfile.flush()
            self.close_connection = True
        elif route == "/to-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/claude" % PLAIN_PORT)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif route == "/gone":
            self.send_body(b"", length=0)
        elif route == "/slow":
            block = SLOW[:1000]
            self.send_response(200)
            self.send_header("Content-Length", str(len(SLOW)))
            self.end_headers()
            try:
                for _ in range(SLOW_BLOCKS):
                    self.wfile.write(block)
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
        elif route == "/codex.zip":
            self.send_body(CODEX_ZIP)
        elif route == "/codex-missing.zip":
            self.send_body(CODEX_MISSING)
        elif route == "/claude.msix":
            self.send_body(MSIX)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a cancelled or cut-short download drops its connection


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(path("server.pem"), path("server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
BASE = "https://127.0.0.1:%d" % server.server_address[1]
# The plain server a redirect may point at; it would answer with the same package.
plain = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
PLAIN_PORT = plain.server_address[1]

ENDPOINTS = path("endpoints.json")


def rows(**members):
    """The endpoints file with these client_downloads rows."""
    with open(ENDPOINTS, "w") as f:
        json.dump({"tls_ca_file": path("ca.pem"), "client_downloads": members}, f)


def sha(data):
    return hashlib.sha256(data).hexdigest()


rows()
# No proxy of the caller's own: the server is on loopback.
ENV = {name: "" for name in os.environ if name.lower().endswith("_proxy")}
ENV["TARVEL_TEST_ENDPOINTS"] = ENDPOINTS


def progress_of(drive):
    calls = drive.ask({"state": True})["calls"]
    return [c["args"][1] for c in calls if c["op"] == "page_event" and c["args"][0] == "tarvel-check-progress"]


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.startswith(".tmp")] if os.path.isdir(folder) else []


def refused(text):
    return {"ok": False, "error": text, "code": "action_refused"}


CLI = {"client": "claude", "mode": "cli", "check_id": "k"}
drive = Drive(env=ENV, options=OPTIONS, stand_ins={"seed": {"shell": True}})
clients = os.path.join(drive.data, "clients")
target = os.path.join(clients, "claude.exe")

# Without a Claude Code digest (as a build that was given none) the download is refused at
# once, before any folder or request.
rows(**{"claude/cli": {"url": BASE + "/claude", "sha256": None}})
started = time.monotonic()
reply = drive.action("download_client", CLI)
check(reply == refused("此版本未内置 Claude Code CLI 安装包的 SHA-256，无法自动安装；请按官方说明安装后重新检测。"),
      f"unpinned: {reply}")
check(time.monotonic() - started < 5 and REQUESTS == [] and not os.path.exists(clients),
      f"unpinned: no request and no folder: {REQUESTS}")

# With its digest given (as a packager gives it at configure time), a verified package lands
# as an executable, with its progress ending on the whole count.
rows(**{"claude/cli": {"url": BASE + "/claude", "sha256": sha(CLAUDE)}})
reply = drive.action("download_client", CLI)
check(reply == {"ok": True, "value": {"path": target, "bytes": len(CLAUDE)}}, f"verified download: {reply}")
check(read_bytes(target) == CLAUDE, "the package is in place")
check(os.path.exists(target) and stat.S_IMODE(os.stat(target).st_mode) == 0o755, "the program is 0755")
check(os.path.exists(target) and os.getxattr(target, "user.Zone.Identifier") == b"[ZoneTransfer]\r\nZoneId=3\r\n",
      "the program carries the zone mark")
events = progress_of(drive)
check(events and events[0] == {"id": "k", "update": {"download": {"received": 4, "total": len(CLAUDE)}}},
      f"the first progress after four bytes: {events[:1]}")
check(events and events[-1] == {"id": "k", "update": {"download": {"received": len(CLAUDE), "total": len(CLAUDE)}}},
      f"the last progress: {events[-1:]}")

# Each failure keeps the earlier program byte for byte and leaves no temporary file.
FAILURES = [
    ("wrong digest", {"url": BASE + "/other", "sha256": "0" * 64}, "安装包 SHA-256 校验失败，请重新下载。"),
    ("a page", {"url": BASE + "/html", "sha256": sha(CLAUDE)}, "官方服务器返回的文件格式与安装包不符。"),
    ("cut short", {"url": BASE + "/short", "sha256": sha(CLAUDE)}, "安装包下载中断，请重试。"),
    ("empty body", {"url": BASE + "/gone", "sha256": sha(CLAUDE)}, "failed to fill whole buffer"),
    ("cut inside its chunks", {"url": BASE + "/chunked-cut", "sha256": sha(CLAUDE)}, "安装包下载中断，请重试。"),
    ("http redirect", {"url": BASE + "/to-http", "sha256": sha(CLAUDE)}, "官方下载地址未返回完整安装包。"),
    ("plain address", {"url": "http://127.0.0.1:%d/claude" % PLAIN_PORT, "sha256": sha(CLAUDE)},
     "官方下载地址未返回完整安装包。"),
]
for name, row, text in FAILURES:
    rows(**{"claude/cli": row})
    reply = drive.action("download_client", CLI)
    check(reply.get("ok") is False and reply.get("error") == text, f"{name}: {reply}")
    check(read_bytes(target) == CLAUDE, f"{name}: the earlier program is unchanged")
    check(temporaries(clients) == [], f"{name}: no temporary file: {temporaries(clients)}")

rows(**{"claude/cli": {"url": BASE + "/missing", "sha256": sha(CLAUDE)}})
reply = drive.action("download_client", CLI)
check(reply.get("ok") is False and "404" in reply.get("error", ""), f"an error status is the client's text: {reply}")

# A cancel 200 ms into a slow body ends it; the next download runs to its end.
rows(**{"antigravity/cli": {"url": BASE + "/slow", "sha256": sha(SLOW)}})
AGY = {"client": "antigravity", "mode": "cli", "check_id": "c"}
both = drive.ask({"parallel": [{"action": "download_client", "payload": AGY},
                               {"action": "cancel_client_download", "payload": {}, "after_ms": 200}]})
check(both[0]["reply"] == {"ok": True, "value": {"cancelled": True}}, f"cancelled: {both}")
check(both[0]["ms"] < 3000, f"the cancel ended the download early: {both[0]['ms']} ms")
check(temporaries(clients) == [] and not os.path.exists(os.path.join(clients, "agy.exe")),
      f"nothing kept of the cancelled download: {os.listdir(clients)}")
rows(**{"antigravity/cli": {"url": BASE + "/other", "sha256": sha(OTHER)}})
reply = drive.action("download_client", AGY)
check(reply == {"ok": True, "value": {"path": os.path.join(clients, "agy.exe"), "bytes": len(OTHER)}},
      f"the next download is not cancelled: {reply}")

# The application quitting stops a download as a cancel does.
quitting = Drive(env=ENV, options=OPTIONS, stand_ins={"seed": {"shell": True}})
rows(**{"antigravity/cli": {"url": BASE + "/slow", "sha256": sha(SLOW)}})
both = quitting.ask({"parallel": [{"action": "download_client", "payload": AGY},
                                  {"action": "quit", "payload": {}, "after_ms": 200}]})
check(both[0]["reply"] == {"ok": True, "value": {"cancelled": True}} and both[0]["ms"] < 3000, f"quit: {both}")
check(both[1]["reply"].get("ok") is True and quitting.ask({"state": True})["quitting"] is True, f"quitting: {both}")
quit_clients = os.path.join(quitting.data, "clients")
check(temporaries(quit_clients) == [] and not os.path.exists(os.path.join(quit_clients, "agy.exe")),
      "nothing kept once quitting")
quitting.close()

# The Codex archive unpacks its three programs; without the second entry the first stays.
codex_folder = os.path.join(clients, "codex-0.173.0")
rows(**{"chatgpt/cli": {"url": BASE + "/codex.zip", "sha256": sha(CODEX_ZIP), "entries": ENTRIES}})
reply = drive.action("download_client", {"client": "chatgpt", "mode": "cli"})
check(reply == {"ok": True, "value": {"path": os.path.join(codex_folder, "codex.exe"), "bytes": len(CODEX_ZIP)}},
      f"codex: {reply}")
for name, data in [("codex.exe", CODEX), ("codex-command-runner.exe", RUNNER),
                   ("codex-windows-sandbox-setup.exe", SANDBOX)]:
    file = os.path.join(codex_folder, name)
    check(read_bytes(file) == data and stat.S_IMODE(os.stat(file).st_mode) == 0o755, f"codex: {name}")
check(sorted(os.listdir(codex_folder)) == ["codex-command-runner.exe", "codex-windows-sandbox-setup.exe", "codex.exe"],
      f"the temporary folder is gone: {os.listdir(codex_folder)}")
for name in os.listdir(codex_folder):
    os.remove(os.path.join(codex_folder, name))
rows(**{"chatgpt/cli": {"url": BASE + "/codex-missing.zip", "sha256": sha(CODEX_MISSING), "entries": ENTRIES}})
reply = drive.action("download_client", {"client": "chatgpt", "mode": "cli"})
check(reply.get("ok") is False and reply.get("error") == "specified file not found in archive", f"missing entry: {reply}")
check(os.listdir(codex_folder) == ["codex-command-runner.exe"], f"the first entry is in place: {os.listdir(codex_folder)}")
drive.close()

# Desktop mode: the saved name must carry the package's extension, in any case; no answer
# cancels.
saves = tempfile.mkdtemp(prefix="tarvel-client-saves-")
rows(**{"claude/desktop": {"url": BASE + "/claude.msix"}})
DESKTOP = {"client": "claude", "mode": "desktop", "check_id": "d"}
for answer, expected in [
    (os.path.join(saves, "Claude.exe"), refused("安装包扩展名应为 .msix。")),
    (os.path.join(saves, "CLAUDE.MSIX"), {"ok": True, "value": {"path": os.path.join(saves, "CLAUDE.MSIX"),
                                                                 "bytes": len(MSIX)}}),
    (None, {"ok": True, "value": {"cancelled": True}}),
]:
    drive = Drive(env=ENV, options=OPTIONS, stand_ins={"seed": {"shell": True}, "save_file_dialog": {"value": answer}})
    reply = drive.action("download_client", DESKTOP)
    check(reply == expected, f"desktop {answer}: {reply}")
    dialogs = [c["args"][0] for c in drive.ask({"state": True})["calls"] if c["op"] == "save_file_dialog"]
    check(len(dialogs) == 1 and dialogs[0].get("title") == "保存 Claude 安装包"
          and dialogs[0].get("file_name") == "Claude-Setup.msix", f"the dialog asked: {dialogs}")
    drive.close()
# Before the window exists nothing is asked.
drive = Drive(env=ENV, options=OPTIONS, stand_ins={"save_file_dialog": {"value": os.path.join(saves, "x.msix")}})
reply = drive.action("download_client", DESKTOP)
check(reply == refused("窗口尚未就绪。"), f"no window: {reply}")
check(not [c for c in drive.ask({"state": True})["calls"] if c["op"] == "save_file_dialog"], "no dialog without a window")
drive.close()
saved = os.path.join(saves, "CLAUDE.MSIX")
check(read_bytes(saved) == MSIX, "the installer is saved where the user chose")
check(os.path.exists(saved) and stat.S_IMODE(os.stat(saved).st_mode) & 0o111 == 0, "an installer gets no execute bit")
check(not os.path.exists(os.path.join(saves, "Claude.exe")) and temporaries(saves) == [], f"{os.listdir(saves)}")

# Where the file system keeps no user attributes, the mark is skipped with one warning.
with tempfile.TemporaryDirectory() as home:
    data = os.path.join(home, "data")
    os.makedirs(data)
    rows(**{"claude/cli": {"url": BASE + "/claude", "sha256": sha(CLAUDE)}})
    request = json.dumps({"action": "download_client", "payload": {"client": "claude", "mode": "cli"}}) + "\n"
    done = subprocess.run(["unshare", "--mount", "sh", "-c", 'mount -t ramfs none "$0" && exec "$@"', data,
                           Drive.tool, "drive", *OPTIONS], input=request.encode(), capture_output=True, timeout=60,
                          env=dict(os.environ, **ENV, TARVEL_HOME=data, HOME=home))
    answer = json.loads(done.stdout.decode().splitlines()[0]) if done.stdout else None
    check(answer == {"ok": True, "value": {"path": os.path.join(data, "clients", "claude.exe"), "bytes": len(CLAUDE)}},
          f"without user attributes: {answer} {done.stderr.decode()[-400:]}")
    warnings = [line for line in done.stderr.decode().splitlines() if "WARNING tarvel.clients: " in line]
    check(len(warnings) == 1, f"one warning: {done.stderr.decode()[-600:]}")

# tarvel-api steps runs it for real as well: a pinned desktop installer, saved as chosen.
os.environ.update(ENV)
rows(**{"antigravity/desktop": {"url": BASE + "/other", "sha256": sha(OTHER)}})
chosen = os.path.join(saves, "Antigravity-Setup.exe")
lines, _, _, _ = run_steps(Drive.tool, ["--real-slot", "install_client", "download_client",
                                        json.dumps({"client": "antigravity", "mode": "desktop"})],
                           fakes={"save_file_dialog": {"value": chosen}})
check(replies(lines) == [{"ok": True, "value": {"path": chosen, "bytes": len(OTHER)}}], f"steps: {lines}")
check(read_bytes(chosen) == OTHER, "steps: the installer is saved")

# Unnamed, the download keeps its stand-in and touches nothing.
drive = Drive(env=ENV)
reply = drive.action("download_client", CLI)
check(reply == {"ok": True, "value": None}, f"the stand-in answers: {reply}")
check(not os.path.exists(os.path.join(drive.data, "clients")), "no clients folder without the real installer")
drive.close()

server.shutdown()
plain.shutdown()
subprocess.run(["rm", "-rf", WORK, saves])
finish()
