"""The exit fingerprint and AI platform checks for real in tarvel-api drive (--real-slot
check_exit_fingerprint --real-slot probe_platforms): HTTPS stand-ins of the fingerprint
page, the purity service, the fraud-score page and the three AI platforms on 127.0.0.x,
reached through a CONNECT proxy of this test's own on route R1's port."""

import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from api_session import Drive, check, finish

TOOL = sys.argv[1]
Drive.tool = TOOL

HOSTS = {"fingerprint": "127.0.0.21", "purity": "127.0.0.22", "fraud_score": "127.0.0.23",
         "chatgpt": "127.0.0.24", "anthropic": "127.0.0.25", "antigravity": "127.0.0.26"}
CHROME = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36"
folder = tempfile.mkdtemp()
cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=tarvel test",
                "-addext", "subjectAltName=" + ",".join(f"IP:{ip}" for ip in HOSTS.values()),
                "-addext", "basicConstraints=critical,CA:TRUE"], check=True, capture_output=True)

FINGERPRINT = ("<table><tr class=\"thead\"><td><h3>My IP Address</h3></td></tr>"
               "<tr><td>IP Address</td><td><span data-ip=\"203.0.113.7\">203.0.113.7 (IPv4)</span></td></tr>"
               "<tr class=\"thead\"><td><h3>IP Address Location</h3></td></tr>"
               "<tr><td>Usage Type</td><td>Fixed Line ISP</td></tr>"
               "<tr class=\"thead\"><td><h3>TCP/IP Fingerprint</h3></td></tr>"
               "<tr><td>OS</td><td>Windows</td></tr><tr><td>MTU</td><td>1500</td></tr>"
               "<tr><td>Link Type</td><td>Ethernet</td></tr></table>")
FRAUD = ('<script>{"score":"5","risk":"low"}</script><table><tr><th>Spamhaus</th><td>No</td></tr>'
         '<tr><th>Anonymizing VPN</th><td>No</td></tr></table>')
# (service, path) -> (status, body, seconds to wait first)
answers = {}
SEEN = []  # (service, method, path, user agent)
lock = threading.Lock()
released = threading.Event()


class Site(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True


def serve_site(service, port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            try:
                with context.wrap_socket(self.request, server_side=True) as tls:
                    head = b""
                    while b"\r\n\r\n" not in head:
                        chunk = tls.recv(4096)
                        if not chunk:
                            return
                        head += chunk
                    lines = head.decode().split("\r\n")
                    method, path = lines[0].split(" ")[:2]
                    agent = next((l.split(": ", 1)[1] for l in lines if l.lower().startswith("user-agent:")), None)
                    with lock:
                        SEEN.append((service, method, path, agent))
                        status, body, wait = answers.get((service, path), (404, "", 0))
                    if wait:
                        released.wait(wait)
                    data = body.encode()
                    tls.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: {len(data)}\r\nConnection: close\r\n\r\n".encode()
                                + (b"" if method == "HEAD" else data))
            except (OSError, ssl.SSLError):
                pass

    server = Site((HOSTS[service], port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Proxy(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True


class Tunnel(socketserver.StreamRequestHandler):
    """CONNECT host:port, then bytes both ways."""

    def handle(self):
        line = self.rfile.readline().decode()
        while self.rfile.readline() not in (b"\r\n", b""):
            pass
        host, port = line.split(" ")[1].rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)), timeout=20)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ends = [self.connection, upstream]
        while True:
            ready, _, _ = select.select(ends, [], [], 20)
            if not ready:
                break
            for end in ready:
                try:
                    data = end.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    upstream.close()
                    return
                (upstream if end is self.connection else self.connection).sendall(data)


def start_sites():
    """Every site on one port; a port another test holds on one address is tried again."""
    for _ in range(10):
        servers = []
        try:
            first = serve_site("fingerprint", 0)
            servers.append(first)
            for service in list(HOSTS)[1:]:
                servers.append(serve_site(service, first.server_address[1]))
            return first.server_address[1]
        except OSError:
            for server in servers:
                server.shutdown()
                server.server_close()
    raise SystemExit("no common port for the stand-ins")


port = start_sites()
proxy = Proxy(("127.0.0.1", 0), Tunnel)
threading.Thread(target=proxy.serve_forever, daemon=True).start()
proxy_port = proxy.server_address[1]
endpoints = os.path.join(folder, "endpoints.json")
with open(endpoints, "w") as f:
    json.dump({"https_port": port, "tls_ca_file": cert, "check_hosts": HOSTS}, f)

SETTINGS = {"nodes": {}, "routes": [{"name": "R1", "port": proxy_port, "expected": "203.0.113.8"}],
            "single_route": False}
REAL = ["--real-slot", "check_exit_fingerprint", "--real-slot", "probe_platforms"]


def drive(running=True):
    seed = {"seed": {"shell": True, "engine": {"core_running": running, "system_proxy": f"127.0.0.1:{proxy_port}"}}}
    return Drive(seed, settings=SETTINGS, env={"TARVEL_TEST_ENDPOINTS": endpoints}, options=REAL)


def run(action, payload, running=True):
    """(reply, page progress updates, exception records, requests seen) of one action."""
    with lock:
        SEEN.clear()
    d = drive(running)
    d.ask({"state": True})  # drops what the start recorded
    reply = d.action(action, payload)
    state = d.ask({"state": True})
    d.close()
    progress = [c["args"][1] for c in state["calls"]
                if c["op"] == "page_event" and c["args"][0] == "tarvel-check-progress"]
    with lock:
        return reply, progress, state["exceptions"], list(SEEN)


# ---- exit fingerprint ---------------------------------------------------------------------------------------
answers.update({("fingerprint", "/ip"): (200, FINGERPRINT, 0),
                ("purity", "/v1/info"): (200, json.dumps({"fraudScore": 10, "ip": "203.0.113.7"}), 0),
                ("fraud_score", "/ip/203.0.113.7"): (200, FRAUD, 0)})
reply, _, _, seen = run("exit_fingerprint", {"via": {"kind": "route", "name": "R1"}})
value = reply.get("value", {})
items = {item["key"]: item for item in value.get("items", [])}
check(reply.get("ok") and [i["key"] for i in value["items"]] == ["tcp_os", "usage", "link", "purity", "nature",
                                                                  "blacklist", "exit_ip"], f"fingerprint {reply}")
check(items.get("exit_ip", {}).get("verdict") == "bad" and value.get("mismatch") is True
      and value.get("verdict") == "bad" and value.get("ip") == "203.0.113.7" and value.get("via") == "R1"
      and value.get("expected") == "203.0.113.8", f"fingerprint mismatch {value}")
check(list(value)[-4:] == ["purity", "via", "expected", "mismatch"], f"member order {list(value)}")
check(value.get("summary") == "TCP 指纹 Windows · Fixed Line ISP · MTU 1500 Ethernet · 纯净度风险分 5",
      f"summary {value.get('summary')}")
check(seen == [("fingerprint", "GET", "/ip", CHROME), ("purity", "GET", "/v1/info", CHROME),
               ("fraud_score", "GET", "/ip/203.0.113.7", CHROME)], f"fingerprint requests {seen}")

answers[("fingerprint", "/ip")] = (403, "denied", 0)
reply, _, _, seen = run("exit_fingerprint", {"via": {"kind": "route", "name": "R1"}})
check(reply == {"ok": False, "error": f"无法经所选链路访问 {HOSTS['fingerprint']}，出口指纹未检测。",
                "code": "action_refused"}, f"fingerprint 403 {reply}")
check([s[0] for s in seen] == ["fingerprint"], f"nothing after the 403 {seen}")

# ---- AI platforms --------------------------------------------------------------------------------------------
answers.update({("chatgpt", "/"): (200, "", 0), ("anthropic", "/v1/messages"): (405, "", 0),
                ("antigravity", "/"): (302, "", 0)})
reply, progress, exceptions, seen = run("platform_check", {"route": "R1", "check_id": "k"})
value = reply.get("value", {})
targets = value.get("targets", [])
check(reply.get("ok") and list(value) == ["checked_at", "targets", "passed", "via"]
      and [t["name"] for t in targets] == ["ChatGPT", "Anthropic API", "Antigravity"]
      and all(t["result"] == "reachable" for t in targets) and value["passed"] is True and value["via"] == "R1",
      f"platforms {reply}")
check([t["status"] for t in targets] == [200, 405, 302]
      and all(list(t) == ["name", "host", "status", "latency", "result"] for t in targets), f"targets {targets}")
check([p["id"] for p in progress] == ["k"] * 3
      and [len(p["update"]["observation"]["platform"]["targets"]) for p in progress] == [1, 2, 3]
      and all(p["update"]["observation"]["platform"]["via"] == "R1" for p in progress), f"progress {progress}")
check(exceptions == [], f"no exception events {exceptions}")
check(sorted((s[0], s[1], s[2], s[3]) for s in seen) == [("anthropic", "HEAD", "/v1/messages", "Tarvel-Network-Check/1"),
                                                         ("antigravity", "HEAD", "/", "Tarvel-Network-Check/1"),
                                                         ("chatgpt", "HEAD", "/", "Tarvel-Network-Check/1")],
      f"platform requests {seen}")

answers[("chatgpt", "/")] = (405, "", 0)
reply, progress, exceptions, _ = run("platform_check", {"route": "R1"})
value = reply.get("value", {})
check(reply.get("ok") and value["targets"][0]["result"] == "http_response" and value["passed"] is False,
      f"ChatGPT 405 {reply}")
check(exceptions == [[HOSTS["chatgpt"], "http"]], f"ChatGPT 405 event {exceptions}")
check(progress == [], f"no check id, no progress {progress}")

answers[("chatgpt", "/")] = (200, "", 12)
started = time.monotonic()
reply, _, exceptions, _ = run("platform_check", {"route": "R1"})
waited = time.monotonic() - started
released.set()
target = reply.get("value", {}).get("targets", [{}])[0]
check({k: target.get(k) for k in ("result", "status", "detail")}
      == {"result": "timeout", "status": None, "detail": "连接超时，未收到 HTTP 响应。"}, f"time-out {target}")
check(7500 <= target.get("latency", 0) <= 11000 and waited < 12, f"time-out after {target.get('latency')} ms")
check(exceptions == [[HOSTS["chatgpt"], "timeout"]], f"time-out event {exceptions}")

for action, payload in [("platform_check", {"route": "R1"}), ("exit_fingerprint", {"route": "R1"})]:
    reply, _, _, seen = run(action, payload, running=False)
    check(reply == {"ok": False, "error": "请先启动链路。", "code": "action_refused"} and seen == [],
          f"{action} without a core: {reply} {seen}")

subprocess.run(["rm", "-rf", folder])
finish()
