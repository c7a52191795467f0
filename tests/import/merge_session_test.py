"""tarvel-import session on URL splitting, the merge of a provider's fresh node list into the
settings and the subscribe / edit change around it, with the answers users depend on: names
kept, node state carried over, nodes in use retained, refusals that change nothing."""
import copy
import json
import os
import re
import subprocess
import sys

TOOL = sys.argv[1]
failed = []


def session(commands, tz="Asia/Shanghai"):
    lines = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in commands)
    done = subprocess.run([TOOL, "session"], input=lines.encode(), capture_output=True, check=True,
                          env=dict(os.environ, TZ=tz))
    out = [json.loads(line) for line in done.stdout.decode("utf-8").split("\n") if line]
    assert len(out) == len(commands), done.stdout
    return out


def ask(command, tz="Asia/Shanghai"):
    return session([command], tz)[0]


def check(ok, what):
    if not ok:
        failed.append(what)
        print("FAIL:", what, file=sys.stderr)


def value(answer):
    check(answer["ok"], f"answered: {answer}")
    return answer.get("value")


def error(answer, code, text):
    check(answer == {"ok": False, "code": code, "error": text}, f"{text}: {answer}")


ADDRESS = "请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。"

# ---- URL split -----------------------------------------------------------------------------
check(value(ask({"op": "url_split", "text": "  HTTP://[::1]:8080/a?b#c"})) ==
      {"scheme": "http", "netloc": "[::1]:8080", "path": "/a", "query": "b", "fragment": "c"}, "the five parts")
check(value(ask({"op": "url_hostname", "netloc": "[::1]:8080"})) == "::1", "the bracketed host")
check(value(ask({"op": "url_hostname", "netloc": "u@:80"})) is None, "no host")
check(value(ask({"op": "url_host_and_port", "netloc": "u:p@Sub.Example.com:8443"})) == ["Sub.Example.com", "8443"],
      "host and port text")
check(value(ask({"op": "url_host_and_port", "netloc": "[::1]:"})) == ["::1", None], "an empty port is none")
error(ask({"op": "url_split", "text": "http://[1.2.3.4]/"}), "action_refused", "An IPv4 address cannot be in brackets")
error(ask({"op": "url_split", "text": "http://[v.x]/"}), "action_refused", "IPvFuture address is invalid")
error(ask({"op": "validate_subscription_url", "text": "FTP://h/x"}), "action_refused", ADDRESS)
check(value(ask({"op": "validate_subscription_url", "text": "HTTPS://u@Sub.Example.com:1/"})) == "sub.example.com",
      "the lower-cased host")

# ---- first merge ---------------------------------------------------------------------------
URL = "https://u:p@Sub.Example.com:8443/s"
HK = {"type": "ss", "server": "hk.example", "port": 1, "cipher": "aes-128-gcm", "password": "p"}
JP = {"type": "ss", "server": "jp.example", "port": 2, "cipher": "aes-128-gcm", "password": "p"}
LOCAL = {"nodes": {"HK": {"type": "local"}, "HK · sub.example.com": {"type": "other"}}, "routes": [],
         "subscriptions": []}


def refresh(settings, nodes, url=URL, skipped=0, tz="Asia/Shanghai"):
    return ask({"op": "refresh_subscription", "settings": settings, "url": url,
                "parsed": {"nodes": nodes, "skipped": skipped}}, tz)


def written(answer):
    """The settings with the merged record written back."""
    merged = value(answer)
    settings = merged["settings"]
    settings["subscriptions"][merged["index"]] = merged["record"]
    return settings


first = value(refresh(LOCAL, {"HK": HK, "JP": JP}))
record = first["record"]
check(first["index"] == 0 and re.fullmatch(r"[0-9a-f]{32}", record.get("id", "")), f"appended with an id: {record}")
check(record["nodes"] == {"HK": "HK · sub.example.com (2)", "JP": "JP"}, f"local names: {record['nodes']}")
check((record["count"], record["stale"], record["retained_nodes"]) == (2, 0, []), f"counts: {record}")
check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00", record["updated"]), record["updated"])
check(list(first["settings"]["nodes"]) == ["HK", "HK · sub.example.com", "HK · sub.example.com (2)", "JP"],
      "new nodes appended in the provider's order")
in_utc = value(refresh(LOCAL, {"HK": HK}, tz="UTC"))["record"]["updated"]
check(in_utc.endswith("+00:00"), f"UTC is written as an offset: {in_utc}")
check(value(ask({"op": "now_timestamp_text"}, "UTC")).endswith("+00:00"), "now in UTC")

# ---- the same list again, then changed content -----------------------------------------------
settings = written(refresh(LOCAL, {"HK": HK, "JP": JP}))
STATE = {"roles": ["exit"], "measured_latency": 80, "note": "x", "stable_ip": "1.1.1.1", "exit_ip_changed": True}
settings["nodes"]["JP"] = dict(JP, _tarvel=STATE)
settings["nodes"]["HK · sub.example.com (2)"] = dict(HK, _tarvel={"measured_latency": 5, "sampled_exit_ip": "2.2.2.2"})
reordered = {"JP": dict(reversed(list(JP.items()))), "HK": dict(reversed(list(HK.items())))}
again = written(refresh(settings, reordered))
check(again["nodes"] == settings["nodes"], "no node or _tarvel changes")
check(list(again["nodes"]) == list(settings["nodes"]), "no node moves")
check({k: v for k, v in again["subscriptions"][0].items() if k != "updated"} ==
      {k: v for k, v in settings["subscriptions"][0].items() if k != "updated"}, "the record keeps all but updated")

changed = written(refresh(settings, {"HK": dict(HK, port=9), "JP": dict(JP, port=9)}))
jp = changed["nodes"]["JP"]
check(list(jp["_tarvel"].items()) == [("roles", ["exit"]), ("stable_ip", "1.1.1.1"), ("note", "x")],
      f"JP keeps its roles, stable exit and note: {jp}")
check("_tarvel" not in changed["nodes"]["HK · sub.example.com (2)"], "only measurements: no _tarvel left")
check(value(ask({"op": "carry_over_node_state", "value": STATE})) ==
      {"roles": ["exit"], "stable_ip": "1.1.1.1", "note": "x"}, "carry_over_node_state by itself")
error(ask({"op": "carry_over_node_state", "value": [1]}), "invalid_json",
      "invalid type: sequence, expected struct NodeMeta")
check(list(value(ask({"op": "object_without_keys", "object": {"b": 1, "_tarvel": {}, "a": 2}, "keys": ["_tarvel"]})))
      == ["b", "a"], "object_without_keys keeps the order")

# ---- dropped nodes: retained while used ------------------------------------------------------
MAP = {"HK": "HK", "JP": "JP", "K": "K", "L": "L"}
used = {"nodes": {"HK": HK, "JP": JP, "K": {"v": 3}, "L": {"v": 4}, "Z": {"v": 5}},
        "routes": [{"exit": "JP"}, {"pools": ["L"]}],
        "network_profiles": [{"config": {"routes": [{"chain": ["K"]}]}}],
        "subscriptions": [{"id": "s", "url": "http://h/", "nodes": MAP}]}
kept = value(refresh(used, {"HK": HK}, url="http://h/"))
check(kept["record"]["retained_nodes"] == ["JP", "K"] and kept["record"]["stale"] == 2, f"retained: {kept['record']}")
check(kept["record"]["nodes"] == {"HK": "HK", "JP": "JP", "K": "K"}, "L leaves the mapping")
check(list(kept["settings"]["nodes"]) == ["HK", "JP", "K", "Z"], f"L leaves nodes: {list(kept['settings']['nodes'])}")
devices = dict(copy.deepcopy(used), routes=[], network_profiles=[], cloud_devices=[{"node": "L"}])
check(value(refresh(devices, {"HK": HK}, url="http://h/"))["record"]["retained_nodes"] == ["L"], "a cloud device's node")

# ---- refusals --------------------------------------------------------------------------------
error(refresh({}, {}, url="ftp://x"), "action_refused", "订阅未返回有效节点。")
error(refresh({"nodes": {}, "subscriptions": []}, {"A": HK}), "internal_error", "KeyError: 'routes'")
error(refresh({"nodes": {}, "routes": [], "subscriptions": {}}, {"A": HK}), "internal_error", "KeyError: 'subscriptions'")
error(refresh({"routes": [], "subscriptions": []}, {"A": HK}), "internal_error", "KeyError: 'nodes'")
error(refresh(LOCAL, {"A": HK}, url="http://[v.x]/"), "action_refused", ADDRESS)
ensured = value(ask({"op": "ensure_subscription_for_url", "settings": {"a": 1}, "url": "http://h/"}))
check(ensured["index"] == 0 and list(ensured["settings"]) == ["a", "subscriptions"] and
      list(ensured["settings"]["subscriptions"][0]) == ["id", "url"], f"a new record: {ensured}")

# ---- subscribe and edit ----------------------------------------------------------------------
SUBS = {"nodes": {}, "routes": [], "subscriptions": [
    {"id": "a", "name": "A", "url": "https://sub.example.com/a"},
    {"id": "b", "name": "B", "url": "https://sub.example.com/b"}]}


def change(name, download, url="https://sub.example.com/a", **edit):
    return ask(dict({"op": "apply_subscription_change", "settings": SUBS, "url": url, "name": name,
                     "download": dict({"nodes": {"N": HK}, "usage": None, "skipped": 0}, **download)}, **edit))


def stored_name(answer, index=0):
    return value(answer)["subscriptions"][index]["name"]


check(stored_name(change("  Mine  ", {})) == "Mine", "trimmed")
check(stored_name(change("None", {"provider_info": {"name": 3}})) == 3, "the provider's number")
check(stored_name(change("sub.example.com", {"provider_info": {"name": "P"}})) == "P", "the host falls back")
check(stored_name(change("   ", {})) == "sub.example.com", "to the host")
check(stored_name(change("\x1fX", {})) == "\x1fX", "U+001F is no white space here")
error(change("B", {}, url="https://sub.example.com/a", edit_id="b"), "action_refused", "该订阅地址已添加。")
error(change("B", {}, url="https://sub.example.com/new", edit_id=5), "action_refused", "订阅已移除。")
own = value(change("B", {"usage": {"total": 1}}, url="https://sub.example.com/b", edit_id="b"))
check(own["subscriptions"][1]["nodes"] == {"N": "N"} and own["subscriptions"][1]["usage"] == {"total": 1},
      "an edit that keeps its address passes")
moved = value(change("B", {}, url="https://sub.example.com/new", edit_id="b"))["subscriptions"]
check([s["id"] for s in moved] == ["a", "b"] and moved[1]["url"] == "https://sub.example.com/new", f"moved: {moved}")
error(change("", {"nodes": {}}), "action_refused", "订阅未返回有效节点。")
error(ask({"op": "ensure_subscription_url_unique", "settings": SUBS, "url": "https://sub.example.com/a", "id": "b"}),
      "action_refused", "该订阅地址已添加。")
check(ask({"op": "ensure_subscription_url_unique", "settings": SUBS, "url": "https://sub.example.com/a", "id": "a"}) ==
      {"ok": True, "value": None}, "its own address")
check(value(ask({"op": "find_subscription_entry", "settings": SUBS, "id": "b"}))["name"] == "B", "found by id")
error(ask({"op": "find_subscription_entry", "settings": SUBS, "id": 5}), "action_refused", "订阅已移除。")

print(f"{len(failed)} failures")
sys.exit(1 if failed else 0)
