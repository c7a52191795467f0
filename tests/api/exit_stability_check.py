"""The page's stable-IP check through tarvel-api drive with the real job over the staged probe
and stand-in core: microsocks nodes whose outgoing connections leave from their own 127.0.0.N,
and a loopback HTTPS IP-echo service that answers each with the address its source maps to."""

import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from api_session import Drive, check, finish

TOOL = sys.argv[1]
STAGE = sys.argv[2]
Drive.tool = TOOL
OPTIONS = ["--app-dir", STAGE, "--real-slot", "run_exit_stability", "--real-slot", "start_node_tests",
           "--real-slot", "stop_background_checks"]


def exit_of(n):
    return f"8.8.{n}.{n}"


class Echo(http.server.BaseHTTPRequestHandler):
    def setup(self):
        # The handshake runs in the request's own thread: on the accepting thread one slow
        # client would hold back every other sample behind it.
        self.request.do_handshake()
        super().setup()

    def do_GET(self):
        source = self.client_address[0]
        n = int(source.rsplit(".", 1)[1]) if source.startswith("127.0.0.") else 0
        body = (exit_of(n) if n >= 2 else "10.0.0.1").encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_state(drive, done, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        state = drive.ask({"state": True})
        if done(state):
            return state
        time.sleep(0.2)
    return drive.ask({"state": True})


folder = tempfile.mkdtemp()
cert = os.path.join(folder, "cert.pem")
key = os.path.join(folder, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], check=True, capture_output=True)
class EchoServer(http.server.ThreadingHTTPServer):
    # Room for every sample of a round at once (the default backlog of 5 drops the rest
    # into the kernel's connection retries).
    request_queue_size = 64
    daemon_threads = True


echo = EchoServer(("127.0.0.1", 0), Echo)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
echo.socket = context.wrap_socket(echo.socket, server_side=True, do_handshake_on_connect=False)
threading.Thread(target=echo.serve_forever, daemon=True).start()
port = echo.server_address[1]
endpoints = os.path.join(folder, "endpoints.json")
with open(endpoints, "w") as f:
    json.dump({"ip_echo_hosts": [f"127.0.0.1:{port}", f"localhost:{port}"],
               "check_hosts": {"echo_v4_a": "127.0.0.1", "echo_v4_b": "localhost"},
               "https_port": port, "tls_ca_file": cert}, f)
ENV = {"TARVEL_TEST_ENDPOINTS": endpoints}

servers = []
nodes = {}
for n in (2, 3, 4):
    node_port = free_port()
    servers.append(subprocess.Popen(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(node_port), "-b", f"127.0.0.{n}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    nodes[f"节点{n}"] = {"type": "socks5", "server": "127.0.0.1", "port": node_port}
time.sleep(0.3)
SETTINGS = {"nodes": nodes, "routes": []}

try:
    # ---- a whole job: three rounds, every node stable, the exits saved into the nodes ---------------
    # A sample past its deadline on a loaded machine leaves its node "incomplete" with the right
    # exit; only then the job runs again, and a later run must still show every node stable.
    for attempt in range(3):
        drive = Drive(settings=SETTINGS, env=ENV, options=OPTIONS)
        reply = drive.action("start_exit_stability", {"source": ""})
        check(reply == {"ok": True, "value": None}, f"the start answers null {reply}")
        state = wait_state(drive, lambda s: not s["exit_stability"]["active"], 60)
        stability = state["exit_stability"]
        missed = [name for name, record in stability.get("results", {}).items()
                  if record.get("status") == "incomplete" and record.get("successes", 0) < 3 and
                  record.get("ips") in ([], [exit_of(int(name[-1]))])]
        if not missed or attempt == 2:
            break
        print(f"a sample of {missed} missed its deadline: the job runs again", file=sys.stderr)
        drive.close()
    check(not stability["active"] and stability["round"] == 3 and stability["done"] == 9 and
          stability["cancelled"] is False and stability["error"] == "", f"the ended job {stability}")
    for name in nodes:
        record = stability["results"].get(name, {})
        n = int(name[-1])
        check(record == {"ips": [exit_of(n)], "successes": 3, "status": "stable"}, f"{name} is stable {record}")
        saved = state["settings"]["nodes"][name].get("_tarvel", {})
        check(saved.get("sampled_exit_ip") == exit_of(n), f"{name} keeps its exit {saved}")
    check(state["node_tests"]["total"] == 3, f"the latency test ran beside it {state['node_tests']}")
    drive.close()

    # ---- a cancel during the first pause ends the job at once -----------------------------------------
    drive = Drive(settings=SETTINGS, env=ENV, options=OPTIONS)
    drive.action("start_exit_stability", {"source": ""})
    wait_state(drive, lambda s: s["exit_stability"].get("done") == 3, 30)
    check(drive.action("cancel_exit_stability", {}) == {"ok": True}, "the cancel answers ok")
    asked = time.monotonic()
    state = wait_state(drive, lambda s: not s["exit_stability"]["active"], 10)
    stability = state["exit_stability"]
    check(time.monotonic() - asked < 3, f"the cancel ended the pause at once ({time.monotonic() - asked:.1f} s)")
    check(stability["cancelled"] is True and stability.get("stopping") is True and stability["round"] == 1 and
          stability["done"] == 3, f"the cancelled job {stability}")
    drive.close()

    # ---- the end of input while a job pauses: the quit sequence runs and drive exits --------------------
    drive = Drive(settings=SETTINGS, env=ENV, options=OPTIONS)
    drive.ask({"op": "start_scheduler"})
    drive.action("start_exit_stability", {"source": ""})
    wait_state(drive, lambda s: s["exit_stability"].get("done") == 3, 30)
    begun = time.monotonic()
    drive.process.stdin.close()
    try:
        code = drive.process.wait(timeout=12)
    except subprocess.TimeoutExpired:
        drive.process.kill()
        code = None
    check(code == 0 and time.monotonic() - begun < 12, f"drive ended with {code} after {time.monotonic() - begun:.1f} s")
    subprocess.run(["rm", "-rf", drive.home])
finally:
    for server in servers:
        server.kill()
        server.wait()
    echo.shutdown()

finish()
