"""The updater end to end over a loopback HTTPS feed with a test CA: tarvel-update session
(the signed feed, staging by both roads, the log lines) and tarvel-api drive with the real
update slots."""

import base64
import hashlib
import http.server
import io
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

UPDATE_TOOL, API_TOOL, API_TESTS = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, API_TESTS)
from api_session import Drive, check, finish  # noqa: E402

WORK = tempfile.mkdtemp(prefix="tarvel-update-")
SCRIPT = b"#!/bin/sh\necho tarvel\n"
BIG = b"".join(str(i * 7919 % 100003).encode() + b"," for i in range(60000))


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def path(name):
    return os.path.join(WORK, name)


# ---- the test CA, the server certificate and the update key -------------------------------------
run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=Tarvel Test CA", "-keyout", path("ca.key"), "-out", path("ca.pem"))
run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
    "-keyout", path("server.key"), "-out", path("server.csr"))
with open(path("san.ext"), "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\n")
run("openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
    "-CAcreateserial", "-days", "2", "-extfile", path("san.ext"), "-out", path("server.pem"))
run("openssl", "genpkey", "-algorithm", "ed25519", "-out", path("update.pem"))
run("openssl", "pkey", "-in", path("update.pem"), "-pubout", "-outform", "DER", "-out", path("update.der"))
with open(path("update.der"), "rb") as f:
    PUBLIC_KEY = base64.b64encode(f.read()[-32:]).decode()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def sign(payload):
    with open(path("message"), "wb") as f:
        f.write(canonical(payload).encode())
    run("openssl", "pkeyutl", "-sign", "-inkey", path("update.pem"), "-rawin", "-in", path("message"),
        "-out", path("signature"))
    with open(path("signature"), "rb") as f:
        return {"payload": payload, "signature": base64.b64encode(f.read()).decode()}


def make_zip(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            z.writestr(info, data)
    return out.getvalue()


# ---- the feed --------------------------------------------------------------------------------------
class Feed:
    manifest_status = 200
    manifest = b""
    package = b""
    ignore_range = False
    requests = []


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        Feed.requests.append((self.path, self.headers.get("Range")))
        if self.path == "/manifest.json":
            self.reply(Feed.manifest_status, Feed.manifest)
            return
        if self.path != "/package.zip":
            self.reply(404, b"none")
            return
        found = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range") or "")
        if Feed.ignore_range or not found:
            self.reply(200, Feed.package)
            return
        start, end = int(found.group(1)), min(int(found.group(2)), len(Feed.package) - 1)
        self.reply(206, Feed.package[start:end + 1],
                   {"Content-Range": "bytes %d-%d/%d" % (start, end, len(Feed.package))})

    def reply(self, status, body, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(path("server.pem"), path("server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
BASE = "https://127.0.0.1:%d" % server.server_address[1]

with open(path("update-config.json"), "w") as f:
    f.write('{\r\n  "updates": {\r\n    "public_key": "%s",\r\n    "manifest_url": "%s/manifest.json"\r\n  }\r\n}\r\n'
            % (PUBLIC_KEY, BASE))
with open(path("endpoints.json"), "w") as f:
    json.dump({"tls_ca_file": path("ca.pem"), "update_config_file": path("update-config.json")}, f)


def publish(members, with_files=True, version="0.16.0"):
    Feed.package = make_zip(members)
    payload = {"product": "Tarvel", "platform": "win32", "arch": "AMD64", "channel": "commercial",
               "version": version, "sequence": 5, "expires_at": int(time.time()) + 86400,
               "size": len(Feed.package), "sha256": hashlib.sha256(Feed.package).hexdigest(),
               "url": BASE + "/package.zip"}
    if with_files:
        payload["files"] = [{"name": n, "size": len(d), "sha256": hashlib.sha256(d).hexdigest()} for n, d in members]
    Feed.manifest = json.dumps(sign(payload)).encode()
    return payload


MEMBERS = [("Tarvel/Tarvel", SCRIPT), ("Tarvel/release.json", b'{"version": "0.16.0"}'), ("Tarvel/big.bin", BIG)]


class Session:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="home-", dir=WORK)
        self.data = tempfile.mkdtemp(prefix="data-", dir=WORK)
        env = dict(os.environ, HOME=self.home, TARVEL_HOME=self.data, TARVEL_TEST_ENDPOINTS=path("endpoints.json"))
        self.process = subprocess.Popen([UPDATE_TOOL, "session"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.channel = os.path.join(self.home, ".local", "share", "Tarvel", "updates", "commercial")

    def op(self, op_name, **members):
        self.process.stdin.write((json.dumps(dict(op=op_name, **members), ensure_ascii=False) + "\n").encode())
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def log(self):
        try:
            with open(os.path.join(self.data, "logs", "tarvel.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


REFUSED = "签名校验失败，数据不可用。"

# ---- the signed payload -----------------------------------------------------------------------------
s = Session()
envelope = sign({"version": "0.16.0", "notes": "新版本"})
check(s.op("verify_signed_payload", envelope=envelope) == {"ok": True, "value": envelope["payload"]}, "good envelope")
stored = {"signature": envelope["signature"], "payload": {"notes": "新版本", "version": "0.16.0"}}
check(s.op("verify_signed_payload", envelope=stored)["ok"], "reordered payload verifies")
for what, bad, key in [
        ("changed character", dict(envelope, payload={"version": "0.16.1", "notes": "新版本"}), None),
        ("missing =", dict(envelope, signature=envelope["signature"].rstrip("=")), None),
        ("signed array", {"payload": [1], "signature": sign([1])["signature"]}, None),
        ("31-byte key", envelope, base64.b64encode(b"k" * 31).decode())]:
    reply = s.op("verify_signed_payload", envelope=bad, **({"key": key} if key else {}))
    check(reply.get("error") == REFUSED, what + ": " + json.dumps(reply, ensure_ascii=False))
for name, safe in [("Tarvel/con.txt", False), ("Tarvel/a/../b", False), ("a\\b", False), ("Tarvel/COM0", True),
                   ("Tarvel/./a", True)]:
    check(s.op("safe_relative_path", name=name) == {"ok": True, "value": safe}, "safe_relative_path " + name)
files = [{"name": "Tarvel/Tarvel", "size": 1, "sha256": "a" * 64}, {"name": "Tarvel/Straße", "size": 1, "sha256": "a" * 64},
         {"name": "Tarvel/STRASSE", "size": 1, "sha256": "a" * 64}]
check(s.op("verify_release_files", payload={"files": files, "sha256": "b" * 64}).get("error") == "更新文件清单无效。",
      "Straße and STRASSE are one file")
check(s.op("channel_dir")["value"] == s.channel, "the channel follows HOME")

# ---- the check -----------------------------------------------------------------------------------
payload = publish(MEMBERS)
size = payload["size"]
available = {"configured": True, "available": True, "staged": False, "version": "0.16.0", "notes": None, "size": size}
check(s.op("check_update") == {"ok": True, "value": available}, "update available")
Feed.manifest_status = 503
check(s.op("check_update")["value"] == dict(available, detail="暂时无法连接更新源，可按上次验证的清单更新。"),
      "503 offers the saved manifest")
Feed.manifest_status = 404
check(s.op("check_update").get("error") == "无法读取在线更新清单。", "404 is unreadable")
Feed.manifest_status = 200

# ---- staging: the whole package, then nothing to do ----------------------------------------------------
check(s.op("stage_update", payload={"version": "0.16.1"}).get("error") == "可用更新已变化，请重新检查更新。",
      "changed version")
reply = s.op("stage_update", payload={})
check(reply == {"ok": True, "value": {"detail": "更新已校验并暂存，可重启安装。"}}, json.dumps(reply, ensure_ascii=False))
program = os.path.join(s.channel, "releases", payload["sha256"], "Tarvel", "Tarvel")
with open(os.path.join(s.channel, "staged.json"), encoding="utf-8") as f:
    check(json.load(f)["executable"] == program, "staged.json names the program under HOME")
check(os.stat(program).st_mode & 0o7777 == 0o755, "the program is executable")
check(subprocess.run([program], capture_output=True).stdout == b"tarvel\n", "the program runs")
check(not os.path.exists(os.path.join(s.channel, "package.zip")), "no package.zip")
check(not [n for n in os.listdir(os.path.join(s.channel, "releases")) if n.startswith(".partial-")], "no .partial-")
check("增量更新不可用，改为下载整包：本机可复用的文件太少。" in s.log(), s.log())
Feed.requests.clear()
check(s.op("stage_update", payload={})["ok"] and not Feed.requests, "a second staging makes no request")
s.close()

# ---- the incremental road, and a server that ignores ranges ---------------------------------------------
for ignore in (False, True):
    s = Session()
    installed = os.path.join(s.channel, "releases", "e" * 64, "Tarvel")
    os.makedirs(installed)
    for name, data in [("Tarvel", b"#!/bin/sh\necho old\n"), ("release.json", b'{"version": "0.15.45"}'), ("big.bin", BIG)]:
        with open(os.path.join(installed, name), "wb") as f:
            f.write(data)
    with open(os.path.join(s.channel, "active.json"), "w") as f:
        json.dump({"active": os.path.join(installed, "Tarvel"), "version": "0.15.45"}, f)
    payload = publish(MEMBERS)
    check(s.op("check_update")["ok"], "check before staging")
    Feed.ignore_range = ignore
    Feed.requests.clear()
    reply = s.op("stage_update", payload={})
    Feed.ignore_range = False
    check(reply["ok"], json.dumps(reply, ensure_ascii=False))
    package_requests = [r for r in Feed.requests if r[0] == "/package.zip"]
    if not ignore:
        check("INFO tarvel.updater: 增量更新：复用 1 个文件，下载 2 个文件，" in s.log(), s.log())
        check(package_requests and all(r[1] for r in package_requests), "only range requests: %r" % package_requests)
    else:
        check("INFO tarvel.updater: 增量更新不可用，改为下载整包：分段下载更新包失败。" in s.log(), s.log())
    s.close()

# ---- refusals ----------------------------------------------------------------------------------------
s = Session()
publish(MEMBERS)
check(s.op("check_update")["ok"], "check")
Feed.package += b"x"
check(s.op("stage_update", payload={}).get("error") == "更新包长度或 SHA-256 不匹配。", "one byte too long")
check(not os.path.exists(os.path.join(s.channel, "staged.json")), "nothing staged")
publish([("Tarvel/Tarvel", SCRIPT), ("Tarvel/../x", b"x")], with_files=False)
check(s.op("check_update")["ok"], "check")
check(s.op("stage_update", payload={}).get("error") == "更新包包含不安全路径。", "unsafe path")
s.close()

# ---- tarvel-api drive with the real update slots ---------------------------------------------------------
publish(MEMBERS)
Drive.tool = API_TOOL
drive = Drive(options=["--real-slot", "update_service", "--real-slot", "read_staged_update", "--real-slot",
                       "stage_update"], env={"TARVEL_TEST_ENDPOINTS": path("endpoints.json")})
reply = drive.action("check_update", {})
check(reply.get("ok") and reply.get("value") == dict(available, size=len(Feed.package)),
      "drive check_update: " + json.dumps(reply, ensure_ascii=False))
reply = drive.action("stage_update", {})
check(reply.get("ok"), "drive stage_update: " + json.dumps(reply, ensure_ascii=False))
snapshot = drive.ask([])
recommended = snapshot.get("recommended_update")
check(isinstance(recommended, dict) and recommended.get("staged") is True and recommended.get("version") == "0.16.0"
      and recommended.get("configured") is True and recommended.get("available") is True,
      "recommended_update: " + json.dumps(recommended, ensure_ascii=False))
drive.close()

server.shutdown()
subprocess.run(["rm", "-rf", WORK])
finish()
