"""tarvel-json against CPython's json.dumps on generated values, for every option set."""
import itertools
import json
import math
import random
import struct
import subprocess
import sys

TOOL = sys.argv[1]
rng = random.Random(20261221)

SPECIAL_CHARS = ["\x00", "\x01", "\x0b", "\x1f", "\x7f", "\u2028", "\u2029", "\ud7ff", "\ue000", "\uffff",
                 "\U0001f600", "\U0010ffff", "é", "中", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "<", "&"]


def random_text():
    n = rng.randrange(0, 12)
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.4:
            out.append(chr(rng.randrange(0x20, 0x7f)))
        elif r < 0.7:
            out.append(rng.choice(SPECIAL_CHARS))
        else:
            while True:
                c = rng.randrange(0x80, 0x110000)
                if not 0xD800 <= c <= 0xDFFF:
                    break
            out.append(chr(c))
    return "".join(out)


def random_double():
    while True:
        r = rng.random()
        if r < 0.6:
            bits = rng.getrandbits(64)
        elif r < 0.7:  # subnormals
            bits = rng.getrandbits(52) | (rng.getrandbits(1) << 63)
        elif r < 0.8:
            return rng.choice([0.0, -0.0, 1.0, 1e16, 1e15, 1e-4, 1e-5, 5e-324, 1.7976931348623157e308,
                               9999999999999998.0, 0.1, 1 / 3])
        else:
            return rng.uniform(-1e6, 1e6) if rng.random() < 0.5 else float(rng.randrange(-10**17, 10**17))
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if math.isfinite(x):
            return x


def random_int():
    r = rng.random()
    if r < 0.3:
        return rng.choice([0, 1, -1, 2**63 - 1, 2**63, 2**64 - 1, -2**63, -2**63 + 1, 2**32, -2**31])
    if r < 0.6:
        return rng.randrange(-2**63, 2**64)
    return rng.randrange(-1000, 1000)


def random_value(depth=0):
    r = rng.random()
    if depth < 4 and r < 0.15:
        return [random_value(depth + 1) for _ in range(rng.randrange(0, 5))]
    if depth < 4 and r < 0.3:
        return {random_text(): random_value(depth + 1) for _ in range(rng.randrange(0, 6))}
    r = rng.random()
    if r < 0.1:
        return None
    if r < 0.2:
        return rng.random() < 0.5
    if r < 0.45:
        return random_int()
    if r < 0.75:
        return random_double()
    return random_text()


def run_tool(args, text):
    p = subprocess.run([TOOL] + args, input=text.encode("utf-8"), capture_output=True)
    if p.returncode != 0:
        raise SystemExit("tool failed %s: %s" % (args, p.stderr.decode()))
    return p.stdout.decode("utf-8")


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


failures = 0
values = [random_value() for _ in range(20000)]
values.append({"": 1, "a": [], "b": {}, "c": [[]], "d": {"": {}}})
doc = values
# The input itself is written in both ASCII-escaped and raw form so the reader sees both.
inputs = [json.dumps(doc, ensure_ascii=False), json.dumps(doc, ensure_ascii=True, indent=1)]

for indent, separators, ensure_ascii, sort_keys in itertools.product(
        [None, 0, 2, 4], [None, (",", ":"), (" ,", " : ")], [False, True], [False, True]):
    args = []
    if indent is not None:
        args += ["--indent", str(indent)]
    if separators is not None:
        args += ["--separators", separators[0], separators[1]]
    if ensure_ascii:
        args.append("--ensure-ascii")
    if sort_keys:
        args.append("--sort-keys")
    expected = json.dumps(doc, indent=indent, separators=separators, ensure_ascii=ensure_ascii, sort_keys=sort_keys)
    got = run_tool(args, inputs[(indent or 0) % 2])
    if got != expected:
        failures += 1
        i = first_difference(got, expected)
        print("mismatch for", args, "at", i, repr(got[i - 40:i + 40]), "vs", repr(expected[i - 40:i + 40]))

# Floats on their own: repr, and the text reads back to the same bits.
doubles = [random_double() for _ in range(100000)]
got = run_tool([], json.dumps(doubles))
texts = got[1:-1].split(", ")
for x, t in zip(doubles, texts):
    if t != repr(x) or struct.pack("<d", float(t)) != struct.pack("<d", x):
        failures += 1
        print("float mismatch", repr(x), t)
        if failures > 20:
            break
if len(texts) != len(doubles):
    failures += 1
    print("float count mismatch")

# --py-str: str() of scalars, json text of containers with ensure_ascii on.
for v in [None, True, False, 10, -3, 1.0, 1e16, "abc é", [1, "é"], {"k": None}]:
    expected = str(v) if not isinstance(v, (list, dict)) else json.dumps(v, ensure_ascii=True)
    got = run_tool(["--py-str"], json.dumps(v))
    if got != expected:
        failures += 1
        print("py-str mismatch", repr(v), repr(got), repr(expected))

# Reader errors: message on stderr, exit 1.
p = subprocess.run([TOOL], input=b"[1,]", capture_output=True)
if p.returncode != 1 or p.stderr.decode().strip() != "trailing comma at line 1 column 4" or p.stdout:
    failures += 1
    print("error path", p.returncode, p.stderr)

print("failures:", failures)
sys.exit(1 if failures else 0)
