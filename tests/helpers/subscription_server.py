"""A loopback subscription provider for tests: each path answers as its route says, over
plain HTTP or TLS with a test certificate, and every request's path and headers are kept.

A route is a dict with any of:
  status    the status number (200)
  headers   reply headers, a dict or a list of pairs (subscription-userinfo, content-disposition, ...)
  body      the body bytes
  size      a body of this many bytes, made of `line` repeated and cut to the size
  line      the line `size` repeats (b"x\\n")
  chunks    a list of (seconds to wait first, bytes): the body sent piece by piece
  location  a redirect target: status 301 unless `status` says otherwise
  silent    accept the request and never answer
  head_wait seconds to wait before the status line
"""

import http.server
import os
import ssl
import subprocess
import threading
import time


class SubscriptionServer:
    def __init__(self, routes, address="127.0.0.1", tls=None):
        """`tls` is (certificate file, key file) for HTTPS."""
        self.routes = routes
        self.scheme = "https" if tls is not None else "http"
        self.requests = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with server.lock:
                    server.requests.append({"path": self.path, "headers": dict(self.headers.items())})
                route = server.routes.get(self.path.split("?")[0])
                if route is None:
                    route = {"status": 404, "body": b"not here"}
                if route.get("silent"):
                    server.stop.wait(120)
                    return
                body = route.get("body", b"")
                if "size" in route:
                    line = route.get("line", b"x\n")
                    body = (line * (route["size"] // len(line) + 1))[:route["size"]]
                chunks = route.get("chunks")
                if chunks is not None:
                    body = b"".join(piece for _, piece in chunks)
                status = route.get("status", 301 if "location" in route else 200)
                if server.stop.wait(route.get("head_wait", 0)):
                    return
                self.send_response(status)
                headers = route.get("headers", {})
                for name, value in (headers.items() if isinstance(headers, dict) else headers):
                    self.send_header(name, value)
                if "location" in route:
                    self.send_header("Location", route["location"])
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                try:
                    if chunks is None:
                        self.wfile.write(body)
                        return
                    for wait, piece in chunks:
                        if server.stop.wait(wait):
                            return
                        self.wfile.write(piece)
                        self.wfile.flush()
                except OSError:
                    pass  # the client gave up

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # refused handshakes and clients that gave up are part of the tests

            def get_request(self):
                sock, peer = super().get_request()
                if tls is not None:
                    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    context.load_cert_chain(*tls)
                    sock = context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
                return sock, peer

        self.server = Server((address, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"{self.scheme}://{self.server.server_address[0]}:{self.port}{path}"

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.stop.set()
        self.server.shutdown()
        self.server.server_close()


def make_test_ca(folder, hosts=("127.0.0.1",)):
    """A test CA and a server certificate it signed for `hosts` (IP addresses), plus a second
    self-signed certificate no test trusts: a dict of file names."""
    files = {name: os.path.join(folder, name + ".pem")
             for name in ("ca", "ca_key", "cert", "key", "csr", "stranger", "stranger_key")}
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("IP:" + h for h in hosts) + "\n")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", files["ca_key"], "-out", files["ca"], "-days", "2", "-subj", "/CN=tarvel test ca",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", files["key"], "-out", files["csr"], "-subj", "/CN=subscription")
    openssl("x509", "-req", "-in", files["csr"], "-CA", files["ca"], "-CAkey", files["ca_key"], "-CAcreateserial",
            "-out", files["cert"], "-days", "2", "-extfile", ext)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", files["stranger_key"], "-out", files["stranger"], "-days", "2", "-subj", "/CN=stranger",
            "-addext", "subjectAltName=" + ",".join("IP:" + h for h in hosts))
    return files


def start_tinyproxy(folder, user=None, password=None):
    """Debian's tinyproxy on a free loopback port, BasicAuth when `user` is given:
    (process, port, log file)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(folder, "tinyproxy.conf")
    log = os.path.join(folder, "tinyproxy.log")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                f"LogLevel Info\nLogFile \"{log}\"\n")
        if user is not None:
            f.write(f"BasicAuth {user} {password}\n")
    process = subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return process, port, log
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("tinyproxy did not start")
