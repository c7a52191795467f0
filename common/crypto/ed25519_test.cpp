/*
 * Checks key derivation, signing and verification against the RFC 8032 vectors and Python's
 * cryptography package, then checks that altered inputs are refused. Ed25519 signatures are
 * deterministic, so whole signatures can be compared byte for byte instead of only being verified.
 */
#include "common/crypto/ed25519.h"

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

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  // The messages have 0, 1 and 2 bytes, so the first case also signs and verifies an empty
  // message.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    auto seed = array_of<32>(from_hex(c.seed));
    auto pub = array_of<32>(from_hex(c.public_key));
    Bytes msg = from_hex(c.message);
    EXPECT_EQ(hex_lower(ed25519_public_key(seed)), c.public_key);
    EXPECT_EQ(hex_lower(ed25519_sign(seed, msg)), c.signature);
    // Verifies with the published key and signature, so this check does not lean on our own
    // signing.
    EXPECT_TRUE(ed25519_verify(pub, msg, from_hex(c.signature)));
  }
}

// Keys and signatures from python3-cryptography; both sides verify each other's work.
TEST(Ed25519, MatchesPython) {
  // A fixed seed keeps the generated keys and messages the same from run to run.
  std::mt19937 rng(8032);
  std::vector<std::pair<Ed25519Seed, Bytes>> cases;
  for (std::size_t len : {0, 1, 31, 64, 1000}) {
    Ed25519Seed seed{};
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    Bytes msg(len);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    cases.emplace_back(seed, msg);
  }
  // Each line carries seed, message and our signature. The empty message leaves two adjacent
  // spaces, which split(" ") in the script reads as an empty field.
  std::string input;
  for (const auto& [seed, msg] : cases) {
    input += hex_lower(seed) + " " + hex_lower(msg) + " " + hex_lower(ed25519_sign(seed, msg)) + "\n";
  }
  // In the script, verify raises an exception on a signature it does not accept, before anything
  // is printed for that case. It then prints its own public key and signature.
  std::string out = run_python(R"(
import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
for line in sys.stdin.read().splitlines():
    seed, msg, ours = (bytes.fromhex(p) for p in line.split(" "))
    key = Ed25519PrivateKey.from_private_bytes(seed)
    key.public_key().verify(ours, msg)
    pub = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    print(pub.hex(), key.sign(msg).hex())
)",
                               input);
  auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [seed, msg] = cases[i];
    auto pub = ed25519_public_key(seed);
    // Equal text means the same public key and the same signature, so Python's signature needs no
    // separate verification here.
    EXPECT_EQ(hex_lower(pub) + " " + hex_lower(ed25519_sign(seed, msg)), lines[i]);
  }
}

TEST(Ed25519, RefusesChangedMessageSignatureOrKey) {
  Ed25519KeyPair pair = ed25519_generate();
  Ed25519KeyPair other = ed25519_generate();
  // Two calls must not give the same seed, as they would if the random source returned fixed
  // bytes.
  EXPECT_NE(pair.seed, other.seed);
  std::string msg = "release feed";
  Ed25519Signature sig = ed25519_sign(pair.seed, msg);
  // Establishes that the unchanged triple is accepted; without it, the refusals below would prove
  // nothing.
  ASSERT_TRUE(ed25519_verify(pair.public_key, msg, sig));

  Ed25519Signature flipped = sig;
  // Byte 10 lies in the first half of the signature, the encoded point R.
  flipped[10] ^= 1;
  Ed25519Signature high = sig;
  // S is the little-endian second half, so this sets its top bit and adds 2^255, far above the
  // group order of about 2^252.
  high[63] ^= 0x80;  // S no longer reduced
  struct Case {
    const char* what;
    Ed25519PublicKey key;
    std::string message;
    Bytes signature;
  };
  // Each case changes one thing. The signatures of 63, 65 and 0 bytes are refused by the length
  // test; the others reach OpenSSL's verification.
  const Case cases[] = {
      {"changed message", pair.public_key, "release feeD", Bytes(sig.begin(), sig.end())},
      {"changed signature", pair.public_key, msg, Bytes(flipped.begin(), flipped.end())},
      {"unreduced S", pair.public_key, msg, Bytes(high.begin(), high.end())},
      {"other key", other.public_key, msg, Bytes(sig.begin(), sig.end())},
      {"short signature", pair.public_key, msg, Bytes(sig.begin(), sig.end() - 1)},
      {"long signature", pair.public_key, msg, [&] {
         Bytes b(sig.begin(), sig.end());
         // The first 64 bytes remain a good signature, so accepting this would mean that trailing
         // bytes are ignored.
         b.push_back(0);
         return b;
       }()},
      {"empty signature", pair.public_key, msg, Bytes{}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ed25519_verify(c.key, c.message, c.signature)) << c.what;
  }
}

}  // namespace
}  // namespace tarvel::crypto
