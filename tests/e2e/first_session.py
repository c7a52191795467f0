#!/usr/bin/python3
"""A user's first session in the real window, driven through WebKitGTK's WebDriver by what the
page shows: the staged Tarvel with the staged core, real SOCKS5 nodes, an echo server that
answers the address it saw a connection come from, and beside it the checks' HTTPS IP echo,
which answers a public address for each node's outgoing one.

usage: first_session.py BUILD_DIR OUT_DIR
Runs inside a network namespace whose loopback holds 100.64.7.2 (the echo server) and
100.64.7.3 and 100.64.7.4 (the two nodes' outgoing addresses), on an X display with a session
bus. Each step leaves OUT_DIR/<step>.png; a failing step also leaves the page's text, Tarvel's
log and the core log there, named after it.
"""
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver, WebDriverError  # noqa: E402

BUILD, OUT = sys.argv[1:3]
STAGE = os.path.join(BUILD, "stage")
TARVEL = os.path.join(STAGE, "Tarvel")
PLATFORM_TOOL = os.path.join(STAGE, "tools", "tarvel-platform")
ECHO_HOST = "100.64.7.2"
EXITS = ("100.64.7.3", "100.64.7.4")
# The public address the HTTPS IP echo reports for each node's outgoing address.
PUBLIC = {"100.64.7.3": "8.8.7.3", "100.64.7.4": "8.8.7.4"}
# The country the geolocation lookup and Chrome's variations server report for every exit.
COUNTRY = "US"
# The user's own proxy setting before Tarvel ever ran.
ORIGINAL = {"ProxyEnable": [0, 4], "ProxyServer": ["corp.example:8080", 1],
            "ProxyOverride": ["<local>;*.corp.example", 1], "AutoConfigURL": None}
RESTARTED = "，内核已重新启动；正在使用的应用可能需要重连。"
SUBSCRIPTION_NODE = "订阅节点 1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


def listens(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Echo(http.server.BaseHTTPRequestHandler):
    """Answers every request with the peer address it came from, except the delay checks'
    /generate_204 and the subscription at /sub.yaml (Echo.subscription, set by the session)."""
    subscription = b""

    def do_GET(self):
        if self.path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = Echo.subscription if self.path == "/sub.yaml" else self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# The Claude Code program the client download fetches.
CLAUDE_CODE = b"MZ" + b"claude code " * 1000


class PublicEcho(http.server.BaseHTTPRequestHandler):
    """The checks' HTTPS IP echo: the public address of the node a request left by, and the
    peer addresses it answered, for the test to read. It stands in for the geolocation lookup
    too (/geoip, one country for every exit), for Chrome's variations server, which names
    the country it sees in an X-Country header, and for Claude Code's download (/claude-code)."""
    seen = []
    # (peer, path) of each request, for the steps that care which lookup went where.
    asked = []

    def do_GET(self):
        peer = self.client_address[0]
        PublicEcho.seen.append(peer)
        PublicEcho.asked.append((peer, self.path))
        headers = {}
        if self.path == "/claude-code":
            body = CLAUDE_CODE
        elif peer not in PUBLIC:
            body = b""
        elif self.path.startswith("/geoip"):
            body = json.dumps({"ip": PUBLIC[peer], "country_code": COUNTRY}).encode()
        elif self.path.startswith("/chrome-variations/"):
            body, headers = b"seed", {"X-Country": COUNTRY.lower()}
        else:
            body = (PUBLIC[peer] + "\n").encode()
        self.send_response(200 if body else 404)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def public_echo(folder):
    """The HTTPS echo on the echo server's address, with a certificate of its own as the CA."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=tarvel e2e",
                    "-addext", "subjectAltName=IP:" + ECHO_HOST, "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        # The handshake runs on the request's own thread, so a silent client holds up no other.
        def finish_request(self, request, client_address):
            request.settimeout(10)
            try:
                with context.wrap_socket(request, server_side=True) as tls:
                    self.RequestHandlerClass(tls, client_address, self)
            except (OSError, ssl.SSLError):
                pass

    return Server((ECHO_HOST, 0), PublicEcho), cert


# Programs the window must not find on PATH, whatever the tester has installed: Claude Code,
# and the browsers the leak check would drive.
HIDDEN = {"claude", "google-chrome", "chromium", "chromium-browser", "microsoft-edge"}


def shadow_path(root, path):
    """PATH without the hidden programs: a folder that holds one is replaced by a folder of
    links to the rest of its programs."""
    folders = []
    for n, folder in enumerate(f for f in path.split(":") if f):
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        if HIDDEN.isdisjoint(names):
            folders.append(folder)
            continue
        shadow = os.path.join(root, str(n))
        os.makedirs(shadow)
        for name in names:
            if name not in HIDDEN:
                os.symlink(os.path.join(folder, name), os.path.join(shadow, name))
        folders.append(shadow)
    return ":".join(folders)


def node_xpath(label, tag="input"):
    return "//div[@role='dialog']//label[span[normalize-space()='%s']]/%s" % (label, tag)


def button(label, within=""):
    return "%s//button[normalize-space()='%s']" % (within, label)


DIALOG = "//div[@role='dialog']"
NAV = "//nav[@aria-label='页面']"
SWITCH = "//input[@role='switch' and @aria-label='系统代理']"
NODE_ROW = "//main//li[contains(@class,'node-row')][button[normalize-space()='%s']]"
FOOT_MESSAGE = "//footer[contains(@class,'foot')]/span[contains(@class,'foot-message')]"


class Session:
    """The machine the user sits at: data folder, registry, nodes, the driver, Tarvel."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tarvel-e2e-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        # The user's own home stays out of reach: the local Claude step scans and clears it.
        self.user_home = os.path.join(self.root, "user")
        os.makedirs(self.user_home)
        self.endpoints = os.path.join(self.root, "endpoints.json")
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.env["PATH"] = shadow_path(os.path.join(self.root, "path"), os.environ.get("PATH", ""))
        self.env.update(TARVEL_TEST_ENDPOINTS=self.endpoints, HOME=self.user_home, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                        NO_AT_BRIDGE="1")
        self.procs = []
        self.driver = Driver(0)
        self.echo = http.server.ThreadingHTTPServer((ECHO_HOST, 0), Echo)
        self.echo_port = self.echo.server_address[1]
        threading.Thread(target=self.echo.serve_forever, daemon=True).start()
        self.public, ca = public_echo(self.root)
        threading.Thread(target=self.public.serve_forever, daemon=True).start()
        public_port = self.public.server_address[1]
        # The checks' outside lookups: the delay target on the echo server, the IP echo over HTTPS.
        delay = "http://%s:%d/generate_204" % (ECHO_HOST, self.echo_port)
        with open(self.endpoints, "w") as f:
            json.dump({"registry_root": os.path.join(self.root, "registry"), "probe_urls": [delay, delay],
                       "delay_target": delay, "https_port": public_port, "tls_ca_file": ca,
                       "check_hosts": {"echo_v4_a": ECHO_HOST, "echo_v4_b": ECHO_HOST, "geo_a": ECHO_HOST,
                                       "variations": ECHO_HOST},
                       "ip_echo_hosts": ["%s:%d" % (ECHO_HOST, public_port)],
                       # Claude Code pinned as a packager pins it at configure time, so its
                       # download is offered.
                       "client_downloads": {"claude/cli": {
                           "url": "https://%s:%d/claude-code" % (ECHO_HOST, public_port),
                           "sha256": hashlib.sha256(CLAUDE_CODE).hexdigest()}},
                       # No Chrome on this machine, whatever the tester has installed.
                       "chrome_folders": [os.path.join(self.root, "no-chrome", "chrome")]}, f)
        try:
            self.start_peers()
        except BaseException:
            self.close()
            raise

    def start_peers(self):
        self.node_ports = []
        for exit_address in EXITS:
            port = free_port()
            self.spawn(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port), "-b", exit_address])
            self.node_ports.append(port)
        for port in self.node_ports:
            wait_until(lambda: listens(port), "the node on port %d" % port)
        # A subscription of one node, the first node's proxy under another name.
        Echo.subscription = ('proxies:\n  - {name: "%s", type: socks5, server: 127.0.0.1, port: %d}\n'
                             % (SUBSCRIPTION_NODE, self.node_ports[0])).encode()
        self.set_registry(ORIGINAL)
        self.driver_port = free_port()
        self.spawn(["WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % self.driver_port],
                   stderr=open(os.path.join(OUT, "webdriver.log"), "w"))
        self.driver = Driver(self.driver_port)
        wait_until(self.driver.ready, "WebKitWebDriver")

    def spawn(self, args, stderr=subprocess.DEVNULL):
        proc = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=stderr)
        self.procs.append(proc)
        return proc

    # The user's proxy setting, through the platform tool.
    def platform(self, *args):
        done = subprocess.run([PLATFORM_TOOL, *args], env=self.env, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError("tarvel-platform %s: %s %s" % (" ".join(args), done.stdout, done.stderr))
        return done.stdout

    def registry(self):
        return json.loads(self.platform("inet", "read"))

    def set_registry(self, values):
        self.platform("inet", "write", json.dumps(values))

    # Tarvel, started by the driver for a new session.
    def start_tarvel(self):
        self.driver.open(TARVEL, ["--automation", "--home", self.home])
        self.wait_ready()

    def wait_ready(self):
        d = self.driver
        d.find(NAV)
        wait_until(lambda: "正在连接本机桌面服务" not in d.page_text(), "the page to reach the desktop service")

    def tarvel_pids(self):
        return self.pids(lambda argv: argv[0] == TARVEL and self.home in argv)

    def core_pids(self):
        return self.pids(lambda argv: argv[0].endswith("/core/mihomo") and any(self.home in a for a in argv))

    @staticmethod
    def pids(match):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
                with open("/proc/%s/stat" % entry) as f:
                    zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                continue
            if argv and not zombie and match(argv):
                found.append(int(entry))
        return found

    def fetch(self, route_port, target_port=None):
        """What the echo server answers through the route's local port (curl's output)."""
        url = "http://%s:%d/" % (ECHO_HOST, target_port or self.echo_port)
        done = subprocess.run(["curl", "-s", "--max-time", "10", "-x", "http://127.0.0.1:%d" % route_port, url],
                              env=self.env, capture_output=True, text=True, timeout=30)
        return done.stdout

    def save_failure(self, step):
        try:
            text = self.driver.page_text() if self.driver.session else "(no session)"
        except Exception as e:  # the window may be gone with the failure
            text = "(the page's text could not be read: %s)" % e
        with open(os.path.join(OUT, step + "-page.txt"), "w", encoding="utf-8") as f:
            f.write(text)
        print("  the page's text: %s" % " ".join(text.split())[:600], flush=True)
        # A bare "unknown error" is the driver's answer when the browser ends during a command.
        pids = self.tarvel_pids()
        print("  Tarvel %s" % ("runs as %s" % pids if pids else "is not running"), flush=True)
        for name in ("tarvel.log", "core.log"):
            source = os.path.join(self.home, "logs", name)
            if os.path.exists(source):
                shutil.copy(source, os.path.join(OUT, "%s-%s" % (step, name)))
        # The end of Tarvel's log and the driver's, for a run whose files are not kept.
        for source in (os.path.join(self.home, "logs", "tarvel.log"), os.path.join(OUT, "webdriver.log")):
            if os.path.exists(source):
                with open(source, encoding="utf-8", errors="replace") as f:
                    lines = f.readlines()
                # A crash's record (its message and the first frames) even where more follows it.
                crash = [i for i, line in enumerate(lines) if "未处理的异常" in line]
                parts = [("Tarvel's record of a crash", lines[crash[-1]:crash[-1] + 25])] if crash else []
                for title, shown in parts + [("the last lines", lines[-15:])]:
                    print("  %s in %s:" % (title, os.path.basename(source)), flush=True)
                    for line in shown:
                        print("    " + line.rstrip(), flush=True)
        try:
            if self.driver.session:
                self.driver.screenshot(os.path.join(OUT, step + "-failed.png"))
        except Exception:
            pass

    def close(self):
        self.driver.close()
        for pid in self.tarvel_pids() + self.core_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.echo.shutdown()
        self.public.shutdown()
        shutil.rmtree(self.root, ignore_errors=True)


def go(d, title):
    d.click("%s/button[starts-with(normalize-space(), '%s')]" % (NAV, title))
    d.find("//header[contains(@class,'topbar')]/h1[normalize-space()='%s']" % title)


def shot(s, step):
    s.driver.next_frame()
    s.driver.screenshot(os.path.join(OUT, step + ".png"))


# The steps, in the order a user takes them; each leaves what the next one needs in `state`.

def first_start(s, state):
    s.start_tarvel()
    d = s.driver
    # The built-in node counts as a usable one, so the guide's open step is the first route.
    d.find("//section[@aria-label='使用引导']//li[contains(@class,'current') and normalize-space()='2. 建立链路']")
    d.find("//*[normalize-space()='还没有链路。']")
    assert not d.checked(SWITCH), "the system proxy switch is on"
    shot(s, "1-first-start")


def add_nodes(s, state):
    d = s.driver
    go(d, "代理")
    state["nodes"] = ["node-a", "node-b"]
    for name, port in zip(state["nodes"], s.node_ports):
        d.click(button("添加节点"))
        d.find(DIALOG + "//h2[normalize-space()='添加节点']")
        d.type(node_xpath("名称"), name)
        d.click(node_xpath("类型", "select/option[@value='socks5']"))
        d.type(node_xpath("服务器"), "127.0.0.1")
        d.type(node_xpath("端口"), str(port))
        d.click(button("保存", DIALOG))
        d.gone(DIALOG)
        d.find("//main//*[normalize-space()='%s']" % name)
    shot(s, "2-two-nodes")


def test_node(s, state):
    d = s.driver
    # The editor's test runs the node on a temporary core and judges its exit, as the IP echo
    # reports it, against the expected address typed in; closing the editor keeps nothing.
    d.click("//main//button[@aria-label='节点菜单 node-a']")
    d.click("//main//button[@role='menuitem' and normalize-space()='编辑']")
    d.find(DIALOG + "//h2[normalize-space()='编辑节点']")
    result = DIALOG + "//p[normalize-space()='%s']"
    # Typing goes on after what is there: the second case expects 8.8.7.39.
    for typed, edited, shown in [(PUBLIC[EXITS[0]], None, "连接正常 · 出口符合预期"),
                                 ("9", "配置已更改，请重新测试。", "连接正常 · 出口与预期不符")]:
        d.type(node_xpath("预期公网 IP"), typed)
        if edited:
            d.find(result % edited)
        d.click(button("测试", DIALOG))
        d.find(result % shown, timeout=60)
    shot(s, "2-node-tested")
    d.click(DIALOG + "//button[@aria-label='关闭']")
    d.gone(DIALOG)


def build_route(s, state):
    d = s.driver
    go(d, "网络总览")
    d.click(button("创建链路"))
    d.find(DIALOG + "//h2[normalize-space()='新建链路']")
    state["route"] = "route-1"
    d.type(node_xpath("名称"), state["route"])
    state["port"] = int(d.value(node_xpath("端口")))
    d.click(node_xpath("出口", "select/option[@value='node:node-a']"))
    d.click(button("保存链路", DIALOG))
    d.gone(DIALOG)
    d.find("//main//tr[td[normalize-space()='route-1'] and td[normalize-space()='127.0.0.1:%d']]" % state["port"])
    shot(s, "3-route-saved")


def start_route(s, state):
    d = s.driver
    # What the IP echo saw before (the node test) says nothing of the route's own check.
    PublicEcho.seen.clear()
    # The guide's next step starts the user's route and points the system proxy at it.
    d.click("//section[@aria-label='使用引导']" + button("开启系统代理"))
    wait_until(lambda: d.checked(SWITCH), "the system proxy switch to show the route running", timeout=60)
    wait_until(lambda: listens(state["port"]), "the route's port to listen")
    assert s.core_pids(), "no core process runs for this data folder"
    seen = wait_until(lambda: s.fetch(state["port"]), "an answer through the route")
    assert seen == EXITS[0], "the echo server saw %r" % seen
    # The system proxy points at the running core, and what goes through it leaves by the route.
    applied = s.registry()
    assert applied["ProxyEnable"] == [1, 4] and applied["ProxyServer"][0].startswith("127.0.0.1:"), applied
    state["proxy_port"] = int(applied["ProxyServer"][0].rsplit(":", 1)[1])
    seen = s.fetch(state["proxy_port"])
    assert seen == EXITS[0], "through the system proxy the echo server saw %r" % seen
    shot(s, "4-route-started")


def route_checked(s, state):
    d = s.driver
    # The overview checks the running route by itself: the delay through the core to the
    # echo server's /generate_204, the exit through the route to the HTTPS IP echo.
    # The expected address the node test typed was never saved.
    d.find("//main//tr[td[normalize-space()='route-1'] and td[normalize-space()='未设预期 IP']]"
           "/td/span[contains(@class,'tone-ok') and normalize-space()='正常']", timeout=60)
    assert EXITS[0] in PublicEcho.seen, "the check never asked the IP echo through node-a: %r" % PublicEcho.seen
    assert "检测未完成" not in d.page_text(), "the page says the check did not finish"
    shot(s, "4-route-checked")


def exit_stability(s, state):
    d = s.driver
    # Three samples of each node's exit, 15 s apart: both nodes kept theirs, and that address
    # is offered as the node's stable exit.
    go(d, "代理")
    d.click(button("检测稳定 IP"))
    for name, exit_address in zip(state["nodes"], EXITS):
        d.find(NODE_ROW % name + "/span[contains(@class,'tag') and normalize-space()='IP 稳定']", timeout=120)
        d.find(NODE_ROW % name + "/button[contains(@class,'tag') and normalize-space()='%s']" % PUBLIC[exit_address])
    d.find(button("检测稳定 IP"))
    shot(s, "9-exits-stable")


def open_tunnel(port, host, target):
    """A connection through the route's port to the echo server, left open like an app's."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, target, host, target)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(1024)
        if not chunk:
            raise AssertionError("the route closed the tunnel at once: %r" % head)
        head += chunk
    assert head.split(b" ")[1] == b"200", head
    return conn


def closed(conn):
    conn.settimeout(0.2)
    try:
        return conn.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def switch_exit(s, state):
    d = s.driver
    # Route monitoring checks the route right after a restart, and its outcome takes the status
    # line over; the user turns it off in the settings to read what the save said.
    go(d, "设置")
    monitor = "//label[contains(normalize-space(), '链路监控')]/input"
    d.click(monitor)
    wait_until(lambda: not d.checked(monitor), "route monitoring to be off")
    tunnel = open_tunnel(state["port"], ECHO_HOST, s.echo_port)
    try:
        go(d, "应用出口")
        d.click("//main//li[starts-with(normalize-space(), 'route-1 · 127.0.0.1:%d')]%s" % (state["port"], button("编辑")))
        d.find(DIALOG + "//h2[normalize-space()='编辑链路']")
        d.click(node_xpath("出口", "select/option[@value='node:node-b']"))
        d.click(button("保存链路", DIALOG))
        d.gone(DIALOG)
        message = wait_until(lambda: (lambda m: m if m.endswith(RESTARTED) else None)(d.present_text(FOOT_MESSAGE)),
                             "the restart message", timeout=60)
        print("  status message: " + message, flush=True)
        # The restart ends the connections the old core carried.
        wait_until(lambda: closed(tunnel), "the open connection to end with the old core")
    finally:
        tunnel.close()
    wait_until(lambda: listens(state["port"]), "the route's port to listen again")
    seen = wait_until(lambda: s.fetch(state["port"]), "an answer through the switched route")
    assert seen == EXITS[1], "the echo server saw %r after the switch" % seen
    shot(s, "5-exit-switched")


def read_logs(s, state):
    d = s.driver
    # Two connections the node cannot make, a second apart: the core logs each as an error
    # naming its target.
    refused = []
    for _ in range(2):
        refused.append(free_port())
        s.fetch(state["port"], target_port=refused[-1])
        time.sleep(1.1)
    go(d, "连接与日志")
    d.click("//button[@role='tab' and normalize-space()='运行日志']")
    entry = "//ol[contains(@class,'log-list')]/li"
    reason = "[strong[contains(@class,'reason') and normalize-space()='连接被拒绝 · %s:%d']]"
    d.find(entry + reason % (ECHO_HOST, refused[-1]), timeout=30)
    heads = [text.split("\n")[0] for text in d.texts(entry)]
    print("  newest entries: " + json.dumps(heads[:3], ensure_ascii=False), flush=True)
    times = [h[:19] for h in heads]
    for head, when in zip(heads, times):
        assert when[4] == "-" and when[10] == " " and when[13] == ":" and head[19] == " ", "no time: %r" % head
    assert times == sorted(times, reverse=True), "entries not newest first: %r" % times
    positions = [next(i for i, h in enumerate(heads) if "· %s:%d " % (ECHO_HOST, port) in h) for port in refused]
    assert positions[1] < positions[0], "the later failure is not above the earlier one: %r" % heads
    assert "error: " in heads[positions[1]], heads[positions[1]]
    shot(s, "8-core-log")


def proxy_and_quit(s, state):
    d = s.driver
    go(d, "网络总览")
    # Off from the top bar gives the user's values back and stops the route; on again points
    # the system proxy at it.
    d.click(SWITCH)
    wait_until(lambda: not d.checked(SWITCH), "the system proxy switch to go off", timeout=60)
    wait_until(lambda: s.registry() == ORIGINAL, "the original values after switching off")
    d.click(SWITCH)
    wait_until(lambda: d.checked(SWITCH), "the system proxy switch to go on", timeout=60)
    applied = wait_until(lambda: (lambda r: r if r != ORIGINAL else None)(s.registry()), "the proxy setting")
    print("  proxy setting: " + json.dumps(applied), flush=True)
    assert applied["ProxyEnable"] == [1, 4], applied
    assert applied["ProxyServer"][0] == "127.0.0.1:%d" % state["proxy_port"], applied
    seen = s.fetch(state["proxy_port"])
    assert seen == EXITS[1], "through the system proxy the echo server saw %r" % seen
    shot(s, "6-system-proxy-on")
    quit_from_page(s)
    assert s.registry() == ORIGINAL, "after quitting: %r" % s.registry()


def local_claude(s, state):
    """A Claude-3p data folder in the session's data home is found by the page's scan and
    cleared into that home's trash."""
    d = s.driver
    folder = os.path.join(s.env["XDG_DATA_HOME"], "Claude-3p")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "state.json"), "w") as f:
        f.write("{}")
    # The page scans as it opens.
    go(d, "环境清理")
    box = "//main//input[@type='checkbox' and @aria-label='桌面端 · Claude-3p 数据目录']"
    d.find(box + "[not(@disabled)]", timeout=60)
    d.click(box)
    d.click(button("一键清除 (1)"))
    d.click(button("清除 1 项", DIALOG))
    wait_until(lambda: "已清除 1 项，文件已移到回收站。" in d.page_text(), "the clean-up's message", timeout=60)
    trashed = os.path.join(s.env["XDG_DATA_HOME"], "Trash", "files", "Claude-3p", "state.json")
    assert os.path.exists(trashed) and not os.path.exists(folder), "the folder went to the trash"
    shot(s, "10-local-claude")


def settled(d, timeout=30):
    """Returns once the top bar no longer says an action is being carried out."""
    d.gone("//header[contains(@class,'topbar')]/span[contains(@class,'working')]", timeout=timeout)


def card(title):
    return "//main//section[contains(@class,'card')][header/h2[normalize-space()='%s']]" % title


def check_client_in_cli_mode(d, client):
    """Sets the client's launch mode to its command line and starts its check; the check's panel."""
    go(d, "应用出口")
    mode = "//main//select[@aria-label='%s 启动方式']" % client
    d.click(mode + "/option[@value='cli']")
    wait_until(lambda: d.value(mode) == "cli", "the command-line mode to be saved")
    go(d, "出口检测")
    panel = card("客户端启动检查")
    d.click(button("检测并启动 %s" % client, panel))
    return panel


def client_check(s, state):
    """Claude in its command-line mode, with no Claude Code anywhere the window looks: the
    check names the missing program and offers its download, which then fetches it."""
    d = s.driver
    panel = check_client_in_cli_mode(d, "Claude")
    # The download is offered at once, in the command-line form.
    d.find(DIALOG + "//h2[normalize-space()='下载 Claude']", timeout=30)
    d.find(DIALOG + button("下载 CLI"))
    d.find(panel + "//p[normalize-space()='Claude · 未安装']")
    item = panel + "//li[starts-with(normalize-space(), '本机安装：')]"
    assert d.text(item).startswith("本机安装：未通过 未检测到 Claude Code。"), "the failing item reads %r" % d.text(item)
    fix = d.text(item + "/div[contains(@class,'item-fix')]")
    assert fix == "建议：从官网下载并安装后重新检测。", "the failing item's advice reads %r" % fix
    assert not d.shown(panel + "//li[starts-with(normalize-space(), '检测链路：')]"), "the check went on past the missing program"
    d.scroll_to(panel)
    settled(d)
    shot(s, "11-client-check")
    # The download puts the verified program where the command-line mode starts it.
    d.click(DIALOG + button("下载 CLI"))
    program = os.path.join(s.home, "clients", "claude.exe")
    result = d.text(DIALOG + "//p[@role='status']", timeout=60)
    assert result == "已下载到 %s。现在可以从 Tarvel 启动 CLI。" % program, "the download reads %r" % result
    assert open(program, "rb").read() == CLAUDE_CODE, "the downloaded program differs"
    settled(d)
    shot(s, "11-client-downloaded")
    d.click(DIALOG + "//button[@aria-label='关闭']")
    d.gone(DIALOG)


def client_advice(s, state):
    """ChatGPT in its command-line mode, whose installer this build holds no digest for: no
    download is offered, and the failing item says why and what to do instead, once."""
    d = s.driver
    panel = check_client_in_cli_mode(d, "ChatGPT")
    d.find(panel + "//p[normalize-space()='ChatGPT · 未安装']", timeout=30)
    advice = "此版本未内置 Codex CLI 安装包的 SHA-256，无法自动安装；请按官方说明安装后重新检测。"
    item = panel + "//li[starts-with(normalize-space(), '本机安装：')]"
    assert d.text(item).startswith("本机安装：未通过 未检测到 Codex CLI。"), "the failing item reads %r" % d.text(item)
    fix = d.text(item + "/div[contains(@class,'item-fix')]")
    assert fix == "建议：" + advice, "the failing item's advice reads %r" % fix
    assert d.text(panel).count(advice) == 1, "the report's summary repeats the advice: %r" % d.text(panel)
    assert not d.shown(DIALOG), "a download was offered without its digest"
    d.find(panel + button("处理并重新检测"))
    d.scroll_to(panel)
    settled(d)
    shot(s, "11-client-advice")


def chrome_region(s, state):
    """The Chrome region check on the running route, with no Chrome installed: the exit's
    country and the variations server's answer both come through the route, and with no Chrome
    session to compare, the page says the region is not set up yet."""
    d = s.driver
    go(d, "出口检测")
    region = card("Chrome 地区")
    d.find(region + "/p[normalize-space()='未检测']")
    PublicEcho.asked.clear()
    d.click(button("检测 Chrome 地区", region))
    d.find(region + "/p[normalize-space()='尚未配置启动地区']", timeout=30)
    asked = list(PublicEcho.asked)
    assert (EXITS[1], "/geoip") in asked, "the exit's country was not asked through node-b: %r" % asked
    assert any(peer == EXITS[1] and path.startswith("/chrome-variations/") for peer, path in asked), \
        "the variations server was not asked through node-b: %r" % asked
    settled(d)
    # The route carried the checks' traffic: the panel's rates and totals read in whole bytes
    # below 1 KB, as a user reads them.
    traffic = d.text("//section[@aria-label='流量']")
    assert re.search(r"↑ \S+ \S?B/s", traffic), traffic
    assert not re.search(r"\d\.\d+ B\b", traffic), "a byte figure with a fraction: %r" % traffic
    shot(s, "12-chrome-region")


def browser_check(s, state):
    """The leak check on the running route, with no browser on PATH for it to drive: the page
    says which browsers it needs."""
    d = s.driver
    go(d, "出口检测")
    leak = card("浏览器泄漏检测")
    d.find(leak + "/p[normalize-space()='未检测']")
    d.click(button("全部检测", "//main//section[@aria-label='检测链路']"))
    d.find(leak + "/p[normalize-space()='链路浏览器检测需要安装 Chrome、Edge 或 Chromium。']", timeout=30)
    d.find(button("重新检测", leak))
    settled(d, timeout=60)
    d.find(leak + "/p[normalize-space()='链路浏览器检测需要安装 Chrome、Edge 或 Chromium。']")
    # The combined run fills the other cards from its own report too: the exit node-b leaves by,
    # with the place the lookup gives beside it.
    exit_ip = PUBLIC[EXITS[1]]
    d.find(card("出口 IP") + "/p[normalize-space()='%s' or starts-with(normalize-space(), '%s · ')]" % (exit_ip, exit_ip))
    d.scroll_to(leak)
    shot(s, "13-browser-check")


def subscription_node_roles(s, state):
    """A subscription node is put into a group of the user's and given the front role from its
    menu; the subscription is removed again, so the local nodes are the node list's source."""
    d = s.driver
    go(d, "网络总览")
    d.click("//main//button[@role='tab' and starts-with(normalize-space(), '订阅')]")
    d.click(button("添加订阅", card("订阅")))
    d.find(DIALOG + "//h2[normalize-space()='添加代理订阅']")
    d.type(node_xpath("名称"), "e2e 订阅")
    d.type(node_xpath("订阅地址"), "http://%s:%d/sub.yaml" % (ECHO_HOST, s.echo_port))
    d.click(button("下载并导入", DIALOG))
    d.gone(DIALOG, timeout=60)
    d.find(card("订阅") + "//strong[normalize-space()='e2e 订阅']")
    go(d, "代理")
    d.find(card("订阅节点") + NODE_ROW.replace("//main", "") % SUBSCRIPTION_NODE)
    d.click(button("新建分组"))
    d.find(DIALOG + "//h2[normalize-space()='新建分组']")
    d.type(node_xpath("名称"), "e2e 分组")
    d.click(button("保存", DIALOG))
    d.gone(DIALOG)
    d.find(card("e2e 分组"))
    menu = NODE_ROW % SUBSCRIPTION_NODE + "//button[starts-with(@aria-label, '节点菜单 ')]"
    item = "//main//button[@role='menuitem' and normalize-space()='%s']"
    d.click(menu)
    d.click(item % "加入分组「e2e 分组」")
    d.find(card("e2e 分组") + NODE_ROW.replace("//main", "") % SUBSCRIPTION_NODE, timeout=30)
    d.click(menu)
    d.click(item % "设为前置网络")
    d.find(card("前置网络") + NODE_ROW.replace("//main", "") % SUBSCRIPTION_NODE, timeout=30)
    d.scroll_to(card("前置网络"))
    settled(d)
    shot(s, "15-subscription-node-front")
    go(d, "网络总览")
    d.click("//main//button[@role='tab' and starts-with(normalize-space(), '订阅')]")
    d.click(button("移除", card("订阅")))
    d.click(button("移除", DIALOG))
    d.find("//main//*[normalize-space()='还没有订阅。']", timeout=60)


def exit_monitor(s, state):
    """The exit monitor on the running route after the combined check: its own route selector
    marks the route the system proxy uses, and its repairs panel offers the browser check."""
    d = s.driver
    go(d, "出口检测")
    d.click(button("展开环境与出口诊断"))
    monitor = "//main//section[@aria-label='出口安全监控']"
    d.find(monitor + "//label[span[normalize-space()='查看链路核验']]/select/option[normalize-space()='%s · %d（当前）']"
           % (state["route"], state["port"]), timeout=30)
    repairs = monitor + "//div[@role='group' and @aria-label='修复']"
    d.find(repairs + "/h3[normalize-space()='修复 0']")
    d.find(button("检测浏览器", repairs) + "[not(@disabled)]")
    d.find(monitor + "//span[starts-with(normalize-space(), '检测于 ')]")
    d.scroll_to(repairs)
    settled(d)
    shot(s, "14-exit-monitor-repairs")


def ready_release(s, state):
    """A new program file in place of the running one: the restart prompt, declined, and the
    ready release still offered in the settings."""
    d = s.driver
    before = os.stat(TARVEL)
    try:
        os.utime(TARVEL, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000_000))
        prompt = "//div[@role='dialog'][.//h2[normalize-space()='发现新版本']]"
        d.find(prompt + "//p[normalize-space()='现在重启 Tarvel 以应用更新？']", timeout=30)
        d.click(button("取消", prompt))
        d.gone(prompt)
        go(d, "设置")
        ready = card("软件更新") + "//div[contains(@class,'ready-release')]"
        d.find(ready + "/strong[normalize-space()='本机新版已就绪']")
        d.find(button("重启以更新", ready))
        d.scroll_to(ready)
        shot(s, "16-ready-release")
    finally:
        os.utime(TARVEL, ns=(before.st_atime_ns, before.st_mtime_ns))
    d.gone(card("软件更新") + "//div[contains(@class,'ready-release')]", timeout=30)


def quit_from_page(s):
    d = s.driver
    pids = s.tarvel_pids()
    go(d, "设置")
    d.click(button("退出程序"))
    try:
        d.click(DIALOG + button("退出"))
    except WebDriverError:
        pass  # the window may be gone before the click is answered
    wait_until(lambda: not any(p in s.tarvel_pids() for p in pids), "Tarvel to end", timeout=60)
    s.driver.close()
    wait_until(lambda: not s.core_pids(), "no core to be left", timeout=15)


def kill_and_start_again(s, state):
    s.start_tarvel()
    d = s.driver
    d.click(SWITCH)
    wait_until(lambda: d.checked(SWITCH), "the system proxy switch to go on", timeout=60)
    wait_until(lambda: s.registry() != ORIGINAL, "the proxy setting")
    for pid in s.tarvel_pids():
        os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not s.tarvel_pids(), "the killed Tarvel to be gone")
    s.driver.close()
    assert s.registry() != ORIGINAL, "nothing was left to give back"
    s.start_tarvel()
    # The session is answered only once the window exists, so the values were back before it.
    assert s.registry() == ORIGINAL, "after the start that followed the kill: %r" % s.registry()
    d.find("//main//tr[td[normalize-space()='route-1'] and td[normalize-space()='127.0.0.1:%d'] and td[normalize-space()='未启动']]"
           % state["port"])
    assert not d.checked(SWITCH), "a plain start switched the system proxy on"
    assert not listens(state["port"]), "a plain start started the route"
    d.click(SWITCH)
    wait_until(lambda: d.checked(SWITCH), "the system proxy switch to go on", timeout=60)
    wait_until(lambda: listens(state["port"]), "the route's port to listen")
    seen = wait_until(lambda: s.fetch(state["port"]), "an answer through the route")
    assert seen == EXITS[1], "the echo server saw %r after the new start" % seen
    # The stable exits were saved with the nodes, not only shown.
    go(d, "代理")
    for name, exit_address in zip(state["nodes"], EXITS):
        d.find(NODE_ROW % name + "/button[contains(@class,'tag') and normalize-space()='%s']" % PUBLIC[exit_address])
    shot(s, "7-started-again")
    quit_from_page(s)
    assert s.registry() == ORIGINAL, "after the last quit: %r" % s.registry()


def release_refuses_automation(s, state):
    """A Release tree beside this one, when it was built: its Tarvel starts as usual with
    --automation, and no WebDriver session can be had on it. It holds no test hooks, so it
    passes the session's endpoints file by; a start to the page's ready record reaches none
    of the stand-ins, and its registry and data stay in the session's own folders."""
    release = os.path.join(BUILD, "release", "stage", "Tarvel")
    home = os.path.join(s.root, "release-home")
    driver = Driver(s.driver_port)
    started = time.monotonic()
    try:
        driver.open(release, ["--automation", "--home", home], timeout=15)
    except Exception as e:  # refused or never answered
        print("  no session on the Release build (%.0f s): %s" % (time.monotonic() - started, e), flush=True)
    else:
        driver.close()
        raise AssertionError("the Release build handed its window to WebDriver")
    record = os.path.join(home, "run", "desktop-ui.json")
    pids = s.pids(lambda argv: argv[0] == release and home in argv)
    assert pids, "the Release Tarvel did not keep running"
    ready = wait_until(lambda: os.path.exists(record) and json.load(open(record)), "its page's ready record")
    assert ready["pid"] in pids and ready["ready_version"] == "0.15.45", ready
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not s.pids(lambda argv: argv[0] == release), "the Release Tarvel to end")


STEPS = [
    ("1-first-start", first_start),
    ("2-two-nodes", add_nodes),
    ("2-node-tested", test_node),
    ("3-route-saved", build_route),
    ("4-route-started", start_route),
    ("4-route-checked", route_checked),
    ("5-exit-switched", switch_exit),
    ("8-core-log", read_logs),
    ("9-exits-stable", exit_stability),
    ("10-local-claude", local_claude),
    ("11-client-check", client_check),
    ("11-client-advice", client_advice),
    ("12-chrome-region", chrome_region),
    ("13-browser-check", browser_check),
    ("14-exit-monitor-repairs", exit_monitor),
    ("15-subscription-node-front", subscription_node_roles),
    ("16-ready-release", ready_release),
    ("6-system-proxy-on", proxy_and_quit),
    ("7-started-again", kill_and_start_again),
]
if os.path.exists(os.path.join(BUILD, "release", "stage", "Tarvel")):
    STEPS.append(("release-ignores-automation", release_refuses_automation))


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    session = Session()
    state = {}
    failed = None
    try:
        for name, step in STEPS:
            started = time.monotonic()
            try:
                step(session, state)
            except Exception as e:
                failed = name
                print("step %s FAILED: %s" % (name, e), flush=True)
                # Where in the step: the lines of this session's own files, last call last.
                here = os.path.dirname(os.path.abspath(__file__))
                for frame in traceback.extract_tb(e.__traceback__)[1:]:
                    if os.path.dirname(os.path.abspath(frame.filename)) == here:
                        print("  at %s:%d %s" % (os.path.basename(frame.filename), frame.lineno, frame.line), flush=True)
                session.save_failure(name)
                break
            print("step %s passed (%.1f s)" % (name, time.monotonic() - started), flush=True)
    finally:
        session.close()
    if failed:
        print("the page's text, Tarvel's log and the core log are in %s/%s-*" % (OUT, failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
