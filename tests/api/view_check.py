"""tarvel-api view and annotate as the page's side sees them: the settings as shown, with
no secret reaching the page, and the rules annotated against the built-in catalog."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile

from api_session import check, finish, run_tool, write_json

TOOL, SETTINGS_TOOL, CATALOG = sys.argv[1], sys.argv[2], sys.argv[3]
catalog = json.load(open(CATALOG, encoding="utf-8"))
claude = next(s for s in catalog["ai"] if s["id"] == "claude")

NAMES = ["routes", "nodes", "hidden_resource_groups", "resource_groups", "bindings", "smart_routing",
         "claude_routing_conflict", "routing_presets", "profiles", "active_profile", "system_proxy_route",
         "single_route", "system_proxy_enabled", "proxy_controller_access", "cloud_devices", "subscriptions",
         "auto_software_updates", "autostart", "auto_refresh_subscriptions", "capture", "webrtc_policy", "monitor"]
NODE_NAMES = ["name", "type", "server", "display_name", "excluded", "subscription", "retained", "port", "cipher",
              "roles", "expected", "stable_ip", "exit_sample_incomplete", "measured_latency", "group_id",
              "authenticated", "builtin"]


def view_of_file(document):
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "data")
        os.makedirs(data)
        path = os.path.join(home, "doc.json")
        write_json(path, document)
        done = run_tool([TOOL, "view", path], data, home)
        return json.loads(done.stdout.decode())


def view_of_saved(document):
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "data")
        os.makedirs(data)
        run_tool([SETTINGS_TOOL, "save"], data, home, stdin=json.dumps(document, ensure_ascii=False).encode())
        done = run_tool([TOOL, "view"], data, home)
        return done.stdout.decode()


def annotate(rules, route=None):
    args = [TOOL, "annotate"] + (["--route", route] if route is not None else [])
    with tempfile.TemporaryDirectory() as home:
        done = run_tool(args, home, home, stdin=json.dumps(rules, ensure_ascii=False).encode())
        return json.loads(done.stdout.decode())


def digest(rule):
    return hashlib.sha256(json.dumps(rule, ensure_ascii=False, separators=(",", ":")).encode()).hexdigest()


# The empty document: every member with its default.
empty = view_of_file({})
check(list(empty) == NAMES, f"members of the view {list(empty)}")
for name in ["routes", "nodes", "hidden_resource_groups", "resource_groups", "bindings", "profiles",
             "cloud_devices", "subscriptions"]:
    check(empty[name] == [], f"{name} empty: {empty[name]}")
for name, value in [("claude_routing_conflict", False), ("single_route", False), ("proxy_controller_access", False),
                    ("capture", False), ("system_proxy_enabled", True), ("auto_software_updates", True),
                    ("auto_refresh_subscriptions", True), ("monitor", True), ("active_profile", ""),
                    ("system_proxy_route", ""), ("routing_presets", None), ("autostart", False)]:
    check(empty[name] is value if not isinstance(value, str) else empty[name] == value, f"{name}: {empty[name]!r}")
check(json.dumps(empty["smart_routing"]) == json.dumps({"enabled": False, "port": 7900, "default": "", "rules": []}),
      f"smart routing defaults {empty['smart_routing']}")

# Stored switches of other types.
switches = view_of_file({"system_proxy_enabled": 0, "auto_software_updates": "no", "monitor_enabled": None,
                         "single_route": [1], "app_capture": ""})
check(switches["system_proxy_enabled"] is True and switches["auto_software_updates"] is True, "only booleans switch off")
check(switches["monitor"] is None and switches["single_route"] is True and switches["capture"] is False,
      f"stored and truth values {switches}")
check(view_of_file({"system_proxy_enabled": False})["system_proxy_enabled"] is False, "false switches off")

# Saved settings with secrets: none of them reaches the page.
SECRETS = ["s3cr3t-pass", "0b8e1f7a-1111-2222-3333-444455556666", "plugin-secret", "token=T", "u:p@",
           "fp-secret-digest", "config-secret-body"]
saved = {
    "nodes": {
        "n1": {"type": "ss", "server": "1.2.3.4", "port": 8388, "cipher": "aes-256-gcm", "password": SECRETS[0],
               "plugin": "obfs", "plugin-opts": {"mode": "tls", "host": SECRETS[2]}},
        "n2": {"type": "vmess", "server": "h.example.com", "port": 443, "uuid": SECRETS[1]},
        "n3": {"type": "ss", "server": "5.6.7.8", "port": 1, "cipher": "aes-128-gcm", "password": ""},
    },
    "routes": [{"name": "R", "mode": "单节点", "nodes": ["n1"]}],
    "subscriptions": [{"id": "sub1", "name": "", "url": "HTTPS://u:p@Sub.Example.com:8443/s?token=T",
                       "nodes": {"香港 Free 01": "n2"}, "count": 1}],
    "cloud_devices": [{"id": "d1", "name": "box", "host": "10.0.0.1", "user": "root", "port": 22,
                       "fingerprint": SECRETS[5]}],
    "network_profiles": [{"id": "p1", "name": "home", "config": {"secret": SECRETS[6]}}],
}
text = view_of_saved(saved)
for secret in SECRETS:
    check(secret not in text, f"secret {secret!r} in the view")
shown = json.loads(text)
check(list(shown) == NAMES, "members of the saved view")


def members(value):
    if isinstance(value, dict):
        for key, inner in value.items():
            yield key
            yield from members(inner)
    elif isinstance(value, list):
        for inner in value:
            yield from members(inner)


for forbidden in ["url", "password", "uuid", "fingerprint", "config"]:
    check(forbidden not in set(members(shown)), f"member {forbidden} in the view")
subscription = shown["subscriptions"][0]
check(list(subscription) == ["id", "name", "host", "count", "update_pending", "updated", "usage"],
      f"subscription members {list(subscription)}")
check(subscription["host"] == "sub.example.com" and subscription["name"] == "sub.example.com",
      f"subscription host and name {subscription}")
nodes = {n["name"]: n for n in shown["nodes"]}
n2 = nodes.get("n2", {})
check(list(n2) == NODE_NAMES, f"node members {list(n2)}")
check(n2.get("display_name") == "香港 Free 01" and n2.get("excluded") == "free" and n2.get("subscription") == "sub1",
      f"listed node {n2}")
check(nodes["n1"]["authenticated"] is True and n2["authenticated"] is True, "credentials seen")
check(nodes["n3"]["authenticated"] is False, "an empty password is no credential")
check(nodes["n1"]["subscription"] == "" and nodes["n1"]["display_name"] == "n1", "an unlisted node")
check(list(shown["profiles"][0]) == ["id", "name"], f"profile view {shown['profiles'][0]}")
device = shown["cloud_devices"][0]
check(len(device) == 12 and device["pending"] is True and device["local_port"] is None, f"cloud device {device}")

# Annotation against the catalog.
domain = claude["domains"][0]
rule = {"kind": "DOMAIN-SUFFIX", "value": domain, "target": "R"}
check(annotate([rule], "R") == [{"builtin_ref": digest(rule)}], "preset rule becomes its reference")
# Members of every kind, where Python's text differs from other JSON writers: raw "/", non-ASCII,
# DEL and U+2028, escaped controls, floats in Python's repr, integers past 2**53.
extras = ["a/é\"\\\n\x01<&>", "\x7f\u2028😀", "\x00\x1f\b\f\r\t", 1.0, 1e20, 1e16, 1e-07, 0.1, -0.0, 1.5e300,
          123456789012345678, -5, True, None, [1, 2.5, {"a": None}]]
odd = [{"kind": "DOMAIN-SUFFIX", "value": domain, "target": "R", "note": extra} for extra in extras]
check(annotate(odd, "R") == [{"builtin_ref": digest(rule)} for rule in odd], "reference over escapes, raw text and numbers")
elsewhere = annotate([dict(rule, target="Other")], "R")[0]
check(list(elsewhere) == ["kind", "value", "target", "category"] and elsewhere["category"] == "claude",
      f"another target gets the category {elsewhere}")
check(annotate([rule])[0].get("category") == "claude", "without a route no reference")
cases = [
    ({"kind": "IP-CIDR", "value": "claude.ai", "target": "X"}, "auxiliary"),
    ({"kind": "DOMAIN-SUFFIX", "value": "  ..Claude.AI ", "target": "X"}, "claude"),
    ({"kind": "DOMAIN-SUFFIX", "value": "accounts.google.com", "target": "X"}, "google"),
]
for given, category in cases:
    got = annotate([given], "R")[0]
    check(got.get("category") == category, f"{given['value']!r} gets {category}: {got}")
with_mail = annotate([{"kind": "DOMAIN-SUFFIX", "value": "accounts.google.com", "target": "X"},
                      {"kind": "DOMAIN-SUFFIX", "value": "gmail.com", "target": "X"}], "R")
check([r["category"] for r in with_mail] == ["mail", "mail"], f"mail flag {with_mail}")
kept = annotate([{"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "target": "X", "category": None},
                 {"kind": "DOMAIN-SUFFIX", "value": "claude.ai", "target": "X", "category": ""}], "R")
check(list(kept[0]) == ["kind", "value", "target", "category"] and kept[0]["category"] == "claude" and
      kept[1]["category"] == "", f"null replaced in place, empty kept {kept}")

# The view's rules against the system-proxy route.
routed = {"routes": [{"name": "R", "nodes": ["n1"]}], "system_proxy_route": "R",
          "smart_routing": {"enabled": True, "rules": [rule, dict(rule, target="Other")]}}
rules = view_of_file(routed)["smart_routing"]["rules"]
check(rules[0] == {"builtin_ref": digest(rule)} and rules[1].get("category") == "claude", f"view rules {rules}")
unnamed = {"routes": [{"name": 7, "nodes": ["n1"]}], "system_proxy_route": 7,
           "smart_routing": {"rules": [dict(rule, target="7")]}}
rules = view_of_file(unnamed)["smart_routing"]["rules"]
check("builtin_ref" not in rules[0] and rules[0].get("category") == "claude", f"route name not a text {rules}")

finish()
