"""The other proxy program's routing cloned from a real trace. The stand-in core runs once
as Clash Verge (verge-mihomo) and once as a plain Mihomo; its chain of two SOCKS5 hops ends
at a server of this test that answers the probed hosts over TLS. tarvel-api drive with the
real slots runs network_trace, route_probe and export_template {"source": "proxy"}, and the
template's routes, rules and bindings are read back from the file it wrote."""

import json
import os
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

PLATFORM, API, STAGE = sys.argv[1:4]
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "api"))
from api_session import Drive, check, finish  # noqa: E402

import yaml  # noqa: E402 (python3-yaml from scripts/setup)

Drive.tool = API
REAL = ["run_exit_check", "probe_route_for_domain", "analyse_connection_rules", "proxy_software_finder",
        "import_services"]
HOSTS = ["alpha.test", "www.beta.test"]

folder = tempfile.mkdtemp(prefix="tarvel-proxy-clone-")
cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=tarvel test",
                "-addext", "subjectAltName=" + ",".join(f"DNS:{h}" for h in HOSTS),
                "-addext", "basicConstraints=critical,CA:TRUE"], check=True, capture_output=True, timeout=60)
TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
TLS.load_cert_chain(cert, key)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_exact(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def socks_target(connection):
    """The destination of one unauthenticated SOCKS5 CONNECT."""
    _, methods = read_exact(connection, 2)
    read_exact(connection, methods)
    connection.sendall(b"\x05\x00")
    _, command, _, kind = read_exact(connection, 4)
    if kind == 1:
        host = socket.inet_ntoa(read_exact(connection, 4))
    elif kind == 3:
        host = read_exact(connection, read_exact(connection, 1)[0]).decode()
    else:
        host = socket.inet_ntop(socket.AF_INET6, read_exact(connection, 16))
    (port,) = struct.unpack(">H", read_exact(connection, 2))
    return command, host, port


def reply(connection, code):
    connection.sendall(bytes([5, code, 0, 1, 127, 0, 0, 1, 0, 0]))


def relay(a, b):
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [], 30)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def answer_trace(connection):
    """The probe's request over TLS, answered and kept open while the probe inspects it."""
    with TLS.wrap_socket(connection, server_side=True) as tls:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = tls.recv(4096)
            if not chunk:
                return
            head += chunk
        body = b"ip=203.0.113.9\nloc=JP\ncolo=NRT\n"
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        while tls.recv(4096):
            pass


def serve(listener, handle):
    def one(connection):
        try:
            handle(connection)
        except (OSError, ssl.SSLError):
            pass
        finally:
            connection.close()

    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=one, args=(connection,), daemon=True).start()


def listen():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    return listener


# The exit hop answers only the probed hosts; the first hop reaches only the exit hop, so
# nothing this test starts leaves the machine.
exit_hop, first_hop = listen(), listen()
EXIT, FIRST = exit_hop.getsockname()[1], first_hop.getsockname()[1]


def exit_handle(connection):
    _, host, _ = socks_target(connection)
    if host not in HOSTS:
        reply(connection, 2)
        return
    reply(connection, 0)
    answer_trace(connection)


def first_handle(connection):
    _, host, port = socks_target(connection)
    if (host, port) != ("127.0.0.1", EXIT):
        reply(connection, 2)
        return
    with socket.create_connection((host, port), timeout=10) as onward:
        reply(connection, 0)
        relay(connection, onward)


threading.Thread(target=serve, args=(exit_hop, exit_handle), daemon=True).start()
threading.Thread(target=serve, args=(first_hop, first_handle), daemon=True).start()

pipes = os.path.join(folder, "run")
os.makedirs(pipes)
endpoints = os.path.join(folder, "endpoints.json")
with open(endpoints, "w") as f:
    json.dump({"registry_root": os.path.join(folder, "registry"), "pipe_dir": pipes, "https_port": free_port(),
               "tls_ca_file": cert}, f)
ENV = dict(os.environ, TARVEL_TEST_ENDPOINTS=endpoints, HOME=os.path.join(folder, "home"))
for name in ("APPDATA", "LOCALAPPDATA", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"):
    ENV.pop(name, None)


def start_core(program, port, controller):
    """The stand-in core copied as `program`, with its data folder named after the program
    family, waited for until its controller answers."""
    data = os.path.join(folder, program + "-data")
    os.makedirs(data)
    config = os.path.join(data, "config.yaml")
    with open(config, "w") as f:
        f.write("\n".join([
            "listeners:", f"  - {{name: mixed, type: mixed, port: {port}}}",
            f"external-controller: 127.0.0.1:{controller}", "secret: s", "mode: rule",
            "proxies:",
            f"  - {{name: a, type: socks5, server: 127.0.0.1, port: {EXIT}, dialer-proxy: b}}",
            f"  - {{name: b, type: socks5, server: 127.0.0.1, port: {FIRST}}}",
            "proxy-groups:", "  - {name: Proxy, type: select, proxies: [a]}",
            "rules:", "  - DOMAIN-SUFFIX,alpha.test,Proxy", "  - PROCESS-NAME,Chrome.exe,Proxy",
            "  - PROCESS-NAME,chrome.exe,DIRECT", "  - MATCH,Proxy", ""]))
    binary = os.path.join(folder, program + "-bin", program)
    os.makedirs(os.path.dirname(binary))
    shutil.copy(os.path.join(STAGE, "core", "mihomo"), binary)
    process = subprocess.Popen([binary, "-d", data, "-f", config], env=ENV, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            request = urllib.request.Request(f"http://127.0.0.1:{controller}/version",
                                             headers={"Authorization": "Bearer s"})
            urllib.request.urlopen(request, timeout=1).read()
            return process
        except OSError:
            time.sleep(0.05)
    check(False, f"{program} started")
    return process


for program, client in (("verge-mihomo", "Clash Verge"), ("mihomo", "Mihomo")):
    port = free_port()
    core = start_core(program, port, free_port())
    drive = None
    try:
        done = subprocess.run([PLATFORM, "inet", "write",
                               json.dumps({"ProxyEnable": [1, 4], "ProxyServer": [f"127.0.0.1:{port}", 1]})],
                              capture_output=True, env=ENV, timeout=60)
        check(done.returncode == 0, f"inet write: {done.stderr}")
        target = os.path.join(folder, f"{program}.yaml")
        drive = Drive(stand_ins={"seed": {"shell": True}, "save_file_dialog": {"value": target}},
                      settings={"nodes": {}, "routes": [], "proxy_controller_access": True},
                      env={"TARVEL_TEST_ENDPOINTS": endpoints}, options=[o for n in REAL for o in ("--real-slot", n)])

        refused = drive.action("export_template", {"source": "proxy"})
        check(refused.get("error") == "请先授权读取代理软件的分流规则，并完成一次检索。", f"{client} before a trace: {refused}")

        trace = drive.action("network_trace", {})
        owner = trace.get("value", {}).get("proxy", {}).get("owner", {})
        live = owner.get("live", {})
        check(owner.get("pid") == core.pid and owner.get("client") == client, f"{client} owner: {owner}")
        check(live.get("ok") is True and live.get("client") == client and live.get("match") == "Proxy",
              f"{client} reading: {live}")
        check("proxies" not in live and "proxies" not in json.dumps(trace), f"{client} proxies stay off the page")

        probe = drive.action("route_probe", {"domains": HOSTS})
        results = probe.get("value", {}).get("results", [])
        check([(r.get("host"), r.get("route"), r.get("clash", {}).get("rule")) for r in results] ==
              [("alpha.test", "proxy", "DomainSuffix"), ("www.beta.test", "proxy", "Match")],
              f"{client} probe: {probe}")

        exported = drive.action("export_template", {"source": "proxy"})
        check(exported.get("value", {}).get("detail") == f"网络模板已导出（1 条链路、2 条分流规则）：{target}",
              f"{client} export: {exported}")
        with open(target, encoding="utf-8") as f:
            written = yaml.safe_load(f.read())
        routes = written.get("routes", [])
        check([(r.get("name"), r.get("port"), r.get("chain")) for r in routes] == [("Proxy · a", 7901, ["b", "a"])],
              f"{client} cloned routes: {routes}")
        proxies = {p.get("name"): p for p in written.get("proxies", [])}
        check(sorted(proxies) == ["a", "b"] and proxies["a"].get("port") == EXIT and proxies["b"].get("port") == FIRST
              and "dialer-proxy" not in proxies["a"], f"{client} the program's proxies: {written.get('proxies')}")
        smart = written.get("smart-routing", {})
        route = "Proxy · a"
        check(smart.get("default") == route and smart.get("rules") ==
              [{"kind": "DOMAIN-SUFFIX", "value": "alpha.test", "target": route},
               {"kind": "DOMAIN-SUFFIX", "value": "beta.test", "target": route}], f"{client} smart routing: {smart}")
        check(written.get("bindings") == [{"name": "Chrome.exe", "process": "Chrome.exe", "kind": "name",
                                           "route": route}], f"{client} bindings: {written.get('bindings')}")
        check(written.get("source") == client and "x-skipped" not in written, f"{client} source: {written}")
    finally:
        if drive is not None:
            drive.close()
        core.terminate()
        core.wait(timeout=10)

exit_hop.close()
first_hop.close()
shutil.rmtree(folder, ignore_errors=True)
finish()
print("ok")
