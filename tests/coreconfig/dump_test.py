"""coreconfig-dump end to end: the decoded view and the rule lines for one settings document."""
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
        {"kind": "path", "process": "C:\\Apps\\codex.exe", "route": "二号"},
    ],
    "smart_routing": {"port": "x", "rules": [{"kind": "DOMAIN", "value": "Faß.de", "target": "一号"},
                                             {"kind": "IP-CIDR", "value": "10.1.2.3/8", "target": "DIRECT"}]},
}


def run(args, text):
    return subprocess.run([TOOL] + args, input=text.encode(), capture_output=True)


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
    lines = done.stdout.decode().splitlines()
    user = lines[lines.index("# user rules") + 1:lines.index("# bindings")]
    assert user == ["DOMAIN,xn--fa-hia.de,tarvel-1", "DOMAIN,xn--fa-hia.de,REJECT",
                    "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"], user
    bindings = lines[lines.index("# bindings") + 1:]
    assert bindings == ["AND,((PROCESS-PATH,C:\\Apps\\codex.exe),(NETWORK,UDP)),REJECT",
                        "PROCESS-PATH,C:\\Apps\\codex.exe,tarvel-2",
                        "AND,((PROCESS-NAME,Claude.exe),(NETWORK,UDP)),REJECT",
                        "PROCESS-NAME,Claude.exe,tarvel-1"], bindings

    bad = run(["--rules"], json.dumps({"bindings": [{"kind": "name", "process": "x.exe", "route": "无"}]}))
    assert bad.returncode == 1 and "应用绑定必须关联一条静态 IP 链路。" in bad.stderr.decode(), bad
    broken = run(["--decoded"], '{"routes": {}}')
    assert broken.returncode == 1 and b"cannot unmarshal object" in broken.stderr, broken
    assert run([], "{}").returncode == 2


if __name__ == "__main__":
    main()
