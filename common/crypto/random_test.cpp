#include "common/crypto/random.h"
#include "common/crypto/digest.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <map>
#include <set>
#include <string>

namespace tarvel::crypto {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";

TEST(RandomBytes, SizesAndFreshness) {
  for (std::size_t n : {0, 1, 8, 16, 32, 1000}) {
    EXPECT_EQ(random_bytes(n).size(), n);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(hex_lower(random_bytes(16)));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomToken, FormAndEvenSpread) {
  std::map<char, int> counts;
  std::set<std::string> tokens;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    std::string t = random_token();
    ASSERT_EQ(t.size(), 8u);
    for (char c : t) {
      ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << t;
      ++counts[c];
    }
    tokens.insert(t);
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(n));
  // Chi-square over 37 cells (36 degrees of freedom): 80 is beyond p = 1e-5, so a fair
  // generator fails this about once in 100,000 runs, while a draw of one byte modulo 37
  // (34 cells favoured 7 to 6 over the last 3) lands in the hundreds.
  const double expected = n * 8.0 / 37;
  ASSERT_EQ(counts.size(), kAlphabet.size());
  double chi2 = 0;
  for (char c : kAlphabet) chi2 += (counts[c] - expected) * (counts[c] - expected) / expected;
  EXPECT_LT(chi2, 80.0);
}

TEST(RandomToken, DrawsAtTheTopAreReplaced) {
  constexpr std::uint64_t top = UINT64_MAX - 11;  // 2^64 - 12, the first value refused
  struct Case {
    std::vector<std::uint64_t> draws;
    std::string token;
  };
  const Case cases[] = {
      {{0, 1, 25, 26, 35, 36, 37, 74}, "abz09_aa"},
      // 2^64 - 13 is the largest accepted value and maps to the last character.
      {{top - 1, top, UINT64_MAX, top + 5, 0, 0, 0, 0, 0, 0, 0}, "_aaaaaaa"},
      {{top, top, top, 26, 26, 26, 26, 26, 26, 26, 36}, "0000000_"},
  };
  for (const Case& c : cases) {
    std::size_t next = 0;
    std::string token = token_from_draws([&] { return c.draws.at(next++); });
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(next, c.draws.size()) << "each refused draw is replaced by one more";
  }
}

TEST(RandomUuid, VersionFourSimpleForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = random_uuid_simple();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomBytesDeathTest, GeneratorFailureStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A generator type that does not exist makes the first draw of a fresh process fail.
  auto draw = [] {
    RAND_set_DRBG_type(nullptr, "no-such-generator", nullptr, nullptr, nullptr);
    std::array<std::uint8_t, 8> buf{};
    if (!try_fill_random_bytes(buf)) {
      // The reporting variant returns; the ordinary one stops.
      (void)random_bytes(8);
    }
  };
  EXPECT_DEATH(draw(), "the system random number generator failed");
}

}  // namespace
}  // namespace tarvel::crypto
