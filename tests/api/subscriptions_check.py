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
REAL = ["--real-slot", "import_services", "--real-slot", "read_subscription_detail", "--real-slot", "import_clash",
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
          SUBSCRIBED, seed={"pending_subscription_updates": {"s1": HELD, "s2": HELD}})
before, applied, again = run.states()
check(run.replies() == [OK, refused("没有待应用的订阅更新。")], f"applied once: {run.replies()}")
check(applied["message"] == "订阅已更新" and applied["config_revision"] > before["config_revision"],
      f"committed with its status, revision raised: {before['config_revision']} -> {applied}")
check(applied["pending_subscription_updates"] == ["s2"] and again["pending_subscription_updates"] == ["s2"],
      f"only s1's held-back update is gone: {applied['pending_subscription_updates']}")
document = run.document
check(document is not None and document["nodes"] == {"L": socks(1), "N": NODE}, f"the nodes are merged: {document}")
record = document["subscriptions"][0] if document else {}
check(record.get("nodes") == {"N": "N"} and record.get("name") == "Provider" and record.get("usage") == {"total": 5}
      and record.get("skipped") == 1 and record.get("count") == 1, f"s1's record: {record}")
check(document is not None and document["subscriptions"][1] == SUBSCRIBED["subscriptions"][1], "s2 untouched")

# A failed merge (no nodes) or a refused commit keeps the settings and the held-back update.
for held, text in [({"nodes": {}, "skipped": 0}, "订阅未返回有效节点。")]:
    run = Run(["apply_subscription_update", '{"id": "s1"}', "--state"], SUBSCRIBED, seed={"pending_subscription_updates": {"s1": held}})
    check(run.replies() == [refused(text)], f"refused {held}: {run.replies()}")
    check(run.before == run.after, f"settings.json byte-equal after {held}")
    state = run.states()[0]
    check(state["pending_subscription_updates"] == ["s1"] and state["config_revision"] == 0, f"held-back update kept: {state}")

# ---- the local Clash Verge import ----------------------------------------------------------
VERGE = "io.github.clash-verge-rev.clash-verge-rev"
R1_NODE = {"type": "socks5", "server": "127.0.0.1", "port": 1080}
R2_NODE = {"type": "socks5", "server": "r2.node.example", "port": 1081}
R2_HINT = ["https://dns.example/dns-query"]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def proxies_yaml(*entries, dns=None):
    document = {"proxies": list(entries)}
    if dns is not None:
        document["dns"] = dns
    return json.dumps(document, ensure_ascii=False)  # JSON is YAML


def verge(r2_file="r2.yaml", base="cfg", extra_files=None, index=None, link=None):
    """A Clash Verge folder under `base` of the home: r1 and r2 remote, one local profile."""
    def prepare(home):
        folder = os.path.join(home, base, VERGE)
        write(os.path.join(folder, "clash-verge.yaml"), proxies_yaml(dict(R1_NODE, name="C")))
        items = [
            {"uid": "r1", "type": "remote", "name": "First", "url": "https://r1.example/sub", "file": "r1.yaml",
             "extra": {"upload": 1, "download": 2, "total": 10, "expire": 1700000000}, "updated": 1700000000.5},
            {"uid": "l1", "type": "local", "name": "Local", "file": "l1.yaml"},
            {"uid": "r2", "type": "remote", "name": "", "url": "https://R2.Example:8443/s", "file": r2_file},
        ]
        write(os.path.join(folder, "profiles.yaml"), index if index is not None else json.dumps({"items": items}))
        write(os.path.join(folder, "profiles", "r1.yaml"), proxies_yaml(dict(R1_NODE, name="n1")))
        write(os.path.join(folder, "profiles", "l1.yaml"), proxies_yaml(dict(R1_NODE, name="local")))
        write(os.path.join(folder, "profiles", "r2.yaml"), proxies_yaml(
            dict(R2_NODE, name="n2"), {"name": "zero", "type": "socks5", "server": "x", "port": 0},
            dns={"nameserver-policy": {"+.node.example": R2_HINT}}))
        for name, text in (extra_files or {}).items():
            write(os.path.join(folder, name), text)
        if link:
            os.symlink(os.path.join(home, "outside.yaml"), os.path.join(folder, "profiles", link))
        write(os.path.join(home, "outside.yaml"), proxies_yaml(dict(R1_NODE, name="stolen", port=9)))
    return prepare


CONFIG_HOME = {"XDG_CONFIG_HOME": "{home}/cfg", "XDG_DATA_HOME": "{home}/share"}
# Local nodes equal to the cached ones: r1's with bookkeeping of its own, r2's without the
# resolver hint the import adds; a third local node stays apart.
LOCAL = {"nodes": {"mine": dict(R1_NODE, _tarvel={"roles": ["exit"]}), "old2": dict(R2_NODE), "other": socks(5)},
         "routes": []}
run = Run(["import_clash", "{}", "--state"], LOCAL, prepare=verge(), env=CONFIG_HOME)
check(run.replies() == [OK], f"import_clash: {run.replies()}")
check(run.states()[0]["message"] == "已按来源导入本机 Clash 订阅、节点和缓存用量。", f"status {run.states()}")
document = run.document or {}
subscriptions = document.get("subscriptions", [])
check([(s.get("name"), s.get("url")) for s in subscriptions] ==
      [("First", "https://r1.example/sub"), ("r2.example", "https://R2.Example:8443/s")], f"two subscriptions {subscriptions}")
r1 = subscriptions[0] if subscriptions else {}
check(r1.get("usage") == {"upload": 1, "download": 2, "total": 10, "expire": 1700000000, "used": 3, "remaining": 7},
      f"r1's usage {r1}")
check(r1.get("updated") == "2023-11-14T22:13:20+00:00", f"r1's update time {r1}")
check(r1.get("nodes") == {"n1": "mine"} and subscriptions[1].get("nodes") == {"n2": "old2"},
      f"equal local nodes are adopted under their keys: {subscriptions}")
check(document.get("nodes") == {"mine": dict(R1_NODE, _tarvel={"roles": ["exit"]}),
                                "old2": dict(R2_NODE, **{"x-tarvel-resolvers": R2_HINT}), "other": socks(5)},
      f"no copies, bookkeeping kept: {document.get('nodes')}")
check(subscriptions[1].get("skipped") == 1 and subscriptions[1].get("usage") == {}, f"r2 {subscriptions[1:]}")

# Any failing profile commits nothing, also what came before it.
BIG = 10_485_761
for prepare, text in [
        (verge(r2_file="../x.yaml", extra_files={"x.yaml": proxies_yaml(dict(R1_NODE, name="x"))}),
         "本机 Clash 订阅文件路径无效。"),
        (verge(r2_file="/etc/hostname"), "本机 Clash 订阅文件路径无效。"),
        (verge(r2_file="escape.yaml", link="escape.yaml"), "本机 Clash 订阅文件路径无效。"),
        (verge(r2_file="missing.yaml"), "本机订阅缓存缺失，请先在 Clash 中更新订阅。"),
        (verge(r2_file="profiles"), "本机订阅缓存缺失，请先在 Clash 中更新订阅。"),
        (verge(index="#" * BIG), "本机 Clash 订阅索引超过 10 MB。"),
        (verge(r2_file="big.yaml", extra_files={"profiles/big.yaml": "#" * BIG}), "配置文件超过 10 MB。"),
        (verge(r2_file="l1.yaml", extra_files={"profiles/l1.yaml": "proxies: 3"}),
         "请使用含 proxies 节点列表的 Clash / Mihomo YAML。")]:
    run = Run(["import_clash", "{}", "--state"], LOCAL, prepare=prepare, env=CONFIG_HOME)
    check(run.replies() == [refused(text)], f"refused with {text}: {run.replies()}")
    check(run.before == run.after and run.states()[0]["config_revision"] == 0, f"nothing committed for {text}")

# Update times: a boolean counts as a second, an instant past the calendar keeps the merge's.
TIMES = [{"type": "remote", "url": f"https://t{i}.example/s", "file": "r1.yaml", "updated": value}
         for i, value in enumerate([True, -0.25, 1e30, "1700000000"])]
run = Run(["import_clash", "{}"], {"nodes": {}, "routes": []}, prepare=verge(index=json.dumps({"items": TIMES})),
          env=CONFIG_HOME)
times = [s.get("updated") for s in (run.document or {}).get("subscriptions", [])]
check(run.replies() == [OK] and times[:2] == ["1970-01-01T00:00:01+00:00", "1969-12-31T23:59:59+00:00"] and
      all(t and t.startswith("20") for t in times[2:]), f"update times {times}")

# Without remote profiles: the configuration's nodes, found under the data folder.
def data_only(home):
    write(os.path.join(home, "share", VERGE, "clash-verge.yaml"), proxies_yaml(
        dict(R1_NODE, name="A"), dict(R2_NODE, name="B"), {"name": "Z", "type": "socks5", "server": "z", "port": 0}))


for existing, added in [({"A": socks(1)}, ["A (2)", "B"]), ({"A": socks(1), "A (2)": socks(2)}, ["A (3)", "B"])]:
    run = Run(["import_clash", "{}", "--state"], {"nodes": existing, "routes": []}, prepare=data_only, env=CONFIG_HOME)
    nodes = (run.document or {}).get("nodes", {})
    check(run.replies() == [OK] and list(nodes) == list(existing) + added, f"nodes {list(nodes)}")
    check(all(nodes[k] == v for k, v in existing.items()) and nodes.get(added[0]) == R1_NODE, f"existing kept {nodes}")
    check(run.states()[0]["message"] == "已导入 2 个节点，跳过 1 个；已有节点保留。", f"status {run.states()}")

# With no configuration anywhere, profiles.yaml is looked for in the current folder.
run = Run(["import_clash", "{}"], LOCAL, env=CONFIG_HOME)
check(run.replies() == [refused("未找到本机 Clash Verge 配置。请先打开 Clash Verge，或手动导入 YAML。")], f"{run.replies()}")
check(run.before == run.after, "nothing found, nothing written")
run = Run(["import_clash", "{}"], LOCAL, prepare=verge(base="here"), env=CONFIG_HOME, cwd="{home}/here/" + VERGE)
check(run.replies() == [OK] and len((run.document or {}).get("subscriptions", [])) == 2,
      f"the current folder's profiles: {run.replies()}")

finish()
