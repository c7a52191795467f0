"""tarvel-import session against CPython's own str.strip, str.splitlines, int(), base64,
urllib's unquote and email.utils.unquote on generated texts."""
import base64
import binascii
import codecs
import email.message
import email.utils
import json
import random
import re
import subprocess
import sys
import urllib.parse

TOOL = sys.argv[1]
rng = random.Random(20261227)

# Python's white space (str.isspace) with its edges, line boundaries, and near misses.
SPACES = ["\t", "\n", "\x0b", "\x0c", "\r", "\x1c", "\x1d", "\x1e", "\x1f", " ", "\x85", "\xa0", "\u1680",
          "\u2000", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\r\n"]
NON_SPACES = ["\u200b", "\u180e", "\ufeff", "\x00", "\x7f", "\u2060", "a", "#", "中", "é", "\U0001f600"]


def pick(pool, n):
    return "".join(rng.choice(pool) for _ in range(n))


def session(commands):
    lines = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in commands)
    done = subprocess.run([TOOL, "session"], input=lines.encode(), capture_output=True, check=True)
    answers = [json.loads(line) for line in done.stdout.decode().split("\n") if line]
    assert len(answers) == len(commands), (len(answers), len(commands))
    return answers


failures = []


def check(label, argument, got, want):
    if got != want:
        failures.append(f"{label} {argument!r}: got {got!r}, want {want!r}")


def ok(answer):
    return answer["value"] if answer["ok"] else None


# py_strip and split_share_lines
texts = []
for _ in range(600):
    texts.append(pick(SPACES + NON_SPACES + ["x", "#y", "ss://a"], rng.randrange(0, 10)))
answers = session([{"op": "py_strip", "text": t} for t in texts] +
                  [{"op": "split_share_lines", "text": t} for t in texts])
for t, a in zip(texts, answers[:len(texts)]):
    check("py_strip", t, ok(a), t.strip())
for t, a in zip(texts, answers[len(texts):]):
    want = [p.strip() for p in t.splitlines() if p.strip() and not p.strip().startswith("#")]
    check("split_share_lines", t, ok(a), want)

# py_int: Python's int() over ASCII digits; values beyond 128 bits are refused. U+001C to
# U+001F are left out: the import strips them like str.strip(), which int() does not.
INT_PARTS = ["0", "1", "7", "9", "_", "+", "-", " ", "\t", "\x0b", "\u3000", "\x85", "a", "٣", ".", "e"]
literals = []
for _ in range(800):
    literals.append(pick(INT_PARTS, rng.randrange(0, 8)))
literals += ["".join(rng.choice("0123456789") for _ in range(n)) for n in (38, 39, 40)]
literals += [str(2**127 - 1), str(-2**127), str(2**127), str(-2**127 - 1), "1_000_000", " -0 "]
answers = session([{"op": "py_int", "value": t} for t in literals])
for t, a in zip(literals, answers):
    try:
        want = int(t) if all(ord(c) < 128 or c.isspace() for c in t) else None
    except ValueError:
        want = None
    if want is not None and not -2**127 <= want < 2**127:
        want = None
    got = ok(a)
    if isinstance(got, str):
        got = int(got)
    check("py_int", t, got, want)
    if want is None:
        check("py_int error", t, a.get("error", "").startswith("invalid literal for int() with base 10: \""), True)

# b64decode: the decoded text is Python's base64 of the cleaned letters, read as UTF-8 less a BOM.
B64 = [chr(c) for c in range(0x41, 0x5b)] + list("abcxyz0189+/-_") + ["="] * 3 + SPACES[:8] + ["*", "é"]


def reference_b64(text):
    s = "".join(c for c in text if not c.isspace())
    if not s.isascii():
        return None
    s = s.replace("-", "+").replace("_", "/")
    s += "=" * (-len(s) % 4)
    data = s.rstrip("=")
    if (s and not data) or len(s) - len(data) > 3 or not re.fullmatch("[A-Za-z0-9+/]*", data) or len(data) % 4 == 1:
        return None
    # Python drops the leftover bits of a last partial group, as the decoder must.
    raw = base64.b64decode(data + "=" * (-len(data) % 4))
    if raw.startswith(codecs.BOM_UTF8):
        raw = raw[3:]
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return None


samples = []
for _ in range(800):
    samples.append(pick(B64, rng.randrange(0, 14)))
for _ in range(200):
    raw = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 12)))
    if rng.random() < 0.5:
        raw = "".join(rng.choice(["a", "中", "\U0001f600", "é"]) for _ in range(rng.randrange(0, 5))).encode()
    if rng.random() < 0.2:
        raw = codecs.BOM_UTF8 + raw
    enc = base64.b64encode(raw).decode()
    if rng.random() < 0.5:
        enc = enc.rstrip("=")
    if rng.random() < 0.3:
        enc = enc.replace("+", "-").replace("/", "_")
    if rng.random() < 0.3:
        at = rng.randrange(len(enc) + 1)
        enc = enc[:at] + rng.choice(SPACES) + enc[at:]
    samples.append(enc)
answers = session([{"op": "b64decode", "text": t} for t in samples])
for t, a in zip(samples, answers):
    check("b64decode", t, ok(a), reference_b64(t))

# url_unquote: urllib's unquote with its UTF-8 replacement.
PCT = ["%", "%2", "%41", "%e4", "%B8", "%AD", "%ff", "%C0", "%80", "%e2%82", "%F0%9F%98", "%zz", "+", "a", "中", "%%"]
quoted = [pick(PCT, rng.randrange(0, 8)) for _ in range(600)]
answers = session([{"op": "url_unquote", "text": t} for t in quoted])
for t, a in zip(quoted, answers):
    check("url_unquote", t, ok(a), urllib.parse.unquote(t))

# email_unquote
EMAIL = ["\"", "\\", "<", ">", "a", "\\\"", "\\\\", " ", "中"]
emails = [pick(EMAIL, rng.randrange(0, 7)) for _ in range(500)]
answers = session([{"op": "email_unquote", "text": t} for t in emails])
for t, a in zip(emails, answers):
    check("email_unquote", t, ok(a), email.utils.unquote(t))

# content_disposition_file_name against email.message's get_filename, on headers where the
# import means to agree with it: a disposition type in front, ASCII names, distinct
# continuation numbers, no quotes or backslashes inside values, and the charsets Python
# and the import both know.
TOKEN = list("abcXYZ019._-") + [" "]
BYTES = ["%E4%B8%AD", "%e8%ae", "%A2", "%C3%A9", "%E9", "%FF", "%80", "%41", "%zz", "%4", "a", "Z", "."]


def token(n):
    return "".join(rng.choice(TOKEN) for _ in range(n)).strip() or "x"


def random_disposition():
    params = []
    for _ in range(rng.randrange(0, 3)):
        params.append(rng.choice(["name=" + token(3), "size=12", 'x="a;b"', "creation-date=\"now\"", "inline"]))
    shape = rng.random()
    if shape < 0.3:
        value = token(rng.randrange(1, 8))
        params.insert(rng.randrange(len(params) + 1),
                      rng.choice(["filename", "FileName", " filename "]) + "=" +
                      rng.choice([value, '"%s"' % value, '" %s;%s "' % (value, value)]))
    elif shape < 0.9:
        numbers = rng.sample(range(0, 12), rng.randrange(1, 4)) if rng.random() < 0.8 else [None]
        prefix = rng.choice(["utf-8''", "UTF-8'en'", "utf8''", "latin-1''", "ISO_8859-1''", "us-ascii''", ""])
        lowest = min(n for n in numbers) if numbers[0] is not None else None
        encoded_any = False
        for n in numbers:
            encoded = rng.random() < 0.7
            encoded_any = encoded_any or encoded
            body = "".join(rng.choice(BYTES if encoded else TOKEN[:-1]) for _ in range(rng.randrange(1, 5)))
            if n == lowest and encoded:
                body = prefix + body
            name = "filename*" + ("" if n is None else str(n)) + ("*" if encoded and n is not None else "")
            params.append(name + "=" + body)
        rng.shuffle(params)
    return "; ".join(["attachment"] + params)


def python_file_name(header):
    message = email.message.Message()
    message["content-disposition"] = header
    return message.get_filename() or ""


headers = [random_disposition() for _ in range(600)]
answers = session([{"op": "content_disposition_file_name", "text": h} for h in headers])
for h, a in zip(headers, answers):
    check("content_disposition_file_name", h, ok(a), python_file_name(h))

for line in failures[:40]:
    print(line)
print(f"{len(failures)} mismatches")
sys.exit(1 if failures else 0)
