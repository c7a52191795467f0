/*
 * Checks the cipher stream against an independent Python implementation, and the encoded target
 * addresses byte by byte. reference runs the script with the same cipher, password, salt and
 * plaintext, and its hex output must equal the hex of what SsEncryptor makes. The decryptor then
 * gets that sealed stream in small pieces, and once more with a changed byte. The salt is fixed,
 * as the two outputs could not be compared otherwise.
 */
#include "testcore/shadowsocks.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tarvel::testcore {
namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The same stream sealed by Python's cryptography package, the reference the server side
// of the protocol is written against.
constexpr const char* kReference = R"PY(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
import hashlib
cipher, password, salt, plain = sys.argv[1], sys.argv[2].encode(), bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
size = {"aes-128-gcm": 16, "aes-192-gcm": 24, "aes-256-gcm": 32, "chacha20-ietf-poly1305": 32}[cipher]
key, prev = b"", b""
while len(key) < size:
    prev = hashlib.md5(prev + password).digest()
    key += prev
key = key[:size]
sub = HKDF(algorithm=hashes.SHA1(), length=size, salt=salt, info=b"ss-subkey").derive(key)
aead = ChaCha20Poly1305(sub) if cipher.startswith("chacha") else AESGCM(sub)
n = 0
def seal(data):
    global n
    out = aead.encrypt(n.to_bytes(12, "little"), data, None)
    n += 1
    return out
out = salt
while plain:
    piece, plain = plain[:0x3FFF], plain[0x3FFF:]
    out += seal(len(piece).to_bytes(2, "big")) + seal(piece)
sys.stdout.write(out.hex())
)PY";

// Salt and plaintext travel as hex, since raw bytes could hold NULs or characters the shell would
// act on. A script that doesn't run gives an empty string, so the comparison fails instead of
// passing.
std::string reference(std::string_view cipher, std::string_view password, std::string_view salt, std::string_view plain) {
  // A folder of this call's own: a second run beside this one must not share the script.
  std::string folder = ::testing::TempDir() + "/ss-reference-XXXXXX";
  // mkdtemp writes the real name over the X characters, so `folder` is right only after this call.
  if (::mkdtemp(folder.data()) == nullptr) return {};
  std::string script = folder + "/ss_reference.py";
  if (std::FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kReference, f);
    std::fclose(f);
  }
  std::string cmd = std::string(TARVEL_PYTHON) + " " + script + " " + std::string(cipher) + " " + std::string(password) +
                    " " + hex(salt) + " " + hex(plain);
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove_all(folder);
  return out;
}

TEST(Shadowsocks, StreamMatchesTheReferenceAndDecryptsInPieces) {
  // At 16483 bytes this needs two chunks, 16383 and 100, and so also covers the nonces after the
  // first chunk.
  std::string big(0x3FFF + 100, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (const char* name : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    auto cipher = ss_cipher(name);
    ASSERT_TRUE(cipher) << name;
    auto master = ss_master_key("pa55-word", cipher->key_size);
    // The short input is a target address: type 3, length 9, localhost and port 8080, 13 bytes in
    // all.
    for (const std::string& plain : {std::string("\x03\x09localhost\x1f\x90", 13), big}) {
      std::string salt(cipher->key_size, '\0');
      for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<char>(0xA0 + i);
      SsEncryptor enc(*cipher, master, salt);
      std::string sealed = enc.seal(plain);
      EXPECT_EQ(hex(sealed), reference(name, "pa55-word", salt, plain)) << name << " " << plain.size();

      SsDecryptor dec(*cipher, master);
      std::string opened;
      // Seven-byte steps split the salt, the 18-byte sealed lengths and the tags across calls.
      for (std::size_t i = 0; i < sealed.size(); i += 7) {
        ASSERT_TRUE(dec.feed(std::string_view(sealed).substr(i, 7), opened)) << name;
      }
      EXPECT_EQ(opened, plain) << name;

      // A changed byte anywhere after the salt fails the chunk's tag.
      std::string bad = sealed;
      // The sealed length takes 18 bytes after the salt, so offset 20 lies in the payload and the
      // length still opens.
      bad[cipher->key_size + 20] ^= 1;
      SsDecryptor dec2(*cipher, master);
      std::string ignored;
      EXPECT_FALSE(dec2.feed(bad, ignored)) << name;
    }
  }
  EXPECT_FALSE(ss_cipher("2022-blake3-aes-128-gcm"));
  EXPECT_FALSE(ss_cipher("rc4-md5"));
}

TEST(Shadowsocks, AddressesAreSocksAddresses) {
  EXPECT_EQ(ss_address({"127.0.0.1", 8080}), std::string("\x01\x7f\x00\x00\x01\x1f\x90", 7));
  EXPECT_EQ(ss_address({"[::1]", 443}), std::string("\x04", 1) + std::string(15, '\0') + std::string("\x01\x01\xbb", 3));
  // The literal is split after \x0b because the e of example is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(ss_address({"example.com", 80}), std::string("\x03\x0b" "example.com\x00\x50", 15));
}

}  // namespace
}  // namespace tarvel::testcore
