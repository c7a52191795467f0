"""Routes, bindings, resource groups and node roles through tarvel-api drive, with the
staged probe building the core configuration of every save."""

import json
import re
import sys

from api_session import action, check, drive_saved, finish, socks

API, SETTINGS = sys.argv[1], sys.argv[2]


def drive(document, requests, stand_ins=None):
    return drive_saved(API, SETTINGS, document, requests, stand_ins)

REFUSED = "action_refused"


def grouped(port, group):
    return socks(port, group_id=group)


NODES = {"A": socks(1081), "B": socks(1082), "C": grouped(1083, "g1"), "D": grouped(1084, "g1"),
         "S1": grouped(1085, "gs"), "F1": grouped(1086, "gf"), "F2": grouped(1087, "gf"), "E": socks(1088)}
GROUPS = [{"id": "g1", "name": "组一", "role": "exit"}, {"id": "ge", "name": "空组", "role": "exit"},
          {"id": "gs", "name": "单点", "role": "exit"}, {"id": "gf", "name": "前置组", "role": "front"}]
RS = {"name": "RS", "mode": "自定义链路", "port": 7920, "front": "", "entry": "A", "tunnel": "", "exit": "S1",
      "expected": "", "chain": ["A", "S1"], "pools": ["", "gs"]}
BASE = {"nodes": NODES, "resource_groups": GROUPS, "routes": [RS]}
R1_FORM = {"name": "R1", "port": 7911, "mode": "自定义链路", "chain": ["A", "B"], "pools": ["", "g1"],
           "expected": "203.0.113.5", "exit_only": False}
R1 = {"name": "R1", "mode": "自定义链路", "port": 7911, "front": "", "entry": "A", "tunnel": "", "exit": "C",
      "expected": "", "chain": ["A", "C"], "pools": ["", "g1"]}


def refusal(text):
    return {"ok": False, "error": text, "code": REFUSED}


# A custom chain whose exit hop is drawn from a group.
replies, _, _, state = drive(BASE, [action("save_route", R1_FORM)])
check(replies[0] == {"ok": True, "value": None}, f"saved {replies[0]}")
stored = state["settings"]["routes"][-1]
check(json.dumps(stored, ensure_ascii=False) == json.dumps(R1, ensure_ascii=False), f"stored route {stored}")
check(state["status_message"] == "链路已保存，可以启动并检测出口。", f"status {state['status_message']}")
# Only empty group ids leave pools out; a pools list longer than the chain is read as far as it reaches.
replies, _, _, state = drive(BASE, [action("save_route", dict(R1_FORM, pools=["", "", "g1"], exit_only=0))])
check("pools" not in state["settings"]["routes"][-1] and "exit_only" not in state["settings"]["routes"][-1],
      f"no pools {state['settings']['routes'][-1]}")

# A rename carries the references along; a profile's route stays.
referring = dict(BASE, routes=[R1, RS], system_proxy_route="R1",
                 bindings=[{"name": "app", "kind": "name", "process": "app.exe", "route": "R1"}],
                 smart_routing={"enabled": False, "port": 7900, "default": "", "rules": [
                     {"kind": "DOMAIN-SUFFIX", "value": "example.com", "target": "R1"}]},
                 network_profiles=[{"id": "p1", "name": "家", "config": {"routes": [dict(R1)]}}])
replies, _, _, state = drive(referring, [action("save_route", dict(R1_FORM, name="R2", original="R1"))])
check(replies[0]["ok"], f"renamed {replies[0]}")
after = state["settings"]
check([r["name"] for r in after["routes"]] == ["R2", "RS"], f"same position {after['routes']}")
check(after["system_proxy_route"] == "R2" and after["bindings"][0]["route"] == "R2"
      and after["smart_routing"]["rules"][0]["target"] == "R2", "references follow the rename")
check(after["network_profiles"][0]["config"]["routes"][0]["name"] == "R1", "a profile's route stays")

# Refusals leave settings.json unchanged.
saved = dict(BASE, routes=[RS, R1])
refusals = [
    (dict(R1_FORM, name="R3"), "本机端口 7911 重复。"),
    (dict(R1_FORM, chain=[]), "请添加链路节点。"),
    (dict(R1_FORM, pools=["", "gone"]), "第 2 跳的分组已删除，请重新选择分组。"),
    (dict(R1_FORM, pools=["", "ge"]), "第 2 跳的分组「空组」里还没有节点，请先在「代理」中添加。"),
    (dict(R1_FORM, name="R9", port=7930, original="R8"), "链路已被移除，请刷新后重试。"),
    (dict(R1_FORM, port=70000), "端口必须是 1 到 65535 之间的整数。"),
]
replies, before, after_bytes, _ = drive(saved, [action("save_route", p) for p, _ in refusals])
for (payload, text), reply in zip(refusals, replies):
    check(reply == refusal(text), f"{payload} -> {reply}")
check(before == after_bytes, "refused route saves leave settings.json")

# An inline exit node named after the route; saving the same route again finds the name taken.
HK = {"name": "HK", "mode": "VPN直连", "port": 7940, "entry": "A", "expected": "203.0.113.7",
      "exit_node": {"type": "socks5", "server": "127.0.0.1", "port": 1090}}
replies, _, _, state = drive(BASE, [action("save_route", HK), action("save_route", dict(HK, original="HK"))])
check(replies[0]["ok"], f"inline exit {replies[0]}")
node = state["settings"]["nodes"].get("HK · 出口")
check(node is not None and node["_tarvel"] == {"roles": ["exit"], "expected": "203.0.113.7"}, f"inline node {node}")
check(state["settings"]["routes"][-1]["exit"] == "HK · 出口", f"route exit {state['settings']['routes'][-1]}")
check(replies[1] == refusal("出口名称已存在，请选择已有出口或使用其他名称。"), f"again {replies[1]}")
# A free exit is refused unless a group supplies the exit hop.
free = dict(BASE, nodes=dict(NODES, **{"免费X": socks(1091)}))
replies, _, _, _ = drive(free, [action("save_route", {"name": "F", "mode": "VPN直连", "port": 7950, "entry": "A", "exit": "免费X"})])
check(replies[0] == refusal("此节点已被筛除，请选择其他出口。"), f"free exit {replies[0]}")

# delete_route: refused while named by a binding or a rule; an unknown name still commits.
bound = dict(referring, smart_routing={"enabled": False, "port": 7900, "default": "", "rules": []})
ruled = dict(referring, bindings=[])
replies, before, after_bytes, _ = drive(bound, [action("delete_route", {"name": "R1"})])
check(replies[0] == refusal("链路仍绑定应用，请先移除或修改应用绑定。") and before == after_bytes, f"bound {replies[0]}")
replies, _, _, _ = drive(ruled, [action("delete_route", {"name": "R1"})])
check(replies[0] == refusal("智能分流仍引用该链路，请先调整分流规则。"), f"ruled {replies[0]}")
replies, _, _, state = drive(saved, [action("delete_route", {"name": "nope"})])
check(replies[0] == {"ok": True, "value": None} and state["config_revision"] == 1
      and state["status_message"] == "链路已删除", f"unknown route {replies[0]} {state['config_revision']}")
replies, _, _, state = drive(saved, [action("delete_route", {"name": "R1"})])
check(state["status_message"] == "链路已删除" and [r["name"] for r in state["settings"]["routes"]] == ["RS"],
      f"deleted {state['settings']['routes']}")

# Bindings: case-insensitive replacement at the end, the kind of a process, the route the build demands.
with_bindings = dict(saved, bindings=[{"name": "c", "kind": "name", "process": "claude.exe", "route": "R1"},
                                      {"name": "o", "kind": "name", "process": "other.exe", "route": "R1"}])
replies, _, _, state = drive(with_bindings, [action("save_binding", {"process": "Claude.exe", "route": "R1"})])
check(replies[0]["ok"] and state["settings"]["bindings"] == [
    {"name": "o", "kind": "name", "process": "other.exe", "route": "R1"},
    {"name": "Claude.exe", "kind": "name", "process": "Claude.exe", "route": "R1"}], f"replaced {state['settings']}")
check(state["status_message"] == "应用绑定已保存", f"binding status {state['status_message']}")
kinds = [("C:\\Program Files\\App\\app.exe", "path"), ("app.exe", "name"), ("C:app.exe", "name"),
         ("\\App\\app.exe", "name"), ("\\\\server\\share\\app.exe", "path"), ("\\\\server\\", "name"),
         ("\\\\?\\C:\\app.exe", "path"), ("d:/tools/app.exe", "path"),
         ("/opt/App/app.exe", "path"), ("App/app.exe", "name"), ("/", "path"), ("", "name")]
answers = drive(saved, [{"call": "binding_kind", "args": [p]} for p, _ in kinds])[0]
check([a["value"] for a in answers] == [k for _, k in kinds], f"kinds {answers}")
# The build judges a path binding's form: here a Windows path is no program.
replies, before, after_bytes, _ = drive(saved, [action("save_binding", {"process": "app.exe"}),
                                                action("save_binding", {"process": "C:\\App\\app.exe", "route": "R1"})])
check(replies[0] == {"ok": False, "error": "应用绑定必须关联一条静态 IP 链路。", "code": REFUSED}
      and before == after_bytes, f"no route {replies[0]}")
check(replies[1] == refusal("请为路径规则填写完整的程序路径，或仅填写进程名称。"), f"windows path {replies[1]}")
# Linux programs by their own names: a picked path and a bare name save and build.
replies, _, _, state = drive(saved, [action("save_binding", {"process": "/usr/bin/curl", "route": "R1"}),
                                     action("save_binding", {"process": "firefox", "route": "R1"})])
check(replies[0]["ok"] and replies[1]["ok"] and state["settings"]["bindings"] == [
    {"name": "/usr/bin/curl", "kind": "path", "process": "/usr/bin/curl", "route": "R1"},
    {"name": "firefox", "kind": "name", "process": "firefox", "route": "R1"}], f"linux programs {replies} {state}")
replies, _, _, _ = drive(with_bindings, [action("verify_binding", {"process": "claude.exe"}),
                                         action("verify_binding", {"process": "Claude.exe"})],
                         stand_ins={"check_app_bindings": {"value": [3, 0]}})
check(replies[0] == {"ok": True, "value": {
    "detail": "3 条活动连接走指定链路，0 条未走指定链路。无连接时请先在应用内发起联网操作。"}}, f"verify {replies[0]}")
check(replies[1] == refusal("请选择有效的应用绑定。"), f"case differs {replies[1]}")
# Removal compares exactly: another case stays, a process without a binding still commits.
twice = dict(with_bindings, bindings=with_bindings["bindings"] + [dict(with_bindings["bindings"][0], name="c2")])
replies, _, _, state = drive(twice, [action("delete_binding", {"process": "Claude.exe"})])
check(replies[0]["ok"] and len(state["settings"]["bindings"]) == 3, f"case kept {state['settings']['bindings']}")
check(state["status_message"] == "应用绑定已移除" and state["config_revision"] == 1, "an unmatched removal commits")
replies, _, _, state = drive(twice, [action("delete_binding", {"process": "claude.exe"})])
check([b["process"] for b in state["settings"]["bindings"]] == ["other.exe"], f"both removed {state['settings']}")

# Resource groups.
long_name, too_long = "组" * 64, "组" * 65
requests = [action("save_resource_group", {"name": too_long, "role": "exit"}),
            action("save_resource_group", {"name": "组一", "role": "front"}),
            action("save_resource_group", {"name": "新组", "role": "Front"}),
            action("save_resource_group", {"name": "  ", "role": "entry"}),
            action("save_resource_group", {"name": long_name, "role": "exit"})]
replies, _, _, state = drive(BASE, requests)
check(replies[:4] == [refusal("请填写分组名称并选择用途。"), refusal("分组名称已存在。"),
                      refusal("请填写分组名称并选择用途。"), refusal("请填写分组名称并选择用途。")], f"refused {replies}")
check(replies[4] == {"ok": True, "value": None}, f"64 characters {replies[4]}")
made = state["settings"]["resource_groups"][-1]
check(list(made) == ["id", "name", "role"] and made["name"] == long_name, f"new group {made}")
check(re.fullmatch(r"[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}", made["id"]) is not None, f"group id {made['id']}")
check(state["status_message"] == "空分组已新建，可点击 + 添加节点。", f"group status {state['status_message']}")

# Node roles.
roled = dict(BASE, nodes=dict(NODES, E=socks(1088, roles=["front", "exit"])), hidden_resource_groups=["front", "exit"])
requests = [action("set_node_role", {"name": "E", "role": "front", "enabled": 1}),
            action("set_node_role", {"name": "E", "role": "entry", "enabled": True}),
            action("set_node_role", {"name": "E", "role": "front", "enabled": True})]
replies, _, _, state = drive(roled, requests)
check(replies[:2] == [refusal("请选择有效节点和前置网络或静态出口分组。")] * 2, f"role refusals {replies}")
check(replies[2]["ok"] and state["settings"]["nodes"]["E"]["_tarvel"]["roles"] == ["exit", "front"],
      f"sorted roles {state['settings']['nodes']['E']}")
check(state["settings"]["hidden_resource_groups"] == ["exit"], f"hidden {state['settings']['hidden_resource_groups']}")
check(state["status_message"] == "节点分组已更新，链路编辑器中的可选节点已同步。", "role status")

# Node groups: the last member of a group a route draws from stays; other moves re-derive the hops.
requests = [action("set_node_group", {"name": "S1", "group_id": ""}),
            action("set_node_group", {"name": "F1", "group_id": ""}),
            action("set_node_group", {"name": "C", "group_id": "gs"})]
replies, _, _, state = drive(BASE, requests[:1])
check(replies[0] == refusal("链路「RS」的可变跳正在使用分组「单点」，它是组内最后一个节点，请先修改链路。"), f"last {replies[0]}")
replies, _, _, state = drive(BASE, requests[1:2])
check(replies[0] == {"ok": True, "value": None} and state["status_message"] == "已移出「前置组」。", f"left {replies}")
check(state["settings"]["nodes"]["F1"]["_tarvel"]["group_id"] == "", "left the group")
pooled = dict(BASE, routes=[dict(RS, chain=["A", "S1"])], nodes=dict(NODES, S1=grouped(1085, "g1")))
replies, _, _, state = drive(pooled, [action("set_node_group", {"name": "C", "group_id": "gs"})])
check(replies[0]["ok"] and state["status_message"] == "已加入「单点」。", f"joined {replies[0]}")
check(state["settings"]["routes"][0]["chain"] == ["A", "C"] and state["settings"]["routes"][0]["exit"] == "C",
      f"re-derived {state['settings']['routes'][0]}")
check(state["settings"]["nodes"]["C"]["_tarvel"]["roles"] == ["exit"], f"exit role {state['settings']['nodes']['C']}")

finish()
