#include "desktop/settings/random.h"

#include <array>
#include <deque>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tarvel::settings {
namespace {

TEST(RandomTokens, AlphabetAndEvenSpread) {
  std::array<std::size_t, 37> counts{};
  const std::string alphabet = kTokenAlphabet;
  const int tokens = 20000;
  std::set<std::string> seen;
  for (int i = 0; i < tokens; ++i) {
    std::string t = random_token();
    ASSERT_EQ(t.size(), kTokenLength);
    for (char c : t) {
      std::size_t at = alphabet.find(c);
      ASSERT_NE(at, std::string::npos) << t;
      ++counts[at];
    }
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(tokens));
  // Chi-square over 37 cells (36 degrees of freedom): 80 is beyond p = 1e-5, so a fair
  // generator fails this about once in 100,000 runs, while a draw of one byte modulo 37
  // (34 cells favoured 7 to 6 over the last 3) lands in the hundreds.
  double expected = tokens * kTokenLength / 37.0;
  double chi2 = 0;
  for (std::size_t c : counts) chi2 += (c - expected) * (c - expected) / expected;
  EXPECT_LT(chi2, 80.0);
  EXPECT_GT(counts[26], 0u);  // "0"
  EXPECT_GT(counts[36], 0u);  // "_"
}

TEST(RandomTokens, TopDrawsAreReplaced) {
  // The 12 largest values are refused; the value just below them is the last character.
  std::deque<std::uint64_t> draws = {UINT64_MAX, UINT64_MAX - 11, UINT64_MAX - 12, 0, 25, 26, 36, 37, UINT64_MAX - 5,
                                     73, 1};
  auto next = [&] {
    std::uint64_t v = draws.front();
    draws.pop_front();
    return v;
  };
  EXPECT_EQ(random_token_from(next), "_az0_a_b");
  EXPECT_TRUE(draws.empty());
}

TEST(RandomTokens, Uuid) {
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
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_TRUE(random_bytes(0).empty());
}

}  // namespace
}  // namespace tarvel::settings
