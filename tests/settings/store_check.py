"""settings.json as `tarvel-settings save` writes it and `load` reads it, judged by Python.

For the fixture and for generated documents, each saved and loaded in a process of its
own: the file is exactly json.dumps(indent=2, ensure_ascii=False) of its own content,
starts with version 3 and has no final line feed; no plain secret is left in it; every
value that must be protected is "dpapi:v1:" and strict base64, and everything else is as
it was; the load gives the document back with its number kinds (and, for the fixture,
its member order). A new process protects anew, and another account (another HOME)
cannot load the file. The built-in node repair writes "隧道Y" in its fixed member order
with the build's host and password, read from the generated header.

usage: store_check.py TOOL FIXTURE BUILD_VALUES_HEADER
"""

import base64
import json
import os
import random
import re
import sys
import tempfile

PREFIXES = ("dpapi:v1:", "keyring:v1:")
SECRET_NAMES = {
    "psk", "uuid", "auth", "token", "password", "username", "auth-str", "short-id", "private-key",
    "obfs-password", "pre-shared-key", "x-tarvel-resolvers",
}
CREDENTIALS = "设置里的加密凭据无法在当前系统账户下解密。设置文件可能来自其他电脑或其他账户。"

from tool_session import check, finish, run_tool

TOOL = sys.argv[1]


def run(command, data_dir, home, stdin=""):
    return run_tool(TOOL, [command], data_dir, home, stdin)


def is_secret(name):
    return name is not None and name.lower().replace("ß", "ss") in SECRET_NAMES


def strict_equal(a, b):
    """Equal with the same kinds: 1, 1.0 and True stay apart."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(strict_equal(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(strict_equal(x, y) for x, y in zip(a, b))
    return a == b


def is_protected_text(value):
    if not isinstance(value, str) or not value.startswith("dpapi:v1:"):
        return False
    body = value[len("dpapi:v1:"):]
    try:
        blob = base64.b64decode(body, validate=True)
    except ValueError:
        return False
    return len(blob) > 0 and base64.b64encode(blob).decode() == body


def truthy(value):
    return bool(value)


def expected_form(plain, name, in_node):
    """What the file must hold for one leaf: "protected" or the value itself."""
    if plain is None:
        return plain
    if isinstance(plain, str):
        if plain == "":
            return plain
        if plain.startswith(PREFIXES):
            return "protected"
        return "protected" if in_node and is_secret(name) else plain
    return "protected" if in_node and is_secret(name) else plain


def compare_stored(plain, stored, name, in_node, where, secrets):
    if isinstance(plain, dict):
        check(isinstance(stored, dict) and list(stored) == list(plain), f"{where}: members")
        for k in plain:
            compare_stored(plain[k], stored.get(k), k, in_node, f"{where}/{k}", secrets)
        return
    if isinstance(plain, list):
        check(isinstance(stored, list) and len(stored) == len(plain), f"{where}: length")
        for i, (p, s) in enumerate(zip(plain, stored)):
            compare_stored(p, s, name, in_node, f"{where}/{i}", secrets)
        return
    want = expected_form(plain, name, in_node)
    if want == "protected":
        check(is_protected_text(stored), f"{where}: {stored!r} is not protected text")
        if isinstance(plain, str):
            secrets.append(plain)
    else:
        check(strict_equal(stored, plain), f"{where}: {stored!r} != {plain!r}")


def check_stored_document(document, text, where, grep):
    """The file's text against the plain document it was saved from."""
    check(not text.endswith("\n"), f"{where}: final line feed")
    stored = json.loads(text)
    check(text == json.dumps(stored, indent=2, ensure_ascii=False), f"{where}: not json.dumps text")
    check(list(stored)[:1] == ["version"] and stored["version"] == 3 and type(stored["version"]) is int,
          f"{where}: version 3 first")
    secrets = []
    for name, node in document.get("nodes", {}).items():
        compare_stored(node, stored["nodes"][name], None, True, f"{where}: nodes/{name}", secrets)
    for i, entry in enumerate(document.get("subscriptions", [])):
        stored_entry = stored["subscriptions"][i]
        if not isinstance(entry, dict):
            compare_stored(entry, stored_entry, None, False, f"{where}: subscriptions/{i}", secrets)
            continue
        for k, v in entry.items():
            if k == "url" and truthy(v):
                check(is_protected_text(stored_entry[k]), f"{where}: subscription {i} url not protected")
                if isinstance(v, str):
                    secrets.append(v)
            else:
                compare_stored(v, stored_entry[k], k, False, f"{where}: subscriptions/{i}/{k}", secrets)
    # Only where the plain texts are distinct: a generated secret may also stand plain
    # under a name that is not secret.
    for secret in secrets if grep else []:
        check(secret not in text, f"{where}: plain secret {secret!r} in the file")
    return stored


def protected_texts(value, out):
    if isinstance(value, dict):
        for v in value.values():
            protected_texts(v, out)
    elif isinstance(value, list):
        for v in value:
            protected_texts(v, out)
    elif isinstance(value, str) and value.startswith("dpapi:v1:"):
        out.add(value)
    return out


def save_and_load(document, where, home, fixture):
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        text_in = json.dumps(document, ensure_ascii=False)
        saved = run("save", data, home, text_in)
        check(saved.returncode == 0, f"{where}: save failed: {saved.stderr.decode()}")
        if saved.returncode != 0:
            return None
        with open(os.path.join(data, "settings.json"), encoding="utf-8", newline="") as f:
            text = f.read()
        stored = check_stored_document(document, text, where, fixture)
        loaded = run("load", data, home)
        check(loaded.returncode == 0, f"{where}: load failed: {loaded.stderr.decode()}")
        if loaded.returncode != 0:
            return None
        back = json.loads(loaded.stdout.decode())
        plain = {k: v for k, v in document.items() if k != "version"}
        check(strict_equal(back, plain), f"{where}: load gave {back!r}")
        if fixture:
            pairs = json.loads(loaded.stdout.decode(), object_pairs_hook=lambda p: p)
            want = json.loads(json.dumps(plain), object_pairs_hook=lambda p: p)
            check(pairs == want, f"{where}: member order after load")
        check(loaded.stdout.decode() == json.dumps(back, indent=2, ensure_ascii=False), f"{where}: load text")
        return stored, text, data


# ---- The fixture ---------------------------------------------------------------------

with open(sys.argv[2], encoding="utf-8") as f:
    fixture = json.load(f)

with tempfile.TemporaryDirectory() as alice, tempfile.TemporaryDirectory() as bob:
    first = save_and_load(fixture, "fixture", alice, True)
    second = save_and_load(fixture, "fixture again", alice, True)
    if first and second:
        # A new process has no cache: each secret gets a new protected text.
        a, b = protected_texts(first[0], set()), protected_texts(second[0], set())
        check(len(a) >= 12 and not (a & b), "a new process protects anew")
    with tempfile.TemporaryDirectory() as tmp:
        # No file yet: the default document, and nothing is created.
        empty = run("load", os.path.join(tmp, "data"), alice)
        check(empty.returncode == 0 and empty.stdout.decode() == '{\n  "nodes": {},\n  "routes": []\n}',
              f"no file: {empty.stdout!r}")
        check(not os.path.exists(os.path.join(tmp, "data")), "no file: nothing created")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        check(run("save", data, alice, json.dumps(fixture)).returncode == 0, "save for another account")
        other = run("load", data, bob)
        check(other.returncode == 1, "another account: exit status")
        check(other.stderr.decode() == CREDENTIALS + "\n", f"another account: {other.stderr.decode()!r}")
        check(other.stdout == b"", "another account: nothing printed")
        # The key lives in the user's configuration folder, never in the data folder.
        check(os.path.isfile(os.path.join(alice, ".config", "tarvel", "data-protection.key")), "key file")
        check(sorted(os.listdir(data)) == ["settings.json"], f"data folder: {os.listdir(data)}")

    # ---- Generated documents -------------------------------------------------------------

    rng = random.Random(20261221)
    NAMES = sorted(SECRET_NAMES) + ["Password", "UUID", "PRIVATE-KEY", "paßword", "PAẞWORD", "Short-Id",
                                    "server", "port", "name", "pass", "user", "mode", "note", "host", "İd"]
    TEXTS = ["", "plain", "密码-é", "dpapi:v1:", "dpapi:v1:looks protected", "keyring:v1:x", "with \"quotes\"\\",
             "tab\tline\n", "\u2028", "😀"]

    def leaf():
        kind = rng.randrange(7)
        if kind == 0:
            return None
        if kind == 1:
            return rng.choice([True, False])
        if kind == 2:
            return rng.choice([0, 1, 443, 2 ** 64 - 1, 2 ** 63])
        if kind == 3:
            return rng.choice([-1, -(2 ** 63)])
        if kind == 4:
            return rng.choice([0.0, 1.5, -2.0, 1e100, 5e-324])
        return rng.choice(TEXTS) + ("-" + str(rng.randrange(10 ** 6)) if rng.random() < 0.5 else "")

    def value(depth):
        r = rng.random()
        if depth < 3 and r < 0.15:
            return [value(depth + 1) for _ in range(rng.randrange(3))]
        if depth < 3 and r < 0.3:
            return {rng.choice(NAMES): value(depth + 1) for _ in range(rng.randrange(3))}
        return leaf()

    for case in range(25):
        nodes = {}
        for n in range(rng.randrange(1, 5)):
            node = {rng.choice(NAMES): value(1) for _ in range(rng.randrange(1, 7))}
            nodes[f"node-{n}"] = node if rng.random() < 0.9 else leaf()
        subscriptions = []
        for s in range(rng.randrange(3)):
            entry = {"id": f"s{s}", "url": rng.choice([leaf(), "https://sub.example/" + str(rng.randrange(10 ** 9))])}
            if rng.random() < 0.5:
                entry["remark"] = value(1)
            subscriptions.append(entry if rng.random() < 0.8 else rng.choice([leaf(), value(1)]))
        document = {"version": 3, "nodes": nodes, "routes": []}
        if subscriptions:
            document["subscriptions"] = subscriptions
        save_and_load(document, f"generated {case}", alice, False)

# ---- The built-in node ---------------------------------------------------------------

with open(sys.argv[3], encoding="utf-8") as f:
    header = f.read()
HOST = re.search(r'sample_node_host = "([^"]*)";', header).group(1)
PASSWORD = re.search(r'sample_node_password = "([^"]*)";', header).group(1)
check(len(PASSWORD) == 6, "the sample password has six characters")
ORDER = ["type", "server", "port", "cipher", "password"]
VALUES = {"type": "ss", "server": HOST, "port": 46472, "cipher": "chacha20-ietf-poly1305", "password": PASSWORD}


def repair(document):
    with tempfile.TemporaryDirectory() as tmp:
        out = run("builtin-nodes", os.path.join(tmp, "data"), tmp, json.dumps(document, ensure_ascii=False))
    check(out.returncode == 0, f"builtin-nodes failed: {out.stderr.decode()}")
    pairs = json.loads(out.stdout.decode(), object_pairs_hook=lambda p: p)
    plain = json.loads(out.stdout.decode())
    nodes_pairs = dict(dict(pairs)["document"])["nodes"]
    return plain["changed"], plain["document"], nodes_pairs


def node_pairs(nodes_pairs, name):
    return next(v for k, v in nodes_pairs if k == name)


legacy = {"type": "ss", "server": " " + HOST.upper(), "port": " +046472 ", "_tarvel": {"roles": ["exit"]}}
cases = [
    # (nodes before, changed, names of nodes after, marker expected)
    ({}, True, ["隧道Y"], None),
    ({"a": 1, "隧道Y": {k: VALUES[k] for k in reversed(ORDER)}}, False, ["a", "隧道Y"], None),
    ({"隧道Y": dict(VALUES, password="zzzzzz", udp=True, _tarvel=None), "b": 2}, True, ["隧道Y", "b"], ("m", None)),
    ({"old": legacy, "x": {"type": "ss"}}, True, ["x", "隧道Y"], ("m", {"roles": ["exit"]})),
    ({"隧道Y": "text", "old": dict(legacy, port=46472.0)}, True, ["隧道Y", "old"], None),
]
for before, changed, names, marker in cases:
    document = {"nodes": before, "routes": [{"entry": "old", "chain": ["old", "x", "old"]}]}
    got_changed, after, nodes_pairs = repair(document)
    check(got_changed is changed, f"builtin {before}: changed {got_changed}")
    check([k for k, _ in nodes_pairs] == names, f"builtin {before}: names {[k for k, _ in nodes_pairs]}")
    members = node_pairs(nodes_pairs, "隧道Y")
    want_order = ORDER + (["_tarvel"] if marker else [])
    check([k for k, _ in members] == want_order, f"builtin {before}: member order {[k for k, _ in members]}")
    node = after["nodes"]["隧道Y"]
    check(all(strict_equal(node[k], VALUES[k]) for k in ORDER), f"builtin {before}: values {node}")
    if marker:
        check(strict_equal(node["_tarvel"], marker[1]), f"builtin {before}: marker {node.get('_tarvel')}")
    removed = "old" in before and "old" not in after["nodes"]
    route = after["routes"][0]
    want_route = {"entry": "隧道Y", "chain": ["隧道Y", "x", "隧道Y"]} if removed else document["routes"][0]
    check(route == want_route, f"builtin {before}: route {route}")

finish()
print("ok")
