"""tarvel-import session's download_subscription and proxy_for_request against a loopback
provider: the provider's headers, statuses and redirects, the time and size limits, the
proxy chosen from the environment or the Internet Settings (tinyproxy with BasicAuth as
the proxy), and TLS trust of the test CA. With "timing" only the time limits are run."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
from subscription_server import SubscriptionServer, make_test_ca, start_tinyproxy  # noqa: E402

TOOL, PLATFORM = sys.argv[1], sys.argv[2]
ONLY_TIMING = sys.argv[3:] == ["timing"]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


folder = tempfile.mkdtemp(prefix="tarvel-download-")
certs = make_test_ca(folder)


def endpoints_file(name, registry):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        json.dump({"registry_root": registry, "tls_ca_file": certs["ca"]}, f)
    return path


# No proxy variable of the test's own caller, and an Internet Settings folder of its own.
PLAIN = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and k != "REQUEST_METHOD"}
PLAIN["TARVEL_TEST_ENDPOINTS"] = endpoints_file("endpoints.json", os.path.join(folder, "registry"))


def session(commands, env=None):
    lines = "".join(json.dumps(c) + "\n" for c in commands)
    done = subprocess.run([TOOL, "session"], input=lines.encode(), capture_output=True, timeout=120,
                          env=dict(PLAIN, **(env or {})))
    return [json.loads(line) for line in done.stdout.decode().splitlines() if line]


def download(url, env=None):
    return session([{"op": "download_subscription", "url": url}], env)[0]


def refused(text):
    return {"ok": False, "code": "action_refused", "error": text}


LINK = "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#"
TWO = (LINK + "A\n" + LINK + "B\n").encode()
SS = {"type": "ss", "server": "1.2.3.4", "port": 8388, "cipher": "aes-128-gcm", "password": "pass"}
PROVIDER = {"subscription-userinfo": "upload=1; download=2; total=10",
            "content-disposition": 'attachment; filename="nodes.yaml"'}
WANTED = {"ok": True, "value": {"nodes": {"A": SS, "B": SS},
                                "usage": {"upload": 1, "download": 2, "total": 10, "used": 3, "remaining": 7},
                                "provider_info": {"name": "nodes.yaml"}, "skipped": 0}}
TIMED_OUT = "订阅下载超时。请稍后重试。"


def timing():
    """The silent server, the 70-second trickle and the 12-second pause, side by side."""
    steady = [(0 if i == 0 else 1, LINK.encode() + b"T%d\n" % i) for i in range(71)]
    server = SubscriptionServer({
        "/silent": {"silent": True},
        "/trickle": {"chunks": steady},
        "/pause": {"chunks": [(0, LINK.encode() + b"P1\n"), (12, LINK.encode() + b"P2\n")]},
        # Bytes keep moving: the head after 6 s, the body 6 s after the head.
        "/late": {"head_wait": 6, "chunks": [(6, TWO)]},
    })
    cases = [("/silent", "订阅请求超时。请稍后重试。", 10, 13),
             ("/trickle", TIMED_OUT, 60, 63),
             ("/pause", TIMED_OUT, 10, 13)]
    results = {}
    cases.append(("/late", None, 12, 14))

    def run(path):
        start = time.monotonic()
        answer = download(server.url(path))
        results[path] = (answer, time.monotonic() - start)

    threads = [threading.Thread(target=run, args=(path,)) for path, *_ in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for path, message, low, high in cases:
        answer, took = results[path]
        check(answer == refused(message) if message else answer.get("ok") is True, f"{path}: {answer}")
        check(low <= took <= high, f"{path} ends after {took:.1f} s, not within {low} to {high}")
    server.close()


def provider_answers():
    server = SubscriptionServer({
        "/sub": {"body": TWO, "headers": PROVIDER},
        "/moved": {"location": "/sub"},
        "/gone": {"status": 404, "body": TWO},
        "/plain": {"body": TWO},
        "/exact": {"size": 10_485_760, "line": (LINK + "N\n").encode()},
        "/over": {"size": 10_485_761, "line": (LINK + "N\n").encode()},
        "/loop": {"location": "/loop"},
    })
    check(download(server.url("/sub")) == WANTED, "the provider's nodes, figures and file name")
    headers = server.seen()[-1]["headers"]
    check(headers.get("User-Agent") == "clash-verge/v2.4.3", f"the provider's client name: {headers}")
    check(headers.get("Accept-Encoding") == "identity", f"no compression: {headers}")
    check(download(server.url("/gone")) == refused("订阅服务器返回 HTTP 404。请检查链接或订阅状态。"), "404")
    check(download(server.url("/moved")) == WANTED, "a 301 to /sub is followed")
    check(download(server.url("/loop")) == refused("订阅地址重定向次数过多。请检查订阅链接。"), "a redirect loop")
    plain = download(server.url("/plain"))["value"]
    check((plain["usage"], plain["provider_info"]) == ({}, {"name": ""}), f"no provider headers: {plain}")
    exact = download(server.url("/exact"))
    check(exact.get("ok") is True and len(exact["value"]["nodes"]) > 100_000, "10,485,760 bytes are parsed")
    check(download(server.url("/over")) == refused("订阅超过 10 MB。"), "one byte more is too much")
    check(download("ftp://127.0.0.1/sub") == refused("请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。"), "ftp")
    server.close()
    # Nothing listens on the closed server's port any more.
    check(download(server.url("/sub")) == refused("无法建立订阅连接。请检查网络和代理设置。"), "connection refused")


def proxy_choice():
    server = SubscriptionServer({"/sub": {"body": TWO, "headers": PROVIDER}})
    check(download(server.url("/sub"), {"HTTP_PROXY": "socks5://127.0.0.1:1080"})
          == refused("无法使用当前代理下载订阅。请检查代理设置。"), "a SOCKS proxy for http")
    check(download(server.url("/sub"), {"http_proxy": "http:/nohost"})
          == refused("无法使用当前代理下载订阅。请检查代理设置。"), "a proxy text the client refuses")
    asked = session([
        {"op": "proxy_for_request", "scheme": "https", "netloc": "x.example"},
        {"op": "split_host_port", "text": "box.lan:80"},
    ], {"HTTPS_PROXY": "127.0.0.1:7890"})
    check(asked == [{"ok": True, "value": "http://127.0.0.1:7890"}, {"ok": True, "value": ["box.lan", "80"]}],
          f"HTTPS_PROXY without a scheme: {asked}")
    bypassed = session([{"op": "proxy_for_request", "scheme": "http", "netloc": "box.lan:80"}],
                       {"HTTP_PROXY": "http://127.0.0.1:1", "NO_PROXY": ".lan"})
    check(bypassed == [{"ok": True, "value": None}], f"NO_PROXY .lan: {bypassed}")

    secure = SubscriptionServer({"/sub": {"body": TWO, "headers": PROVIDER}}, tls=(certs["cert"], certs["key"]))
    stranger = SubscriptionServer({"/sub": {"body": TWO}}, tls=(certs["stranger"], certs["stranger_key"]))
    check(download(stranger.url("/sub")) == refused("订阅服务器的 TLS 握手失败。请检查证书和网络连接。"),
          "a certificate the test CA did not sign")
    proxy, port, log = start_tinyproxy(folder, "u", "p")
    try:
        through = download(secure.url("/sub"), {"https_proxy": f"http://u:p@127.0.0.1:{port}"})
        check(through == WANTED, f"https through tinyproxy with BasicAuth: {through}")
        wrong = download(secure.url("/sub"), {"https_proxy": f"http://u:wrong@127.0.0.1:{port}"})
        check(wrong == refused("下载订阅时代理认证失败。请检查代理凭据。"), f"a wrong password: {wrong}")
        missing = download(secure.url("/sub"), {"https_proxy": f"http://127.0.0.1:{port}"})
        check(missing == refused("下载订阅时代理认证失败。请检查代理凭据。"), f"the tunnel's 407: {missing}")
        # NO_PROXY's pieces are names, as urllib reads them: ranges of addresses bypass nothing,
        # whatever the HTTP client itself would make of them.
        before = logged_gets(log, server.url("/sub"))
        ranged = download(server.url("/sub"), {"http_proxy": f"http://u:p@127.0.0.1:{port}",
                                               "no_proxy": "127.0.0.0/8,::1/128", "NO_PROXY": "127.0.0.1/32"})
        check(ranged == WANTED, f"through the proxy beside NO_PROXY ranges: {ranged}")
        check(logged_gets(log, server.url("/sub")) == before + 1, "tinyproxy's log shows the request beside the ranges")
        internet_settings(server, port, log)
    finally:
        proxy.kill()
        proxy.wait()
    for s in (server, secure, stranger):
        s.close()


def logged_gets(log, url):
    with open(log, encoding="utf-8", errors="replace") as f:
        return f.read().count(f"GET {url}")


def internet_settings(server, port, log):
    registry = os.path.join(folder, "inet-registry")
    env = {"TARVEL_TEST_ENDPOINTS": endpoints_file("inet-endpoints.json", registry)}

    def write(values):
        done = subprocess.run([PLATFORM, "inet", "write", json.dumps(values)], capture_output=True, timeout=60,
                              env=dict(PLAIN, **env))
        check(done.returncode == 0, f"inet write {values}: {done.stdout} {done.stderr}")

    def logged():
        return logged_gets(log, server.url("/sub"))

    write({"ProxyEnable": [1, 4], "ProxyServer": [f"u:p@127.0.0.1:{port}", 1]})
    before = logged()
    check(download(server.url("/sub"), env) == WANTED, "through the proxy the Internet Settings name")
    check(logged() == before + 1, "tinyproxy's log shows the request")
    write({"ProxyServer": [f"http=127.0.0.1:{port};", 1]})
    seen = len(server.seen())
    check(download(server.url("/sub"), env) == WANTED, "a trailing semicolon: no registry proxy")
    check(len(server.seen()) == seen + 1 and logged() == before + 1, "the download went directly")


if ONLY_TIMING:
    timing()
else:
    provider_answers()
    proxy_choice()
if failures:
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1)
print("ok")
