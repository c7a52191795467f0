"""Round trips of settings documents through `tarvel-settings roundtrip`, judged by Python.

For the fixture and for generated documents: Python's json module (with hooks that keep
integers and floats apart) finds input and output equal; the output text is exactly what
json.dumps(indent=2, ensure_ascii=False) writes for it; nodes and rules keep their source
member order, plain records come out with known members in their table order and then
their other members in source order, raw values come out exactly as read; and a second
round trip gives identical bytes. A known top-level member named twice is refused.

usage: roundtrip_check.py TOOL FIXTURE
"""

import json
import random
import subprocess
import sys

# ---- The record tables, written down independently of the C++ tables ----------------

STR, BOOL, I64, U64, NUM, PORT = "str", "bool", "i64", "u64", "num", "port"


def lst(form):
    return ("list", form)


def mp(form):
    return ("map", form)


def rec(name):
    return ("rec", name)


RECORDS = {
    "Settings": [
        ("version", I64), ("nodes", mp(rec("Node"))), ("routes", lst(rec("Route"))),
        ("subscriptions", lst(rec("Subscription"))), ("auto_refresh_subscriptions", BOOL),
        ("auto_software_updates", BOOL), ("bindings", lst(rec("Binding"))), ("smart_routing", rec("SmartRouting")),
        ("network_profiles", lst(rec("Profile"))), ("active_profile", STR), ("cloud_devices", lst(rec("CloudDevice"))),
        ("resource_groups", lst(rec("ResourceGroup"))), ("hidden_resource_groups", lst(STR)), ("app_capture", BOOL),
        ("tun_scope", STR), ("system_proxy_route", STR), ("system_proxy_enabled", BOOL), ("single_route", BOOL),
        ("exit_guard_enabled", BOOL), ("system_guard_enabled", BOOL), ("monitor_enabled", BOOL), ("dns_guard", BOOL),
        ("proxy_controller_access", BOOL), ("client_launch_modes", mp(STR)), ("chrome_region_auto", BOOL),
        ("chrome_shortcut_pending", BOOL), ("chrome_shortcut_opt_out", BOOL), ("ui_preferences", rec("UiPreferences")),
    ],
    "Node": [
        ("name", STR), ("type", STR), ("server", STR), ("port", PORT), ("username", STR), ("password", STR),
        ("cipher", STR), ("dialer-proxy", STR), ("_tarvel", rec("NodeMeta")),
    ],
    "NodeMeta": [
        ("roles", lst(STR)), ("group_id", STR), ("expected", STR), ("measured_latency", U64),
        ("exit_ip_changed", BOOL), ("exit_sample_incomplete", BOOL), ("sampled_exit_ip", STR), ("stable_ip", STR),
    ],
    "Route": [
        ("name", STR), ("mode", STR), ("port", PORT), ("front", STR), ("entry", STR), ("tunnel", STR), ("exit", STR),
        ("expected", STR), ("chain", lst(STR)), ("pools", lst(STR)), ("exit_only", BOOL), ("_cloud_id", STR),
    ],
    "Binding": [("name", STR), ("kind", STR), ("process", STR), ("route", STR)],
    "SmartRouting": [
        ("enabled", BOOL), ("port", PORT), ("default", STR), ("fallback_configured", BOOL), ("ordinary_node", STR),
        ("rules", lst(rec("RuleFields"))), ("categories", lst(rec("Category"))),
    ],
    "RuleFields": [("kind", STR), ("value", STR), ("target", STR), ("category", STR)],
    "Category": [("id", STR), ("name", STR), ("enabled", BOOL)],
    "Subscription": [
        ("id", STR), ("name", STR), ("url", STR), ("nodes", mp(STR)), ("retained_nodes", lst(STR)), ("updated", STR),
        ("count", U64), ("stale", U64), ("skipped", U64), ("pending", BOOL), ("usage", rec("SubscriptionUsage")),
    ],
    "SubscriptionUsage": [(n, U64) for n in ("upload", "download", "total", "expire", "used", "remaining")],
    "CloudDevice": [
        ("id", STR), ("name", STR), ("host", STR), ("user", STR), ("port", PORT), ("proxy_port", PORT),
        ("key_file", STR), ("node", STR), ("synced_at", NUM), ("last_error", STR), ("fingerprint", STR),
    ],
    "ResourceGroup": [("id", STR), ("name", STR), ("role", STR)],
    "UiPreferences": [
        ("theme", STR), ("sidebar_width", U64), ("first_run_guide_dismissed", BOOL), ("configuration_id", STR),
    ],
    "Profile": [("id", STR), ("name", STR), ("config", rec("ProfileConfig"))],
    "ProfileConfig": [
        ("routes", lst(rec("Route"))), ("bindings", lst(rec("Binding"))), ("app_capture", BOOL), ("tun_scope", STR),
        ("smart_routing", rec("SmartRouting")), ("system_proxy_route", STR), ("single_route", BOOL),
    ],
}
ORDERED = {"Node", "RuleFields"}  # written in their source member order
LENIENT = {"Node", "RuleFields", "NodeMeta"}  # a repeated member counts once instead of refusing the record

# ---- Reading with Python's json, numbers kept apart by kind ---------------------------


class Obj:
    """An object as read: keys once, in first-occurrence order, last value; and which
    keys the text repeated."""

    def __init__(self, pairs):
        self.values = {}
        self.order = []
        self.repeated = set()
        for k, v in pairs:
            if k in self.values:
                self.repeated.add(k)
            else:
                self.order.append(k)
            self.values[k] = v

    def __repr__(self):
        return "Obj(%r)" % [(k, self.values[k]) for k in self.order]


class Int(int):
    pass


class Float(float):
    pass


def load(text):
    return json.loads(text, object_pairs_hook=Obj, parse_int=lambda s: Int(int(s)), parse_float=lambda s: Float(s))


def canon(v):
    """A form in which Python's equality sees kinds: True, 1 and 1.0 all differ, and
    object members compare regardless of their order."""
    if isinstance(v, Obj):
        return ("object", tuple(sorted((k, canon(x)) for k, x in v.values.items())))
    if isinstance(v, list):
        return ("array", tuple(canon(x) for x in v))
    if type(v) is Int:
        return ("int", int(v))
    if type(v) is Float:
        return ("float", repr(float(v)))
    return (type(v).__name__, v)


def plain(v):
    """The value as ordinary Python data (dicts in order), for json.dumps."""
    if isinstance(v, Obj):
        return {k: plain(v.values[k]) for k in v.order}
    if isinstance(v, list):
        return [plain(x) for x in v]
    if type(v) is Int:
        return int(v)
    if type(v) is Float:
        return float(v)
    return v


# ---- Order checks ---------------------------------------------------------------------


def same_exactly(src, out, where):
    """A raw value: written as read, member order included."""
    if isinstance(src, Obj):
        assert isinstance(out, Obj), where
        assert out.order == src.order, "%s: raw object order %r, expected %r" % (where, out.order, src.order)
        for k in src.order:
            same_exactly(src.values[k], out.values[k], where + "/" + k)
    elif isinstance(src, list):
        assert isinstance(out, list) and len(out) == len(src), where
        for i, (a, b) in enumerate(zip(src, out)):
            same_exactly(a, b, "%s[%d]" % (where, i))
    else:
        assert canon(src) == canon(out), "%s: %r != %r" % (where, src, out)


def accepted(form, v):
    if form == STR:
        return isinstance(v, str)
    if form == BOOL:
        return isinstance(v, bool)
    if form == I64:
        return type(v) is Int and -(2**63) <= v < 2**63
    if form == U64:
        return type(v) is Int and 0 <= v < 2**64
    if form == NUM:
        return type(v) in (Int, Float)
    if form == PORT:
        return type(v) in (Int, Float, str)
    kind, inner = form
    if kind == "list":
        return isinstance(v, list)
    if kind == "map":
        return isinstance(v, Obj)
    if not isinstance(v, Obj):
        return False
    if inner not in LENIENT and v.repeated & {n for n, _ in RECORDS[inner]}:
        refused_for_repeats.append(inner)
        return False
    return True


# Records held raw because the text named one of their members twice. Their raw form keeps
# the source order; read again, without the repeat, they are typed and take their table
# order, so such a document settles on the second pass instead of the first.
refused_for_repeats = []


def check_form(form, src, out, where):
    if not accepted(form, src):
        same_exactly(src, out, where)
        return
    if isinstance(form, str):
        same_exactly(src, out, where)
        return
    kind, inner = form
    if kind == "list":
        assert isinstance(out, list) and len(out) == len(src), where
        for i, (a, b) in enumerate(zip(src, out)):
            check_form(inner, a, b, "%s[%d]" % (where, i))
    elif kind == "map":
        assert out.order == src.order, "%s: entries %r, expected %r" % (where, out.order, src.order)
        for k in src.order:
            check_form(inner, src.values[k], out.values[k], where + "/" + k)
    else:
        check_record(inner, src, out, where)


def check_record(name, src, out, where):
    table = RECORDS[name]
    known = [n for n, _ in table]
    if name in ORDERED:
        expected = list(src.order)
    else:
        expected = [n for n in known if n in src.values] + [k for k in src.order if k not in known]
    assert out.order == expected, "%s (%s): order %r, expected %r" % (where, name, out.order, expected)
    forms = dict(table)
    for k in src.order:
        if k in forms:
            check_form(forms[k], src.values[k], out.values[k], where + "/" + k)
        else:
            same_exactly(src.values[k], out.values[k], where + "/" + k)


# ---- The tool -------------------------------------------------------------------------


def run(tool, text):
    p = subprocess.run([tool, "roundtrip"], input=text.encode("utf-8"), capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


def check_document(tool, text, label):
    code, out_text, err = run(tool, text)
    assert code == 0, "%s: tool failed: %s" % (label, err)
    del refused_for_repeats[:]
    src, out = load(text), load(out_text)
    assert canon(src) == canon(out), "%s: Python finds input and output different" % label
    assert out_text == json.dumps(plain(out), indent=2, ensure_ascii=False), "%s: output is not json.dumps text" % label
    check_record("Settings", src, out, label)
    code, again, err = run(tool, out_text)
    assert code == 0, label
    if refused_for_repeats:
        assert canon(load(again)) == canon(out), label
        code, third, err = run(tool, again)
        assert code == 0 and third == again, "%s: third round trip differs" % label
    else:
        assert again == out_text, "%s: second round trip differs" % label
    return bool(refused_for_repeats)


# ---- Generated documents --------------------------------------------------------------

NAMES = ["a", "b", "Name", "", "x-tarvel-resolvers", "香港", "uuid", "ID", "note", "名"]


def gen_text(rng):
    return rng.choice(["", "a", "主线路", "tab\there", 'quote"', "back\\slash", "\u2028", "emoji \U0001F600", "7901"])


def gen_any(rng, depth):
    r = rng.random()
    if depth > 2 or r < 0.55:
        return rng.choice([
            None, True, False, 0, 1, -1, 2**63, 2**64 - 1, -(2**63), 1.0, -0.0, 2.5, 1e300, 1e-7, 0.1, 3.0,
            gen_text(rng),
        ])
    if r < 0.8:
        return [gen_any(rng, depth + 1) for _ in range(rng.randrange(4))]
    return Pairs([(rng.choice(NAMES), gen_any(rng, depth + 1)) for _ in range(rng.randrange(4))])


class Pairs(list):
    """An object to write as text, possibly with a repeated key."""


def gen_form(rng, form, depth):
    if rng.random() < 0.12:
        return gen_any(rng, depth)  # a value of any kind, the wrong one often
    if form == STR:
        return gen_text(rng)
    if form == BOOL:
        return rng.random() < 0.5
    if form in (I64, U64):
        return rng.choice([0, 1, 12, 2**62, 2**63 - 1] + ([2**63, 2**64 - 1] if form == U64 else [-5, -(2**63)]))
    if form == NUM:
        return rng.choice([1700000000, -3, 2.5, 0.0, 2**64 - 1])
    if form == PORT:
        return rng.choice([7901, "7901", " 80 ", "abc", -5, 70000, 8080.5, 7901.0])
    kind, inner = form
    if kind == "list":
        return [gen_form(rng, inner, depth + 1) for _ in range(rng.randrange(4))]
    if kind == "map":
        return Pairs([(rng.choice(NAMES) + str(i), gen_form(rng, inner, depth + 1)) for i in range(rng.randrange(4))])
    return gen_record(rng, inner, depth + 1)


def gen_record(rng, name, depth, top=False):
    pairs = [(n, gen_form(rng, f, depth)) for n, f in RECORDS[name] if rng.random() < 0.6]
    pairs += [(rng.choice(NAMES), gen_any(rng, depth)) for _ in range(rng.randrange(3))]
    rng.shuffle(pairs)
    if pairs and rng.random() < 0.1:
        key = rng.choice(pairs)[0]
        if not (top and key in dict(RECORDS["Settings"])):
            pairs.insert(rng.randrange(len(pairs) + 1), (key, gen_any(rng, depth)))
    return Pairs(pairs)


def to_text(v):
    if isinstance(v, Pairs):
        return "{" + ", ".join(json.dumps(k, ensure_ascii=False) + ": " + to_text(x) for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + ", ".join(to_text(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=rng_ascii[0])


rng_ascii = [False]


def main():
    tool, fixture = sys.argv[1], sys.argv[2]
    with open(fixture, encoding="utf-8") as f:
        text = f.read()
    assert not check_document(tool, text, "fixture")
    # The same fixture with some plain records naming a member twice.
    repeated = text.replace('"id": "g3"}', '"id": "g3", "name": "c"}').replace('"id": "p1"', '"id": "p1", "id": "p2"')
    repeated = repeated.replace('"used": null', '"used": null, "total": 0').replace('{"host": "a"', '{"host": "a", "host": "b"')
    assert check_document(tool, repeated, "fixture with repeated members")

    rng = random.Random(20240601)
    repeats = 0
    for i in range(300):
        rng_ascii[0] = rng.random() < 0.3
        doc = gen_record(rng, "Settings", 0, top=True)
        repeats += check_document(tool, to_text(doc), "generated document %d" % i)
    assert repeats > 0, "the generator made no repeated member"

    # A known top-level member named twice is refused with its name and the place of the
    # repeat (just after its key); an unknown one is not.
    for name, _ in RECORDS["Settings"]:
        head = '{"%s": 1, "x": 0,\n "%s"' % (name, name)
        code, out, err = run(tool, head + ': 2}')
        want = "duplicate field `%s` at line 2 column %d" % (name, len(name) + 3)
        assert code == 1 and err.strip() == want, (name, code, err)
    check_document(tool, '{"Version": 1, "x": 0, "Version": 2}', "repeated unknown member")
    print("settings round trips agree with Python")


if __name__ == "__main__":
    main()
