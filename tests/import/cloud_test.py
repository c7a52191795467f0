"""Cloud devices end to end over a loopback OpenSSH server: tarvel-import session's SSH
runner, and tarvel-api drive's save, check, sync and status with the real slots."""
import gzip
import hashlib
import http.server
import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

IMPORT_TOOL, API_TOOL = sys.argv[1], sys.argv[2]
HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers", "sshd_harness.py")
REAL = ["--real-slot", "run_ssh", "--real-slot", "load_saved_cloud_device", "--real-slot", "import_services",
        "--real-slot", "save_cloud_device", "--real-slot", "sync_cloud_task"]
USER = pwd.getpwuid(os.getuid()).pw_name
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Server:
    def __init__(self, *options):
        self.dir = tempfile.mkdtemp(prefix="tarvel-sshd-")
        out = subprocess.run([sys.executable, HARNESS, self.dir, *options], capture_output=True, text=True,
                             check=True).stdout
        fields = dict(item.split("=") for item in out.split())
        self.port, self.pid = int(fields["port"]), int(fields["pid"])
        self.endpoints = os.path.join(self.dir, "endpoints.json")
        self.set_endpoints()

    def set_endpoints(self, **members):
        with open(self.endpoints, "w") as f:
            json.dump(dict({"ssh_config": os.path.join(self.dir, "ssh_config")}, **members), f)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def place_core(self):
        shutil.copy(self.path("fake-mihomo"), self.path("bin", "mihomo"))

    def device(self, **changes):
        return dict({"host": "127.0.0.1", "user": USER, "port": self.port, "proxy_port": 7900, "key_file": "",
                     "node": "n1"}, **changes)

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        shutil.rmtree(self.dir, ignore_errors=True)


def env_for(server, home, path=None):
    return dict(os.environ, TARVEL_TEST_ENDPOINTS=server.endpoints, TARVEL_HOME=os.path.join(home, "data"), HOME=home,
                PATH=path if path is not None else os.environ.get("PATH", "/usr/bin:/bin"))


def session(server, commands, path=None):
    with tempfile.TemporaryDirectory() as home:
        lines = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in commands)
        done = subprocess.run([IMPORT_TOOL, "session"], input=lines.encode(), capture_output=True, check=True,
                              env=env_for(server, home, path), timeout=120)
        return [json.loads(line) for line in done.stdout.decode().splitlines() if line]


def drive(server, requests, settings):
    with tempfile.TemporaryDirectory() as home:
        os.makedirs(os.path.join(home, "data"))
        with open(os.path.join(home, "data", "settings.json"), "w") as f:
            json.dump(settings, f, ensure_ascii=False)
        text = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in requests + [{"state": True}])
        done = subprocess.run([API_TOOL, "drive", *REAL], input=text.encode(), capture_output=True,
                              env=env_for(server, home), timeout=300)
        check(done.returncode == 0, f"drive exit {done.returncode}: {done.stderr.decode()}")
        replies = [json.loads(line) for line in done.stdout.decode().splitlines()]
        return replies[:-1], replies[-1]["settings"]


def refused(reply, message):
    return reply.get("ok") is False and reply.get("error") == message


NODES = {"n1": {"type": "socks5", "server": "127.0.0.1", "port": 1}}
SETTINGS = {"nodes": NODES, "routes": []}

# The SSH runner against the real client and server.
server = Server()
try:
    run = lambda device, command, text: {"op": "run_ssh", "device": device, "command": command, "input": text,
                                         "timeout": 40}
    got = session(server, [run(server.device(), "sh -s", "echo '{\"a\":1}'"),
                           run(server.device(), "sh -s", "echo Welcome; echo '{\"a\":1}'")])
    check(got[0] == {"ok": True, "value": {"a": 1}}, f"echo {got[0]}")
    check(got[1] == {"ok": False, "code": "action_refused",
                     "error": "服务器响应无法识别，请确认支持 Python 3 且登录脚本没有额外输出。"}, f"banner {got[1]}")

    with open(server.path("known_hosts")) as f:
        trusted = f.read()
    open(server.path("known_hosts"), "w").close()
    got = session(server, [run(server.device(), "sh -s", "echo '{}'")])
    check(got[0].get("error") == "尚未信任服务器或服务器指纹已变化。请先在终端 SSH 登录并核对指纹，再返回检测。",
          f"unknown host {got[0]}")
    with open(server.path("known_hosts"), "w") as f:
        f.write(trusted)

    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", server.path("other_key")], check=True)
    with open(server.path("ssh_config_plain"), "w") as f:
        f.write(f"Host *\n  UserKnownHostsFile {server.path('known_hosts')}\n  StrictHostKeyChecking yes\n"
                "  IdentityFile /nonexistent/key\n".replace("  IdentityFile /nonexistent/key\n", ""))
    server.set_endpoints(ssh_config=server.path("ssh_config_plain"))
    got = session(server, [run(server.device(key_file=server.path("other_key")), "sh -s", "echo '{}'")])
    check(got[0].get("error") == "SSH 认证失败。请选择有效私钥，或先将密钥加入系统 SSH agent。", f"other key {got[0]}")
    server.set_endpoints()

    empty = tempfile.mkdtemp()
    got = session(server, [run(server.device(), "sh -s", "echo '{}'"), {"op": "find_ssh_executable"}], path=empty)
    check(got[0].get("error") == "未找到 OpenSSH 客户端，请安装系统的 OpenSSH 客户端后重试。", f"no ssh {got[0]}")
    check(got[1] == {"ok": True, "value": None}, f"found nothing {got[1]}")

    # The session's cloud operations.
    device = server.device(port="2222", name="  box ")
    got = session(server, [{"op": "validate_cloud_device", "payload": device},
                           {"op": "cloud_port_value", "value": " +22 "},
                           {"op": "cloud_port_value", "value": "22.0"},
                           {"op": "cloud_install_target", "action": "check", "device": device},
                           {"op": "build_cloud_node_config", "nodes": NODES, "device": device},
                           {"op": "cloud_device_fingerprint", "nodes": NODES, "device": device},
                           {"op": "cloud_server_script"}])
    check(got[0] == {"ok": True, "value": {"name": "box", "host": "127.0.0.1", "user": USER, "port": 2222,
                                           "proxy_port": 7900, "key_file": "", "node": "n1"}}, f"validate {got[0]}")
    check(got[1]["value"] == 22 and got[2]["value"] is None, f"ports {got[1:3]}")
    account = json.dumps(["check", "", "127.0.0.1", 2222, USER, "", "v1.19.31", "~/.local/bin/mihomo"])
    check(got[3]["value"] == hashlib.sha256(account.encode()).hexdigest(), f"install target {got[3]}")
    config = got[4]["value"]
    check(config.startswith("mixed-port: 7900\n") and "MATCH,shared-node" in config, f"config {got[4]}")
    address = json.dumps(["127.0.0.1", USER, "2222"])
    check(got[5]["value"] == hashlib.sha256((address + config).encode()).hexdigest(), f"fingerprint {got[5]}")
    script = got[6]["value"]
    check('RELEASE_BASE = "https://' in script and "@TARVEL_" not in script, "script carries the release address")
    server.set_endpoints(cloud_release_base="https://127.0.0.1:1/r", cloud_release_sha256_amd64="ab" * 32)
    script = session(server, [{"op": "cloud_server_script"}])[0]["value"]
    check('RELEASE_BASE = "https://127.0.0.1:1/r"' in script and '"' + "ab" * 32 + '"' in script,
          "test builds replace the address and the digest")
    server.set_endpoints()
    # A request over 2 MiB is cut, fails to parse and answers stage write.
    big = json.dumps({"action": "check", "id": "", "port": 7900, "pad": "x" * (3 << 20)})
    done = subprocess.run([sys.executable, "-c", script], input=big.encode(), capture_output=True, timeout=60)
    check(done.stdout == b'{"ok": false, "stage": "write"}\n' and done.returncode == 0, f"big request {done.stdout}")

    # Saving: the reply, the record and its route.
    replies, stored = drive(server, [{"action": "save_cloud", "payload": {
        "host": " 10.0.0.5 ", "user": "root", "port": "22", "proxy_port": 7900, "node": "n1"}}], SETTINGS)
    check(replies[0] == {"ok": True, "value": {"detail": "设备已保存，本机共用链路已准备好。点击“同步并启用”连接云端。"}},
          f"save {replies[0]}")
    device = stored["cloud_devices"][0]
    check(list(device) == ["id", "name", "host", "user", "port", "proxy_port", "key_file", "node"] and
          len(device["id"]) == 32, f"saved device {device}")
    route = stored["routes"][0]
    check(route["name"] == "云端共用 · 10.0.0.5" and route["port"] == 7901 and route["_cloud_id"] == device["id"],
          f"route {route}")
    replies, _ = drive(server, [
        {"action": "save_cloud", "payload": {"host": "10.0.0.5", "user": "root", "port": "22", "proxy_port": 8000,
                                             "node": "n1"}},
        {"action": "save_cloud", "payload": {"host": "10.0.0.5", "user": "root", "port": "22.0", "node": "n1"}},
        {"action": "save_cloud", "payload": {"host": "http://x", "user": "root", "node": "n1"}},
        {"action": "save_cloud", "payload": {"host": "10.0.0.5", "user": "root", "node": "hop"}}],
        {"nodes": dict(NODES, hop={"type": "socks5", "server": "h", "port": 2, "dialer-proxy": "n1"}), "routes": []})
    for reply, message in zip(replies, ["SSH 端口须为 1–65535，云端代理端口须为 1024–7999。", "端口必须是数字。",
                                        "请输入服务器 IP 或域名，不要带 http://、用户名或路径。",
                                        "该节点依赖其他代理，请选择一个可独立连接的节点。"]):
        if "http://" in message:
            # The reply path hides address-like text in messages, this one's "http://" too.
            check(reply.get("ok") is False and reply.get("error", "").startswith("请输入服务器 IP 或域名，不要带 "),
                  f"save refusal {reply}")
            continue
        check(refused(reply, message), f"save refusal {reply} / {message}")

    # Checks: ready with the fake core and the linger marker; without a core, the prompt (in a
    # build that carries the release's digest).
    server.set_endpoints(cloud_release_sha256_amd64="ab" * 32)
    replies, _ = drive(server, [{"action": "check_cloud", "payload": server.device()}], SETTINGS)
    check(replies[0].get("value", {}).get("install_required") is True, f"no core {replies[0]}")
    prompt = replies[0].get("value", {})
    check(prompt.get("version") == "v1.19.31" and prompt.get("path") == "~/.local/bin/mihomo" and
          prompt.get("destination") == f"{USER}@127.0.0.1（SSH 端口 {server.port}）", f"prompt {prompt}")
    server.place_core()
    replies, _ = drive(server, [{"action": "check_cloud", "payload": server.device()}], SETTINGS)
    check(replies[0].get("value", {}).get("detail") == "SSH、Mihomo 和后台服务已就绪。", f"ready {replies[0]}")

    # A sync: the files, the service calls and the record.
    device_id = "0123456789abcdef0123456789abcdef"
    saved = dict(server.device(), id=device_id, name="box")
    synced_settings = {"nodes": NODES, "routes": [], "cloud_devices": [saved]}
    replies, stored = drive(server, [{"action": "sync_cloud", "payload": {"id": device_id,
                                                                          "install_target": prompt.get("install_target")}}],
                            synced_settings)
    check(refused(replies[0], "安装目标已变更，请重新检测并确认安装。"), f"check consent for a sync {replies[0]}")
    open(server.path("systemctl.log"), "w").close()
    replies, stored = drive(server, [[], {"action": "sync_cloud", "payload": {"id": device_id}}, []], synced_settings)
    check(replies[1].get("value", {}).get("detail") == "配置已同步并在云端启用。", f"sync {replies[1]}")
    # The page's view: waiting for a sync before it, no longer after.
    views = [reply.get("cloud_devices", [{}])[0].get("pending") for reply in (replies[0], replies[2])]
    check(views == [True, False], f"pending before and after the sync {views}")
    # The server sees DIR/home as the user's own home.
    remote_data = os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".local", "share", "tarvel", "shared", device_id)
    data = server.path("home", ".local", "share", "tarvel", "shared", device_id)
    config = os.path.join(data, "config.yaml")
    check(os.path.exists(config) and os.stat(config).st_mode & 0o777 == 0o600, "config.yaml mode 0600")
    config_bytes = open(config, "rb").read() if os.path.exists(config) else b""
    check(b"_tarvel" not in config_bytes and b"shared-node" in config_bytes, f"config {config_bytes[:200]}")
    check(not os.path.exists(os.path.join(data, "pending.yaml")), "pending.yaml removed")
    unit = server.path("home", ".config", "systemd", "user", f"tarvel-shared-{device_id}.service")
    unit_text = open(unit).read() if os.path.exists(unit) else ""
    check(f'ExecStart="{server.path("bin", "mihomo")}" -d "{remote_data}" -f "{remote_data}/config.yaml"\n'
          in unit_text, f"unit {unit_text}")
    calls = open(server.path("systemctl.log")).read()
    for call in ["--user daemon-reload", f"--user restart tarvel-shared-{device_id}.service",
                 f"--user enable tarvel-shared-{device_id}.service"]:
        check(call + "\n" in calls, f"systemctl {call}: {calls}")
    record = stored["cloud_devices"][0]
    check(isinstance(record.get("synced_at"), float) and len(record.get("fingerprint", "")) == 64 and
          record.get("last_error") == "", f"sync record {record}")

    # A stopped service whose port another program holds is refused before anything is written.
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen()
    with open(server.path("active"), "w") as f:
        f.write("inactive\n")
    port_device = dict(saved, proxy_port=7900)
    for candidate in range(7999, 1024, -1):
        try:
            held.close()
            held = socket.socket()
            held.bind(("127.0.0.1", candidate))
            held.listen()
            port_device["proxy_port"] = candidate
            break
        except OSError:
            continue
    replies, _ = drive(server, [{"action": "sync_cloud", "payload": {"id": device_id}}],
                       {"nodes": NODES, "routes": [], "cloud_devices": [port_device]})
    check(refused(replies[0], "云端代理端口已被占用，请在高级设置中更换端口。"), f"port held {replies[0]}")
    check(open(config, "rb").read() == config_bytes, "config.yaml kept while the port is held")
    held.close()

    # A rejected configuration keeps the old one and is recorded.
    open(server.path("reject"), "w").close()
    replies, stored = drive(server, [{"action": "sync_cloud", "payload": {"id": device_id}}],
                            {"nodes": {"n1": dict(NODES["n1"], port=2)}, "routes": [], "cloud_devices": [saved]})
    message = "云端 Mihomo 不支持该节点配置，请检查内核版本。原配置已保留。"
    check(refused(replies[0], message), f"rejected {replies[0]}")
    check(stored["cloud_devices"][0].get("last_error") == message, f"recorded {stored['cloud_devices'][0]}")
    check(open(config, "rb").read() == config_bytes, "config.yaml kept")
    os.unlink(server.path("reject"))

    # The status through the real runner.
    with open(server.path("active"), "w") as f:
        f.write("active\n")
    with open(server.path("enabled"), "w") as f:
        f.write("enabled\n")
    # A device's proxy port lies in 1024 to 7999: take the first free one there.
    listener = socket.socket()
    for candidate in range(7990, 1024, -1):
        try:
            listener.bind(("127.0.0.1", candidate))
            break
        except OSError:
            continue
    listener.listen()
    status_device = dict(saved, proxy_port=listener.getsockname()[1])
    replies, _ = drive(server, [{"action": "cloud_status", "payload": {"id": device_id, "force": True}}],
                       {"nodes": NODES, "routes": [], "cloud_devices": [status_device]})
    value = replies[0].get("value", {})
    check(value.get("state") == "running" and value.get("reachable") is True and value.get("active") is True and
          value.get("enabled") is True and value.get("listening") is True, f"status {replies[0]}")
    listener.close()
finally:
    server.stop()

# Without lingering the user's services are not usable.
server = Server("--no-linger")
try:
    server.place_core()
    replies, _ = drive(server, [{"action": "check_cloud", "payload": server.device()}], SETTINGS)
    check(refused(replies[0], "服务器用户服务不可用。请启用该用户的 systemd 服务及 lingering 后重试。"),
          f"no linger {replies[0]}")
finally:
    server.stop()

# The install after consent, from a loopback HTTPS release server the server side trusts.
certs = tempfile.mkdtemp()
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                "-keyout", os.path.join(certs, "key.pem"), "-out", os.path.join(certs, "cert.pem")],
               check=True, capture_output=True)
release = {}


requests = []


class Release(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        requests.append(self.path)
        body = release.get(self.path)
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")

    def log_message(self, *args):
        pass


httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Release)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(os.path.join(certs, "cert.pem"), os.path.join(certs, "key.pem"))
httpd.socket = tls.wrap_socket(httpd.socket, server_side=True)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
base = f"https://127.0.0.1:{httpd.server_address[1]}/releases"
UNPINNED = ("此版本未内置 Mihomo 安装包的 SHA-256，无法在服务器上自动安装；请手动将 Mihomo 放到服务器的 PATH 或 "
            "~/.local/bin/mihomo 后重新检测。")
# None: a build configured without the release's digest.
for digest_right in (True, False, None):
    server = Server("--env", "CURL_CA_BUNDLE=" + os.path.join(certs, "cert.pem"))
    try:
        with open(server.path("fake-mihomo"), "rb") as f:
            archive = gzip.compress(f.read())
        release["/releases/v1.19.31/mihomo-linux-amd64-compatible-v1.19.31.gz"] = archive
        digest = "" if digest_right is None else hashlib.sha256(archive if digest_right else b"other").hexdigest()
        server.set_endpoints(cloud_release_base=base, cloud_release_sha256_amd64=digest)
        del requests[:]
        replies, _ = drive(server, [{"action": "check_cloud", "payload": server.device()}], SETTINGS)
        target = replies[0].get("value", {}).get("install_target")
        if digest_right is None:
            # No prompt; and even a consent naming the right target is refused before any fetch.
            check(refused(replies[0], UNPINNED), f"unpinned: no prompt {replies[0]}")
            target = session(server, [{"op": "cloud_install_target", "action": "check",
                                       "device": server.device()}])[0]["value"]
        replies, _ = drive(server, [{"action": "check_cloud", "payload": dict(server.device(), install_target=target)}],
                           SETTINGS)
        core = server.path("home", ".local", "bin", "mihomo")
        if digest_right is None:
            check(refused(replies[0], UNPINNED), f"unpinned with consent {replies[0]}")
            check(requests == [] and not os.path.exists(server.path("home", ".local", "bin")),
                  f"nothing fetched or made: {requests}")
        elif digest_right:
            check(replies[0].get("value", {}).get("detail") == "SSH、Mihomo 和后台服务已就绪。", f"installed {replies[0]}")
            check(os.path.isfile(core) and os.stat(core).st_mode & 0o777 == 0o700, "installed core mode 0700")
        else:
            check(refused(replies[0], "Mihomo 下载包的 SHA-256 校验失败，安装已中止。请重试，或手动校验后放到 "
                                      "~/.local/bin/mihomo。"), f"wrong digest {replies[0]}")
            left = os.listdir(server.path("home", ".local", "bin")) if os.path.isdir(server.path("home", ".local", "bin")) else []
            check(left == [], f"nothing left after a wrong digest: {left}")
    finally:
        server.stop()
httpd.shutdown()
shutil.rmtree(certs, ignore_errors=True)

if failures:
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1)
