/*
 * Runs a table of JSON values through the five conversions, with the expected texts of a value
 * side by side in one row, so that the differences between the variants can be read across.
 */
#include "common/text/py_str.h"

#include <gtest/gtest.h>

namespace tarvel::text {
namespace {

using json::Array;
using json::Value;

TEST(PyStr, VariantsOfEachKind) {
  struct Case {
    Value value;
    const char* str;
    const char* str_utf8;
    // Differs from str for booleans, which come out as true and false, while null is still None
    // and a string still has no quotes.
    const char* or_json;
    const char* json;
  };
  const Case cases[] = {
      {Value(), "None", "None", "None", "null"},
      {Value(true), "True", "True", "true", "true"},
      {Value(false), "False", "False", "false", "false"},
      {Value("abc"), "abc", "abc", "abc", "\"abc\""},
      {Value(10), "10", "10", "10", "10"},
      {Value(-3), "-3", "-3", "-3", "-3"},
      {Value(1.0), "1.0", "1.0", "1.0", "1.0"},
      {Value(1e16), "1e+16", "1e+16", "1e+16", "1e+16"},
      {Value(Array{Value(1), Value("é")}), "[1, \"\\u00e9\"]", "[1, \"é\"]", "[1, \"\\u00e9\"]", "[1, \"\\u00e9\"]"},
      {Value(json::Object{{"k", Value("é")}}), "{\"k\": \"\\u00e9\"}", "{\"k\": \"é\"}", "{\"k\": \"\\u00e9\"}",
       "{\"k\": \"\\u00e9\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(py_str(c.value), c.str);
    EXPECT_EQ(py_str_utf8(c.value), c.str_utf8);
    // Shares its column with py_str_utf8, since the two must agree whenever a value is present.
    EXPECT_EQ(py_str_optional(&c.value), c.str_utf8);
    EXPECT_EQ(py_str_or_json(c.value), c.or_json);
    EXPECT_EQ(json_text(c.value), c.json);
  }
  // An absent value reads the same as a JSON null.
  EXPECT_EQ(py_str_optional(nullptr), "None");
  EXPECT_EQ(json_text(Value("é")), "\"\\u00e9\"");
}

}  // namespace
}  // namespace tarvel::text
