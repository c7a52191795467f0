"""What the updater's integration tests share: a loopback HTTPS feed with a test CA, the
update key and its signatures, the package and its manifest, and tarvel-update sessions
with a HOME and a data folder of their own."""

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

UPDATE_TOOL = None  # set by the test before the first Session

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
from test_ca import make_test_ca  # noqa: E402
WORK = tempfile.mkdtemp(prefix="tarvel-update-")
SCRIPT = b"#!/bin/sh\necho tarvel\n"
BIG = b"".join(str(i * 7919 % 100003).encode() + b"," for i in range(60000))


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def path(name):
    return os.path.join(WORK, name)


# ---- the test CA, the server certificate and the update key -------------------------------------
make_test_ca(WORK)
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
        self.process = subprocess.Popen([UPDATE_TOOL or os.environ["TARVEL_UPDATE_TOOL"], "session"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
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


