"""Node saving, copying and deleting through tarvel-api drive, on documents written by
tarvel-settings save, with settings.json compared byte for byte after every refusal."""

import json
import sys

from api_session import action, check, drive_saved, finish, socks

API, SETTINGS = sys.argv[1], sys.argv[2]


def drive(document, requests, seed=None):
    return drive_saved(API, SETTINGS, document, requests, {"seed": seed} if seed is not None else None)


HK1 = {"name": "hk1", "type": "ss", "server": "198.51.100.7", "port": 8388, "cipher": "aes-128-gcm",
       "password": "p1", "role": "exit", "expected": "203.0.113.9"}
BASE = {
    "nodes": {"n1": socks(1081), "n2": socks(1082), "n3": socks(1083), "sub-a": socks(1084), "cloud-n": socks(1085),
              "m1": socks(1086, group_id="g1"), "m2": socks(1087, group_id="g1")},
    "routes": [{"name": "R", "port": 7890, "entry": "n2", "exit": "n2"},
               {"name": "P", "mode": "自定义链路", "port": 7891, "entry": "n3", "exit": "m1",
                "chain": ["n3", "m1"], "pools": ["", "g1"]}],
    "subscriptions": [{"id": "s1", "url": "https://example.org/s", "nodes": {"免费 A": "sub-a"}}],
    "cloud_devices": [{"id": "c1", "host": "192.0.2.4", "node": "cloud-n"}],
    "resource_groups": [{"id": "g1", "name": "组一", "role": "exit"}],
}


def node_of(state, name):
    return state["settings"]["nodes"].get(name)


# A new Shadowsocks node: its stored form and member order; the password is kept sealed.
replies, _, after, state = drive(BASE, [action("save_node", HK1)])
check(replies[0] == {"ok": True, "value": None}, f"saved {replies[0]}")
check(state["status_message"] == "节点已保存", f"status {state['status_message']}")
held = node_of(state, "hk1")
expected = {"type": "ss", "server": "198.51.100.7", "port": 8388, "password": "p1", "cipher": "aes-128-gcm",
            "_tarvel": {"roles": ["exit"], "group_id": "", "expected": "203.0.113.9"}}
check(json.dumps(held) == json.dumps(expected), f"held node {held}")
check(list(state["settings"]["nodes"])[-1] == "hk1", "a new node goes last")
check(b'"p1"' not in after and json.loads(after)["nodes"]["hk1"]["password"] != "p1", "password sealed in the file")

# Edits of the stored node: an empty password keeps it, clear_auth removes it.
saved = dict(BASE, nodes=dict(hk1=expected, **BASE["nodes"]))
edit = dict(HK1, original="hk1", password="")
replies, _, _, state = drive(saved, [action("save_node", edit)])
check(replies[0]["ok"] and node_of(state, "hk1")["password"] == "p1", f"password kept {replies[0]}")
check(list(state["settings"]["nodes"]).index("hk1") == list(saved["nodes"]).index("hk1"), "an edit keeps its place")
replies, before, after, _ = drive(saved, [action("save_node", dict(edit, clear_auth=True))])
check(replies[0] == {"ok": False, "error": "请填写 Shadowsocks 密码。", "code": "action_refused"}, f"cleared {replies[0]}")
check(before == after, "a cleared password saves nothing")

# Refusals leave settings.json as it was.
refusals = [
    (dict(HK1, name=" "), "请填写节点名称。"),
    (dict(HK1, original="hk2"), "编辑节点时请保留原名称。"),
    (dict(HK1, name="隧道Y"), "「隧道Y」是内置节点，不能修改。"),
    (dict(HK1, copy_from="隧道Y"), "内置节点不能复制。"),
    (dict(HK1, name="n1"), "节点名称已存在。"),
    (dict(HK1, name="sub-a", original="sub-a"), "此节点由订阅管理，请更新订阅。"),
    (dict(HK1, copy_from="ghost"), "要复制的节点「ghost」不存在。"),
    (dict(HK1, type="vmess"), "请填写服务器地址；其他协议请粘贴分享链接或 YAML 导入。"),
    (dict(HK1, server=""), "请填写服务器地址；其他协议请粘贴分享链接或 YAML 导入。"),
    (dict(HK1, type="vmess", port=0), "端口必须是 1 到 65535 之间的整数。"),
    (dict(HK1, expected="1.2.3"), "'1.2.3' does not appear to be an IPv4 or IPv6 address"),
    (dict(HK1, group_id="gone"), "分组已删除，请重新选择分组。"),
    (dict(HK1, cipher=""), "请选择 Shadowsocks 加密方式。"),
    (dict(HK1, name="免费HK"), "此节点已被筛除，请选择其他出口。"),
    # A group of role exit makes the node an exit whatever the form says.
    (dict(HK1, name="HK free", role="entry", group_id="g1"), "此节点已被筛除，请选择其他出口。"),
]
replies, before, after, _ = drive(BASE, [action("save_node", payload) for payload, _ in refusals])
for (payload, text), reply in zip(refusals, replies):
    check(reply == {"ok": False, "error": text, "code": "action_refused"}, f"{payload} -> {reply}")
check(before == after, "refusals leave settings.json unchanged")

# Exits whose exit changed: by the stability round or by the node's own record.
changed = dict(BASE, nodes=dict(BASE["nodes"], n1=socks(1081, exit_ip_changed=True)))
seed = {"exit_stability": {"document": {"source": "", "active": False, "results": {"n3": {"status": "changed"}}}}}
payloads = [{"name": n, "original": n, "type": "socks5", "server": "127.0.0.1", "port": 1, "role": role}
            for n, role in [("n3", "exit"), ("n1", "exit"), ("n3", "front")]]
replies, _, _, state = drive(changed, [action("save_node", p) for p in payloads], seed=seed)
check([r.get("error") for r in replies] == ["此节点已被筛除，请选择其他出口。"] * 2 + [None], f"changed exits {replies}")
check(node_of(state, "n3")["_tarvel"]["roles"] == ["front"], f"front role {node_of(state, 'n3')}")

# Bookkeeping: unchanged options keep it, a changed server drops it, a copy starts afresh.
measured = dict(expected, _tarvel={"roles": ["exit"], "group_id": "", "expected": "203.0.113.9",
                                   "measured_latency": 42, "stable_ip": "203.0.113.9"})
kept = dict(BASE, nodes=dict(BASE["nodes"], hk1=measured))
requests = [action("save_node", dict(HK1, original="hk1", password="")),
            action("save_node", dict(HK1, name="hk2", copy_from="hk1", password="", role="front"))]
replies, _, _, state = drive(kept, requests)
check(all(r["ok"] for r in replies), f"saves {replies}")
check(node_of(state, "hk1")["_tarvel"]["measured_latency"] == 42, f"latency kept {node_of(state, 'hk1')}")
copy = node_of(state, "hk2")
check(copy["password"] == "p1" and copy["_tarvel"] == {"roles": ["front"], "group_id": "", "expected": "203.0.113.9"},
      f"copy {copy}")
replies, _, _, state = drive(kept, [action("save_node", dict(HK1, original="hk1", server="198.51.100.8"))])
check(node_of(state, "hk1")["_tarvel"] == {"roles": ["exit"], "group_id": "", "expected": "203.0.113.9"},
      f"changed server {node_of(state, 'hk1')}")
# http to socks5 keeps the other options; http to ss keeps only what the form sets; a new
# type is a new configuration, so the bookkeeping starts afresh either way.
http = dict(BASE, nodes=dict(BASE["nodes"], h={"type": "http", "server": "a", "port": 1, "tls": True, "username": "u",
                                              "password": "w", "_tarvel": {"measured_latency": 7}}))
form = {"name": "h", "original": "h", "server": "a", "port": 1, "role": "entry"}
replies, _, _, state = drive(http, [action("save_node", dict(form, type="socks5"))])
check(node_of(state, "h") == {"type": "socks5", "server": "a", "port": 1, "tls": True, "username": "u", "password": "w",
                              "_tarvel": {"roles": [], "group_id": "", "expected": ""}},
      f"http to socks5 {node_of(state, 'h')}")
replies, _, _, state = drive(http, [action("save_node", dict(form, type="ss", cipher="aes-256-gcm", password="x"))])
check(json.dumps(node_of(state, "h")) == json.dumps(
    {"_tarvel": {"roles": [], "group_id": "", "expected": ""}, "type": "ss", "server": "a", "port": 1, "password": "x",
     "cipher": "aes-256-gcm"}), f"http to ss {node_of(state, 'h')}")

# Deleting: every name is checked first; the status counts the names given.
deletes = [
    (["n1", "n2"], "「n2」仍被链路引用，请先修改链路；本次未删除任何节点。"),
    (["cloud-n"], "节点正在与云端共用，请先在云端设备中更换节点或移除设备记录。"),
    (["sub-a"], "请先移除所属订阅，再删除节点。"),
    (["隧道Y"], "「隧道Y」是内置节点，不能删除。"),
    (["n3"], "「n3」仍被链路引用，请先修改链路；本次未删除任何节点。"),
    ([], "请选择要删除的节点。"),
]
replies, before, after, state = drive(BASE, [action("delete_nodes", {"names": names}) for names, _ in deletes])
for (names, text), reply in zip(deletes, replies):
    check(reply == {"ok": False, "error": text, "code": "action_refused"}, f"delete {names} -> {reply}")
check(before == after and "n1" in state["settings"]["nodes"], "refused deletes leave everything")
# A route kept in a network profile counts too.
profiled = dict(BASE, network_profiles=[{"id": "p1", "name": "家", "config": {"routes": [{"name": "Q", "entry": "n1"}]}}])
replies, _, _, _ = drive(profiled, [action("delete_node", {"name": "n1"})])
check(replies[0].get("error") == "「n1」仍被链路引用，请先修改链路；本次未删除任何节点。", f"profile route {replies[0]}")

replies, _, _, state = drive(BASE, [action("delete_nodes", {"names": ["n1", "m1", "ghost"]})])
check(replies[0] == {"ok": True, "value": None}, f"deleted {replies[0]}")
check(state["status_message"] == "已删除 3 个节点。", f"status {state['status_message']}")
nodes = list(state["settings"]["nodes"])
check(nodes == ["n2", "n3", "sub-a", "cloud-n", "m2"], f"remaining {nodes}")
# m1 was only a group-drawn hop: the route takes the group's next member.
pooled = state["settings"]["routes"][1]
check(pooled["chain"] == ["n3", "m2"] and pooled["entry"] == "n3" and pooled["exit"] == "m2", f"re-derived {pooled}")

# delete_node passes its name as a one-element list.
replies, _, _, state = drive(BASE, [action("delete_node", {"name": "n1"})])
check(replies[0]["ok"] and state["status_message"] == "已删除 1 个节点。", f"delete_node {replies[0]}")


# The functions behind the actions through call.
EMPTY = {"nodes": {}, "routes": []}
free = ["香港 Free 01", "FREE-JP", "hk_free", "Ｆｒｅｅ", "限时免費", "free-freedom"]
not_free = ["freedom", "Carefree", "FreeX", "freefree"]
answers = drive(EMPTY, [{"call": "is_free_node", "args": [n]} for n in free + not_free])[0]
check([a["value"] for a in answers] == [True] * len(free) + [False] * len(not_free), f"free names {answers}")

sources = {"nodes": {"own": {}, "sub-a": {}, "own2": {}, "sub-b": {}},
           "subscriptions": [{"id": "s1", "nodes": {"A": "sub-a", "B": "sub-b"}, "retained_nodes": ["sub-b"]}]}
answers = drive(EMPTY, [{"call": "resolve_source_nodes", "args": [sources, s]} for s in ["", "s1", "s9"]])[0]
check([a["value"] for a in answers] == [{"own": "own", "own2": "own2"}, {"A": "sub-a"}, None], f"sources {answers}")
check(list(answers[0]["value"]) == ["own", "own2"], "own nodes in nodes order")

pooled_route = {"mode": "自定义链路", "chain": ["a", "b"], "pools": ["", "g"], "entry": "a", "exit": "b"}
uses = [(pooled_route, "a", True), (pooled_route, "b", False), (dict(pooled_route, mode="前置+VPN"), "b", True),
        ({"front": "f", "exit": "x"}, "f", True),
        ({"chain": ["a", "b"]}, "b", True), ({"chain": ["a"], "tunnel": "t"}, "z", False)]
answers = drive(EMPTY, [{"call": "route_uses_node", "args": [r, n]} for r, n, _ in uses])[0]
check([a["value"] for a in answers] == [u for _, _, u in uses], f"route_uses_node {answers}")

same = [({"a": 1, "b": 2, "_tarvel": {"x": 1}}, {"b": 2, "a": 1}, True), ({"a": 1}, {"a": 1.0}, False),
        ({"a": 1}, {"a": 1, "b": 2}, False), ({"a": 1}, [1], False)]
answers = drive(EMPTY, [{"call": "same_node_config", "args": [x, y]} for x, y, _ in same])[0]
check([a["value"] for a in answers] == [s for _, _, s in same], f"same_node_config {answers}")

# The group a form names decides the role; the payload's group_id wins over the node's own.
groups = {"resource_groups": [{"id": "g1", "role": "front"}, {"id": "g2", "role": 3}]}
requests = [{"call": "find_resource_group", "args": [groups, "", "exit"]},
            {"call": "find_resource_group", "args": [groups, "g1", "exit"]},
            {"call": "find_resource_group", "args": [groups, "g2", "exit"]},
            {"call": "find_resource_group", "args": [groups, "g9", "exit"]},
            {"call": "node_group_id", "args": [{"_tarvel": {"group_id": "g1"}}, "g2"]},
            {"call": "node_group_id", "args": [{"_tarvel": {"group_id": "g1"}}]},
            {"call": "validate_node", "args": [{"type": "socks5", "server": " h ", "port": "1080", "username": 7},
                                               {"type": "http", "server": "o", "port": 1, "tls": True}]}]
answers = drive(EMPTY, requests)[0]
check([a.get("value", a.get("error")) for a in answers] == [
    "exit", "front", "", "分组已删除，请重新选择分组。", "g2", "g1",
    {"type": "socks5", "server": "h", "port": 1080, "tls": True, "username": "7"}], f"helpers {answers}")

finish()
