"""tarvel-import session on network templates: the reference helpers, the builder, the
export of the own routes and the import into existing settings."""
import json
import re
import subprocess
import sys

TOOL = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(command):
    line = json.dumps(command, ensure_ascii=False) + "\n"
    done = subprocess.run([TOOL, "session"], input=line.encode(), capture_output=True, check=True)
    return json.loads(done.stdout.decode("utf-8"))


def value(command):
    got = run(command)
    check(got.get("ok") is True, f"{command['op']} failed: {got}")
    return got.get("value")


def refusal(command):
    got = run(command)
    check(got.get("ok") is False and got.get("code") == "action_refused", f"{command['op']} not refused: {got}")
    return got.get("error")


def key(v):
    return json.dumps(v)


VERSION = "模板版本不受支持，请使用同版本 Tarvel 导出的模板。"

# The reference helpers.
table = {key("HK"): "HK (2)", key("DIRECT"): "X", key(None): "unnamed", key(5): "five"}
for given, expected in [("HK", "HK (2)"), ("DIRECT", "DIRECT"), ("REJECT", "REJECT"), (5, "five"), ("5", "5"),
                        (7, 7), (None, "unnamed"), ({"a": 1}, {"a": 1})]:
    got = value({"op": "remap_template_target", "table": table, "value": given})
    check(got == expected, f"remap_template_target {given!r}: {got!r}")
check(value({"op": "remap_template_target", "table": {key("中"): "z"}, "value": "中"}) == "z",
      "a non-ASCII reference is keyed by its escaped JSON text")
for given, expected in [("a", "b"), ("z", "z"), (1, 1), (None, None)]:
    got = value({"op": "rename_by_index", "map": {"a": "b", "1": "x"}, "value": given})
    check(got == expected, f"rename_by_index {given!r}: {got!r}")
check(list(value({"op": "strip_node_marker", "value": {"type": "ss", "_tarvel": {}, "server": "s"}}).items())
      == [("type", "ss"), ("server", "s")], "strip_node_marker keeps the order of the others")
check(value({"op": "strip_node_marker", "value": [1]}) == {}, "a non-object node comes back as {}")
rules = value({"op": "remap_rule_targets", "table": table,
               "rules": [{"kind": "d", "target": "DIRECT"}, {"kind": "d", "value": "x"}, "s", {"target": "HK"}]})
check([list(r.items()) for r in rules] == [[("kind", "d"), ("target", "DIRECT")],
                                           [("kind", "d"), ("value", "x"), ("target", "unnamed")],
                                           [("target", "unnamed")], [("target", "HK (2)")]], f"remap_rule_targets: {rules}")
check(value({"op": "remap_rule_targets", "table": {}}) == [], "absent rules give []")

# route_node_names and the builder.
for hops, expected in [({"chain": ["a", "b", 5], "front": "c"}, ["a", "b", "5"]), ({"chain": [], "front": "c"}, ["c"]),
                       ({"front": "", "entry": "e", "exit": "x", "tunnel": None}, ["e", "x"]), ({}, [])]:
    got = value(dict(op="route_node_names", **hops))
    check(got == expected, f"route_node_names {hops}: {got}")
source = {"a": {"type": "ss", "dialer-proxy": "q", "password": "p", "_tarvel": {"roles": ["exit"], "expected": "",
                                                                                   "group_id": "g"}},
          "b": {"type": "ss"}, "c": {"type": "vmess", "uuid": "u"}}
built = value({"op": "route_for_chain", "include_secrets": False, "source_nodes": source,
               "calls": [[[], "HK"], [["a", "b"], "HK"], [["a", "b"], "HK"], [["c", "b"], "HK"], [["b"], "b"],
                         [["a", "missing"], "HK"]]})
check(built["names"] == ["DIRECT", "HK · b", "HK · b", "HK · b (2)", "b", None], f"route names: {built['names']}")
check([(r["name"], r["port"], r["chain"], r["entry"], r["exit"], r["mode"]) for r in built["routes"]]
      == [("HK · b", 7901, ["a", "b"], "a", "b", "自定义链路"), ("HK · b (2)", 7902, ["c", "b"], "c", "b", "自定义链路"),
          ("b", 7903, ["b"], "b", "b", "自定义链路")], f"routes: {built['routes']}")
check(list(built["routes"][0]) == ["name", "mode", "chain", "entry", "exit", "port"], "route member order")
check(built["nodes"] == {"a": {"name": "a", "type": "ss", "x-tarvel": {"roles": ["exit"]}}, "b": {"name": "b", "type": "ss"},
                         "c": {"name": "c", "type": "vmess"}}, f"builder nodes: {built['nodes']}")

# The export of the own routes.
check(all(refusal({"op": "export_network_template", "settings": s}) == "Tarvel 还没有链路，没有可导出的网络。"
          for s in [{"routes": []}, {"routes": None}, {}, [1]]), "no routes refuses the export")
settings = {
    "nodes": {"n1": {"name": "Shown", "type": "ss", "server": "s", "port": 1, "cipher": "aes", "password": "p",
                     "x-tarvel-resolvers": ["r"], "_tarvel": {"roles": [], "expected": ""}},
              "n2": {"type": "vless", "uuid": "u", "server": "t", "port": 2, "_tarvel": True},
              "n3": {"type": "ss", "server": "x", "port": 3, "_tarvel": {"expected": "JP", "group_id": "g"}}},
    "routes": [{"name": "R1", "pools": [1], "exit_only": False, "_cloud_id": "c", "chain": ["n1", "n2"]},
               {"name": "R2", "front": "n2", "exit": "n3", "entry": "gone"}, "odd"],
    "smart_routing": {}, "bindings": [], "system_proxy_route": ""}
doc = value({"op": "export_network_template", "settings": settings, "include_secrets": False})
check(list(doc) == ["tarvel-template", "name", "source", "proxies", "routes"], f"template members: {list(doc)}")
check(doc["tarvel-template"] == 1 and doc["source"] == "Tarvel"
      and re.fullmatch(r"Tarvel 网络复刻 · \d{4}-\d\d-\d\d \d\d:\d\d", doc["name"]), f"template head: {doc}")
check([list(p.items()) for p in doc["proxies"]] == [
    [("name", "Shown"), ("type", "ss"), ("server", "s"), ("port", 1), ("cipher", "aes")],
    [("name", "n2"), ("type", "vless"), ("server", "t"), ("port", 2)],
    [("name", "n3"), ("type", "ss"), ("server", "x"), ("port", 3), ("x-tarvel", {"expected": "JP"})]],
    f"proxies without secrets: {doc['proxies']}")
check(list(doc["routes"][0]) == ["name", "chain", "exit_only", "_cloud_id"] and doc["routes"][2] == "odd",
      f"pools go by swap removal: {doc['routes']}")
with_secrets = value({"op": "export_network_template", "include_secrets": True,
                      "settings": dict(settings, smart_routing={"enabled": False, "rules": [{"target": "R1"}]},
                                       bindings=[{"name": "b", "process": "x.exe", "route": "R1"}],
                                       system_proxy_route="R1")})
check(list(with_secrets)[5:] == ["smart-routing", "bindings", "system-proxy-route"]
      and with_secrets["proxies"][0]["password"] == "p" and with_secrets["proxies"][0]["x-tarvel-resolvers"] == ["r"],
      f"with secrets: {with_secrets}")

# The import.
for version, accepted in [(1, True), (1.0, True), (True, True), (2, False), ("1", False), (None, False), (False, False)]:
    got = run({"op": "import_network_template", "settings": {}, "document": {"tarvel-template": version}})
    check(got["ok"] == accepted and (accepted or got["error"] == VERSION), f"version {version!r}: {got}")
ROUTE_BAD = "模板中的第 {} 条链路格式不正确。"
SMART_BAD = "模板中的智能分流设置格式不正确。"
for bad, text in [({"routes": [5]}, ROUTE_BAD.format(1)), ({"routes": [None, "R"]}, ROUTE_BAD.format(2)),
                  ({"smart-routing": [1]}, SMART_BAD), ({"smart-routing": "on"}, SMART_BAD)]:
    check(refusal({"op": "import_network_template", "settings": {}, "document": dict({"tarvel-template": 1}, **bad)})
          == text, f"an unreadable template is refused for its content: {bad}")

A = {"type": "ss", "server": "s", "port": 1}
existing = {"nodes": {"A": dict(A, _tarvel={"roles": ["exit"]}), "B": {"type": "ss", "server": "b", "port": 2},
                      "B (2)": {"type": "ss", "server": "b2", "port": 2}},
            "routes": [{"name": "R", "port": 7901}, {"name": "导入链路", "port": 7902}, {"name": "S", "port": "7904"}],
            "smart_routing": {"enabled": True, "port": 7900},
            "bindings": [{"name": "c", "kind": "app", "process": "chrome.exe", "route": "R"},
                         {"name": "o", "process": "other.exe", "route": "R"}]}
template = {
    "tarvel-template": 1,
    "proxies": [dict(A, name="A", **{"x-tarvel": {"roles": ["front"]}}),
                {"name": "B", "type": "ss", "server": "new", "port": 3, "dialer-proxy": "Z"},
                {"name": "C", "type": "ss", "server": "c", "port": 0}, "junk"],
    "routes": [{"name": "R", "pools": [1], "chain": ["A", "B"], "port": 7900, "exit_only": True},
               {"front": "B", "exit": "A"}, None, {"name": 5, "exit": "A", "port": 8000}],
    "smart-routing": {"enabled": True, "port": 7902, "ordinary_node": "A", "default": "R",
                      "rules": [{"target": 5}, {"target": "DIRECT"}, {"kind": "x"}]},
    "bindings": [{"name": "C", "process": "Chrome.EXE", "route": "R"}, {"name": "n", "process": "new.exe"}],
    "system-proxy-route": 5}
merged = value({"op": "import_network_template", "settings": existing, "document": template})
work = merged["settings"]
check(list(work["nodes"]) == ["A", "B", "B (2)", "B (3)"] and work["nodes"]["B (3)"] == {"type": "ss", "server": "new",
                                                                                        "port": 3},
      f"nodes: {work['nodes']}")
check(work["nodes"]["A"]["_tarvel"] == {"roles": ["exit"]}, "a reused node keeps its own bookkeeping")
routes = work["routes"][3:]
check([(r["name"], r["port"]) for r in routes] == [("R (2)", 7903), ("导入链路 (2)", 7904), ("导入链路 (3)", 7905),
                                                 ("5", 8000)], f"route names and ports: {routes}")
check(routes[0]["chain"] == ["A", "B (3)"] and "pools" not in routes[0] and list(routes[0])[1] == "exit_only"
      and routes[1]["front"] == "B (3)" and routes[1]["exit"] == "A", f"route references: {routes}")
smart = work["smart_routing"]
check("ordinary_node" not in smart and smart["default"] == "R (2)" and smart["port"] == 7906
      and list(smart) == ["enabled", "port", "rules", "default"] and [r["target"] for r in smart["rules"]] == ["5", "DIRECT", "导入链路 (3)"], f"smart routing: {smart}")
check([(b["name"], b["route"]) for b in work["bindings"]] == [("o", "R"), ("C", "R (2)"), ("n", "导入链路 (3)")],
      f"bindings: {work['bindings']}")
check(work["system_proxy_route"] == "5", f"system proxy route: {work.get('system_proxy_route')}")
check(merged["summary"] == "已导入模板：4 条链路、2 个节点、3 条分流规则、2 个应用绑定。", f"summary: {merged['summary']}")

for document, expected in [
        ({"tarvel-template": True, "routes": [{"name": "R", "exit": "X"}]}, "模板链路「R」引用的节点不存在：X"),
        ({"tarvel-template": 1, "routes": [None, {"chain": ["X"]}]}, "模板链路「None」引用的节点不存在：X"),
        ({"tarvel-template": 1, "routes": [{"name": "R", "port": "abc"}]},
         "invalid literal for int() with base 10: 'abc'")]:
    got = refusal({"op": "import_network_template", "settings": existing, "document": document})
    check(got == expected, f"refused import: {got}")
small = value({"op": "import_network_template", "settings": {"nodes": {}, "routes": []},
               "document": {"tarvel-template": 1, "bindings": [], "smart-routing": {"enabled": False}}})
check(small["summary"] == "已导入模板：0 条链路、0 个节点、0 条分流规则。"
      and small["settings"]["smart_routing"] == {"enabled": False, "default": "REJECT", "rules": [], "port": 7900},
      f"empty bindings and no rules: {small}")

if failures:
    sys.exit(1)
print("ok")
