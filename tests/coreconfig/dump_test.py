"""coreconfig-dump end to end: the decoded view, the proxies and the rule lines for one settings document."""
import json
import subprocess
import sys

TOOL = sys.argv[1]

SETTINGS = {
    "version": 3,
    "ROUTES": [{"name": " 一号 ", "port": " 8080 "}, {"name": "二号", "port": 0, "exit_only": "false"}],
    "nodes": {"n": {"port": 443}},
    "bindings": [
        {"kind": "name", "process": "Claude.exe", "route": "一号"},
        {"kind": "path", "process": "/Apps/codex.exe", "route": "二号"},
        {"kind": "path", "process": "/usr/bin/curl", "route": "二号"},
        {"kind": "name", "process": "firefox", "route": "一号"},
    ],
    "smart_routing": {"port": "x", "rules": [{"kind": "DOMAIN", "value": "Faß.de", "target": "一号"},
                                             {"kind": "IP-CIDR", "value": "10.1.2.3/8", "target": "DIRECT"}]},
}


def run(args, text):
    return subprocess.run([TOOL] + args, input=text.encode(), capture_output=True)


def sections(output):
    result, current = {}, None
    for line in output.decode().splitlines():
        if line.startswith("# "):
            current = line[2:]
            result[current] = []
        else:
            result[current].append(line)
    return result


def main():
    text = json.dumps(SETTINGS, ensure_ascii=False)
    done = run(["--decoded"], text)
    assert done.returncode == 0, done.stderr
    decoded = json.loads(done.stdout)
    assert [r["port"] for r in decoded["routes"]] == [8080, -1], decoded["routes"]
    assert decoded["routes"][1]["exit_only"] is True
    assert decoded["nodes"] == {"n": {"port": 443.0}}
    assert decoded["smart_routing"]["port"] == -1
    assert decoded["exit_guard_enabled"] is None

    done = run(["--rules"], text)
    assert done.returncode == 0, done.stderr
    lists = sections(done.stdout)
    assert lists["user rules"] == ["DOMAIN,xn--fa-hia.de,tarvel-1-exit", "DOMAIN,xn--fa-hia.de,REJECT",
                                   "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"], lists["user rules"]
    # Linux programs bind by their own names: an absolute path, or a name without extension.
    assert lists["bindings"] == ["AND,((PROCESS-PATH,/Apps/codex.exe),(NETWORK,UDP)),REJECT",
                                 "PROCESS-PATH,/Apps/codex.exe,tarvel-2-exit",
                                 "AND,((PROCESS-PATH,/usr/bin/curl),(NETWORK,UDP)),REJECT",
                                 "PROCESS-PATH,/usr/bin/curl,tarvel-2-exit",
                                 "AND,((PROCESS-NAME,Claude.exe),(NETWORK,UDP)),REJECT",
                                 "PROCESS-NAME,Claude.exe,tarvel-1-exit",
                                 "AND,((PROCESS-NAME,firefox),(NETWORK,UDP)),REJECT",
                                 "PROCESS-NAME,firefox,tarvel-1-exit"], lists["bindings"]
    assert len(lists["local"]) == 12
    assert len(lists["route tarvel-1"]) == 54 and len(lists["route tarvel-2"]) == 10, lists.keys()
    assert lists["endpoints"] == [], lists["endpoints"]

    done = run(["--proxies", "--validate"], json.dumps({
        "routes": [{"name": "r", "mode": "VPN直连", "entry": "A", "exit": "B"}],
        "nodes": {"A": {"type": "ss", "server": "a.example", "port": 443},
                  "B": {"type": "ss", "server": "b.example", "port": 443, "_tarvel": {"expected": "203.0.113.9"}}}}))
    assert done.returncode == 0, done.stderr
    proxies = json.loads(done.stdout)["proxies"]
    assert [(p["name"], p.get("dialer-proxy")) for p in proxies] == [("tarvel-1-entry", None),
                                                                    ("tarvel-1-exit", "tarvel-1-entry")], proxies
    assert "_tarvel" not in proxies[1]
    refused = run(["--proxies", "--validate"], json.dumps({
        "routes": [{"name": "r", "mode": "自定义链路", "chain": ["A"]}],
        "nodes": {"A": {"type": "ss", "server": "a.example", "port": 443, "odd": 1}}}))
    assert refused.returncode == 1 and '不支持节点选项 "odd"' in refused.stderr.decode(), refused

    bad = run(["--rules"], json.dumps({"bindings": [{"kind": "name", "process": "x.exe", "route": "无"}]}))
    assert bad.returncode == 1 and "应用绑定必须关联一条静态 IP 链路。" in bad.stderr.decode(), bad
    broken = run(["--decoded"], '{"routes": {}}')
    assert broken.returncode == 1 and b"cannot unmarshal object" in broken.stderr, broken
    assert run(["--bogus"], "{}").returncode == 2
    assert run(["--rules", "--diagnostic"], "{}").returncode == 2


if __name__ == "__main__":
    main()
