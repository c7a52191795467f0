/*
 * Checks the derived keys in two ways: against fixed hexadecimal vectors, and against keys that
 * Python's cryptography package derives from the same inputs in one script run. Both tests compare
 * lower-case hexadecimal text, so a mismatch prints readably.
 */
#include "common/crypto/pbkdf2.h"

#include <gtest/gtest.h>

#include "common/crypto/digest.h"
#include "common/crypto/test_support.h"

namespace tarvel::crypto {
namespace {

using testing::run_python;
using testing::split_lines;

TEST(Pbkdf2, KnownVectors) {
  struct Case {
    std::string password, salt;
    std::uint32_t iterations;
    std::size_t length;
    const char* key;
  };
  // One and two iterations differ by a single extra HMAC round, which shows an off-by-one in the
  // iteration loop. The 64-byte keys span two 32-byte SHA-256 blocks, so the block counter is
  // exercised as well.
  const Case cases[] = {
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      // RFC 7914 section 11: longer than one block of output.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30b"
       "d509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d0"
       "78478f62b397f33c8d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_lower(pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, c.length)), c.key)
        << c.password << " " << c.iterations;
  }
}

TEST(Pbkdf2, MatchesPython) {
  struct Case {
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    std::size_t length;
  };
  // The 200-byte password is longer than SHA-256's 64-byte input block, so HMAC hashes it first.
  // Its length of 33 takes one full output block and one byte of the next.
  const Case cases[] = {
      {"", "", 1, 32},
      {"密码 with spaces ", "0123456789abcdef", 1000, 32},
      {" leading", "0123456789abcdef", 1000, 32},
      {std::string(200, 'p'), std::string(16, '\0'), 3, 33},
      {"correct horse", "saltsaltsaltsalt", 600000, 32},
  };
  std::string input;
  for (const Case& c : cases) {
    // Hexadecimal keeps spaces, non-ASCII and zero bytes out of the line format. Empty password
    // and salt give "  1 32", which the script's split(" ") still cuts into four fields.
    input += hex_lower(c.password) + " " + hex_lower(c.salt) + " " + std::to_string(c.iterations) + " " +
             std::to_string(c.length) + "\n";
  }
  std::string out = run_python(R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    password, salt, iterations, length = line.split(" ")
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=int(length), salt=bytes.fromhex(salt),
                     iterations=int(iterations))
    print(kdf.derive(bytes.fromhex(password)).hex())
)",
                               input);
  auto lines = split_lines(out);
  // Stops here on a short output, since the loop below indexes lines by case number.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(hex_lower(pbkdf2_hmac_sha256(c.password, c.salt, c.iterations, c.length)), lines[i]) << i;
  }
}

}  // namespace
}  // namespace tarvel::crypto
