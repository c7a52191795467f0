"""The node and template import through tarvel-api steps on the real settings store, with
the real import services and import handler, the recording shell's dialogs, and the
settings read back through tarvel-settings load."""

import json
import os
import select
import subprocess
import sys
import tempfile
import time

from api_session import Drive, check, finish, read_bytes, write_json

TOOL = sys.argv[1]
SETTINGS_TOOL = sys.argv[2]
REAL = ["--real-slot", "import_services", "--real-slot", "import_yaml"]
VERSION = "模板版本不受支持，请使用同版本 Tarvel 导出的模板。"
LIMIT = 10_485_760


class Run:
    """One steps run in a fresh home: its lines, settings.json's bytes before and after,
    and the document after as tarvel-settings loads it."""

    def __init__(self, steps, settings, fakes=None, window=True):
        with tempfile.TemporaryDirectory() as home:
            data = os.path.join(home, "data")
            os.makedirs(data)
            path = os.path.join(data, "settings.json")
            write_json(path, settings)
            command = [TOOL, "steps", *REAL] + ([] if window else ["--no-window"])
            if fakes is not None:
                write_json(os.path.join(home, "fakes.json"), fakes)
                command += ["--fakes", os.path.join(home, "fakes.json")]
            environment = dict(os.environ, TARVEL_HOME=data, HOME=home)
            environment.pop("XDG_CONFIG_HOME", None)
            self.before = read_bytes(path)
            done = subprocess.run(command + steps, capture_output=True, env=environment, timeout=60)
            check(done.returncode == 0, f"exit code {done.returncode}: {done.stderr.decode()}")
            self.lines = [json.loads(line) for line in done.stdout.decode().splitlines()]
            self.after = read_bytes(path)
            loaded = subprocess.run([SETTINGS_TOOL, "load"], capture_output=True, env=environment, timeout=60)
            self.document = json.loads(loaded.stdout) if loaded.returncode == 0 else {}

    def replies(self):
        return [line["reply"] for line in self.lines if "step" in line]

    def states(self):
        return [line["state"] for line in self.lines if "state" in line]

    def dialogs(self):
        return [line for line in self.lines if "dialog" in line]


def refused(text):
    return {"ok": False, "error": text}


def ss(name, host="1.2.3.4"):
    return f"ss://YWVzLTEyOC1nY206cGFzcw@{host}:8388#{name}"


def ss_node(host="1.2.3.4"):
    return {"type": "ss", "server": host, "port": 8388, "cipher": "aes-128-gcm", "password": "pass"}


HOME = {"nodes": {"HK": {"type": "socks5", "server": "a", "port": 1}, "HK (2)": {"type": "socks5", "server": "b", "port": 1}},
        "routes": []}
LINES = "\n".join([ss("A"), ss("B", "1.2.3.5"), "tuic://x@h:1#T"])

# ---- pasted text ---------------------------------------------------------------------------
run = Run(["--state", "import_yaml", json.dumps({"text": LINES}), "--state"], HOME)
before, after = run.states()
check(run.replies() == [{"ok": True, "value": {"first_node": "A"}}], f"pasted links: {run.replies()}")
check(after["message"] == "已导入 2 个节点，跳过 1 个；已有节点保留。"
      and after["config_revision"] == before["config_revision"] + 1, f"committed once: {after['message']}")
check(list(run.document["nodes"].items())[2:] == [("A", ss_node()), ("B", ss_node("1.2.3.5"))],
      f"A and B at the end: {run.document['nodes']}")

FRONT = {"group_id": "", "role": "front"}
run = Run(["import_yaml", json.dumps({"text": ss("HK", "9.9.9.9"), "target": FRONT}), "--state"], HOME)
check(run.replies() == [{"ok": True, "value": {"first_node": "HK (3)"}}], f"into a role: {run.replies()}")
check(run.document["nodes"].get("HK (3)") == dict(ss_node("9.9.9.9"),
                                                  _tarvel={"roles": ["front"], "expected": "", "group_id": ""}),
      f"HK (3) with its bookkeeping: {run.document['nodes']}")
check(run.states()[0]["message"] == "已导入 1 个节点。", f"the group message: {run.states()[0]['message']}")

GROUPED = dict(HOME, resource_groups=[{"id": "g1", "name": "香港", "role": "exit"}, {"id": "g2", "name": 7, "role": "x"}])
for target, roles, message in [({"group_id": " g1 ", "role": "front"}, ["exit"], "已导入 2 个节点到「香港」，1 条无法识别。"),
                               ({"group_id": "g2"}, [], "已导入 2 个节点到「7」，1 条无法识别。")]:
    run = Run(["import_yaml", json.dumps({"text": LINES, "target": target}), "--state"], GROUPED)
    check(run.replies() == [{"ok": True, "value": {"first_node": "A"}}], f"into {target}: {run.replies()}")
    check(run.document["nodes"]["B"]["_tarvel"] == {"roles": roles, "expected": "", "group_id": target["group_id"].strip()},
          f"group bookkeeping {target}: {run.document['nodes']['B']}")
    check(run.states()[0]["message"] == message, f"group message {target}: {run.states()[0]['message']}")

TEMPLATE_TEXT = "\ufeff\ufefftarvel-template: 1\nroutes: []\n"
with tempfile.TemporaryDirectory() as scratch:
    big = os.path.join(scratch, "big.json")
    write_json(big, {"text": "x" * (LIMIT + 1)})
    huge_file = os.path.join(scratch, "huge.txt")
    with open(huge_file, "w") as f:
        f.write(ss("A") + "\n" + "#" * LIMIT)
    picked = os.path.join(scratch, "picked.txt")
    with open(picked, "w") as f:
        f.write(ss("P"))
    for steps, fakes, window, reply in [
            (["import_yaml", "@" + big], None, True, refused("内容超过 10 MB。")),
            (["import_yaml", json.dumps({"text": TEMPLATE_TEXT, "target": FRONT})], None, True,
             refused("这是网络方案模板，请在「导入配置」中导入。")),
            (["import_yaml", json.dumps({"text": " \n\u3000", "target": {}})], None, True, refused("请粘贴分享链接或 YAML。")),
            (["import_yaml", json.dumps({"text": "  "})], {"open_file_dialog": [{"value": None}]}, True,
             {"ok": True, "value": {"cancelled": True}}),
            (["import_yaml", "{}"], None, False, refused("窗口尚未就绪。")),
            (["import_yaml", json.dumps({"text": 5})], {"open_file_dialog": [{"value": huge_file}]}, True,
             refused("内容超过 10 MB。")),
            (["import_yaml", json.dumps({"text": "tarvel-template: ~\nproxies: [1"})], None, True,
             refused("服务商响应中没有可识别的节点。请检查链接是否有效，或尝试服务商的 Clash / 通用订阅链接。"))]:
        run = Run(steps, HOME, fakes=fakes, window=window)
        check(run.replies() == [reply], f"{steps[1][:60]}: {run.replies()}")
        check(run.before == run.after, f"nothing written for {steps[1][:60]}")
    # A null version is no template: the mapping's proxies are nodes.
    NULL_VERSION = "tarvel-template: null\nproxies: [{name: N, type: socks5, server: n, port: 2}]\n"
    run = Run(["import_yaml", json.dumps({"text": NULL_VERSION})], HOME)
    check(run.replies() == [{"ok": True, "value": {"first_node": "N"}}], f"a null version: {run.replies()}")
    run = Run(["import_yaml", "{}"], HOME, fakes={"open_file_dialog": [{"value": picked}]})
    check(run.replies() == [{"ok": True, "value": {"first_node": "P"}}] and "P" in run.document["nodes"],
          f"a picked file: {run.replies()}")
    check(run.dialogs() == [{"dialog": "open", "title": None, "filters": [["配置文件", ["yaml", "yml", "txt"]]],
                             "file_name": None}], f"the open dialog: {run.dialogs()}")

# ---- a round trip through a template -------------------------------------------------------
OWN = {"nodes": {"A": dict(ss_node(), _tarvel={"roles": ["exit"], "expected": "", "group_id": ""}),
                 "V": {"type": "vless", "server": "v", "port": 443, "uuid": "0b4f5c52-4b5e-4d8a-9f43-2f1d5c0f8a11"}},
       "routes": [{"name": "R", "mode": "自定义链路", "chain": ["A"], "entry": "A", "exit": "A", "port": 7901}]}
with tempfile.TemporaryDirectory() as out:
    target = os.path.join(out, "模板.yaml")
    run = Run(["export_template", '{"include_secrets": false}'], OWN, fakes={"save_file_dialog": [{"value": target}]})
    check(run.replies() == [{"ok": True, "value": {"detail": f"网络模板已导出（1 条链路、0 条分流规则）：{target}"}}],
          f"export: {run.replies()}")
    with open(target, encoding="utf-8") as f:
        written = f.read()
    check("password" not in written and "uuid" not in written and "x-tarvel" in written, f"no secrets: {written}")
    OTHER = {"nodes": {"A": {"type": "socks5", "server": "elsewhere", "port": 1}},
             "routes": [{"name": "X", "mode": "自定义链路", "chain": ["A"], "port": 7901},
                        {"name": "Y", "mode": "自定义链路", "chain": ["A"], "port": 7902}]}
    payload = os.path.join(out, "payload.json")
    write_json(payload, {"text": written})
    run = Run(["import_yaml", "@" + payload, "--state"], OTHER)
    reply = run.replies()[0]
    check(reply["ok"] and reply["value"]["detail"].startswith("已导入模板：1 条链路、1 个节点"), f"template import: {reply}")
    routes = run.document.get("routes", [])
    check(len(routes) == 3 and routes[2]["name"] == "R" and routes[2]["port"] == 7903 and routes[2]["chain"] == ["A (2)"]
          and routes[2]["entry"] == "A (2)" and routes[2]["exit"] == "A (2)", f"the new route: {routes}")
    check(run.document["nodes"].get("A (2)", {}).get("server") == "1.2.3.4"
          and "password" not in run.document["nodes"]["A (2)"], f"the template's A: {run.document['nodes']}")
    check(run.states()[0]["message"] == reply["value"]["detail"], f"status message {run.states()[0]['message']}")

BOUND = "tarvel-template: 1\nbindings: [{name: c, process: c.exe}]\n"
run = Run(["import_yaml", json.dumps({"text": BOUND})], HOME)
check(run.replies() == [{"ok": True, "value": {"detail": "已导入模板：0 条链路、0 个节点、1 个应用绑定。 应用绑定需开启顶栏「TUN」后生效。"}}],
      f"bindings need TUN: {run.replies()}")

# ---- refused templates ---------------------------------------------------------------------
for text, error in [("tarvel-template: 2\n", VERSION),
                    ("tarvel-template: 1\nroutes: [{name: R, chain: [X]}]\n", "模板链路「R」引用的节点不存在：X"),
                    ("tarvel-template: 1\nroutes: [5]\n", "模板中的第 1 条链路格式不正确。"),
                    ("tarvel-template: 1\nsmart-routing: [on]\n", "模板中的智能分流设置格式不正确。")]:
    run = Run(["import_yaml", json.dumps({"text": text}), "--state"], OTHER)
    check(run.replies() == [refused(error)], f"{text!r}: {run.replies()}")
    check(run.before == run.after and run.states()[0]["config_revision"] == 0, f"settings.json kept for {text!r}")

run = Run(["export_template", "{}"], dict(OTHER, routes=[]), fakes={"save_file_dialog": [{"value": "/nowhere"}]})
check(run.replies() == [refused("Tarvel 还没有链路，没有可导出的网络。")] and not run.dialogs(), f"no routes: {run.lines}")

# ---- a picked file that cannot be read, in one drive process ------------------------------------
# A FIFO without a writer is refused at once, and the import lane is free for the next pick.
Drive.tool = TOOL
with tempfile.TemporaryDirectory() as scratch:
    fifo = os.path.join(scratch, "n.yaml")
    os.mkfifo(fifo)
    picked = os.path.join(scratch, "picked.txt")
    with open(picked, "w") as f:
        f.write(ss("P"))
    drive = Drive(stand_ins={"open_file_dialog": [{"value": fifo}, {"value": scratch}, {"value": picked}]},
                  settings={"nodes": {}, "routes": []})
    check(drive.ask({"op": "attach_window"}) == {"ok": True}, "the window attached")
    for expected in ["not a regular file", "Is a directory (os error 21)"]:
        started = time.monotonic()
        drive.process.stdin.write(b'{"action": "import_yaml", "payload": {}}\n')
        drive.process.stdin.flush()
        ready, _, _ = select.select([drive.process.stdout], [], [], 1.0)
        check(bool(ready), f"import of {expected!r} answered within 1 s")
        if not ready:
            # Opening the write end releases an import blocked on the FIFO.
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        reply = json.loads(drive.process.stdout.readline())
        check(time.monotonic() - started < 1.0, f"answered in {time.monotonic() - started:.2f} s")
        check(reply == {"ok": False, "error": expected, "code": "io_error"}, f"unreadable pick: {reply}")
    after = drive.action("import_yaml", {})
    check(after == {"ok": True, "value": {"first_node": "P"}}, f"the next import runs: {after}")
    drive.close()

finish()
