/*
 * Checks the layout of a built report item and the way a list of item verdicts folds into one,
 * with the lists written as JSON text so that malformed items can be included.
 */
#include "desktop/checks/pages/report_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.h"

namespace tarvel::checks {
namespace {

// The keys are collected by walking the object, which pins down their order as well as their
// number.
TEST(ReportItems, MembersInTheirOrderAndNothingElse) {
  json::Value item = make_report_item("usage", "IP 用途", "", "unknown", "未能读取");
  std::vector<std::string> keys;
  for (const auto& member : item.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "label", "value", "verdict", "detail"}));
  EXPECT_EQ(item, json::Value(json::Object{{"key", "usage"},
                                           {"label", "IP 用途"},
                                           {"value", ""},
                                           {"verdict", "unknown"},
                                           {"detail", "未能读取"}}));
}

// Matching is exact in type and case: "OK" and the number 3 carry no weight, and `incomplete`
// given as 1 or "true" is ignored. Items that are not objects are passed over without spoiling the
// "ok" beside them.
TEST(ReportItems, FoldTakesTheWorstVerdictUnlessAnItemIsIncomplete) {
  struct Case {
    std::string items;
    std::string verdict;
  } cases[] = {
      {"[]", "unknown"},
      {R"([{"verdict":"ok"},{"verdict":"warn"}])", "warn"},
      {R"([{"verdict":"ok"},{"verdict":"bad"},{"verdict":"unknown"}])", "bad"},
      {R"([{"verdict":"mismatch"},{"verdict":"info"},{"verdict":"unknown"}])", "unknown"},
      {R"([{"verdict":"bad"},{"verdict":"ok","incomplete":true}])", "unknown"},
      {R"([{"verdict":"warn","incomplete":1},{"verdict":"ok","incomplete":"true"}])", "warn"},
      {R"([{"verdict":"ok"},{"verdict":3},{},"bad",null,["bad"]])", "ok"},
      {R"([{"verdict":"OK"},{"verdict":"Bad"}])", "unknown"},
      {R"([{"verdict":"warn"},{"verdict":"ok"}])", "warn"},
  };
  for (const auto& c : cases) {
    auto items = json::parse_json_text(c.items, {});
    // Stops on a mistyped case before the result is dereferenced.
    ASSERT_TRUE(items.has_value()) << c.items;
    EXPECT_EQ(fold_item_verdicts(items->as_array()), c.verdict) << c.items;
  }
}

}  // namespace
}  // namespace tarvel::checks
