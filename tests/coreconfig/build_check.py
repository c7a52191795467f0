"""coreconfig-dump's assembled configuration for a set of routing scenarios.

Each output must read the same through json and yaml.safe_load, be byte for byte what Python
writes for the same value (compact, sorted member names, "<", ">" and "&" escaped), and pass
the integrity check below; the scenarios then check their own features.
"""
import json
import re
import subprocess
import sys

import yaml

TOOL = sys.argv[1]


def node(server, port=443, **extra):
    return dict({"type": "ss", "server": server, "port": port, "cipher": "aes-128-gcm", "password": "p"}, **extra)


NODES = {"F": node("f.example"), "E": node("e.example"), "T": node("t.example"), "X": node("x.example"),
         "Y": node("y.example", 8443.0)}


def route(name, port, mode="VPN直连", **extra):
    r = {"name": name, "mode": mode, "port": port}
    if mode in ("VPN直连", "前置代理"):
        r.update(entry="E", exit="X")
    r.update(extra)
    return r


def settings(routes, **extra):
    return dict({"routes": routes, "nodes": NODES}, **extra)


def run(document, *args):
    done = subprocess.run([TOOL, *args], input=json.dumps(document, ensure_ascii=False).encode(),
                          capture_output=True, timeout=60)
    return done.returncode, done.stdout


def python_text(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                    ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return (text + "\n").encode()


def logical_parts(rule):
    """The parenthesised payload and the target of an AND/OR rule; fails on unbalanced text."""
    kind, rest = rule.split(",", 1)
    assert rest.startswith("("), rule
    depth = 0
    for i, ch in enumerate(rest):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            assert depth >= 0, rule
            if depth == 0:
                tail = rest[i + 1:]
                assert tail.startswith(",") and "(" not in tail and ")" not in tail, rule
                return rest[:i + 1], tail[1:]
    raise AssertionError("unbalanced: " + rule)


def target_of(rule):
    if rule.startswith(("AND,", "OR,", "NOT,")):
        return logical_parts(rule)[1]
    parts = rule.split(",")
    if parts[-1] == "no-resolve":
        parts.pop()
    assert len(parts) >= 2, rule
    return parts[-1]


def integrity(config):
    proxies = config["proxies"]
    groups = config.get("proxy-groups", [])
    seen = []
    for p in proxies:
        if "dialer-proxy" in p:
            assert p["dialer-proxy"] in seen, p
        assert p["name"] not in seen, p["name"]
        seen.append(p["name"])
    names = set(seen) | {g["name"] for g in groups}
    assert len(names) == len(seen) + len(groups), "a name is used twice"
    for g in groups:
        for m in g["proxies"]:
            assert m in names or m in ("DIRECT", "REJECT", "PASS"), (g["name"], m)
    listeners = config["listeners"]
    ports = [l["port"] for l in listeners]
    assert len(set(ports)) == len(ports), ports
    assert all(isinstance(p, int) for p in ports), ports
    inbound = {l["name"] for l in listeners}
    for l in listeners:
        if "proxy" in l:
            assert l["proxy"] in names, l
    for server in config["dns"]["nameserver"]:
        assert server.split("#", 1)[1] in names, server
    providers = config.get("rule-providers", {})
    for name, provider in providers.items():
        assert provider["path"] == "./" + name + ".mrs", provider
    for rule in config["rules"]:
        assert rule.count("(") == rule.count(")"), rule
        target = target_of(rule)
        assert target in names or target in ("DIRECT", "REJECT"), (target, rule[:200])
        for ref in re.findall(r"IN-NAME,([^,()]+)", rule):
            assert ref in inbound, (ref, rule[:200])
        for ref in re.findall(r"RULE-SET,([^,()]+)", rule):
            assert ref in providers, (ref, rule[:200])


def load(document, *args):
    code, out = run(document, *args)
    as_json = json.loads(out)
    assert yaml.safe_load(out.decode()) == as_json, args
    assert out == python_text(as_json), out[:300]
    # Integral numbers never carry a fraction, wherever they stand.
    assert not re.search(rb'[:,\[]-?\d+\.0[,\]}]', out), out[:300]
    if code != 0:
        assert code == 1 and list(as_json) == ["error"], out
        return as_json
    integrity(as_json)
    return as_json


def group(config, name):
    return next((g["proxies"] for g in config.get("proxy-groups", []) if g["name"] == name), None)


def check_direct_vpn():
    doc = settings([route("A", 7891)])
    c = load(doc)
    assert [p["name"] for p in c["proxies"]] == ["tarvel-1-entry", "tarvel-1-exit"]
    assert c["proxies"][1]["dialer-proxy"] == "tarvel-1-entry"
    assert "proxy" not in c["listeners"][0]
    assert all(s.endswith("#tarvel-1-exit") for s in c["dns"]["nameserver"])
    assert c["rules"][-1] == "MATCH,REJECT"
    assert group(c, "tarvel-claude-domain-fence") == ["REJECT", "PASS"]
    assert group(c, "tarvel-dns") is None and not any(g["name"].endswith("-guard") for g in c["proxy-groups"])
    assert c["rules"][0].endswith(",tarvel-claude-domain-fence")
    first_listener = next(i for i, r in enumerate(c["rules"]) if "IN-NAME,tarvel-1" in r)
    assert all("tarvel-claude-domain-fence" in r for r in c["rules"][:first_listener])
    assert {p["port"] for p in c["proxies"]} == {443}

    d = load(doc, "--diagnostic")
    assert d["rules"] == ["MATCH,REJECT"], d["rules"]
    assert d["listeners"][0]["proxy"] == "tarvel-1-exit"
    assert "proxy-groups" not in d


def check_front_proxy():
    c = load(settings([route("A", 1, "前置代理", front="F", tunnel="T"), route("B", 2)]))
    names = [p["name"] for p in c["proxies"]]
    assert names[:4] == ["tarvel-1-front", "tarvel-1-entry", "tarvel-1-tunnel", "tarvel-1-exit"], names
    assert [p.get("dialer-proxy") for p in c["proxies"][:4]] == [None] + names[:3]
    assert "AND,((IN-NAME,tarvel-1),(RULE-SET,geosite-cn)),tarvel-1-front" in c["rules"]
    assert "AND,((IN-NAME,tarvel-2),(RULE-SET,geosite-cn)),DIRECT" in c["rules"]


def check_smart_two_routes():
    c = load(settings([route("A", 1), route("B", 2, exit="Y")], smart_routing={
        "enabled": True, "rules": [{"kind": "DOMAIN", "value": "Faß.example", "target": "B"}]}))
    assert [l["name"] for l in c["listeners"]] == ["tarvel-1", "tarvel-2", "tarvel-smart"]
    assert c["listeners"][2]["port"] == 7900
    assert [g["name"] for g in c["proxy-groups"]] == ["tarvel-dns", "tarvel-selected-route",
                                                      "tarvel-claude-domain-fence"]
    assert group(c, "tarvel-dns") == group(c, "tarvel-selected-route") == ["tarvel-1-exit", "tarvel-2-exit"]
    assert "AND,((IN-NAME,tarvel-smart),(DOMAIN,xn--fa-hia.example)),tarvel-2-exit" in c["rules"]
    assert c["rules"][-2:] == ["IN-NAME,tarvel-smart,tarvel-selected-route", "MATCH,REJECT"]
    assert set(c["rule-providers"]) == {"geosite-cn", "geosite-google", "geoip-cn"}


def check_full_capture():
    c = load(settings([route("A", 1)], app_capture=True, tun_scope="all",
                      bindings=[{"kind": "name", "process": "code.exe", "route": "A"}]), "--device", "TarvelTun")
    assert c["tun"] == {"enable": True, "device": "TarvelTun", "stack": "mixed", "auto-route": True,
                        "auto-detect-interface": True, "strict-route": True,
                        "dns-hijack": ["any:53", "tcp://any:53"], "dns-mode": "hijack"}, c["tun"]
    assert c["sniffer"] == {"enable": True, "parse-pure-ip": True, "override-destination": False,
                            "sniff": {"TLS": {"ports": [443]}, "QUIC": {"ports": [443]},
                                      "HTTP": {"ports": [80]}}}, c["sniffer"]
    assert c["ipv6"] is True and c["find-process-mode"] == "strict"
    assert c["rules"][-4:] == ["AND,((PROCESS-NAME,code.exe),(NETWORK,UDP)),REJECT",
                               "PROCESS-NAME,code.exe,tarvel-1-exit", "MATCH,tarvel-1-exit", "MATCH,REJECT"]
    other = load(settings([route("A", 1)], app_capture=True, tun_scope="all"), "--device", "Other")
    assert other["tun"]["device"] == "Other"


def check_capture_for_programs():
    doc = settings([route("A", 1)], app_capture=True, tun_scope="apps")
    assert load(doc) == {"error": "请先添加至少一个应用绑定。"}
    c = load(dict(doc, bindings=[{"kind": "path", "process": "/A & B/<b>.exe", "route": "A"}]))
    assert c["rules"][-2:] == ["PROCESS-PATH,/A & B/<b>.exe,tarvel-1-exit", "MATCH,DIRECT"]
    assert "sniffer" not in c


def check_selection():
    c = load(settings([route("A", 1), route("B", 2, exit="Y")], system_proxy_route="B"))
    assert group(c, "tarvel-dns") == ["tarvel-1-exit", "tarvel-2-exit"]
    unknown = load(settings([route("A", 1, expected="203.0.113.1"), route("B", 2, exit="Y")],
                            system_proxy_route="none"))
    verdicts = [r for r in unknown["rules"] if r.startswith("TARVEL-VERDICT,")]
    assert "TARVEL-VERDICT,claude,REJECT" in verdicts and "TARVEL-VERDICT,mail,REJECT" in verdicts
    start = unknown["rules"].index("TARVEL-VERDICT,claude,REJECT")
    assert unknown["rules"][start:start + 2] == ["TARVEL-VERDICT,claude,REJECT", "TARVEL-VERDICT,mail,REJECT"]
    assert "TARVEL-VERDICT,claude,tarvel-claude-guard" not in unknown["rules"][start - 1:start + 2]


def check_exit_only():
    routes = [route("A", 1), route("B", 2, exit="Y", exit_only=True, expected="198.51.100.7")]
    extra = {"bindings": [{"kind": "name", "process": "b.exe", "route": "B"}], "app_capture": True,
             "tun_scope": "apps", "smart_routing": {"enabled": True, "categories": [
                 {"id": "c", "name": "C", "enabled": True}],
                 "rules": [{"kind": "DOMAIN", "value": "b.example", "target": "B"}]}}
    for switch, members in ((None, ["REJECT", "tarvel-2-exit"]), (True, ["REJECT", "tarvel-2-exit"]),
                            (False, ["tarvel-2-exit", "REJECT"])):
        doc = settings(routes, **extra)
        if switch is not None:
            doc["exit_guard_enabled"] = switch
        c = load(doc)
        assert group(c, "tarvel-2-guard") == members, (switch, group(c, "tarvel-2-guard"))
        assert "DOMAIN,b.example,tarvel-2-guard" in c["rules"]
        assert "PROCESS-NAME,b.exe,tarvel-2-guard" in c["rules"]
        assert group(c, "tarvel-claude-domain-fence") == (["PASS", "REJECT"] if switch is False else ["REJECT", "PASS"])


def check_single_route():
    routes = [route("A", 1, "前置代理", front="F"),
              route("B", 2, "自定义链路", chain=["T", "Y"], combos=[["T", "Y"], ["E", "Y"]])]
    c = load(settings(routes, single_route=True, system_proxy_route="B"))
    assert [l["name"] for l in c["listeners"]] == ["tarvel-2"]
    assert all(p["name"].startswith("tarvel-2-") for p in c["proxies"])
    assert group(c, "tarvel-2-pick") == ["tarvel-2-c1-exit", "tarvel-2-c2-exit"]
    s = load(settings(routes, single_route=True, smart_routing={"enabled": True}))
    assert [l["name"] for l in s["listeners"]] == ["tarvel-1", "tarvel-2", "tarvel-smart"]


def check_ordinary_full_tun():
    c = load(settings(
        [route("A", 1, expected="203.0.113.1"),
         route("B", 2, "自定义链路", chain=["F", "Y"], combos=[["F", "Y"]], exit_only=True, expected="2001:db8::7")],
        smart_routing={"enabled": True, "ordinary_node": "T", "port": "7000",
                       "rules": [{"kind": "DOMAIN-WILDCARD", "value": "*.a.example", "target": "A"},
                                 {"kind": "IP-CIDR", "value": "10.1.2.3/8", "target": "DIRECT"}]},
        bindings=[{"kind": "name", "process": "b.exe", "route": "B"}], app_capture=True, tun_scope="all",
        exit_guard_enabled=False))
    assert [g["name"] for g in c["proxy-groups"]] == [
        "tarvel-2-pick", "tarvel-dns", "tarvel-selected-route", "tarvel-smart-policy", "tarvel-tun-policy",
        "tarvel-2-guard", "tarvel-claude-guard", "tarvel-claude-domain-fence"]
    assert group(c, "tarvel-claude-guard") == ["PASS", "REJECT", "tarvel-1-exit", "tarvel-2-pick"]
    assert c["proxies"][-1]["name"] == "tarvel-ordinary"
    assert c["rules"][-1] == "MATCH,REJECT" and "MATCH,tarvel-tun-policy" in c["rules"]


def check_errors():
    cases = [
        (settings([]), "请先添加至少一条链路。"),
        (settings([route(" A", 1), route("A ", 2)]), "链路名称必须填写且不能重复。"),
        (settings([route("A", 7891), route("B", "7891")]), "本机端口 7891 重复。"),
        (settings([route("A", 1, expected="2001:db8::zz")]), "链路「A」的预期出口 IP 无效：2001:db8::zz"),
        (settings([route("A", 7900)], smart_routing={"enabled": True}), "智能分流入口与固定链路端口冲突，请使用不同端口。"),
        (settings([route("A", 1)], nodes=dict(NODES, E=node("LOCALHOST", 1))),
         "上游节点使用了 Tarvel 的本机端口，请选择不同的端口。"),
    ]
    for doc, text in cases:
        assert load(doc) == {"error": text}, (doc["routes"], text)
    code, out = run({"routes": {}})
    assert code == 1 and json.loads(out) == {"error": "链路设置格式无效。"}, out


def main():
    for check in (check_direct_vpn, check_front_proxy, check_smart_two_routes, check_full_capture,
                  check_capture_for_programs, check_selection, check_exit_only, check_single_route,
                  check_ordinary_full_tun, check_errors):
        check()
    print("ok")


if __name__ == "__main__":
    main()
