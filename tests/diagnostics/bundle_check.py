"""The diagnostics bundle through tarvel-diag session: its members, their order and form,
the redaction of every member, the port list's cases, the environment report, the upload
to a loopback HTTPS stand-in of the support service, and the export action of tarvel-api
drive with the real diagnostics."""

import base64
import http.server
import io
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import zipfile

DIAG, PLATFORM, API = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []
INTERNET_SETTINGS = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
PASSWORD = "s3cr3t!"
NODE = {"type": "ss", "server": "198.51.100.7", "port": 8388, "cipher": "aes-128-gcm", "password": PASSWORD}


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def settings(port=7890, **route_extra):
    route = {"name": "东京", "exit": "东京", **route_extra}
    if port is not None:
        route["port"] = port
    return {"nodes": {"东京": NODE}, "routes": [route]}


class Session:
    """A case's folders: HOME, the data folder with its logs, a registry and endpoints of its own."""

    def __init__(self, endpoints=None):
        self.home = tempfile.mkdtemp()
        self.data = os.path.join(self.home, "data")
        self.logs = os.path.join(self.data, "logs")
        os.makedirs(self.logs)
        self.endpoints = os.path.join(self.home, "endpoints.json")
        with open(self.endpoints, "w") as f:
            json.dump({"registry_root": os.path.join(self.home, "registry"), **(endpoints or {})}, f)
        self.env = dict(os.environ, HOME=self.home, TARVEL_HOME=self.data, TARVEL_TEST_ENDPOINTS=self.endpoints)
        self.env.pop("USERPROFILE", None)

    def run(self, commands, app_dir=None):
        text = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in commands)
        args = [DIAG, "session"] + (["--app-dir", app_dir] if app_dir else [])
        done = subprocess.run(args, input=text.encode(), capture_output=True, env=self.env, timeout=120)
        check(done.returncode == 0, f"exit code {done.returncode}: {done.stderr.decode()[-2000:]}")
        return [json.loads(line) for line in done.stdout.decode().splitlines()]

    def write_log(self, name, text):
        with open(os.path.join(self.logs, name), "w") as f:
            f.write(text)

    def registry_raw(self, name, type_number, hex_bytes):
        subprocess.run([PLATFORM, "registry", "set-raw", "HKCU", INTERNET_SETTINGS, name, str(type_number), hex_bytes],
                       env=self.env, check=True, capture_output=True, timeout=60)

    def close(self):
        subprocess.run(["rm", "-rf", self.home])


def export(session, document, app_dir=None):
    target = os.path.join(session.home, "Tarvel-diagnostics.zip")
    reply = session.run([{"op": "export_diagnostics", "path": target, "settings": document}], app_dir)[0]
    return reply, target


def listing(path):
    done = subprocess.run([sys.executable, "-m", "zipfile", "-l", path], capture_output=True, timeout=60)
    return [line.split()[0] for line in done.stdout.decode().splitlines()[1:]]


def members(path):
    with zipfile.ZipFile(path) as z:
        return {info.filename: (info, z.read(info.filename)) for info in z.infolist()}


def core_app_dir(script):
    folder = tempfile.mkdtemp()
    os.makedirs(os.path.join(folder, "core"))
    core = os.path.join(folder, "core", "mihomo")
    with open(core, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(core, 0o755)
    return folder


# ---- the exported bundle: members, order, form and redaction ------------------------------------
s = Session()
s.write_log("tarvel.log", f"2025-03-01 10:00:00,000 INFO tarvel: 节点密码 {PASSWORD}\r\n第二行\r\n")
s.write_log("B.log", "b\n")
s.write_log("a.log", "a\n连接 http://alice:pw9@proxy.example.com，失败\n")
s.write_log("notes.txt", "not a log\n")
os.makedirs(os.path.join(s.logs, "dir.log"))
reply, target = export(s, settings())
check(reply == {"ok": True, "value": target}, f"export reply {reply}")
check(listing(target) == ["environment.txt", "settings-redacted.json", "ports.json", "logs/a.log", "logs/B.log",
                          "logs/tarvel.log"], f"zipfile -l {listing(target)}")
found = members(target)
for name, (info, data) in found.items():
    check(info.compress_type == 8 and info.date_time == (1980, 1, 1, 0, 0, 0), f"{name}: method and date {info}")
    check(PASSWORD.encode() not in data, f"{name} holds the password")
check(os.stat(target).st_mode & 0o777 == 0o600, f"owner-only {oct(os.stat(target).st_mode)}")
with zipfile.ZipFile(target) as z:
    check(z.comment == b"", "no archive comment")
a_log = found["logs/a.log"][1].decode()
check(a_log == "a\n连接 https://proxy.example.com，失败/<已隐藏>", f"a URL before CJK punctuation {a_log!r}")
tail = found["logs/tarvel.log"][1].decode()
check(tail == "2025-03-01 10:00:00,000 INFO tarvel: 节点密码 <已隐藏>\n第二行", f"the log tail {tail!r}")
document = found["settings-redacted.json"][1].decode()
check(document.startswith('{\n  "') and "东京" in document, f"indent 2 with non-ASCII kept {document[:80]!r}")
ports = json.loads(found["ports.json"][1])
check(ports.get("checked_ports") == [7890] and isinstance(ports.get("listeners"), list), f"ports.json {ports}")
exported = s.run([{"op": "flush_log"}])
with open(os.path.join(s.logs, "tarvel.log"), "rb") as f:
    check(f.read().startswith(b"2025-03-01 10:00:00,000"), "the log itself is left as it was")
s.close()

# ---- the port list's cases -----------------------------------------------------------------------
s = Session()
for port, expected in [("abc", {"error": "invalid literal for int() with base 10: 'abc'"}),
                       (" 7_890 ", {"checked_ports": [7890], "listeners": []}),
                       (None, {"error": "int() argument must be a string or a real number, not None"}),
                       ([1, "二"], {"error": 'int() argument must be a string or a real number, not [1, "二"]'}),
                       (70000, {"checked_ports": [70000], "listeners": []})]:
    document = {"routes": [{"port": port}]}
    reply, target = export(s, document)
    got = json.loads(members(target)["ports.json"][1]) if reply.get("ok") else reply
    check(got == expected, f"port {port!r}: {got}")
reply = s.run([{"op": "ports_json", "settings": {"routes": [], "smart_routing": {"enabled": "yes"}}},
               {"op": "ports_json", "settings": {"routes": [], "smart_routing": {"enabled": 0, "port": 1}}}])
check([r.get("value", {}).get("checked_ports") for r in reply] == [[7900], []], f"smart routing ports {reply}")
reply, target = export(s, {"routes": [{"name": "无端口"}]})
check(reply == {"ok": False, "code": "internal_error", "error": "KeyError: 'port'"}, f"a route without port {reply}")
check(listing(target) == ["environment.txt", "settings-redacted.json"], f"the members before the failure {listing(target)}")
reply = s.run([{"op": "ports_json", "settings": {"routes": ["东京"]}}])[0]
check(reply.get("error") == "KeyError: 'port'", f"a route that is no object {reply}")
s.close()

# ---- the environment report -----------------------------------------------------------------------
s = Session()
s.registry_raw("ProxyEnable", 4, "01000000")
s.registry_raw("ProxyServer", 1, "127.0.0.1:7890".encode("utf-16-le").hex() + "0000")
folder = core_app_dir('echo "Mihomo Meta v1.19.2 linux"\n')
reply = s.run([{"op": "environment_text"}], app_dir=folder)[0]
text = reply.get("value", "")
lines = text.split("\n")
check(text.endswith("\n") and len(lines) == 10, f"nine LF-ended lines {text!r}")
check(lines[1] == "Tarvel: 0.15.45", f"line 2 {lines[1:2]}")
check(lines[2] == f"Mihomo 内核: v1.19.2 ({folder}/core/mihomo)", f"line 3 {lines[2:3]}")
check(lines[3] == "运行时: Native · frozen=True", f"line 4 {lines[3:4]}")
check(lines[6] == "数据目录: %USERPROFILE%/data" or lines[6] == f"数据目录: {s.data}", f"line 7 {lines[6:7]}")
check(lines[7] == "系统代理: {'ProxyEnable': 1, 'ProxyServer': '127.0.0.1:7890'}", f"line 8 {lines[7:8]}")
check(lines[8].startswith("已启用的网卡: "), f"line 9 {lines[8:9]}")
subprocess.run(["rm", "-rf", folder])
s.close()

s = Session()
# A hive that cannot be read: the key cannot be opened.
os.makedirs(os.path.join(s.home, "registry", "HKCU.json"))
folder = core_app_dir("exit 0\n")
text = s.run([{"op": "environment_text"}], app_dir=folder)[0].get("value", "")
lines = text.split("\n")
check(lines[2:3] == [f"Mihomo 内核: 无法运行 ({folder}/core/mihomo)"], f"a silent core {lines[2:3]}")
check(lines[7].startswith("系统代理: {'error': '") and lines[7].endswith("'}"), f"an unreadable hive {lines[7:8]}")
subprocess.run(["rm", "-rf", folder])
s.close()

# ---- Python's int() and repr(), against Python itself ---------------------------------------------
VALUES = [True, False, 0, -5, 2**63 - 1, 2**64 - 1, 1.9, -1.9, 1e300, "42", " -7 ", "+1_0", "1__0", "9223372036854775808",
          "-9223372036854775808", "", "x'y", "a\"b'c", "tab\tnew\nline\x01\x7f", "中文", "1.5", "٣", None, [], {"a": 1}]
s = Session()
replies = s.run([{"op": "py_int_of_value", "value": v} for v in VALUES])
for value, reply in zip(VALUES, replies):
    try:
        if isinstance(value, str):
            expected = int(value.strip().replace("_", "")) if value.strip().replace("_", "").lstrip("+-").isascii() else int("x")
        elif value is None or isinstance(value, (list, dict)):
            int(value)
            expected = None
        else:
            expected = max(min(int(value), 2**63 - 1), -2**63)
        if not -2**63 <= expected < 2**63:
            raise ValueError
        expected = {"ok": True, "value": expected}
    except (ValueError, TypeError):
        if isinstance(value, str):
            message = f"invalid literal for int() with base 10: {value!r}"
        else:
            shown = "None" if value is None else json.dumps(value, ensure_ascii=False)
            message = f"int() argument must be a string or a real number, not {shown}"
        expected = {"ok": True, "value": {"message": message}}
    check(reply == expected, f"py_int_of_value {value!r}: {reply} != {expected}")
s.close()

# ---- the log tail reader ----------------------------------------------------------------------------
s = Session()
for name, data, expected in [
        ("lines.log", "".join(f"行 {i}\n" for i in range(1, 501)).encode(), "\n".join(f"行 {i}" for i in range(301, 501))),
        ("crlf.log", b"a\r\nb\r\n", "a\nb"),
        ("mixed.log", b"a\rb\x0bc\xe2\x80\xa8d\xff\n", "a\nb\nc\nd\ufffd"),
        ("big.log", b"x" * 900_000 + b"\nlast", "x" * 255_995 + "\nlast")]:
    path = os.path.join(s.logs, name)
    with open(path, "wb") as f:
        f.write(data)
    reply = s.run([{"op": "read_log_tail", "path": path}])[0]
    check(reply == {"ok": True, "value": expected}, f"tail of {name}: {str(reply)[:200]}")
reply = s.run([{"op": "read_log_tail", "path": os.path.join(s.logs, "missing.log")}])[0]
check(reply.get("ok") is False and reply.get("code") == "not_found", f"a missing log {reply}")
s.close()

# ---- the upload to a loopback stand-in of the support service --------------------------------------
class SupportService:
    """HTTPS on 127.0.0.1 with a throwaway CA; each POST is recorded and answered as scripted."""

    def __init__(self):
        self.dir = tempfile.mkdtemp()
        self.ca = os.path.join(self.dir, "ca.pem")
        d = self.dir
        ext = os.path.join(d, "leaf.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
        for command in [
                ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/ca.key", "-out", self.ca, "-days", "2",
                 "-subj", "/CN=Tarvel Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/leaf.key", "-out", f"{d}/leaf.csr",
                 "-subj", "/CN=127.0.0.1"],
                ["x509", "-req", "-in", f"{d}/leaf.csr", "-CA", self.ca, "-CAkey", f"{d}/ca.key", "-CAcreateserial",
                 "-out", f"{d}/leaf.pem", "-days", "2", "-extfile", ext]]:
            subprocess.run(["openssl", *command], check=True, capture_output=True, timeout=60)
        self.requests = []
        self.answer = (200, b"{}")
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                service.requests.append((self.path, dict(self.headers), body))
                status, reply = service.answer
                self.send_response(status)
                self.send_header("Content-Length", str(len(reply)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{d}/leaf.pem", f"{d}/leaf.key")
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        subprocess.run(["rm", "-rf", self.dir])


support = SupportService()
base = f"https://127.0.0.1:{support.port}/support//"
s = Session({"tls_ca_file": support.ca, "support_url": base, "support_token": "t0k", "support_hwid": "hw1"})
s.write_log("tarvel.log", f"密码 {PASSWORD}\n")
support.answer = (200, b'{"reference_code": "0123456789AB", "extra": 1}')
reply = s.run([{"op": "send_diagnostics", "note": "hi", "settings": settings()}])[0]
check(reply == {"ok": True, "value": {"reference_code": "0123456789AB"}}, f"send reply {reply}")
check(len(support.requests) == 1 and support.requests[0][0] == "/support/diagnostics", f"upload path {support.requests}")
if support.requests:
    path, headers, body = support.requests[0]
    prefix = b'{"hwid":"hw1","note":"hi","token":"t0k","version":"0.15.45","zip_base64":"'
    check(body.startswith(prefix), f"body {body[:120]!r}")
    check(headers.get("Content-Type") == "application/json" and headers.get("User-Agent") == "Tarvel/1", f"headers {headers}")
    sent = json.loads(body)
    with zipfile.ZipFile(io.BytesIO(base64.b64decode(sent["zip_base64"], validate=True))) as z:
        names = z.namelist()
        check(names == ["environment.txt", "settings-redacted.json", "ports.json", "logs/tarvel.log"], f"sent zip {names}")
        check(all(PASSWORD.encode() not in z.read(n) for n in names), "the sent zip holds the password")

REFUSED = {"ok": False, "code": "action_refused"}
for answer, note, expected in [
        ((200, b"{}"), "字" * 501, "备注最多可填写 500 个字符。"),
        ((429, b""), "", "发送过于频繁，请稍后重试。每台设备 24 小时内的上限为 3 份。"),
        ((413, b""), "", "诊断包超过 2 MiB，请改用导出诊断包。"),
        ((403, b""), "", "支持服务拒绝了此设备的身份。"),
        ((401, b""), "", "支持服务拒绝了此设备的身份。"),
        ((409, b""), "", "支持服务拒绝了此设备的身份。"),
        ((500, b""), "", "发送诊断包失败，请稍后重试或改用导出诊断包。"),
        ((200, b'{"reference_code": "0123456789ab"}'), "", "支持服务返回了无效的参考编号。"),
        ((200, b'{"reference_code": "0123456789A"}'), "", "支持服务返回了无效的参考编号。"),
        ((200, b'{"reference_code": 1}'), "", "支持服务返回了无效的参考编号。"),
        ((200, b"not json"), "", "支持服务返回了无效的参考编号。"),
        ((200, b'{"reference_code": "0123456789AB", "pad": "' + b"x" * 5000 + b'"}'), "",
         "HTTPS 服务请求失败，请检查地址、网络或服务状态。")]:
    support.answer = answer
    before = len(support.requests)
    reply = s.run([{"op": "send_diagnostics", "note": note, "settings": settings()}])[0]
    check(reply == dict(REFUSED, error=expected), f"status {answer[0]} {answer[1][:40]!r}: {reply}")
    check(len(support.requests) == before + (0 if len(note) > 500 else 1), f"requests after {expected}")
support.answer = (200, b'{"reference_code": "ABCDEF012345"}')
reply = s.run([{"op": "send_diagnostics", "note": "字" * 500, "settings": settings()}])[0]
check(reply.get("value") == {"reference_code": "ABCDEF012345"}, f"a note of 500 characters {reply}")
s.close()

for endpoints, expected in [({"support_url": "", "support_token": "t0k"}, "未配置诊断支持服务。"),
                            ({"support_url": base, "support_token": ""}, "未配置诊断支持服务。"),
                            ({"support_url": "http://127.0.0.1:1/", "support_token": "t0k"},
                             "服务地址必须为不带认证信息的 HTTPS URL。")]:
    s = Session(dict(endpoints, tls_ca_file=support.ca))
    reply = s.run([{"op": "send_diagnostics", "note": "", "settings": settings()}])[0]
    check(reply.get("error") == expected, f"{endpoints}: {reply}")
    s.close()
support.close()

# ---- the export action of the desktop with the real diagnostics ---------------------------------------
home = tempfile.mkdtemp()
data = os.path.join(home, "data")
os.makedirs(os.path.join(data, "logs"))
with open(os.path.join(data, "settings.json"), "w") as f:
    json.dump(settings(), f, ensure_ascii=False)
with open(os.path.join(data, "logs", "tarvel.log"), "w") as f:
    f.write(f"密码 {PASSWORD}\n")
target = os.path.join(home, "chosen.zip")
with open(os.path.join(home, "stand-ins.json"), "w") as f:
    json.dump({"save_file_dialog": {"value": target}}, f)
env = dict(os.environ, TARVEL_HOME=data, HOME=home)
env.pop("XDG_CONFIG_HOME", None)
done = subprocess.run([API, "drive", "--stand-ins", os.path.join(home, "stand-ins.json"), "--real-slot",
                       "diagnostics_service"], input=b'{"op": "attach_window"}\n{"action": "export", "payload": {}}\n', capture_output=True,
                      env=env, timeout=120)
replies = [json.loads(line) for line in done.stdout.decode().splitlines()]
reply = replies[1] if len(replies) == 2 else replies
check(reply == {"ok": True, "value": {"detail": f"诊断包已保存：{target}"}}, f"drive export {reply} {done.stderr[-500:]}")
if os.path.exists(target):
    names = listing(target)
    check(names == ["environment.txt", "settings-redacted.json", "ports.json", "logs/tarvel.log"], f"drive bundle {names}")
    check(all(PASSWORD.encode() not in data for _, data in members(target).values()), "drive bundle holds the password")
subprocess.run(["rm", "-rf", home])

if failures:
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1)
print("ok")
