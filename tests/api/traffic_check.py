"""The traffic sampler against a running core: while curl downloads through a route's port,
two sampler cycles give a first report without rates and a second one with both rates and
the download counted under the route. Through the snapshot, `traffic` is null at first and a
report once the page has asked for a while, and the sampler thread ends by itself after the
page stops asking."""

import http.server
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time

from api_session import Drive, check, finish

Drive.tool = sys.argv[1]
STAGE = sys.argv[2]
CHECKS = sys.argv[3]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class SlowBody(http.server.BaseHTTPRequestHandler):
    """Sends 4 MiB over about four seconds."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(64 * 65536))
        self.end_headers()
        try:
            for _ in range(64):
                self.wfile.write(b"x" * 65536)
                self.wfile.flush()
                time.sleep(0.06)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def traffic_threads(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names.count("tarvel-traffic")


class SiteSocks(socketserver.ThreadingTCPServer):
    """A SOCKS5 node that takes every connection to the local site, whatever name it asks
    for, so the download leaves through the route instead of the core's direct rule for
    local addresses."""

    daemon_threads = True
    allow_reuse_address = True


class SiteSocksHandler(socketserver.BaseRequestHandler):
    def handle(self):
        c = self.request
        try:
            c.recv(257)  # greeting
            c.sendall(b"\x05\x00")
            head = c.recv(4)
            if head[3] == 3:
                c.recv(c.recv(1)[0] + 2)
            elif head[3] == 1:
                c.recv(6)
            else:
                c.recv(18)
            upstream = socket.create_connection(("127.0.0.1", site.server_address[1]))
            c.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
            pump = threading.Thread(target=relay, args=(upstream, c), daemon=True)
            pump.start()
            relay(c, upstream)
            pump.join()
        except OSError:
            pass


def relay(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowBody)
threading.Thread(target=site.serve_forever, daemon=True).start()
node = SiteSocks(("127.0.0.1", 0), SiteSocksHandler)
threading.Thread(target=node.serve_forever, daemon=True).start()
node_port = node.server_address[1]
route_port = free_port()
SETTINGS = {
    "nodes": {"n1": {"type": "socks5", "server": "127.0.0.1", "port": node_port}},
    "routes": [{"name": "R", "mode": "自定义链路", "chain": ["n1"], "port": route_port}],
    "system_proxy_enabled": False,
}

try:
    session = Drive(settings=SETTINGS, options=["--app-dir", STAGE, "--real-engine"], stderr=subprocess.DEVNULL)
    started = session.ask({"op": "start_core"})
    check(started == {"ok": True}, f"the core starts: {started}")
    controller = session.ask({"op": "controller"})

    curl = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--proxy", f"http://127.0.0.1:{route_port}",
                             "http://traffic.example/big"])
    time.sleep(0.8)  # the download is under way
    command = {"op": "run_traffic_sampler", "port": controller["port"], "secret": controller["secret"],
               "routes": SETTINGS["routes"], "cycles": 2}
    tool = subprocess.run([CHECKS, "session", "--app-dir", STAGE], input=json.dumps(command) + "\n",
                          capture_output=True, text=True, timeout=30)
    curl.wait(timeout=30)
    answer = json.loads(tool.stdout.splitlines()[0])
    check(answer.get("ok") is True, f"the sampler ran: {answer}")
    reports = answer.get("value") or [None, None]
    first, second = reports
    check(first is not None and first["upload_rate"] is None and first["download_rate"] is None,
          f"no rates in the first report: {first}")
    numeric = lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)
    check(second is not None and numeric(second["upload_rate"]) and numeric(second["download_rate"]),
          f"both rates in the second report: {second}")
    check(second is not None and second["download_rate"] > 0, f"the download is measured: {second}")
    check(second is not None and second["connections_by_route"].get("R", 0) >= 1,
          f"the download counts under the route: {second and second['connections_by_route']}")

    check(session.ask([0, 0, 0]).get("traffic") is None, "traffic is null on the first snapshot")
    traffic = None
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        traffic = session.ask([0, 0, 0]).get("traffic")
        time.sleep(0.1)
    traffic = session.ask([0, 0, 0]).get("traffic")
    check(isinstance(traffic, dict) and "upload_total" in traffic and "connections_by_route" in traffic,
          f"a report after 1.5 s of polling: {traffic}")
    check(traffic_threads(session.process.pid) == 1, "one sampler thread while the page asks")
    time.sleep(6)
    check(traffic_threads(session.process.pid) == 0, "no sampler thread 6 s after the page stopped asking")
    session.close()
finally:
    node.shutdown()
    site.shutdown()

finish()
