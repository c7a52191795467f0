"""The other local proxy program end to end: the stand-in core runs as a copy named
verge-mihomo with its data folder and configuration file, the system proxy is written with
tarvel-platform, and tarvel-import session and tarvel-api drive (with the real slots) find
the owner, its controller, and switch the DNS guard on and off."""

import errno
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

IMPORT, PLATFORM, API, STAGE = sys.argv[1:5]
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "api"))
from api_session import Drive, check, finish  # noqa: E402

Drive.tool = API
REAL = ["proxy_software_finder", "find_system_proxy_owner", "repair_proxy_software_dns", "import_services",
        "fix_dns_guard", "undo_dns_guard"]

folder = tempfile.mkdtemp(prefix="tarvel-proxy-software-")
data = os.path.join(folder, "clash-verge")
os.makedirs(data)
pipes = os.path.join(folder, "run")
os.makedirs(pipes)
registry = os.path.join(folder, "registry")
endpoints = os.path.join(folder, "endpoints.json")
with open(endpoints, "w") as f:
    json.dump({"registry_root": registry, "pipe_dir": pipes}, f)
knobs = os.path.join(folder, "knobs.json")
dump = os.path.join(folder, "dump.txt")
counts = os.path.join(folder, "counts.json")
with open(knobs, "w") as f:
    json.dump({"dump": dump, "counts": counts}, f)
ENV = dict(os.environ, TARVEL_TEST_ENDPOINTS=endpoints, TARVEL_TESTCORE_KNOBS=knobs, HOME=os.path.join(folder, "home"),
           XDG_CONFIG_HOME=os.path.join(folder, "xdg"))
for name in ("APPDATA", "LOCALAPPDATA", "XDG_RUNTIME_DIR"):
    ENV.pop(name, None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


P, C = free_port(), free_port()
CONFIG = os.path.join(data, "config.yaml")


def config_text(secret="s", final="MATCH,Proxy", extra_rule="", pipe=""):
    lines = ["listeners:", f"  - {{name: mixed, type: mixed, port: {P}}}", f"external-controller: 127.0.0.1:{C}", f"secret: {secret}", "mode: rule"]
    if pipe:
        lines.append(f"external-controller-pipe: '{pipe}'")
    lines += ["proxies:", "  - {name: a, type: socks5, server: 127.0.0.1, port: 1}",
              "proxy-groups:", "  - {name: Proxy, type: select, proxies: [a]}",
              "dns:", "  enable: false", "  nameserver:", "    - 223.5.5.5", "# kept with the old block",
              "rules:", "  - DOMAIN-SUFFIX,example.com,Proxy"]
    if extra_rule:
        lines.append(f"  - {extra_rule}")
    lines.append(f"  - {final}")
    return "\r\n".join(lines) + "\r\n"


def write_config(text):
    with open(CONFIG, "w", newline="") as f:
        f.write(text)


def start_core():
    """The core as verge-mihomo, waited for until its controller answers."""
    core = os.path.join(folder, "bin", "verge-mihomo")
    os.makedirs(os.path.dirname(core), exist_ok=True)
    if not os.path.exists(core):
        shutil.copy(os.path.join(STAGE, "core", "mihomo"), core)
    process = subprocess.Popen([core, "-d", data, "-f", CONFIG], env=ENV, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            request = urllib.request.Request(f"http://127.0.0.1:{C}/version", headers={"Authorization": "Bearer s"})
            urllib.request.urlopen(request, timeout=1).read()
            return process
        except OSError:
            time.sleep(0.05)
    check(False, "the core started")
    return process


def session(*commands):
    lines = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in commands)
    done = subprocess.run([IMPORT, "session"], input=lines.encode(), capture_output=True, env=ENV, timeout=120)
    return [json.loads(line) for line in done.stdout.decode().splitlines()]


def inet(values):
    done = subprocess.run([PLATFORM, "inet", "write", json.dumps(values)], capture_output=True, env=ENV, timeout=60)
    check(done.returncode == 0, f"inet write {values}: {done.stderr}")


def running_config():
    with open(dump, encoding="utf-8", newline="") as f:
        return f.read()


def puts():
    with open(counts) as f:
        return json.load(f).get("PUT /configs", 0)


def refused(text):
    return {"ok": False, "code": "action_refused", "error": text}


write_config(config_text())
original = open(CONFIG, "rb").read()
core = start_core()
try:
    # ---- the system proxy owner -------------------------------------------------------------------
    inet({"ProxyEnable": [1, 4], "ProxyServer": [f"127.0.0.1:{P}", 1]})
    owner = {"tarvel": False, "pid": core.pid, "port": P, "process": "verge-mihomo", "client": "Clash Verge"}
    got = session({"op": "find_system_proxy_owner", "settings": {}, "core_running": False})
    check(got == [{"ok": True, "value": owner}], f"the owner: {got}")
    own = {"routes": [{"name": "r", "port": P}]}
    got = session({"op": "find_system_proxy_owner", "settings": own, "core_running": True},
                  {"op": "find_system_proxy_owner", "settings": own, "core_running": False})
    check(got[0]["value"] == {"tarvel": True, "port": P} and got[1]["value"] == owner, f"the own port: {got}")
    ports = session({"op": "listening_ports_of_process", "pid": core.pid, "except": P})[0]["value"]
    check(ports == [C], f"the core's other loopback ports: {ports}")

    # ---- locating the controller ------------------------------------------------------------------
    found = session({"op": "inspect_proxy_software", "owner": owner})
    check(found == [{"ok": True, "value": {"config_path": CONFIG, "pipe": "", "tcp": f"127.0.0.1:{C}", "secret": "s"}}],
          f"located: {found}")
    write_config(config_text(secret="x"))
    got = session({"op": "inspect_proxy_software", "owner": owner})
    check(got == [refused("找到了代理软件，但控制接口未开启或密钥不匹配。")], f"a wrong secret: {got}")

    # ---- the controller client --------------------------------------------------------------------
    software = {"tcp": "127.0.0.1:abc", "secret": "s"}
    got = session({"op": "controller_request", "software": software, "method": "GET", "path": "/version"})
    check(got == [refused("invalid literal for int() with base 10: 'abc'")], f"a bad port: {got}")

    # A refused connection is the system's error; a controller that accepts and never answers
    # runs the read into the system's time-out.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()
    got = session({"op": "controller_request", "software": {"tcp": f"127.0.0.1:{closed_port}"},
                   "method": "GET", "path": "/version"})
    os_refused = f"{os.strerror(errno.ECONNREFUSED)} (os error {errno.ECONNREFUSED})"
    check(got == [{"ok": False, "code": "io_error", "error": os_refused}], f"a refused connection: {got}")
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    got = session({"op": "controller_request", "software": {"tcp": f"127.0.0.1:{silent.getsockname()[1]}"},
                   "method": "GET", "path": "/version", "timeout": 0.5})
    silent.close()
    check(got == [{"ok": False, "code": "timeout", "error": "timed out"}], f"a silent controller: {got}")

    big = socket.socket()
    big.bind(("127.0.0.1", 0))
    big.listen(1)

    def stream():
        client, _ = big.accept()
        client.recv(4096)
        try:
            client.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + b"x" * (17 << 20))
        except OSError:
            pass
        client.close()

    streamer = threading.Thread(target=stream)
    streamer.start()
    got = session({"op": "controller_request", "software": {"tcp": f"127.0.0.1:{big.getsockname()[1]}"},
                   "method": "GET", "path": "/", "timeout": 20})
    streamer.join()
    big.close()
    check(got == [refused("Clash 控制接口响应过大。")], f"a reply over 16 MiB: {got}")

    pipe_path = os.path.join(pipes, "verge-mihomo")
    server = socket.socket(socket.AF_UNIX)
    server.bind(pipe_path)
    server.listen(1)

    def answer_version():
        client, _ = server.accept()
        request = client.recv(4096)
        client.sendall(b"HTTP/1.1 200 OK\r\n\r\n{\"version\": \"pipe\"}")
        client.close()
        answered.append(request)

    answered = []
    answering = threading.Thread(target=answer_version)
    answering.start()
    write_config(config_text(secret="x", pipe="\\\\.\\pipe\\verge-mihomo"))
    got = session({"op": "inspect_proxy_software", "owner": owner})
    answering.join(timeout=10)
    server.close()
    os.unlink(pipe_path)
    check(got == [{"ok": True, "value": {"config_path": CONFIG, "pipe": pipe_path, "tcp": "", "secret": "x"}}],
          f"located over the pipe: {got}")
    check(answered and answered[0].startswith(b"GET /version HTTP/1.1\r\nHost: localhost\r\n"), f"asked: {answered}")

    # ---- the DNS guard on and off -----------------------------------------------------------------
    write_config(config_text())
    original = open(CONFIG, "rb").read()
    options = [o for name in REAL for o in ("--real-slot", name)]
    drive = Drive(settings={"nodes": {}, "routes": []}, env={"TARVEL_TEST_ENDPOINTS": endpoints}, options=options)
    before = puts()
    reply = drive.action("fix_dns", {})
    detail = "已开启 DNS 防护：Clash Verge 的境外域名改经「Proxy」用加密 DNS 解析，Clash Verge 重新生成配置后 Tarvel 会自动重新应用。"
    check(reply.get("value", {}).get("detail") == detail, f"fix_dns: {reply}")
    check(puts() == before + 1, "one PUT")
    given = running_config()
    check(given.count("#Proxy") >= 2 and "https://1.1.1.1/dns-query#Proxy" in given, f"the resolvers: {given}")
    check("# kept with the old block" not in given and given.startswith("listeners:"), "the block was spliced")
    check(open(CONFIG, "rb").read() == original, "config.yaml keeps its bytes")
    with open(os.path.join(drive.data, "settings.json"), encoding="utf-8") as f:
        check(json.load(f).get("dns_guard") is True, "settings.json has dns_guard true")
    guard = drive.ask([0, 0, 0]).get("dns_guard", {})
    check(guard.get("client") == "Clash Verge" and guard.get("group") == "Proxy", f"the snapshot: {guard}")

    reply = drive.action("undo_dns_fix", {})
    check(reply == {"ok": True, "value": {"detail": "已关闭 DNS 防护，Clash Verge 恢复使用它自己的 DNS 设置。"}},
          f"undo_dns_fix: {reply}")
    check(running_config() == original.decode(), "the core was given config.yaml's text again")
    reply = drive.action("undo_dns_fix", {})
    check(reply.get("ok") is False and reply.get("error") == "DNS 防护没有开启。", f"undo again: {reply}")

    # ---- refusals, each with no PUT ---------------------------------------------------------------
    for text, reason in ((config_text(final="MATCH,DIRECT"), "兜底规则不是代理策略组，无法确定让 DNS 经哪个出口解析。"),):
        write_config(text)
        core.terminate()
        core.wait(timeout=10)
        core = start_core()
        before = puts()
        reply = drive.action("fix_dns", {})
        check(reply.get("error") == reason, f"refused: {reply}")
        check(puts() == before, "no PUT")
    write_config(config_text())
    core.terminate()
    core.wait(timeout=10)
    core = start_core()
    write_config(config_text(extra_rule="DOMAIN,a.example,Proxy"))
    before = puts()
    reply = drive.action("fix_dns", {})
    check(reply.get("error") == "代理软件正在运行的配置与配置文件不一致，为避免覆盖其他设置，未做修改。", f"one rule more: {reply}")
    check(puts() == before, "no PUT for one rule more")

    inet({"ProxyEnable": [0, 4]})
    reply = drive.action("fix_dns", {})
    check(reply.get("error") == "系统代理没有指向本机的代理软件，无法自动修复。", f"no system proxy: {reply}")
    check(puts() == before, "no PUT without a system proxy")
    inet({"ProxyEnable": [1, 4], "ProxyServer": ["socks=127.0.0.1:1080", 1]})
    got = session({"op": "find_system_proxy_owner", "settings": {}, "core_running": False})
    check(got == [{"ok": True, "value": None}], f"a SOCKS proxy has no owner: {got}")
    drive.close()

    # The system proxy at the own smart-routing port while the own core runs.
    own = Drive(stand_ins={"find_system_proxy_owner": {"value": {"tarvel": True, "port": 7900}}},
                settings={"nodes": {}, "routes": []}, env={"TARVEL_TEST_ENDPOINTS": endpoints},
                options=["--real-slot", "fix_dns_guard"])
    before = puts()
    reply = own.action("fix_dns", {})
    check(reply.get("error") == "系统代理由 Tarvel 提供。链路已启用内置 DNS；需要接管系统 DNS 时，请开启「应用出口」中的 TUN。",
          f"the own port: {reply}")
    check(puts() == before, "no PUT for the own port")
    own.close()

    # ---- the dns section through the session -----------------------------------------------------
    got = session({"op": "build_dns_section", "dns": None, "group": "A#B", "geosite": False},
                  {"op": "replace_dns_block", "text": "a: 1\r\ndns:\r\n  x: 1\r\nb: 2\r\n", "block": "dns:\n  y: 2\n"})
    check(all(url.endswith("#A%23B") for url in got[0]["value"]["nameserver"]), f"the fragment: {got[0]}")
    check(got[1]["value"] == "a: 1\r\ndns:\n  y: 2\nb: 2\r\n", f"CR LF kept: {got[1]}")

finally:
    core.terminate()
    core.wait(timeout=10)
    shutil.rmtree(folder, ignore_errors=True)
finish()
print("ok")
