// Helpers shared by the platform folder's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "desktop/platform/internet_settings.h"

namespace tarvel::platform::test {

// A parse failure fails the test without stopping it, and a default Value comes back, so the
// caller never dereferences an empty result.
inline json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

inline std::string compact(const json::Value& v) { return compact_value_text(v); }

}  // namespace tarvel::platform::test
