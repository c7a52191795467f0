"""tarvel-import session on local Clash files: import_clash_file at the size limit and on
files that cannot be read, and where find_clash_verge_config looks."""
import json
import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def session(commands, env=None):
    lines = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in commands)
    done = subprocess.run([TOOL, "session"], input=lines.encode(), capture_output=True, check=True, env=env)
    return [json.loads(line) for line in done.stdout.decode("utf-8").split("\n") if line]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


LIMIT = 10_485_760
home = tempfile.mkdtemp()
NODES = b"proxies:\n  - {name: A, type: socks5, server: 127.0.0.1, port: 1}\n  - {name: B, type: socks5, server: s, port: 0}\n"
at_limit = os.path.join(home, "at-limit.yaml")
write(at_limit, NODES + b"#" * (LIMIT - len(NODES) - 1) + b"\n")
over = os.path.join(home, "over.yaml")
write(over, NODES + b"#" * (LIMIT - len(NODES)) + b"\n")
broken = os.path.join(home, "broken.yaml")
write(broken, b"proxies: [\n")
A = {"type": "socks5", "server": "127.0.0.1", "port": 1}
for path, expected in [
        (at_limit, {"ok": True, "value": {"nodes": {"A": A}, "skipped": 1}}),
        (over, {"ok": False, "code": "action_refused", "error": "配置文件超过 10 MB。"}),
        (os.path.join(home, "missing.yaml"), {"ok": False, "code": "not_found",
                                              "error": "No such file or directory (os error 2)"}),
        (home, {"ok": False, "code": "io_error", "error": "Is a directory (os error 21)"})]:
    got = session([{"op": "import_clash_file", "path": path}])
    check(got == [expected], f"import_clash_file {os.path.basename(path)}: {got}")
got = session([{"op": "import_clash_file", "path": broken}])[0]
check(got["ok"] is False and got["code"] == "internal_error" and got["error"], f"broken YAML: {got}")

# The configuration folder first, then the data folder, each defaulting below HOME; a
# folder of the file's name is no configuration.
VERGE = "io.github.clash-verge-rev.clash-verge-rev/clash-verge.yaml"
for base, (config, data, files, folders, expected) in enumerate([
        ("cfg", "share", ["cfg", "share"], [], "cfg"),
        ("cfg", "share", ["share"], [], "share"),
        ("cfg", "share", ["share"], ["cfg"], "share"),
        (None, None, [".config", ".local/share"], [], ".config"),
        (None, None, [".local/share"], [], ".local/share"),
        ("cfg", "share", [], ["cfg", "share"], None),
        ("relative", "share", ["relative", ".config"], [], ".config")]):
    root = os.path.join(home, f"find{base}")
    for name in files:
        write(os.path.join(root, name, VERGE), NODES)
    for name in folders:
        os.makedirs(os.path.join(root, name, VERGE))
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME")}
    env["HOME"] = root
    if config is not None:
        env["XDG_CONFIG_HOME"] = config if config == "relative" else os.path.join(root, config)
        env["XDG_DATA_HOME"] = os.path.join(root, data)
    got = session([{"op": "find_clash_verge_config"}], env=env)
    want = os.path.join(root, expected, VERGE) if expected else None
    check(got == [{"ok": True, "value": want}], f"find_clash_verge_config {files} {folders}: {got}")

subprocess.run(["rm", "-rf", home])
if failures:
    sys.exit(1)
