"""Generated cases for the core configuration builder with expectations computed by Python.

Modes (argument 1), each printing one JSON object a line:
  domains     ASCII and punycode-label domains: value and the expected condition, or the
              error class ("ascii") for inputs that must be refused
  addresses   addresses and prefixes with the network text ipaddress writes
  wildcards   domain patterns with "*" and candidate hosts, each with the expected match
  regex       reads {"regex", "hosts"} lines on standard input and answers which hosts the
              pattern matches under Python's re
  punycode    labels of arbitrary code points with the punycode codec's text
  endpoints   node maps with the direct rules for their servers, sorted by bytes
"""
import ipaddress
import json
import random
import re
import sys

DOMAIN = re.compile(r"^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?$")
ALNUM = "abcdefghijklmnopqrstuvwxyz0123456789"
# Lower-case letters that UTS #46 keeps as they are (no mapping, valid, no joiners, left to right).
ALPHABETS = [
    [chr(c) for c in range(0xE0, 0xF7)] + [chr(c) for c in range(0xF8, 0x100)] + ["ß"],
    [chr(c) for c in range(0x3B1, 0x3CA)],
    [chr(c) for c in range(0x430, 0x450)],
    [chr(c) for c in range(0x4E00, 0x9FA6)],
    [chr(c) for c in range(0xAC00, 0xD7A4)],
]


def ascii_label(rng):
    n = rng.randint(1, 12)
    s = "".join(rng.choice(ALNUM) for _ in range(n))
    # Single hyphens inside, never two in a row.
    if n > 2 and rng.random() < 0.4:
        i = rng.randint(1, n - 1)
        s = s[:i] + "-" + s[i:]
    return s


def unicode_label(rng):
    alphabet = rng.choice(ALPHABETS)
    parts = []
    for _ in range(rng.randint(1, 8)):
        parts.append(rng.choice(alphabet) if rng.random() < 0.7 else rng.choice(ALNUM))
    if all(p.isascii() for p in parts):
        parts[rng.randrange(len(parts))] = rng.choice(alphabet)
    if len(parts) > 2 and rng.random() < 0.3:
        parts.insert(rng.randint(1, len(parts) - 1), "-")
    return "".join(parts)


def random_case(rng, s):
    return "".join(c.upper() if c.isascii() and rng.random() < 0.3 else c for c in s)


def ascii_expected(value):
    v = value.strip(" \t").lstrip(".").lower()
    if not DOMAIN.fullmatch(v) or ".." in v:
        return None
    for label in v.split("."):
        if label.startswith("-") or label.endswith("-") or label[2:4] == "--":
            return None
    return v


def domains(rng):
    for _ in range(400):
        labels = [ascii_label(rng) for _ in range(rng.randint(1, 4))]
        value = ".".join(labels)
        r = rng.random()
        if r < 0.15:
            i = rng.randint(0, len(value))
            value = value[:i] + rng.choice("/:_*@ ,!~") + value[i:]
        elif r < 0.2:
            value = value.replace(".", "..", 1) if "." in value else value + "."
        elif r < 0.25:
            value = value + "."
        elif r < 0.3:
            value = "-" + value
        value = rng.choice(["", ".", "..", " ", "\t"]) + random_case(rng, value) + rng.choice(["", " ", "\t "])
        kind = rng.choice(["DOMAIN", "DOMAIN-SUFFIX"])
        want = ascii_expected(value)
        yield {"kind": kind, "value": value, "want": f"{kind},{want}" if want else None, "error": "ascii"}
    for _ in range(400):
        labels = [unicode_label(rng) if rng.random() < 0.7 else ascii_label(rng) for _ in range(rng.randint(1, 3))]
        labels.append(rng.choice(["com", "net", "org", "cn", "xn--fiqs8s"]))
        ascii_labels = []
        for label in labels:
            low = "".join(c.lower() if c.isascii() else c for c in label)
            ascii_labels.append(low if low.isascii() else "xn--" + low.encode("punycode").decode("ascii"))
        want = ".".join(ascii_labels)
        kind = rng.choice(["DOMAIN", "DOMAIN-SUFFIX"])
        yield {"kind": kind, "value": random_case(rng, ".".join(labels)), "want": f"{kind},{want}"}
        yield {"kind": kind, "value": random_case(rng, want), "want": f"{kind},{want}"}


def addresses(rng):
    for _ in range(600):
        if rng.random() < 0.4:
            addr = ipaddress.IPv4Address(rng.getrandbits(32))
            forms = [str(addr)]
        else:
            groups = [0 if rng.random() < 0.45 else rng.getrandbits(rng.choice([4, 8, 16])) for _ in range(8)]
            addr = ipaddress.IPv6Address(sum(g << (16 * (7 - i)) for i, g in enumerate(groups)))
            if addr.ipv4_mapped is not None:
                continue
            forms = [addr.compressed, addr.exploded, addr.compressed.upper()]
        text = rng.choice(forms)
        if rng.random() < 0.75:
            text += "/" + str(rng.randint(0, addr.max_prefixlen))
        network = ipaddress.ip_network(text, strict=False)
        if network.version == 6 and network.network_address.ipv4_mapped is not None:
            continue
        kind = "IP-CIDR" if network.version == 4 else "IP-CIDR6"
        yield {"kind": "IP-CIDR", "value": rng.choice(["", " "]) + text, "want": f"{kind},{network},no-resolve"}


def wildcards(rng):
    for _ in range(150):
        labels = []
        for _ in range(rng.randint(2, 4)):
            label = ascii_label(rng)
            for _ in range(rng.randint(0, 2)):
                i = rng.randint(0, len(label))
                label = label[:i] + "*" + label[i:]
            labels.append(label)
        if "*" not in "".join(labels):
            labels[0] = "*" + labels[0]
        pattern = ".".join(labels)
        own = re.compile("".join("[^.]*" if c == "*" else re.escape(c) for c in pattern))
        hosts = []
        for _ in range(8):
            fill = lambda: "".join(rng.choice(ALNUM + "-") for _ in range(rng.randint(0, 5)))
            host = "".join(fill() if c == "*" else c for c in pattern)
            r = rng.random()
            if r < 0.2:
                host = host.replace("*", "")
                i = rng.randint(0, len(host))
                host = host[:i] + "." + host[i:]
            elif r < 0.3:
                host = "x" + host
            elif r < 0.4:
                host = host + ".evil"
            elif r < 0.5:
                host = host.replace(".", "x", 1)
            hosts.append({"host": host, "match": own.fullmatch(host) is not None})
        yield {"pattern": pattern, "hosts": hosts}


def regex_answers():
    for line in sys.stdin:
        case = json.loads(line)
        pattern = re.compile(case["regex"])
        yield {"regex": case["regex"], "matches": [pattern.search(h) is not None for h in case["hosts"]]}


def punycode(rng):
    ranges = [(0x80, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF), (0x4E00, 0x9FFF)]
    for _ in range(500):
        chars = []
        for _ in range(rng.randint(1, 20)):
            if rng.random() < 0.35:
                chars.append(rng.choice("abcXYZ019-"))
            else:
                lo, hi = rng.choice(ranges)
                chars.append(chr(rng.randint(lo, hi)))
        label = "".join(chars)
        yield {"label": label, "puny": label.encode("punycode").decode("ascii")}


SERVER_LETTERS = "abcdefghijKLMNOPQ0123456789_-" + "àéöÜÄÉ" + "例子测试中文" + "абвгДЕЖ"


def endpoint_server(rng):
    r = rng.random()
    if r < 0.25:
        return "".join(rng.choice(SERVER_LETTERS) for _ in range(rng.randint(1, 6))) + rng.choice([".example", ".例子", ""]) + rng.choice(["", ".", ".."])
    if r < 0.35:
        return rng.choice(["bad host", "a/b", "*.x", "a:b", "", "[x]"])
    if r < 0.5:
        return str(ipaddress.IPv4Address(rng.getrandbits(32)))
    if r < 0.7:
        groups = [0 if rng.random() < 0.5 else rng.getrandbits(16) for _ in range(8)]
        addr = ipaddress.IPv6Address(sum(g << (16 * (7 - i)) for i, g in enumerate(groups)))
        if addr.ipv4_mapped is not None:
            return "::1"
        text = rng.choice([addr.compressed, addr.exploded, addr.compressed.upper()])
        if rng.random() < 0.2:
            text += "%" + rng.choice(["eth0", "1", "wlan2"])
        return rng.choice(["", "["]) + text + rng.choice(["", "]"])
    if r < 0.8:
        return rng.randint(0, 99999)
    return rng.choice(["node.example", "NODE.example.", "[node.example]", None])


def endpoint_port(rng):
    return rng.choice([443, 8443, 1, 65535, 0, 65536, " 443 ", "+80", "x", 443.0, 443.5, None, "80"])


def port_number(v):
    if isinstance(v, bool) or v is None:
        return 0
    if isinstance(v, float):
        if not v.is_integer():
            return 0
        v = int(v)
    if isinstance(v, int):
        v = str(v)
    v = v.strip()
    if not re.fullmatch(r"[+-]?[0-9]+", v):
        return 0
    n = int(v)
    return n if 1 <= n <= 65535 else 0


def endpoint_condition(server):
    text = "" if server is None else str(server)
    text = text.strip("[]").rstrip(".")
    try:
        address = ipaddress.ip_address(text)
        kind = "IP-CIDR" if address.version == 4 else "IP-CIDR6"
        return f"{kind},{address}/{address.max_prefixlen},no-resolve"
    except ValueError:
        pass
    if text and all(c.isalpha() or c.isnumeric() or c in "_.-" for c in text):
        return "DOMAIN," + text.lower()
    return None


def endpoints(rng):
    for _ in range(60):
        nodes = {}
        rules = set()
        inbound = rng.choice(["IN-NAME,tarvel-smart", "IN-TYPE,TUN"])
        for i in range(rng.randint(0, 12)):
            node = {}
            server, port = endpoint_server(rng), endpoint_port(rng)
            if server is not None:
                node["server"] = server
            if port is not None:
                node["port"] = port
            nodes[f"n{i}"] = node
            p = port_number(port)
            condition = endpoint_condition(server)
            if p and condition:
                rules.add(f"AND,(({inbound}),({condition}),(DST-PORT,{p})),DIRECT")
        yield {"nodes": nodes, "inbound": inbound, "want": sorted(rules, key=lambda s: s.encode("utf-8"))}


def main():
    mode = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 8)
    source = {"domains": lambda: domains(rng), "addresses": lambda: addresses(rng),
              "wildcards": lambda: wildcards(rng), "regex": regex_answers,
              "punycode": lambda: punycode(rng), "endpoints": lambda: endpoints(rng)}[mode]()
    for case in source:
        print(json.dumps(case, ensure_ascii=False))


if __name__ == "__main__":
    main()
