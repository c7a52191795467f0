/*
 * Checks the sealing and opening functions in three ways: against published vectors, against
 * Python's implementation in both directions, and against inputs altered after sealing. Bytes
 * travel as lower-case hexadecimal wherever they are compared with literals or exchanged with the
 * script. The cross-check needs a Python with the cryptography package.
 */
#include "common/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/crypto/test_support.h"

namespace tarvel::crypto {
namespace {

using testing::from_hex;
using testing::run_python;
using testing::split_lines;

using testing::array_of;

TEST(AesGcm, McGrewViegaVectors) {
  // AES-256 test cases 13, 14 and 16 of McGrew and Viega's GCM paper.
  struct Case {
    const char* key;
    const char* nonce;
    const char* associated;
    const char* plaintext;
    const char* sealed;  // ciphertext and tag
  };
  // The first case has neither text nor associated data, so its sealed form is the 16-byte tag
  // alone. The last has 60 bytes of text, which ends in a partial block, and 20 bytes of
  // associated data.
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    auto key = array_of<32>(from_hex(c.key));
    auto nonce = array_of<12>(from_hex(c.nonce));
    auto sealed = aes256gcm_seal(key, nonce, from_hex(c.associated), from_hex(c.plaintext));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex_lower(*sealed), c.sealed);
    // Opens our own output, which the line above has compared with the vector, so both directions
    // are tied to the published bytes.
    auto opened = aes256gcm_open(key, nonce, from_hex(c.associated), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex_lower(*opened), c.plaintext);
  }
}

// Each side opens what the other sealed (python3-cryptography's AESGCM).
TEST(AesGcm, MatchesPython) {
  // The fixed seed gives the same keys, nonces and texts on each run, so a failing index can be
  // reproduced.
  std::mt19937 rng(38);
  struct Case {
    Aes256Key key;
    GcmNonce nonce;
    Bytes associated, plaintext;
  };
  std::vector<Case> cases;
  for (std::size_t aad_len : {0, 1, 16, 77}) {
    // Lengths sit on both sides of the 16-byte AES block: empty, 15, 16 and 17, then a text of
    // many blocks. With the four associated lengths this makes 24 cases.
    for (std::size_t len : {0, 1, 15, 16, 17, 4096}) {
      Case c{};
      for (auto& b : c.key) b = static_cast<std::uint8_t>(rng());
      for (auto& b : c.nonce) b = static_cast<std::uint8_t>(rng());
      c.associated.resize(aad_len);
      c.plaintext.resize(len);
      for (auto& b : c.associated) b = static_cast<std::uint8_t>(rng());
      for (auto& b : c.plaintext) b = static_cast<std::uint8_t>(rng());
      cases.push_back(c);
    }
  }
  // One line per case, with five fields parted by single spaces. An empty field leaves two spaces
  // together, which the script's split(" ") keeps as an empty string; a plain split() would drop
  // it and shift the fields.
  std::string input;
  for (const Case& c : cases) {
    input += hex_lower(c.key) + " " + hex_lower(c.nonce) + " " + hex_lower(c.associated) + " " +
             hex_lower(c.plaintext) + " " + hex_lower(*aes256gcm_seal(c.key, c.nonce, c.associated, c.plaintext)) +
             "\n";
  }
  // The script first decrypts our sealed bytes, then prints its own sealing of the same text, one
  // line per case in input order.
  std::string out = run_python(R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    key, nonce, aad, plain, ours = (bytes.fromhex(p) for p in line.split(" "))
    assert AESGCM(key).decrypt(nonce, ours, aad) == plain
    print(AESGCM(key).encrypt(nonce, plain, aad).hex())
)",
                               input);
  auto lines = split_lines(out);
  // Must stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto opened = aes256gcm_open(c.key, c.nonce, c.associated, from_hex(lines[i]));
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, c.plaintext);
  }
}

// Starts from one good sealing and alters one input at a time, so each refusal is due to the
// change named in its case.
TEST(AesGcm, OpenRefusesEveryChange) {
  Aes256Key key{};
  key[0] = 1;
  GcmNonce nonce{};
  nonce[11] = 2;
  Bytes aad = ByteView("header").to_bytes();
  Bytes sealed = *aes256gcm_seal(key, nonce, aad, "payload text");

  // Each of these four copies differs from the good value in a single bit.
  Aes256Key other_key = key;
  other_key[31] ^= 1;
  GcmNonce other_nonce = nonce;
  other_nonce[0] ^= 1;
  Bytes changed_text = sealed;
  changed_text[0] ^= 1;
  Bytes changed_tag = sealed;
  changed_tag.back() ^= 1;
  struct Case {
    const char* what;
    Aes256Key key;
    GcmNonce nonce;
    Bytes aad;
    Bytes sealed;
  };
  // The good input is 12 bytes of ciphertext and 16 of tag. Cut to 27 bytes, its last 16 are still
  // read as a tag, now starting one byte early. The bare 16-byte tag passes the length test as an
  // empty text and fails on comparison, while 15 and 0 bytes are refused by length alone.
  const Case cases[] = {
      {"other key", other_key, nonce, aad, sealed},
      {"other nonce", key, other_nonce, aad, sealed},
      {"other associated data", key, nonce, ByteView("headeR").to_bytes(), sealed},
      {"no associated data", key, nonce, {}, sealed},
      {"changed ciphertext", key, nonce, aad, changed_text},
      {"changed tag", key, nonce, aad, changed_tag},
      {"truncated", key, nonce, aad, Bytes(sealed.begin(), sealed.end() - 1)},
      {"tag only of another text", key, nonce, aad, Bytes(sealed.end() - 16, sealed.end())},
      {"shorter than a tag", key, nonce, aad, Bytes(15, 0)},
      {"empty", key, nonce, aad, {}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(aes256gcm_open(c.key, c.nonce, c.aad, c.sealed)) << c.what;
  }
  // The untouched input still opens, which shows that the refusals above are not a general
  // failure.
  EXPECT_EQ(to_text(*aes256gcm_open(key, nonce, aad, sealed)), "payload text");
}

}  // namespace
}  // namespace tarvel::crypto
