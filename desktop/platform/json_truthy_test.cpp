#include "desktop/platform/json_truthy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvel::platform {
namespace {

TEST(JsonTruthy, FollowsPythonTruth) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    json::Value value;
    bool truthy;
  };
  const Case cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {json::Value::i64(0), false},
      {json::Value::u64(0), false},
      {0.0, false},
      {-0.0, false},
      {-1, true},
      {0.5, true},
      {nan, true},
      {"", false},
      {"0", true},
      {"false", true},
      {json::Array{}, false},
      {json::Array{json::Value(0)}, true},
      {json::Object{}, false},
      {json::Object{{"a", nullptr}}, true},
  };
  for (const Case& c : cases) {
    const json::Value* got = json_truthy(&c.value);
    EXPECT_EQ(got, c.truthy ? &c.value : nullptr) << static_cast<int>(c.value.kind());
  }
  EXPECT_EQ(json_truthy(nullptr), nullptr);
}

}  // namespace
}  // namespace tarvel::platform
