"""Loopback HTTPS stand-ins of outside services, one address each on one common port, with
a test CA, and a CONNECT proxy of the test's own that a route's port points at."""

import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import threading
import time


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True


class Sites:
    """`hosts` maps a service name to its 127.0.0.x address. `answers[(service, path)]`
    is (status, body) or (status, body, headers), a status None closing the connection
    without an answer; `delays[(service, path)]` holds the answer back that many seconds.
    Every request is written to `seen` as (service, method, path)."""

    def __init__(self, folder, hosts):
        self.hosts = hosts
        self.answers = {}
        self.delays = {}
        self.seen = []
        self.lock = threading.Lock()
        self.cert, self.key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=tarvel test",
                        "-addext", "subjectAltName=" + ",".join(f"IP:{ip}" for ip in hosts.values()),
                        "-addext", "basicConstraints=critical,CA:TRUE"], check=True, capture_output=True)
        self.port = self._start_all()
        self.proxy = _Server(("127.0.0.1", 0), _Tunnel)
        threading.Thread(target=self.proxy.serve_forever, daemon=True).start()
        self.proxy_port = self.proxy.server_address[1]
        self.endpoints = os.path.join(folder, "endpoints.json")
        with open(self.endpoints, "w") as f:
            json.dump({"https_port": self.port, "tls_ca_file": self.cert, "check_hosts": hosts}, f)

    def take_seen(self):
        with self.lock:
            seen, self.seen = self.seen, []
            return seen

    def _serve(self, service, port):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        sites = self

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
                        method, path = head.decode().split("\r\n")[0].split(" ")[:2]
                        with sites.lock:
                            sites.seen.append((service, method, path))
                            answer = sites.answers.get((service, path), (404, ""))
                            delay = sites.delays.get((service, path), 0)
                        if delay:
                            time.sleep(delay)
                        status, body = answer[:2]
                        if status is None:
                            return
                        extra = "".join(f"{k}: {v}\r\n" for k, v in (answer[2] if len(answer) > 2 else {}).items())
                        data = body.encode()
                        tls.sendall(f"HTTP/1.1 {status} X\r\n{extra}Content-Length: {len(data)}\r\nConnection: close\r\n\r\n"
                                    .encode() + (b"" if method == "HEAD" else data))
                except (OSError, ssl.SSLError):
                    pass

        server = _Server((self.hosts[service], port), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def _start_all(self):
        """Every site on one port; a port another test holds on one address is tried again."""
        names = list(self.hosts)
        for _ in range(10):
            servers = []
            try:
                first = self._serve(names[0], 0)
                servers.append(first)
                for service in names[1:]:
                    servers.append(self._serve(service, first.server_address[1]))
                return first.server_address[1]
            except OSError:
                for server in servers:
                    server.shutdown()
                    server.server_close()
        raise SystemExit("no common port for the stand-ins")


class _Tunnel(socketserver.StreamRequestHandler):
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
