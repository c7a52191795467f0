#!/usr/bin/python3
"""tarvel-yaml against PyYAML's safe_load.

load: generated and hand-made documents must give what json.dumps(yaml.safe_load(text),
ensure_ascii=False) gives. dump: generated JSON values written by tarvel-yaml must read back
to the same value through both yaml.safe_load and tarvel-yaml load. A real configuration file
must load to PyYAML's value.
"""

import argparse
import json
import os
import random
import subprocess
import sys

import yaml


def run_tool(tool, mode, text):
    p = subprocess.run([tool, mode], input=text.encode("utf-8"), capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


def py_json(value):
    return json.dumps(value, ensure_ascii=False)


class Failures:
    def __init__(self):
        self.items = []

    def add(self, what, text, detail):
        self.items.append("%s\n--- input ---\n%s\n--- detail ---\n%s" % (what, text, detail))


# ---------------------------------------------------------------- generated documents

WORDS = ["alpha", "beta", "gamma", "节点", "naïve", "emoji 😀", "a b c", "x-y", "path/to", "v1.2.3", "y", "n",
         "Y", "N", "0o17", "1e5", "1.0e5", "09", "1:60", "nULL", "yEs", "ss-node", "DIRECT", "_x", "a.b", "~x",
         "0X1F", "+", "-a", "日本語テキスト", "ümlaut", "Ελληνικά", "a=b", "x;y", "1_000_x"]


class DocGen:
    def __init__(self, rng):
        self.r = rng
        self.anchors = []      # (name, kind) of finished labelled nodes
        self.map_anchors = []  # names of finished labelled mappings
        self.key_no = 0
        self.anchor_no = 0

    # Scalars as YAML source text that is safe both in flow and block context.
    def int_text(self):
        r = self.r
        kind = r.randrange(7)
        n = r.choice([0, 1, 7, 42, 255, 65535, 2 ** 31, 2 ** 53 + 1, 2 ** 63 - 1, r.randrange(10 ** 6)])
        sign = r.choice(["", "", "-", "+"])
        if kind == 0:
            t = str(n)
        elif kind == 1:
            t = "0x" + (("%x" if r.random() < 0.5 else "%X") % n)
        elif kind == 2:
            t = "0b" + bin(n)[2:]
        elif kind == 3:
            t = "0" + oct(n)[2:] if n else "0"
        elif kind == 4:
            h, m, s = r.randrange(1, 200), r.randrange(60), r.randrange(60)
            t = "%d:%02d:%d" % (h, m, s) if r.random() < 0.5 else "%d:%d" % (h, r.randrange(10))
        elif kind == 5:
            t = str(n)
            if len(t) > 1:
                i = r.randrange(1, len(t))
                t = t[:i] + "_" + t[i:]
        else:
            t = str(n) + "_"
        if t == "0" or kind == 4 and sign == "+":
            return t
        return sign + t

    def float_text(self):
        r = self.r
        sign = r.choice(["", "", "-", "+"])
        a, b = r.randrange(1000), r.randrange(1000)
        forms = ["%d.%d" % (a, b), "%d." % a, "%d.%de+%d" % (a, b, r.randrange(300)),
                 "%d.%dE-%d" % (a, b, r.randrange(300)), "%d:%02d.%d" % (r.randrange(1, 99), r.randrange(60), b),
                 "1_0.5", "%d.%d_%d" % (a, b, b)]
        t = r.choice(forms)
        if r.random() < 0.15:
            return ".%d" % b  # no sign allowed on this form
        return sign + t

    def bool_text(self):
        return self.r.choice(["yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                              "FALSE", "on", "On", "ON", "off", "Off", "OFF"])

    def null_text(self):
        return self.r.choice(["~", "null", "Null", "NULL"])

    def single_quoted(self):
        s = self.r.choice(WORDS + ["it's", "123", "true", "~", "a: b", "x # y", "[a]", "{b}", "", " lead", "<<"])
        return "'" + s.replace("'", "''") + "'"

    def double_quoted(self):
        parts = self.r.sample(["tab\\there", "\\u00e9", "\\x41", "\\U0001F600", "\\\"q\\\"", "\\\\", "nl\\n",
                               "123", "true", "~", "<<", "a: b", "#", "中文", "\\0", "\\/", "\\e", "\\N", "\\_"],
                              self.r.randrange(1, 4))
        return '"' + " ".join(parts) + '"'

    def plain_text(self):
        return self.r.choice(WORDS)

    def scalar_text(self):
        pick = self.r.randrange(8)
        return [self.int_text, self.float_text, self.bool_text, self.null_text, self.single_quoted,
                self.double_quoted, self.plain_text, self.plain_text][pick]()

    def tagged_text(self):
        return self.r.choice(["!!str 123", "!!str true", "!!float 1", "!!float '2.5'", "!!int '7'", "!!null x",
                              "!!bool 'on'", "! 12", "!!int 0x10"])

    def key_text(self):
        self.key_no += 1
        k = self.key_no
        return self.r.choice(["k%d" % k, "'key %d'" % k, '"k\\u00e9%d"' % k, "%d" % (100000 + k), "%d.5" % k,
                              "节点%d" % k, "0x%x" % (1 << 20 | k)])

    def anchor(self):
        self.anchor_no += 1
        return "a%d" % self.anchor_no

    # Flow nodes: a single line of text.
    def flow(self, depth):
        r = self.r
        pick = r.randrange(10)
        if depth > 3 or pick < 5:
            if self.anchors and r.random() < 0.1:
                return "*" + r.choice(self.anchors)[0]
            if r.random() < 0.05:
                return self.tagged_text()
            return self.scalar_text()
        label = self.anchor() if r.random() < 0.2 else None
        if pick < 8:
            body = "[" + ", ".join(self.flow(depth + 1) for _ in range(r.randrange(4))) + "]"
            kind = "seq"
        else:
            items = []
            if self.map_anchors and r.random() < 0.3:
                items.append("<<: *" + r.choice(self.map_anchors))
            items += ["%s: %s" % (self.key_text(), self.flow(depth + 1)) for _ in range(r.randrange(4))]
            body = "{" + ", ".join(items) + "}"
            kind = "map"
        if label:
            self.anchors.append((label, kind))
            if kind == "map":
                self.map_anchors.append(label)
            return "&%s %s" % (label, body)
        return body

    def block_scalar(self, indent):
        r = self.r
        head = r.choice(["|", "|-", "|+", ">", ">-", ">+"])
        lines = [r.choice(WORDS + ["", "  more indented", "# not a comment"]) for _ in range(r.randrange(1, 5))]
        if lines[0] == "" or lines[0].startswith(" "):
            lines[0] = "first"
        pad = " " * indent
        return head, "".join((pad + l if l else "") + "\n" for l in lines)

    # Block nodes: returns (text after the key or dash on the same line, following lines).
    def block_map(self, indent, depth):
        r = self.r
        out = []
        if self.map_anchors and r.random() < 0.3:
            if r.random() < 0.5 or len(self.map_anchors) < 2:
                out.append(" " * indent + "<<: *" + r.choice(self.map_anchors) + "\n")
            else:
                names = r.sample(self.map_anchors, 2)
                out.append(" " * indent + "<<: [*%s, *%s]\n" % tuple(names))
        for _ in range(r.randrange(1, 5)):
            key = self.key_text()
            out.append(" " * indent + key + ":" + self.block_value(indent, depth + 1, in_map=True))
            if r.random() < 0.1:
                out.append(" " * indent + "# a comment line\n")
        return "".join(out)

    def block_seq(self, indent, depth):
        out = []
        for _ in range(self.r.randrange(1, 5)):
            out.append(" " * indent + "-" + self.block_value(indent, depth + 1, in_map=False))
        return "".join(out)

    def block_value(self, indent, depth, in_map):
        r = self.r
        pick = r.randrange(10)
        if depth > 4 or pick < 4:
            if in_map and r.random() < 0.05:
                return "\n"  # empty value: null
            comment = "  # note" if r.random() < 0.1 else ""
            return " " + self.flow(depth) + comment + "\n"
        if pick == 4:
            head, body = self.block_scalar(indent + 2)
            return " " + head + "\n" + body
        label = self.anchor() if r.random() < 0.25 else None
        prefix = (" &" + label) if label else ""
        if pick < 8:
            kind = "map"
            body = self.block_map(indent + 2, depth)
        else:
            kind = "seq"
            body = self.block_seq(indent + (0 if in_map and r.random() < 0.5 else 2), depth)
        if label:
            self.anchors.append((label, kind))
            if kind == "map":
                self.map_anchors.append(label)
        return prefix + "\n" + body

    def document(self):
        r = self.r
        pick = r.randrange(6)
        if pick == 0:
            text = self.flow(0) + "\n"
        elif pick < 4:
            text = self.block_map(0, 0)
        else:
            text = self.block_seq(0, 0)
        if r.random() < 0.2:
            text = "---\n" + text
        if r.random() < 0.1:
            text += "...\n"
        if r.random() < 0.05:
            text = "\ufeff" + text
        return text


HAND_MADE = [
    "",
    "# comments only\n# more\n",
    "---\n",
    "a: 1\nb: [x, 'y', \"z\"]\nc: {d: null}\n",
    "- 0x1F\n- 0b101\n- 017\n- -0\n- 1_000\n- 1:30\n- 190:20:30\n- 09\n- 0o17\n",
    "[1.5, 1., .5, 1.0e+5, 1_0.5, 1:30.5, 1e5, 1.0e5, -1.5E-3]\n",
    "[yes, No, ON, off, y, n, nULL, ~, null, Null, NULL]\n",
    "[18446744073709551615, -9223372036854775808, 9223372036854775807]\n",
    "a:\nb: ''\nc: \"\"\n",
    "[\"123\", 'true', !!str 123, !!float 1, !!int '7', ! 12]\n",
    "- |\n  line 1\n  line 2\n- >-\n  folded\n  text\n\n  para\n- |+\n  keep\n\n- \"a\\tb\\u00e9\"\n",
    "{1: a, 1.50: d, 1.0e+16: e, -5: f, 0x10: g}\n",
    "a: 1\nb: 2\na: 3\n",
    "b: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n  z: 4\n",
    "- &a {x: 1}\n- &b {x: 2, y: 3}\n- <<: [*a, *b]\n",
    "- &a {p: 1}\n- {q: 0, <<: *a, p: 2, <<: {r: 3, q: 9}}\n",
    "- &base\n  name: n\n  opts: {mux: true}\n- <<: *base\n  name: m\n",
    "!!omap [{a: 1}, {b: 2}]\n",
    "!!pairs [{a: 1}, {a: 2}]\n",
    "=: 1\n",
    "\ufeffa: é\n",
    "key: value # comment\n# line\nother: 'quoted # not comment'\n",
    "? complex key\n: value\n? other\n",
    "unicode: \"\\u4e2d\\u6587 \\U0001F600\"\nplain: 中文 节点\n",
    "nested: [[1, [2, [3, {a: [4]}]]], {b: {c: {d: []}}}]\n",
    "proxies:\n  - name: \"节点 1\"\n    type: ss\n    server: 1.2.3.4\n    port: 8388\n"
    "    cipher: aes-128-gcm\n    password: \"p@ss\"\n    udp: true\n    plugin-opts: {mode: websocket, host: a.b}\n",
    "%YAML 1.1\n---\na: 1\n",
    "%TAG !e! tag:yaml.org,2002:\n---\n!e!int '5'\n",
    "multi\n  line\n  plain\n",
    "'multi\n  line quoted'\n",
    "\"esc\\\n  aped\"\n",
    "a: 'x''y'\n",
    "- - - deep\n    - x\n  - y\n- z\n",
    "empty: []\nobj: {}\n",
    "a:\n- 1\n- 2\nb:\n  - 3\n",
    "long_key_" + "k" * 300 + ": 1\n",
    "x: " + "v" * 5000 + "\n",
]


def check_load(tool, docs, failures):
    for text in docs:
        try:
            expected = py_json(yaml.safe_load(text))
        except Exception as e:  # the generator must only make documents PyYAML accepts
            failures.add("PyYAML rejected a generated document: %s" % e, text, "")
            continue
        rc, out, err = run_tool(tool, "load", text)
        if rc != 0 or out.rstrip("\n") != expected:
            failures.add("load differs from yaml.safe_load", text,
                         "rc=%d\nours:   %s\npyyaml: %s\n%s" % (rc, out.rstrip(), expected, err))


# ---------------------------------------------------------------- generated JSON values

LOOKALIKES = ["yes", "No", "ON", "off", "y", "n", "Y", "N", "true", "False", "null", "Null", "~", "", "<<", "=",
              "1", "-1", "+1", "0x1F", "0b101", "017", "0o17", "09", "1_000", "1:30", "190:20:30", "1.5", "1.",
              ".5", "1e5", "1.0e+5", ".inf", "-.INF", ".NaN", "2001-12-14", "2001-12-14 21:59:43.10 -5",
              "2001-12-14T21:59:43Z", ".", "-", "---", "...", "- x", "? x", "a: b", "a #b", " lead", "trail ",
              "[a]", "{a}", "&a", "*a", "!a", "|", ">", "%x", "@a", "`a", "'", '"', "#", "\\", "a\nb", "\t",
              "\r\n", "é", "\x85", "\u2028", "\ufeff", "\x1b", "\x00", "\x7f", "\ufffe", "中文 节点",
              "ss://YWVz@1.2.3.4:8388#n", "DOMAIN-SUFFIX,example.com,DIRECT", "😀"]


def random_string(r):
    if r.random() < 0.5:
        return r.choice(LOOKALIKES)
    chars = []
    for _ in range(r.randrange(0, 10)):
        p = r.random()
        if p < 0.6:
            chars.append(r.choice("abcxyz019 .:-#,'\"\\{}[]&*!|>%@`~<=?+_/;$()^\n\t"))
        elif p < 0.8:
            chars.append(chr(r.randrange(0x80, 0x800)))
        elif p < 0.95:
            c = r.randrange(0x800, 0x10000)
            chars.append(chr(c) if not 0xD800 <= c <= 0xDFFF else "x")
        else:
            chars.append(chr(r.randrange(0x10000, 0x110000)))
    return "".join(chars)


def random_value(r, depth=0):
    pick = r.randrange(7 if depth > 4 else 9)
    if pick == 0:
        return None
    if pick == 1:
        return r.random() < 0.5
    if pick == 2:
        return r.choice([0, 1, -1, 2 ** 64 - 1, -(2 ** 63), 2 ** 63, r.randrange(-(2 ** 63), 2 ** 64)])
    if pick == 3:
        return r.choice([0.0, -0.0, 1.5, 100.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 0.1,
                         r.uniform(-1e6, 1e6), r.uniform(-1, 1) * 10 ** r.randrange(-300, 300)])
    if pick < 7:
        return random_string(r)
    if pick == 7:
        return {random_string(r): random_value(r, depth + 1) for _ in range(r.randrange(5))}
    return [random_value(r, depth + 1) for _ in range(r.randrange(5))]


def check_dump(tool, values, failures):
    for value in values:
        source = py_json(value)
        rc, text, err = run_tool(tool, "dump", source)
        if rc != 0:
            failures.add("dump failed", source, err)
            continue
        expected = py_json(value)
        try:
            back = py_json(yaml.safe_load(text))
        except Exception as e:
            failures.add("yaml.safe_load rejected the written text: %s" % e, source, text)
            continue
        if back != expected:
            failures.add("yaml.safe_load read back another value", source, "%s\n---\n%s" % (text, back))
        rc, out, err = run_tool(tool, "load", text)
        if rc != 0 or out.rstrip("\n") != expected:
            failures.add("tarvel-yaml load read back another value", source, "%s\n---\n%s%s" % (text, out, err))


# ---------------------------------------------------------------- where the reader differs on purpose

DIFFERENCES = [
    ("!!binary aGVsbG8=", '"aGVsbG8="'),
    ("[.inf, -.INF, .NaN, !!float 1e999]", "[null, null, null, null]"),
    ("[18446744073709551616, -9223372036854775809]", "[1.8446744073709552e+19, -9.223372036854776e+18]"),
    ("[2001-12-14, 2001-12-14 21:59:43.10 -5]", '["2001-12-14", "2001-12-14 21:59:43.10 -5"]'),
    ("{2001-12-14: x}", '{"2001-12-14": "x"}'),
    ("!!set {a, b}", '{"a": null, "b": null}'),
    ("a: &x [1]\nb: *x\nc: &x 3\nd: *x\n", '{"a": [1], "b": [1], "c": 3, "d": 3}'),
    ("!!omap [{a: 1, b: 2}]", '[["a", 1], ["b", 2]]'),
]


def check_differences(tool, failures):
    for text, expected in DIFFERENCES:
        rc, out, err = run_tool(tool, "load", text)
        if rc != 0 or out.rstrip("\n") != expected:
            failures.add("deliberate difference not kept", text, "rc=%d\n%s%s" % (rc, out, err))
    laughs = "a0: &a0 [lol]\n" + "".join(
        "a%d: &a%d [%s]\n" % (i, i, ", ".join(["*a%d" % (i - 1)] * 10)) for i in range(1, 9))
    rc, out, err = run_tool(tool, "load", "a\n---\nb")
    two = ('expected a single document in the stream\n  in "<unicode string>", line 1, column 1:\n    a\n    ^\n'
           'but found another document\n  in "<unicode string>", line 2, column 1:\n    ---\n    ^\n')
    if rc != 1 or out or err != two:
        failures.add("second document not refused on standard error", "a\n---\nb", "rc=%d\n%s%s" % (rc, out, err))
    rc, out, err = run_tool(tool, "load", laughs)
    if rc != 1 or err != "YAML 展开后的内容过大。\n":
        failures.add("alias bomb not refused", laughs, "rc=%d\n%s%s" % (rc, out, err))


def check_file(tool, path, failures):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    check_load(tool, [text], failures)
    rc, out, err = run_tool(tool, "load", text)
    if rc == 0:
        check_dump(tool, [json.loads(out)], failures)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--documents", type=int, default=600)
    ap.add_argument("--values", type=int, default=400)
    ap.add_argument("--seed", type=int, default=20261221)
    args = ap.parse_args()

    failures = Failures()
    rng = random.Random(args.seed)
    docs = list(HAND_MADE) + [DocGen(rng).document() for _ in range(args.documents)]
    check_load(args.tool, docs, failures)
    check_dump(args.tool, [random_value(rng) for _ in range(args.values)], failures)
    check_differences(args.tool, failures)
    for path in args.file:
        if not os.path.exists(path):
            print("missing test file " + path)
            return 1
        check_file(args.tool, path, failures)

    for item in failures.items[:20]:
        print("=" * 70)
        print(item)
    print("%d failures" % len(failures.items))
    return 1 if failures.items else 0


if __name__ == "__main__":
    sys.exit(main())
