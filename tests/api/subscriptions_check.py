"""Subscription commits, the edit fields and the local Clash Verge import through
tarvel-api steps on the real settings store, with the real import services and handlers;
settings.json is read back through tarvel-settings load."""

import json
import os
import subprocess
import sys
import tempfile

from api_session import check, finish, read_bytes, write_json

TOOL = sys.argv[1]
SETTINGS_TOOL = sys.argv[2]
REAL = ["--real-slot", "import_services", "--real-slot", "read_subscription_detail",
        "--real-slot", "apply_subscription_update"]


def socks(port, **extra):
    return dict({"type": "socks5", "server": "127.0.0.1", "port": port}, **extra)


class Run:
    """One tarvel-api steps run in a fresh home: its output lines, settings.json's bytes
    before and after, and the document after as tarvel-settings loads it."""

    def __init__(self, steps, settings, seed=None, prepare=None, env=None, cwd=None):
        with tempfile.TemporaryDirectory() as home:
            data = os.path.join(home, "data")
            os.makedirs(data)
            path = os.path.join(data, "settings.json")
            write_json(path, settings)
            self.home = home
            if prepare:
                prepare(home)
            command = [TOOL, "steps", *REAL]
            if seed is not None:
                write_json(os.path.join(home, "fakes.json"), {"seed": seed})
                command += ["--fakes", os.path.join(home, "fakes.json")]
            environment = dict(os.environ, TARVEL_HOME=data, HOME=home, TZ="UTC")
            for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME"):
                environment.pop(name, None)
            for name, value in (env or {}).items():
                environment[name] = value.format(home=home)
            self.before = read_bytes(path)
            done = subprocess.run(command + steps, capture_output=True, env=environment, timeout=60,
                                  cwd=(cwd or "{home}").format(home=home))
            check(done.returncode == 0, f"exit code {done.returncode}: {done.stderr.decode()}")
            self.lines = [json.loads(line) for line in done.stdout.decode().splitlines()]
            self.after = read_bytes(path)
            loaded = subprocess.run([SETTINGS_TOOL, "load"], capture_output=True, env=environment, timeout=60)
            self.document = json.loads(loaded.stdout) if loaded.returncode == 0 else None

    def replies(self):
        return [line["reply"] for line in self.lines if "step" in line]

    def states(self):
        return [line["state"] for line in self.lines if "state" in line]


def refused(text):
    return {"ok": False, "error": text}


OK = {"ok": True, "value": None}

# ---- subscription_detail -------------------------------------------------------------------
DETAIL = {"nodes": {}, "routes": [], "subscriptions": [
    {"id": "s1", "name": "", "url": "https://Sub.Example.com/x"},
    {"id": "s2", "name": 7, "url": "https://b.example/y"},
    {"id": "s3", "url": "ftp://c.example/z"},
    {"id": 4, "name": "Four", "url": "http://d.example"},
]}
for payload, reply in [
        ({"id": "s1"}, {"ok": True, "value": {"id": "s1", "url": "https://Sub.Example.com/x", "name": "sub.example.com"}}),
        ({"id": "s2"}, {"ok": True, "value": {"id": "s2", "url": "https://b.example/y", "name": 7}}),
        ({"id": "s3"}, refused("请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。")),
        ({"id": 5}, refused("订阅已移除。")),
        ({"id": "4"}, refused("订阅已移除。")),
        ({}, refused("订阅已移除。")),
        ({"id": 4}, {"ok": True, "value": {"id": 4, "url": "http://d.example", "name": "Four"}})]:
    run = Run(["subscription_detail", json.dumps(payload)], DETAIL)
    check(run.replies() == [reply], f"subscription_detail {payload}: {run.replies()}")
    check(run.before == run.after, f"the query writes nothing {payload}")

# ---- a held-back update applied ------------------------------------------------------------
NODE = socks(1080)
HELD = {"nodes": {"N": NODE}, "skipped": 1, "usage": {"total": 5}, "provider_info": {"name": "Provider"}}
SUBSCRIBED = {"nodes": {"L": socks(1)}, "routes": [], "subscriptions": [
    {"id": "s1", "name": "", "url": "https://sub.example/x"},
    {"id": "s2", "name": "Two", "url": "https://two.example/x"}]}
run = Run(["--state", "apply_subscription_update", '{"id": "s1"}', "--state",
           "apply_subscription_update", '{"id": "s1"}', "--state"],
          SUBSCRIBED, seed={"pending_updates": {"s1": HELD, "s2": HELD}})
before, applied, again = run.states()
check(run.replies() == [OK, refused("没有待应用的订阅更新。")], f"applied once: {run.replies()}")
check(applied["message"] == "订阅已更新" and applied["config_revision"] > before["config_revision"],
      f"committed with its status, revision raised: {before['config_revision']} -> {applied}")
check(applied["pending_updates"] == ["s2"] and again["pending_updates"] == ["s2"],
      f"only s1's held-back update is gone: {applied['pending_updates']}")
document = run.document
check(document is not None and document["nodes"] == {"L": socks(1), "N": NODE}, f"the nodes are merged: {document}")
record = document["subscriptions"][0] if document else {}
check(record.get("nodes") == {"N": "N"} and record.get("name") == "Provider" and record.get("usage") == {"total": 5}
      and record.get("skipped") == 1 and record.get("count") == 1, f"s1's record: {record}")
check(document is not None and document["subscriptions"][1] == SUBSCRIBED["subscriptions"][1], "s2 untouched")

# A failed merge (no nodes) or a refused commit keeps the settings and the held-back update.
for held, text in [({"nodes": {}, "skipped": 0}, "订阅未返回有效节点。")]:
    run = Run(["apply_subscription_update", '{"id": "s1"}', "--state"], SUBSCRIBED, seed={"pending_updates": {"s1": held}})
    check(run.replies() == [refused(text)], f"refused {held}: {run.replies()}")
    check(run.before == run.after, f"settings.json byte-equal after {held}")
    state = run.states()[0]
    check(state["pending_updates"] == ["s1"] and state["config_revision"] == 0, f"held-back update kept: {state}")

finish()
