/*
 * Compares the writer's output with literal texts in Python's format. Layout cases start from JSON
 * text that goes through the reader; key order, escapes and doubles are given directly, so the
 * reader plays no part in those.
 */
#include "common/json/py_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/reader.h"

namespace tarvel::json {
namespace {

// A text that does not parse is recorded as a failure and replaced by null, so the remaining cases
// still run.
Value parse(std::string_view text) {
  auto v = parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

PyJsonOptions indent(std::size_t n) {
  PyJsonOptions o;
  o.indent = n;
  return o;
}

TEST(PyJsonDumps, Layout) {
  PyJsonOptions compact;
  compact.separators = std::make_pair(",", ":");
  struct Case {
    const char* input;
    PyJsonOptions options;
    const char* output;
  };
  // The cases set indent 0 against no indent, empty containers against filled ones, and 10 against
  // 10.0, which must keep their separate kinds from reading to writing.
  const Case cases[] = {
      {"[1, [2, 3]]", indent(2), "[\n  1,\n  [\n    2,\n    3\n  ]\n]"},
      {"[1, 2, [true, null]]", {}, "[1, 2, [true, null]]"},
      {"[1, 2, [true, null]]", compact, "[1,2,[true,null]]"},
      {"[1, 2, [true, null]]", indent(0), "[\n1,\n2,\n[\ntrue,\nnull\n]\n]"},
      {"{\"a\": [], \"b\": {}, \"c\": {\"d\": 1}}", indent(2),
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": {\n    \"d\": 1\n  }\n}"},
      {"[]", indent(2), "[]"},
      {"{}", indent(2), "{}"},
      {"[18446744073709551615, -9223372036854775808, 10, 10.0]", {},
       "[18446744073709551615, -9223372036854775808, 10, 10.0]"},
  };
  for (const Case& c : cases) EXPECT_EQ(py_json_dumps(parse(c.input), c.options), c.output) << c.input;
}

TEST(PyJsonDumps, SeparatorsSetByTheCallerAreUsedWithIndent) {
  PyJsonOptions o = indent(1);
  o.separators = std::make_pair(" ;", "=");
  // The item separator " ;" stays at the end of the line, before the break, and "=" replaces the
  // colon together with its space.
  EXPECT_EQ(py_json_dumps(parse("{\"a\": 1, \"b\": 2}"), o), "{\n \"a\"=1 ;\n \"b\"=2\n}");
}

TEST(PyJsonDumps, SortKeysByCodePoint) {
  PyJsonOptions o;
  o.sort_keys = true;
  // U+FF01 must come before U+1F600. Comparing UTF-16 units would reverse them, because the latter
  // begins with the surrogate D83D.
  Value v(Object{{"a", 1}, {"B", 2}, {"_", 3}, {"aa", 4}, {"", 5}, {"\xEF\xBC\x81", 6}, {"\xF0\x9F\x98\x80", 7}});
  EXPECT_EQ(py_json_dumps(v, o),
            "{\"\": 5, \"B\": 2, \"_\": 3, \"a\": 1, \"aa\": 4, \"\xEF\xBC\x81\": 6, \"\xF0\x9F\x98\x80\": 7}");
}

TEST(PyJsonString, Escapes) {
  struct Case {
    const char* text;
    bool ensure_ascii;
    const char* output;
  };
  // The same characters appear with and without ensure_ascii: é, DEL and U+2028 are escaped only
  // with it, control characters in both modes.
  const Case cases[] = {
      {"é", true, "\"\\u00e9\""},
      {"\xF0\x9F\x98\x80", true, "\"\\ud83d\\ude00\""},
      {"\x7F", true, "\"\\u007f\""},
      {"\xE2\x80\xA8", true, "\"\\u2028\""},
      {"\x0B", true, "\"\\u000b\""},
      {"/", true, "\"/\""},
      {"é\xF0\x9F\x98\x80\x7F\xE2\x80\xA8", false, "\"é\xF0\x9F\x98\x80\x7F\xE2\x80\xA8\""},
      {"\x0B\t", false, "\"\\u000b\\t\""},
      {"\"\\\b\f\n\r\x1F", false, "\"\\\"\\\\\\b\\f\\n\\r\\u001f\""},
  };
  for (const Case& c : cases) {
    std::string out;
    py_json_string(out, c.text, c.ensure_ascii);
    EXPECT_EQ(out, c.output) << c.text;
  }
  std::string nul;
  // The explicit length carries the text past its NUL, where a plain C string would end after "a".
  py_json_string(nul, std::string_view("a\0b", 3), false);
  EXPECT_EQ(nul, "\"a\\u0000b\"");
  PyJsonOptions ascii;
  ascii.ensure_ascii = true;
  // Keys must follow ensure_ascii just as values do.
  EXPECT_EQ(py_json_dumps(Value(Object{{"é", Value("é")}}), ascii), "{\"\\u00e9\": \"\\u00e9\"}");
}

TEST(PyFloatText, PythonRepr) {
  struct Case {
    double x;
    const char* text;
  };
  // 1e15 and 1e16, and 0.0001 and 0.00001, lie on either side of the switches to exponent form.
  // 9999999999999998.0 is the largest double below 1e16, so it must still be written plainly with
  // all 16 digits.
  const Case cases[] = {
      {1.0, "1.0"},
      {10.0, "10.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.23e-18, "1.23e-18"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {1.0 / 3, "0.3333333333333333"},
      {-1.5, "-1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123.45, "123.45"},
      {0.00012, "0.00012"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9999999999999998.0, "9999999999999998.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(py_float_text(c.x), c.text);
}

}  // namespace
}  // namespace tarvel::json
