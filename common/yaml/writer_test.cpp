/*
 * Checks the YAML writer in two ways: against exact expected text, and by reading its output back.
 * The fixed cases pin scalars, the choice between plain and quoted strings, escapes, block layout
 * and the limit for inline keys. ValueGenerator then builds random nested values from strings that
 * are awkward to write plain, and the last test sends them through yaml_dump and yaml_load.
 * Because the layout is compared byte for byte, a deliberate change to the writer's format has to
 * be made in these strings as well.
 */
#include "common/yaml/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "common/json/py_text.h"
#include "common/yaml/reader.h"

namespace tarvel::yaml {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Both sides of a round trip are compared in this form, which also gives a readable difference on
// failure. With ensure_ascii off, é is printed as itself and not as an escape.
std::string json_text(const Value& v) {
  json::PyJsonOptions o;
  o.ensure_ascii = false;
  return json::py_json_dumps(v, o);
}

TEST(YamlDump, Scalars) {
  struct Case {
    Value value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Includes the ends of the integer ranges, the smallest subnormal double and negative zero,
  // where a detour through another number type would lose digits or the sign.
  const Case cases[] = {
      {Value(nullptr), "null\n"},
      {Value(true), "true\n"},
      {Value(false), "false\n"},
      {Value(3), "3\n"},
      {Value(-5), "-5\n"},
      {Value::u64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615\n"},
      {Value::i64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808\n"},
      {Value(1.5), "1.5\n"},
      {Value(100.0), "100.0\n"},
      {Value(1e16), "1.0e+16\n"},
      {Value(1e-7), "1.0e-07\n"},
      {Value(1.5e-5), "1.5e-05\n"},
      {Value(5e-324), "5.0e-324\n"},
      {Value(-0.0), "-0.0\n"},
      {Value(std::numeric_limits<double>::quiet_NaN()), ".nan\n"},
      {Value(inf), ".inf\n"},
      {Value(-inf), "-.inf\n"},
      {Value(""), "\"\"\n"},
      {Value(Array{}), "[]\n"},
      {Value(Object{}), "{}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml_dump(c.value), c.text) << c.text;
  // One element is enough to make a collection have no scalar text; the empty ones above print as
  // [] and {}.
  EXPECT_FALSE(yaml_scalar_text(Value(Array{Value(1)})).has_value());
  EXPECT_FALSE(yaml_scalar_text(Value(Object{{"a", Value(1)}})).has_value());
}

TEST(YamlDump, PlainOrQuoted) {
  // Several are near misses of quoted strings below: ~a against ~, == against =, and + against
  // +1x.
  const char* plain[] = {"x", "a b", "a-b", "a,b", "~a", "<a", "==", "+", "é", "DOMAIN-SUFFIX,example,DIRECT",
                         "a.b/c", "$x", "(x)", "_a", "a@b", "a<>b", "中文 节点", "a;b", "^x", "x=1", "ab~"};
  for (const char* s : plain) EXPECT_FALSE(yaml_quote_needed(s)) << s;
  // Each string trips at least one rule: a first character that is not allowed (-a, @a), a
  // trailing space, a character outside the plain list (a:b, a#), a word that resolves to another
  // type (yes, null), or a number-like start (1a, .x).
  const char* quoted[] = {"", "yes", "No", "null", "~", "<<", "=", "y", "N", "n", "Y", "1", "0o17", "1e5",
                          "2001-12-14", ".", "-a", "@a", " a", "a ", "a:b", "a #b", "key: value", "a\nb",
                          "1a", "+1x", "-.x", ".x", "a\tb", "a'b", "a\"b", "a*", "&a", "!a", "|", ">", "%a",
                          "`a", "a[b]", "{a}", "a#", "a\\b", "a?", "a!", "a&", "a|b", "off", "TRUE", "0x1F",
                          "1:30", ".inf", "-", "---", "\xC2\x85", "a\xE2\x80\xA8", "\uFEFFa", "a\x7F"};
  for (const char* s : quoted) EXPECT_TRUE(yaml_quote_needed(s)) << s;
}

TEST(YamlDump, DoubleQuotedEscapes) {
  struct Case {
    std::string text;
    const char* yaml;
  };
  const Case cases[] = {
      {std::string("a\0b", 3), "\"a\\0b\"\n"},
      {"\t\n\r", "\"\\t\\n\\r\"\n"},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\"\n"},
      {"\x1B", "\"\\u001B\"\n"},
      {"\x01\x1F\x7F", "\"\\u0001\\u001F\\u007F\"\n"},
      {"x\xC2\x85", "\"x\\u0085\"\n"},
      {"\xC2\x9F", "\"\\u009F\"\n"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\"\n"},
      {"\xEF\xBB\xBF\xEF\xBF\xBE\xEF\xBF\xBF", "\"\\uFEFF\\uFFFE\\uFFFF\"\n"},
      {"é:", "\"é:\"\n"},
      {"line one\nline two", "\"line one\\nline two\"\n"},
  };
  // The expected text itself is parsed back, so a mistake in the table shows up even if the writer
  // makes the same one.
  for (const Case& c : cases) {
    EXPECT_EQ(yaml_dump(Value(c.text)), c.yaml) << c.yaml;
    auto back = yaml_load(c.yaml);
    ASSERT_TRUE(back.has_value()) << c.yaml;
    EXPECT_EQ(*back, Value(c.text)) << c.yaml;
  }
}

TEST(YamlDump, BlockLayout) {
  struct Case {
    Value value;
    const char* yaml;
  };
  // Pins the two indent rules: a sequence under a key stays in the key's column, a mapping goes
  // two deeper. A collection inside a sequence begins on the line of its dash, as in "- - 1". Keys
  // are quoted like values, hence "1" and "y".
  const Case cases[] = {
      {Value(Object{{"a", Value(Array{Value(1), Value(Object{{"b", Value("x y")}, {"c", Value(Array{})}})})},
                    {"d", Value(Object{})}}),
       "a:\n- 1\n- b: x y\n  c: []\nd: {}\n"},
      {Value(Array{Value(Array{Value(1), Value(2)}), Value(3)}), "- - 1\n  - 2\n- 3\n"},
      {Value(Object{{"a", Value(Object{{"b", Value(1)}})}}), "a:\n  b: 1\n"},
      {Value(Object{{"1", Value("yes")}, {"k", Value(nullptr)}}), "\"1\": \"yes\"\nk: null\n"},
      {Value(Array{Value(Array{Value(Array{Value(1), Value(Object{{"x", Value(Array{Value(2)})}, {"y", Value(3)}})})})}),
       "- - - 1\n    - x:\n      - 2\n      \"y\": 3\n"},
      {Value(Array{Value(Object{{"a", Value(Object{{"b", Value(Array{Value("c")})}})}})}), "- a:\n    b:\n    - c\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml_dump(c.value), c.yaml) << c.yaml;
}

TEST(YamlDump, LongKeys) {
  // One key at the limit and one just past it, which switches to the "? " form.
  std::string k1000(1000, 'k'), k1001(1001, 'k');
  EXPECT_EQ(yaml_dump(Value(Object{{k1000, Value(1)}})), k1000 + ": 1\n");
  EXPECT_EQ(yaml_dump(Value(Object{{k1001, Value(1)}})), "? " + k1001 + "\n: 1\n");
  // The length is that of the key as written: quotes and escapes count.
  std::string q998 = "1" + std::string(997, 'k'), q999 = "1" + std::string(998, 'k');
  EXPECT_EQ(yaml_dump(Value(Object{{q998, Value(1)}})), "\"" + q998 + "\": 1\n");
  EXPECT_EQ(yaml_dump(Value(Object{{q999, Value(1)}})), "? \"" + q999 + "\"\n: 1\n");
  // Characters, not bytes.
  std::string wide;
  // 2000 bytes but 1000 characters, so the key is still written inline.
  for (int i = 0; i < 1000; ++i) wide += "é";
  EXPECT_EQ(yaml_dump(Value(Object{{wide, Value(1)}})), wide + ": 1\n");

  // Long keys at three places: in a mapping, behind a dash, and above a nested mapping. Each ":"
  // must return to the column of its "?", which for the key behind the dash is four spaces in.
  Value nested(Object{{"outer", Value(Object{{k1001, Value(Array{Value(1), Value(Object{{k1001, Value(2)}})})},
                                            {"m", Value(Object{{k1001, Value(Object{{"z", Value(3)}})}})}})}});
  std::string text = yaml_dump(nested);
  EXPECT_EQ(text, "outer:\n  ? " + k1001 + "\n  :\n  - 1\n  - ? " + k1001 + "\n    : 2\n  m:\n    ? " + k1001 +
                      "\n    :\n      z: 3\n");
  auto back = yaml_load(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(json_text(*back), json_text(nested));
}

// Random values over the strings that are hardest to write plain.
class ValueGenerator {
 public:
  explicit ValueGenerator(std::uint64_t seed) : rng_(seed) {}

  Value value(int depth) {
    // Below depth 5 the draw can give collections; from there on only picks 0 to 5 remain, all
    // scalars, so the recursion ends.
    unsigned pick = rng_() % (depth > 4 ? 6 : 9);
    switch (pick) {
      case 0: return Value(nullptr);
      case 1: return Value(rng_() % 2 == 0);
      // The random shift spreads the magnitudes; unshifted draws would nearly all be huge.
      case 2: return Value::u64(rng_() >> (rng_() % 64));
      // Shifting by at least 1 keeps the number below 2^63, so the cast fits and the negation
      // cannot overflow.
      case 3: return Value::i64(-static_cast<std::int64_t>(rng_() >> (1 + rng_() % 63)));
      case 4: return Value(finite_double());
      case 5: return Value(text());
      case 6:
      case 7: {
        Object o;
        std::size_t n = rng_() % 5;
        // The language leaves open which argument draws from rng_ first, so the same seed can give
        // other values under another compiler.
        for (std::size_t i = 0; i < n; ++i) o.set(text(), value(depth + 1));
        return Value(std::move(o));
      }
      default: {
        Array a;
        std::size_t n = rng_() % 5;
        for (std::size_t i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
    }
  }

 private:
  double finite_double() {
    static const double fixed[] = {0.0, -0.0, 1.5, 100.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 0.1, -2.5e-5};
    // Half of the draws come from the fixed list, since random bits would hardly ever hit zero or
    // a short decimal.
    if (rng_() % 2) return fixed[rng_() % std::size(fixed)];
    double d;
    do {
      std::uint64_t bits = rng_();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    return d;
  }

  std::string text() {
    static const char* words[] = {"yes", "No", "null", "~", "<<", "=", "y", "N", "1", "0o17", "1e5", "2001-12-14",
                                  ".", "-a", "@a", " a", "a ", "a:b", "a #b", "key: value", "l1\nl2", "", "é",
                                  "\xC2\x85", "\x1B", "-", "+", "---", "...", "- x", "? x", "[a]", "{a}", "&a",
                                  "*a", "!a", "|", ">", "%", "`", "'", "\"", "#", "\\", "0x1F", "1:30", ".inf",
                                  "1.0e+16", "+.5", "中文", "\t", "a\r\n", "ss://x@y:1#n", "DIRECT", "a,b", "=="};
    static const char alphabet[] = "ab 1.:-#,'\"\\\n\t{}[]&*!|>%@`~<=?+_";
    // Two draws in three take a listed word; the rest build up to 7 characters from the alphabet,
    // and may be empty.
    if (rng_() % 3) return words[rng_() % std::size(words)];
    std::string s;
    std::size_t n = rng_() % 8;
    // The - 1 leaves out the terminating NUL of the array.
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng_() % (sizeof alphabet - 1)];
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(YamlDump, ReadsBackToTheSameValue) {
  // A fixed seed makes a failure repeatable with the same build.
  ValueGenerator gen(20261221);
  for (int i = 0; i < 2000; ++i) {
    Value v = gen.value(0);
    std::string text = yaml_dump(v);
    auto back = yaml_load(text);
    // A failure prints the YAML text, which is all that is needed to reproduce it outside the
    // loop.
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().message;
    ASSERT_EQ(json_text(*back), json_text(v)) << text;
  }
}

}  // namespace
}  // namespace tarvel::yaml
