"""The route derivations of the settings model against short Python references.

parse-port: Python's int() (of the str.strip()ped text) plus the 1..65535 range check, on generated ASCII texts and
numbers. combos: an itertools reference of the candidate chains of a route on random
layouts of nodes, groups, chains and pools (cap on forming and first 25 included).

usage: derivations_check.py TOOL
"""

import itertools
import json
import random
import subprocess
import sys

PORT_ERROR = "端口必须是 1 到 65535 之间的整数。"


def run(tool, command, lines):
    text = "".join(json.dumps(x, ensure_ascii=False) + "\n" for x in lines)
    p = subprocess.run([tool, command], input=text.encode("utf-8"), capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr.decode("utf-8", "replace")
    out = p.stdout.decode("utf-8").split("\n")
    assert out[-1] == "" and len(out) == len(lines) + 1, (len(out), len(lines))
    return out[:-1]


def python_port(v):
    try:
        if v is None or isinstance(v, (list, dict)):
            raise TypeError
        # Texts lose the white space of str.strip() first: int() alone keeps U+001C..U+001F.
        n = int(v.strip() if isinstance(v, str) else v)
    except (TypeError, ValueError, OverflowError):
        return "error: " + PORT_ERROR
    return str(n) if 1 <= n <= 65535 else "error: " + PORT_ERROR


def port_cases(rng):
    pieces = ["0", "1", "8", "80", "443", "65535", "65536", "00", "_", "+", "-", " ", "\t", "\n", "\r", "\x0b",
              "\x0c", "\x1c", "\x1f", "a", "e", ".", "x", "0x", "1_0", "__", "9" * 20]
    cases = [None, True, False, [], {}, [80], 0, 1, 65535, 65536, -1, 2**64 - 1, -(2**63), 0.5, 1.0, 1.9, 65535.99,
             65536.0, -0.9, 1e300, 8080.5]
    for _ in range(4000):
        cases.append("".join(rng.choice(pieces) for _ in range(rng.randrange(1, 6))))
    for _ in range(1000):
        cases.append(rng.choice([rng.randrange(-10, 70000), rng.uniform(-5, 70000)]))
        cases.append("%s%s%d%s" % (rng.choice(["", " ", "\t", "+", "-", " +"]), rng.choice(["", "0", "00"]),
                                   rng.randrange(0, 70000), rng.choice(["", " ", "\n", "_", "_0"])))
    return cases


def check_ports(tool, rng):
    cases = port_cases(rng)
    for v, got in zip(cases, run(tool, "parse-port", cases)):
        assert got == python_port(v), "parse_port(%r) gave %r, Python %r" % (v, got, python_port(v))


# ---- candidate chains -----------------------------------------------------------------


def candidates(settings, route):
    if not isinstance(route, dict) or route.get("mode") != "自定义链路":
        return None
    chain = route.get("chain")
    if not isinstance(chain, list) or not chain:
        return None
    pools = route.get("pools")
    pools = [p if isinstance(p, str) else "" for p in (pools if isinstance(pools, list) else [])][: len(chain)]
    pools += [""] * (len(chain) - len(pools))
    if not any(pools):
        return None
    nodes = settings.get("nodes") if isinstance(settings.get("nodes"), dict) else {}
    out = []
    for hop, pool in zip(chain, pools):
        own = hop if isinstance(hop, str) else ""
        if not pool:
            out.append([own])
            continue
        members = [n for n, node in nodes.items()
                   if isinstance(node, dict) and isinstance(node.get("_tarvel"), dict)
                   and node["_tarvel"].get("group_id") == pool]
        if own in members:
            members.remove(own)
            members.insert(0, own)
        out.append(members)
    return out


forming_capped = [0]


def python_combos(settings, route):
    cands = candidates(settings, route)
    if cands is None:
        return None
    prefixes = [()]
    for position in cands:
        grown = (p + (x,) for p in prefixes for x in position if x not in p)
        prefixes = list(itertools.islice(grown, 4097))
        forming_capped[0] += len(prefixes) == 4097
    return [list(p) for p in itertools.islice(prefixes, 25)]


def big_layout(rng):
    """Pools large enough that forming stops at the cap."""
    nodes = {"N%d" % i: {"_tarvel": {"group_id": rng.choice(["g1", "g1", "g2"])}} for i in range(rng.randrange(15, 40))}
    n = rng.randrange(3, 5)
    names = list(nodes)
    route = {"mode": "自定义链路", "chain": [rng.choice(names + ["x"]) for _ in range(n)],
             "pools": [rng.choice(["g1", "g1", "g2", ""]) for _ in range(n)]}
    return {"nodes": nodes}, route


def layout(rng):
    if rng.random() < 0.08:
        return big_layout(rng)
    groups = ["g1", "g2", "g3", "香港"]
    nodes = {}
    for i in range(rng.randrange(0, 12 if rng.random() < 0.9 else 40)):
        meta = rng.choice([{"group_id": rng.choice(groups)}, {"group_id": rng.choice(groups)}, {}, None, "g1",
                           {"group_id": 1}])
        node = {"type": "ss"} if meta is None else {"type": "ss", "_tarvel": meta}
        nodes["N%d" % i] = rng.choice([node, node, node, "raw"])
    names = list(nodes) + ["missing", ""]
    n = rng.randrange(0, 5)
    chain = [rng.choice(names + [None, 3]) if rng.random() < 0.9 else rng.choice([None, 3]) for _ in range(n)]
    route = {"name": "r", "mode": rng.choice(["自定义链路"] * 8 + ["自定义链路 ", "前置+VPN"]), "chain": chain}
    r = rng.random()
    if r < 0.8:
        route["pools"] = [rng.choice(["", "", "g1", "g2", "g3", "香港", "none", 5, None])
                          for _ in range(rng.randrange(0, n + 2))]
    elif r < 0.9:
        route["pools"] = rng.choice(["g1", {"0": "g1"}, None])
    settings = {"nodes": nodes, "routes": [route]}
    if rng.random() < 0.05:
        settings["nodes"] = ["not", "an", "object"]
    return settings, route


def check_combos(tool, rng):
    cases = [layout(rng) for _ in range(4000)]
    # Three positions pooled to one group of 30 nodes, none named by the chain.
    big = {"nodes": {"N%d" % i: {"_tarvel": {"group_id": "G"}} for i in range(1, 31)}}
    cases.append((big, {"mode": "自定义链路", "chain": ["a", "b", "c"], "pools": ["G", "G", "G"]}))
    lines = [{"settings": s, "route": r} for s, r in cases]
    pooled = capped = 0
    for (s, r), got in zip(cases, run(tool, "combos", lines)):
        want = python_combos(s, r)
        assert json.loads(got) == want, "combos of %s gave %s, Python %s" % (json.dumps(r), got, want)
        pooled += want is not None
        capped += want is not None and len(want) == 25
    expected_big = [["N1", "N2", "N%d" % i] for i in range(3, 28)]
    assert python_combos(*cases[-1]) == expected_big
    assert pooled > 1000 and capped > 10 and forming_capped[0] > 5, (pooled, capped, forming_capped)


def main():
    tool = sys.argv[1]
    rng = random.Random(7)
    check_ports(tool, rng)
    check_combos(tool, rng)
    print("route derivations agree with Python")


if __name__ == "__main__":
    main()
