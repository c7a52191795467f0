/*
 * Runs a table of JSON lists through the real parser and read_snapshot_revisions, comparing the
 * three resulting places for each text.
 */
#include "desktop/api/snapshot/snapshot_revisions.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace tarvel::api {
namespace {

TEST(SnapshotRevisions, OnlyUnsignedIntegersCount) {
  using R = std::optional<std::uint64_t>;
  struct Case {
    const char* text;
    R config, node_tests, exit_stability;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value and is kept; one more no longer fits
  // and counts as no revision. The fourth entry of [0, 0, 0, 9] is ignored.
  const Case cases[] = {
      {"[]", {}, {}, {}},
      {"[0]", 0, {}, {}},
      {"[0, 0, 0, 9]", 0, 0, 0},
      {"[7, 18446744073709551615]", 7, 18446744073709551615ull, {}},
      {R"([-1, null, "7"])", {}, {}, {}},
      {"[5.0, 1e3, -0]", {}, {}, {}},
      {"[18446744073709551616, true, {}]", {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto list = json::parse_json_text(c.text, {.negative_zero_signed = true});
    ASSERT_TRUE(list) << c.text;
    SnapshotRevisions read = read_snapshot_revisions(list->as_array());
    EXPECT_EQ(read.config, c.config) << c.text;
    EXPECT_EQ(read.node_tests, c.node_tests) << c.text;
    EXPECT_EQ(read.exit_stability, c.exit_stability) << c.text;
  }
}

}  // namespace
}  // namespace tarvel::api
