/*
 * Compares whole output texts for escaping, key order and number forms.
 */
#include "common/json/compact.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json/reader.h"

namespace tarvel::json {
namespace {

TEST(CompactJson, EscapesAndOrder) {
  auto v = parse_json_text(R"({"b": "<a href='x'>&</a>", "a": ["\u2028\u2029é/\u0001\n"], "c": {}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(compact_json(*v, {}),
            R"({"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","a":["\u2028\u2029é/\u0001\n"],"c":{}})");
  EXPECT_EQ(compact_json(*v, {.sort_keys = true}),
            R"({"a":["\u2028\u2029é/\u0001\n"],"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","c":{}})");
}

TEST(CompactJson, ShortestNumbers) {
  struct Case {
    double x;
    const char* text;
  };
  // 1e20 and 1e21, like 0.000001 and 1e-7, lie on either side of the switches between plain and
  // exponent form.
  const Case cases[] = {
      {1.0, "1"}, {0.5, "0.5"}, {-2.25, "-2.25"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-7, "1e-7"}, {1.5e-300, "1.5e-300"}, {0.000001, "0.000001"}, {0.0, "0"}, {NAN, "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_compact_float(out, c.x);
    EXPECT_EQ(out, c.text);
  }
  // The largest unsigned 64-bit integer would lose digits if it passed through a double.
  EXPECT_EQ(compact_json(Value(Array{Value(18446744073709551615ull), Value(-3), Value(true), Value()}), {}),
            "[18446744073709551615,-3,true,null]");
}

}  // namespace
}  // namespace tarvel::json
