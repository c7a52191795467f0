"""proxy_for_request of tarvel-import session against CPython's urllib on generated
environments: the variables' two passes, REQUEST_METHOD, the bypass list and the proxy
text's type and authority. Each environment is a session of its own."""

import json
import os
import random
import subprocess
import sys
import urllib.request

TOOL = sys.argv[1]
random.seed(7)

NAMES = ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "Https_Proxy", "NO_PROXY", "no_proxy",
         "ALL_PROXY", "ftp_proxy", "REQUEST_METHOD"]
PROXIES = ["", "127.0.0.1:7890", "http://127.0.0.1:1", "HTTP://u:p@10.0.0.1:3128", "socks5://127.0.0.1:1080",
           "https://h.example:8443/path", "u@h.example", "h.example:80"]
NO = ["", "*", ".lan", "lan, .Example.COM", " box.lan:8080 ,other", "..a.example", ","]
NETLOCS = ["", "box.lan", "box.lan:80", "LAN", "x.example.com", "example.com:443", "box.lan:8080", "a.example",
           "other", "[::1]:80"]


def expected(env, scheme, netloc):
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(env)
    try:
        proxies = urllib.request.getproxies_environment()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    if scheme not in proxies:
        return {"ok": True, "value": None}
    if netloc and urllib.request.proxy_bypass_environment(netloc, proxies):
        return {"ok": True, "value": None}
    kind, user, password, hostport = urllib.request._parse_proxy(proxies[scheme])
    kind = kind or scheme
    if kind != scheme and scheme != "https":
        return {"ok": False, "code": "io_error", "error": f"<urlopen error unknown url type: {kind}>"}
    userinfo = "" if user is None else user + ("" if password is None else ":" + password) + "@"
    return {"ok": True, "value": "http://" + userinfo + hostport}


failures = 0
kinds = set()
for _ in range(150):
    env = {}
    for name in random.sample(NAMES, random.randint(1, 5)):
        env[name] = (random.choice(NO) if name.lower() == "no_proxy" else
                     "GET" if name == "REQUEST_METHOD" else random.choice(PROXIES))
    asks = [(scheme, netloc) for scheme in ("http", "https") for netloc in random.sample(NETLOCS, 4)]
    commands = "".join(json.dumps({"op": "proxy_for_request", "scheme": s, "netloc": n}) + "\n" for s, n in asks)
    base = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and k != "REQUEST_METHOD"}
    done = subprocess.run([TOOL, "session"], input=commands.encode(), capture_output=True, timeout=60,
                          env=dict(base, **env))
    answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
    for (scheme, netloc), answer in zip(asks, answers, strict=True):
        want = expected(dict(base, **env), scheme, netloc)
        kinds.add(json.dumps(want))
        if answer != want:
            failures += 1
            print(f"FAIL {env} {scheme} {netloc!r}: {answer} != {want}", file=sys.stderr)
if len(kinds) < 6:
    print(f"too few kinds of answers: {kinds}", file=sys.stderr)
    failures += 1
if failures:
    sys.exit(1)
print("ok")
