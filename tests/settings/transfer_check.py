"""tarvel-settings seal and open against a transfer file implementation of our own here,
over python3-cryptography: files sealed there open here byte for byte and the other way
round, every defect gives the one error text, and both commands write their text exactly."""
import base64, json, os, subprocess, sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

TOOL = sys.argv[1]
OPEN_FAILED = "密码错误或配置文件无效。".encode()
LIMIT = 64 * 1024 * 1024
PASSPHRASE = " 导入 passphrase "
PAYLOAD = '{"version":3,"nodes":{"香港":{"password":"p\\"w/\x7f"}},"routes":[],"x":1e16,"y":1.0}'.encode()
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)


def key_for(passphrase, salt, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    return kdf.derive(passphrase.encode())


def header(iterations, salt, nonce):
    head = {"format": "tarvel-transfer", "version": 1,
            "kdf": {"name": "pbkdf2-sha256", "iterations": iterations, "salt": salt},
            "cipher": {"name": "aes-256-gcm", "nonce": nonce}}
    return json.dumps(head, separators=(",", ":")).encode()


def seal(payload, passphrase, iterations=1000000, indent=2):
    salt, nonce = os.urandom(16), os.urandom(12)
    s, n = base64.b64encode(salt).decode(), base64.b64encode(nonce).decode()
    data = AESGCM(key_for(passphrase, salt, iterations)).encrypt(nonce, payload, header(iterations, s, n))
    envelope = {"data": base64.b64encode(data).decode(), "cipher": {"nonce": n, "name": "aes-256-gcm"},
                "kdf": {"iterations": iterations, "salt": s, "name": "pbkdf2-sha256"},
                "version": 1, "format": "tarvel-transfer"}
    return json.dumps(envelope, indent=indent).encode()


def python_open(file, passphrase):
    env = json.loads(file.decode())
    kdf, cipher = env["kdf"], env["cipher"]
    assert list(env) == ["format", "version", "kdf", "cipher", "data"]
    assert list(kdf) == ["name", "iterations", "salt"] and list(cipher) == ["name", "nonce"]
    salt, nonce = base64.b64decode(kdf["salt"], validate=True), base64.b64decode(cipher["nonce"], validate=True)
    data = base64.b64decode(env["data"], validate=True)
    aad = header(kdf["iterations"], kdf["salt"], cipher["nonce"])
    return AESGCM(key_for(passphrase, salt, kdf["iterations"])).decrypt(nonce, data, aad)


def tool(command, stdin, passphrase=PASSPHRASE):
    env = dict(os.environ, TARVEL_TRANSFER_PASSPHRASE=passphrase)
    return subprocess.run([TOOL, command], input=stdin, capture_output=True, env=env)


# Python's file (1,000,000 iterations, members reordered, indented) opens to the payload.
theirs = seal(PAYLOAD, PASSPHRASE)
r = tool("open", theirs)
check("open: python file", (r.returncode, r.stdout, r.stderr) == (0, PAYLOAD, b""))
check("open: trimmed passphrase", tool("open", theirs, PASSPHRASE.strip()).stderr == OPEN_FAILED)

# Ours opens there; compact, members in order, no line feed after.
r = tool("seal", PAYLOAD)
check("seal: status", r.returncode == 0 and r.stderr == b"")
check("seal: compact, no line feed", r.stdout.startswith(b'{"format":"tarvel-transfer","version":1,"kdf":{')
      and r.stdout.endswith(b'"}') and b" " not in r.stdout and b"\n" not in r.stdout)
check("seal: opens in python", python_open(r.stdout, PASSPHRASE) == PAYLOAD)
check("seal: 600000 iterations", b'"iterations":600000,' in r.stdout)
second = tool("seal", PAYLOAD).stdout
check("seal: two files differ", second != r.stdout and python_open(second, PASSPHRASE) == PAYLOAD)
check("seal: empty payload", python_open(tool("seal", b"").stdout, PASSPHRASE) == b"")

# Each defect: exactly the one text on stderr, nothing on stdout, status 1.
ours = r.stdout
def variant(change):
    e = json.loads(ours)
    change(e)
    return json.dumps(e, separators=(",", ":")).encode()
defects = {
    "bom": b"\xef\xbb\xbf" + ours,
    "empty": b"",
    "trailing object": ours + b"{}",
    "extra member": variant(lambda e: e.update(extra=1)),
    "kdf extra member": variant(lambda e: e["kdf"].update(x=0)),
    "version 2": variant(lambda e: e.update(version=2)),
    "iterations 599999": seal(PAYLOAD, PASSPHRASE, 599999),
    "iterations 2000001": seal(PAYLOAD, PASSPHRASE, 2000001),
    "iterations changed": variant(lambda e: e["kdf"].update(iterations=600001)),
    "salt unpadded": variant(lambda e: e["kdf"].update(salt=e["kdf"]["salt"].rstrip("="))),
    "nonce 11 bytes": variant(lambda e: e["cipher"].update(nonce=base64.b64encode(b"n" * 11).decode())),
    "data short": variant(lambda e: e.update(data=base64.b64encode(b"d" * 15).decode())),
    "data null": variant(lambda e: e.update(data=None)),
    "over the limit": ours + b" " * (LIMIT + 1 - len(ours)),
}
for what, file in defects.items():
    r = tool("open", file)
    check("defect: " + what, (r.returncode, r.stdout, r.stderr) == (1, b"", OPEN_FAILED))

# Exactly the limit with white-space padding opens.
padded = b"\r\n\t" + ours
padded += b" " * (LIMIT - len(padded))
r = tool("open", padded)
check("limit: exactly 64 MiB", (len(padded), r.returncode, r.stdout) == (LIMIT, 0, PAYLOAD))

r = subprocess.run([TOOL, "open"], input=ours, capture_output=True,
                   env={k: v for k, v in os.environ.items() if k != "TARVEL_TRANSFER_PASSPHRASE"})
check("no passphrase variable", r.returncode == 2 and r.stdout == b"")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
