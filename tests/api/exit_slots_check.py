"""The exit location and comparison slots for real in tarvel-api drive: --real-slot
lookup_ip_location and --real-slot lookup_split_exits ask HTTPS stand-ins of geo-IP
service A and the comparison site's domestic page through a CONNECT proxy of this test's
own on the route's port; every other slot keeps its stand-in."""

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

from api_session import Drive, check, finish

TOOL = sys.argv[1]
Drive.tool = TOOL

GEO_A, SPLIT_CN = "127.0.0.3", "127.0.0.7"
folder = tempfile.mkdtemp()
cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=tarvel test",
                "-addext", f"subjectAltName=IP:{GEO_A},IP:{SPLIT_CN}",
                "-addext", "basicConstraints=critical,CA:TRUE"], check=True, capture_output=True)

PAGES = {
    (GEO_A, "/geoip/8.8.8.8"): ("application/json",
                               json.dumps({"ip": "8.8.8.8", "country_code": "US", "region": "California",
                                           "city": "Mountain View", "org": "x"})),
    (SPLIT_CN, "/"): ("text/html", "<p>从国内测试</p><p>1.2.3.4</p><p>Tokyo</p><p>从国外测试</p><p>5.6.7.8</p>"),
}
SEEN = []


class Site(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_site(address, port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            with context.wrap_socket(self.request, server_side=True) as tls:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = tls.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                path = head.split(b" ")[1].decode()
                SEEN.append((address, path))
                kind, body = PAGES.get((address, path), ("text/plain", ""))
                status = "200 OK" if (address, path) in PAGES else "404 Not Found"
                data = body.encode()
                tls.sendall(f"HTTP/1.1 {status}\r\nContent-Type: {kind}\r\nContent-Length: {len(data)}\r\n"
                            f"Connection: close\r\n\r\n".encode() + data)

    server = Site((address, port), Handler)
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
        upstream = socket.create_connection((host, int(port)), timeout=10)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ends = [self.connection, upstream]
        while True:
            ready, _, _ = select.select(ends, [], [], 10)
            if not ready:
                break
            for end in ready:
                data = end.recv(65536)
                if not data:
                    upstream.close()
                    return
                (upstream if end is self.connection else self.connection).sendall(data)


geo = serve_site(GEO_A, 0)
port = geo.server_address[1]
split = serve_site(SPLIT_CN, port)
proxy = Proxy(("127.0.0.1", 0), Tunnel)
threading.Thread(target=proxy.serve_forever, daemon=True).start()
proxy_port = proxy.server_address[1]

endpoints = os.path.join(folder, "endpoints.json")
with open(endpoints, "w") as f:
    json.dump({"https_port": port, "tls_ca_file": cert, "check_hosts": {"geo_a": GEO_A, "split_cn": SPLIT_CN}}, f)

SETTINGS = {"nodes": {}, "routes": [{"name": "R1", "port": proxy_port}], "single_route": False}
RUNNING = {"seed": {"shell": True, "engine": {"core_running": True, "system_proxy": f"127.0.0.1:{proxy_port}"}}}
drive = Drive(RUNNING, settings=SETTINGS, env={"TARVEL_TEST_ENDPOINTS": endpoints},
              options=["--real-slot", "lookup_ip_location", "--real-slot", "lookup_split_exits"])
details = drive.action("route_exit_details", {"addresses": {"R1": "8.8.8.8"}})
compared = drive.action("ip111", {"route": "R1", "source": "cn"})
drive.close()

entry = details.get("value", {}).get("R1", {})
check(details.get("ok") and entry.get("country_code") == "US" and entry.get("ip") == "8.8.8.8"
      and entry.get("location") == "美国 · California · Mountain View", f"route_exit_details {details}")
value = compared.get("value", {})
check(compared.get("ok") and value.get("ip") == "1.2.3.4" and value.get("location") == "Tokyo"
      and isinstance(value.get("checked_at"), float) and isinstance(value.get("request_ms"), int),
      f"ip111 {compared}")
check(SEEN == [(GEO_A, "/geoip/8.8.8.8"), (SPLIT_CN, "/")], f"asked {SEEN}")

# Unnamed, the slots keep their stand-ins: nothing reaches the sites.
SEEN.clear()
drive = Drive(RUNNING, settings=SETTINGS, env={"TARVEL_TEST_ENDPOINTS": endpoints})
drive.action("route_exit_details", {"addresses": {"R1": "8.8.8.8"}})
drive.action("ip111", {"route": "R1", "source": "cn"})
drive.close()
check(SEEN == [], f"stand-ins asked nothing {SEEN}")

subprocess.run(["rm", "-rf", folder])
finish()
