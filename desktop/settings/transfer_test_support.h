// The transfer file format as a separate implementation over python3-cryptography, for
// the tests that check our files against it and its files against ours.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/digest.h"
#include "common/crypto/test_support.h"

namespace tarvel::settings::test {

// An implementation of the format written apart from ours, over python3-cryptography.
// Each input line is a command; each output line its answer in hex, or ERR.
inline constexpr std::string_view kPythonTransfer = R"(
import base64, binascii, json, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def key_for(passphrase, salt, iterations):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations).derive(passphrase)

def header(iterations, salt, nonce):
    head = {"format": "tarvel-transfer", "version": 1,
            "kdf": {"name": "pbkdf2-sha256", "iterations": iterations, "salt": salt},
            "cipher": {"name": "aes-256-gcm", "nonce": nonce}}
    return json.dumps(head, separators=(",", ":"), ensure_ascii=False).encode()

def seal(payload, passphrase, iterations):
    salt, nonce = os.urandom(16), os.urandom(12)
    s, n = base64.b64encode(salt).decode(), base64.b64encode(nonce).decode()
    data = AESGCM(key_for(passphrase, salt, iterations)).encrypt(nonce, payload, header(iterations, s, n))
    # Members in another order, indented: readers must rebuild the header from values.
    envelope = {"data": base64.b64encode(data).decode(),
                "cipher": {"nonce": n, "name": "aes-256-gcm"},
                "kdf": {"salt": s, "iterations": iterations, "name": "pbkdf2-sha256"},
                "version": 1, "format": "tarvel-transfer"}
    return json.dumps(envelope, indent=2).encode()

def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated member")
    return dict(pairs)

def b64(text, size=None):
    raw = base64.b64decode(text, validate=True)
    if base64.b64encode(raw).decode() != text or (size is not None and len(raw) != size):
        raise ValueError("bad base64")
    return raw

def open_file(file, passphrase):
    env = json.loads(file.decode(), object_pairs_hook=no_duplicates)
    assert set(env) == {"format", "version", "kdf", "cipher", "data"}
    assert set(env["kdf"]) == {"name", "iterations", "salt"} and set(env["cipher"]) == {"name", "nonce"}
    assert env["format"] == "tarvel-transfer" and env["version"] == 1 and type(env["version"]) is int
    kdf, cipher = env["kdf"], env["cipher"]
    assert kdf["name"] == "pbkdf2-sha256" and cipher["name"] == "aes-256-gcm"
    assert type(kdf["iterations"]) is int and 600000 <= kdf["iterations"] <= 2000000
    salt, nonce, data = b64(kdf["salt"], 16), b64(cipher["nonce"], 12), b64(env["data"])
    key = key_for(passphrase, salt, kdf["iterations"])
    return AESGCM(key).decrypt(nonce, data, header(kdf["iterations"], kdf["salt"], cipher["nonce"]))

for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    op, a, b, *rest = line.split(" ")
    a, b = bytes.fromhex(a), bytes.fromhex(b)
    try:
        out = seal(a, b, int(rest[0])) if op == "seal" else open_file(a, b)
        print(out.hex())
    except Exception:
        print("ERR")
)";

// One input line for the script. Both texts are held here as raw bytes; run_python_transfer turns
// them into hex.
struct PythonCommand {
  std::string op;  // "seal" (payload, passphrase, iterations) or "open" (file, passphrase)
  // Either may be empty: the script splits at single spaces, so an empty field keeps its place and
  // decodes to no bytes.
  std::string a, b;
  // Sent for "seal" alone, since "open" reads the count from the file. Sealing does not check the
  // range, so a count outside 600000 to 2000000 can make a file for readers to refuse.
  std::uint32_t iterations = 0;
};

// Sends all commands to one Python run and pairs the answers by position: element i belongs to
// command i and is empty where the script answered ERR.
inline std::vector<std::optional<std::string>> run_python_transfer(const std::vector<PythonCommand>& commands) {
  std::string input;
  for (const PythonCommand& c : commands) {
    // Hex keeps spaces and line breaks in the data from being taken for separators: "open" with "a
    // b" and "x" becomes `open 612062 78`.
    input += fmt::format("{} {} {}", c.op, crypto::hex_lower(c.a), crypto::hex_lower(c.b));
    if (c.op == "seal") input += fmt::format(" {}", c.iterations);
    input += "\n";
  }
  std::vector<std::optional<std::string>> out;
  for (const std::string& line : crypto::testing::split_lines(crypto::testing::run_python(kPythonTransfer, input))) {
    // ERR cannot be mistaken for an answer, as R is no hex digit. It stands for whatever exception
    // the script caught: a wrong passphrase, a repeated member or a failed assert alike.
    if (line == "ERR") {
      out.emplace_back();
    } else {
      out.emplace_back(crypto::to_text(crypto::testing::from_hex(line)));
    }
  }
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that has a result.
  EXPECT_EQ(out.size(), commands.size());
  // Callers may index the result by command even after a short run: one answer to three commands
  // gives that answer and two empty elements, with the test already marked as failed.
  out.resize(commands.size());
  return out;
}

}  // namespace tarvel::settings::test
