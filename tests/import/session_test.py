"""tarvel-import session on the links, provider bodies and headers that users meet, with
the exact answers they must give."""
import base64
import json
import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]


def session(commands):
    lines = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in commands)
    done = subprocess.run([TOOL, "session"], input=lines.encode(), capture_output=True, check=True)
    out = [line for line in done.stdout.decode("utf-8").split("\n") if line]
    assert len(out) == len(commands), done.stdout
    return out


def vmess(obj):
    return "vmess://" + base64.b64encode(json.dumps(obj).encode()).decode()


def refused(text):
    return json.dumps({"ok": False, "code": "action_refused", "error": text}, ensure_ascii=False, separators=(",", ":"))


def value(v):
    return json.dumps({"ok": True, "value": v}, ensure_ascii=False, separators=(",", ":"))


tmp = tempfile.mkdtemp()
not_utf8 = os.path.join(tmp, "ff-fe")
with open(not_utf8, "wb") as f:
    f.write(b"\xff\xfe")

SS = "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388"
N1 = vmess({"add": "v.example", "port": "443", "id": "u1", "ps": "N"})
N2 = vmess({"add": "w.example", "port": 8443, "id": "u2", "ps": "N", "net": "ws", "path": "/p", "host": "h"})
DNS = {"nameserver-policy": {"+.a.b.c": ["tls://9.9.9.9"], "empty.example": []},
       "proxy-server-nameserver": ["8.8.8.8"]}

cases = [
    ({"op": "parse_share_link", "line": SS + "#HK"},
     value(["HK", {"type": "ss", "server": "1.2.3.4", "port": 8388, "cipher": "aes-128-gcm", "password": "pass"}])),
    ({"op": "parse_share_link", "line": SS + "?plugin=x#HK"}, refused("Shadowsocks plugins require YAML")),
    ({"op": "parse_share_link", "line": "hy2://pw@h.example?sni=s&obfs=salamander#N"},
     value(["N", {"type": "hysteria2", "server": "h.example", "port": 443, "password": "pw", "sni": "s",
                  "obfs": "salamander"}])),
    ({"op": "parse_share_link", "line": "vless://u@h:1?security=xtls"}, refused("unsupported security")),
    ({"op": "parse_share_link", "line": "trojan://p@h:+80#T"},
     refused("Port could not be cast to integer value as '+80'")),
    ({"op": "parse_share_link", "line": N2},
     value(["N", {"type": "vmess", "server": "w.example", "port": 8443, "uuid": "u2", "alterId": 0, "cipher": "auto",
                  "tls": False, "network": "ws", "ws-opts": {"path": "/p", "headers": {"Host": "h"}}}])),
    ({"op": "parse_subscription_content", "text": "\n".join([N1, N1, "tuic://x@h:1#t"])}, None),
    ({"op": "parse_subscription_content", "text": "tuic://a@h:1\ntuic://b@h:2\nTUIC://c@h:3\n"},
     refused("订阅中的 3 个节点都无法安全转换（协议或传输方式暂不支持）。请尝试服务商提供的 Clash / Mihomo 格式订阅。")),
    ({"op": "parse_subscription_content",
      "text": base64.b64encode((SS + "#A\r\n" + SS + "#B\r\n").encode()).decode()},
     value({"nodes": {"A": {"type": "ss", "server": "1.2.3.4", "port": 8388, "cipher": "aes-128-gcm", "password": "pass"},
                      "B": {"type": "ss", "server": "1.2.3.4", "port": 8388, "cipher": "aes-128-gcm", "password": "pass"}},
            "unsupported": 0})),
    ({"op": "parse_subscription_content", "text": "  <html><body>login</body></html>"},
     refused("服务商返回了网页，可能是登录页或拦截页。请使用账户页面提供的订阅链接。")),
    ({"op": "parse_subscription_content", "text": "proxy-providers:\n  p:\n    type: http\n    url: https://x/\n"},
     refused("该订阅只包含远程代理集引用。请使用服务商提供的完整节点订阅链接。")),
    ({"op": "parse_subscription_content", "text": "proxy-providers: {}\n"},
     refused("服务商响应中没有可识别的节点。请检查链接是否有效，或尝试服务商的 Clash / 通用订阅链接。")),
    ({"op": "parse_subscription_content", "file": not_utf8}, refused("订阅内容不是 UTF-8 文本。")),
    ({"op": "parse_subscription_content",
      "text": "\ufeffproxies:\n  - {name: Y, type: ss, server: y.example, port: 1, cipher: c, password: p}\n  - {name: ' ', type: ss, server: s, port: 1}\n"},
     value({"nodes": {"Y": {"type": "ss", "server": "y.example", "port": 1, "cipher": "c", "password": "p"}},
            "unsupported": 1})),
    ({"op": "parse_subscription_userinfo", "text": "upload=100; download=200; total=1000; expire=1700000000"},
     value({"upload": 100, "download": 200, "total": 1000, "expire": 1700000000, "used": 300, "remaining": 700})),
    ({"op": "parse_subscription_userinfo", "text": "total=9007199254740992"}, value({})),
    ({"op": "parse_subscription_userinfo"}, value({})),
    ({"op": "mark_no_expiry", "usage": {}, "names": ["x", "套餐到期：长期有效"]}, value({"expire": 0})),
    ({"op": "mark_no_expiry", "usage": {}, "names": ["[到期：长期有效]"]}, value({})),
    ({"op": "content_disposition_file_name", "text": "attachment; filename*=UTF-8''%E8%AE%A2%E9%98%85"}, value("订阅")),
    ({"op": "content_disposition_file_name", "text": "filename=x.yaml"}, value("")),
    ({"op": "content_disposition_file_name", "text": "attachment; filename*=gbk''%B6%A9"}, value("\ufffd\ufffd")),
    ({"op": "content_disposition_file_name"}, value("")),
    ({"op": "import_clash_yaml", "root": {"dns": DNS, "proxies": [
        {"name": "a", "server": "A.B.C.", "port": 1, "type": "ss", "x-tarvel-resolvers": ["old"]},
        {"name": "b", "server": "1.2.3.4", "port": 1, "type": "ss"},
        {"name": "c", "server": "empty.example", "port": 1, "type": "ss"},
        {"name": "d", "server": "other.example", "port": 1, "type": "ss"}]}},
     value({"nodes": {"a": {"server": "A.B.C.", "port": 1, "type": "ss", "x-tarvel-resolvers": ["tls://9.9.9.9"]},
                      "b": {"server": "1.2.3.4", "port": 1, "type": "ss"},
                      "c": {"server": "empty.example", "port": 1, "type": "ss"},
                      "d": {"server": "other.example", "port": 1, "type": "ss", "x-tarvel-resolvers": ["8.8.8.8"]}},
            "skipped": 0})),
    ({"op": "import_clash_yaml", "root": {"proxies": {"a": 1}}},
     refused("请使用含 proxies 节点列表的 Clash / Mihomo YAML。")),
    ({"op": "import_clash_yaml", "root": {"proxies": [{"name": "x", "server": "s", "port": 0, "type": "ss"}]}},
     refused("没有找到可以导入的代理节点。")),
    ({"op": "b64decode", "text": "===="}, refused("Leading padding not allowed")),
    ({"op": "py_int", "value": "1__0"}, refused('invalid literal for int() with base 10: "1__0"')),
    ({"op": "py_int", "value": " \x1c-1_0\t"}, value(-10)),
    ({"op": "py_int", "value": "170141183460469231731687303715884105727"},
     value("170141183460469231731687303715884105727")),
    ({"op": "py_int", "value": "a\"\\\n\x01"}, refused('invalid literal for int() with base 10: "a\\"\\\\\\n\\u{1}"')),
    ({"op": "py_int"}, refused("int() argument must be a string or a number")),
    ({"op": "template_int", "value": " 1_0 "}, refused("invalid literal for int() with base 10: ' 1_0 '")),
    ({"op": "template_int", "value": 18446744073709551615}, value(9223372036854775807)),
    ({"op": "template_int", "value": [1, "中"]},
     refused('int() argument must be a string or a real number, not [1, "中"]')),
    ({"op": "lookup_domain_policy", "host": "x.y.z", "map": {".z": 1, "+.y.z": 2}}, value(2)),
    ({"op": "share_query", "query": "a=1&b=&a=%2B+x&c;d=2&=e"}, value({"a": "+ x", "c;d": "2", "": "e"})),
    ({"op": "share_link_port", "netloc": "u@[::1]:0080"}, value(80)),
    ({"op": "share_link_port", "netloc": "h"}, value(None)),
    ({"op": "share_link_port", "netloc": "h:0000065536"}, refused("Port out of range 0-65535")),
    ({"op": "no_such_op"}, json.dumps({"ok": False, "code": "internal_error", "error": "unknown op: no_such_op"},
                                      separators=(",", ":"))),
]

answers = session([c for c, _ in cases])
failed = 0
for (command, want), got in zip(cases, answers):
    if want is None:  # the duplicate-name case: names and counts only
        parsed = json.loads(got)
        names = list(parsed["value"]["nodes"]) if parsed["ok"] else None
        if names != ["N", "N (2)"] or parsed["value"]["unsupported"] != 1:
            print(f"{command['op']}: got {got}")
            failed += 1
        continue
    if got != want:
        print(f"{json.dumps(command, ensure_ascii=False)}\n  got  {got}\n  want {want}")
        failed += 1
print(f"{failed} of {len(cases)} failed")
sys.exit(1 if failed else 0)
