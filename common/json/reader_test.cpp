/*
 * Exercises the reader through its two public entry functions. Refusals are compared by full
 * message, so the wording and the line and column rules are fixed along with the grammar. Accepted
 * texts are compared with Values built by hand, where the number kind counts as well as the
 * number. The remaining tests cover the options one at a time, and the handling of repeated keys
 * in small and large objects.
 */
#include "common/json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/py_text.h"

namespace tarvel::json {
namespace {

// Folds both outcomes into one string, so that an accepted text shows up as "ok" in a failed
// comparison. The default options apply.
std::string error_of(std::string_view text) {
  auto v = parse_json_text(text);
  return v ? std::string("ok") : v.error().message();
}

TEST(Reader, Refusals) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "invalid escape at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(Reader, NestingLimitCountsTheOuterContainer) {
  // Builds `depth` containers one inside another. Objects need a key before each inner one, so a
  // depth of 2 gives {"a":{}}, while arrays are just repeated brackets.
  auto nested = [](std::size_t depth, char open, char close) {
    std::string s(depth, open);
    if (open == '{') {
      s.clear();
      for (std::size_t i = 0; i < depth; ++i) s += i + 1 < depth ? "{\"a\":" : "{";
      for (std::size_t i = 0; i < depth; ++i) s += close;
      return s;
    }
    return s + std::string(depth, close);
  };
  EXPECT_EQ(error_of(nested(127, '[', ']')), "ok");
  // In nested arrays bracket number n is in column n, so column 128 shows that the 128th container
  // is the one refused.
  EXPECT_EQ(error_of(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(nested(127, '{', '}')), "ok");
  EXPECT_NE(error_of(nested(128, '{', '}')).find("recursion limit exceeded"), std::string::npos);
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_NE(error_of(std::string(1000000, '[')).find("recursion limit exceeded"), std::string::npos);
}

// The cases sit on the borders between kinds: the largest unsigned and the smallest signed 64-bit
// integers keep an integer kind, and one step beyond either turns into a double. A fraction or an
// exponent makes a double even of a whole number, as with 1e2.
TEST(Reader, NumberKinds) {
  struct Case {
    const char* text;
    Value value;
  };
  const Case cases[] = {
      {"0", Value::u64(0)},
      {"-0", Value::u64(0)},
      {"18446744073709551615", Value::u64(18446744073709551615ull)},
      {"-9223372036854775808", Value::i64(INT64_MIN)},
      {"-1", Value::i64(-1)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"-0.0", Value(-0.0)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1e-400", Value(0.0)},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"4.9e-324", Value(4.9e-324)},
  };
  for (const Case& c : cases) {
    auto v = parse_json_text(c.text);
    ASSERT_TRUE(v) << c.text;
    // Comparing the kinds first gives a clearer failure than the value comparison, which also
    // returns false when they differ.
    EXPECT_EQ(v->kind(), c.value.kind()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// Only the integer literal -0 is affected: plain 0 stays unsigned, -0.0 stays a double, and -1 is
// signed with or without the option.
TEST(Reader, NegativeZeroSignedOnRequest) {
  auto v = parse_json_text("[-0, 0, -0.0, -1]", {.negative_zero_signed = true});
  ASSERT_TRUE(v);
  const Array& items = v->as_array();
  EXPECT_TRUE(items[0].is_i64());
  EXPECT_EQ(items[0].as_i64(), 0);
  EXPECT_TRUE(items[1].is_u64());
  EXPECT_TRUE(items[2].is_double());
  EXPECT_EQ(items[3], Value::i64(-1));
}

TEST(Reader, FirstValueOnlyOnRequest) {
  const ReadOptions first{.first_value_only = true};
  // The text is a std::string because one case contains a zero byte. Its explicit length of 10
  // covers [true], the newline, the zero byte, \xFF and the brace; without it the text would stop
  // at the zero byte.
  struct Case {
    std::string text;
    Value value;
  } cases[] = {
      {"{\"a\":1} trailing", Value(Object{{"a", Value(std::uint64_t{1})}})},
      {std::string("[true]\n\0\xFF{", 10), Value(Array{Value(true)})},
      {" null{}", Value()},
      {"\"s\"\"t\"", Value("s")},
  };
  for (const Case& c : cases) {
    auto v = parse_json_text(c.text, first);
    // The streamed message is evaluated only when the assertion fails, so error() isn't called on
    // a result that holds a value.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // The first value itself is still read strictly.
  EXPECT_FALSE(parse_json_text("{\"a\":1,} {}", first));
  EXPECT_FALSE(parse_json_text("  ", first));
}

TEST(Reader, StringsAndEscapes) {
  // The raw literal passes the backslashes on to the reader. The first element gives its
  // characters as escapes, with a surrogate pair for the emoji, and the second gives them as plain
  // UTF-8.
  auto v = parse_json_text(R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "é😀"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_array()[0].as_string(), "é😀/\b\f\n\r\t\"\\");
  EXPECT_EQ(v->as_array()[1].as_string(), "é😀");
}

TEST(Reader, DuplicateKeysKeepFirstPlaceAndLastValue) {
  auto doc = parse_json_document(R"({"a": 1, "b": {"x": 1, "y": 2, "x": 3}, "a": [true], "c": [{"k": 1, "k": 2}]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(py_json_dumps(doc->value, {}), R"({"a": [true], "b": {"x": 3, "y": 2}, "c": [{"k": 2}]})");
  // Records come in the order the repeats finish: the nested "x", then the root's "a", then "k". A
  // path names the object holding the key, so it is empty for the root and ends in index 0 for the
  // object inside the array.
  ASSERT_EQ(doc->duplicates.size(), 3u);
  EXPECT_EQ(doc->duplicates[0].key, "x");
  EXPECT_EQ(doc->duplicates[0].path, (std::vector<PathStep>{std::string("b")}));
  EXPECT_EQ(doc->duplicates[1].key, "a");
  EXPECT_TRUE(doc->duplicates[1].path.empty());
  EXPECT_EQ(doc->duplicates[2].key, "k");
  EXPECT_EQ(doc->duplicates[2].path, (std::vector<PathStep>{std::string("c"), std::size_t{0}}));
  // Each points just after the repeated key.
  EXPECT_EQ(doc->duplicates[0].offset, 34u);
  EXPECT_EQ(doc->duplicates[1].offset, 43u);
  EXPECT_EQ(doc->duplicates[2].offset, 71u);
}

// A hundred keys take the object past the 16 members where the index starts and through two
// doublings, at 33 and 65 members. "k5" was placed when the index was first built and "k99" was
// the last key added, so both an early and a late entry must still be found.
TEST(Reader, DuplicatesInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k5\": \"again\", \"k99\": null}";
  auto doc = parse_json_document(text);
  ASSERT_TRUE(doc);
  const Object& o = doc->value.as_object();
  ASSERT_EQ(o.size(), 100u);
  EXPECT_EQ(o[5].value, Value("again"));
  EXPECT_TRUE(o[99].value.is_null());
  EXPECT_EQ(doc->duplicates.size(), 2u);
}

// The option reaches nested objects too, so the inner one also keeps both of its members.
TEST(Reader, KeepsRepeatedMembersInOrderWhenAsked) {
  ReadOptions options;
  options.keep_duplicate_members = true;
  auto v = parse_json_text(R"({"a": 1, "b": {"x": 1, "x": 2}, "a": 3})", options);
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(o[2].key, "a");
  // Value(3) is stored as unsigned because it isn't negative, which matches the kind the reader
  // gives to 3.
  EXPECT_EQ(o[2].value, Value(3));
  EXPECT_EQ(o[1].value.as_object().size(), 2u);
}

}  // namespace
}  // namespace tarvel::json
