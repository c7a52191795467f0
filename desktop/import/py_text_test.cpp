/*
 * Checks the Python-like text helpers against fixed inputs, and the YAML scalar resolver against
 * regular expressions. The helper tests are mostly tables of input and expected result; an
 * expected error is compared by its full message, so a change of wording fails a test just as a
 * change of value does. The YAML test instead edits seed scalars at random and compares the
 * resolver with a second implementation built from the patterns. The tests share no state, so
 * their order does not matter.
 */
#include "desktop/import/py_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/text/py_str.h"
#include "common/text/regex.h"
#include "common/yaml/scalar.h"

namespace tarvel::imports {
namespace {

using json::Value;

TEST(PyStrip, PythonWhiteSpaceAtBothEndsOnly) {
  // U+001C, U+001F, U+3000 and the space go from the front, U+3000 and U+001D with a space from
  // the back, while the space between the letters stays.
  EXPECT_EQ(py_strip("\x1c\x1f\xe3\x80\x80 a b \xe3\x80\x80\x1d"), "a b");
  // U+200B is no white space; a stray byte is kept.
  EXPECT_EQ(py_strip("\xe2\x80\x8b x \xe2\x80\x8b"), "\xe2\x80\x8b x \xe2\x80\x8b");
  EXPECT_EQ(py_strip(" \x80 "), "\x80");
  // C2 85 is U+0085 and C2 A0 is U+00A0, both white space, so a text made of nothing else strips
  // to empty.
  EXPECT_EQ(py_strip("\xc2\x85\xc2\xa0"), "");
  std::string_view text = "  kept  ";
  EXPECT_EQ(py_strip(text).data(), text.data() + 2);  // a view, not a copy
}

TEST(SplitShareLines, LineEndsCommentsAndTheUnitSeparator) {
  // The last literal is split after \x1f because a hex escape swallows the hex digits that follow,
  // and e is one. U+001F is white space but ends no line, so it stays inside its piece.
  const std::vector<std::string> lines = {"a", "b", "c", "d\x1f" "e"};
  EXPECT_EQ(split_share_lines("a\r\nb\rc\xe2\x80\xa8" "d\x1f" "e\n"), lines);
  // The indented # line is dropped too, because a piece is stripped before its first character is
  // tested. What follows it counts both as line end and as white space, so nothing survives.
  EXPECT_EQ(split_share_lines("  \n  # note\n\x0b\x0c\x1c\x1d\x1e\xc2\x85"), std::vector<std::string>{});
  // A # further inside a piece is ordinary text, which matters for links that carry their name
  // after one.
  EXPECT_EQ(split_share_lines("x#y\n \t#z\n"), std::vector<std::string>{"x#y"});
  EXPECT_EQ(split_share_lines(""), std::vector<std::string>{});
  // CR LF is one boundary, LF CR two: no empty piece survives either way.
  EXPECT_EQ(split_share_lines("p\n\rq"), (std::vector<std::string>{"p", "q"}));
}

TEST(B64decode, MessagesAndLeniency) {
  struct Case {
    const char* text;
    std::expected<std::string, std::string> result;
  };
  // A length of 4n+1 characters, such as the five of "aGVsb", cannot come from whole bytes, hence
  // the error of its own. "QR" gives the bits 010000 010001: the first eight are 41 hex, the
  // letter A, and the remaining 0001 is thrown away. Too little padding is completed, too much is
  // an error.
  const Case cases[] = {
      {"aGVsbG8", "hello"},
      {"aGV s\x1c\nbG8=", "hello"},
      {"-_8", std::unexpected("'utf-8' codec can't decode bytes")},  // "+/8": FB FF
      {"5Lit", "中"},
      {"====", std::unexpected("Leading padding not allowed")},
      {"=", std::unexpected("Leading padding not allowed")},
      {"", ""},
      {"aGVsb", std::unexpected("Invalid input length: 5")},
      {"aG=Vs", std::unexpected("Invalid base64-encoded string")},
      {"aGVs*", std::unexpected("Invalid base64-encoded string")},
      {"QQ=====", std::unexpected("Invalid base64-encoded string")},
      {"QQ=", "A"},
      {"aGVsbG8\xe4\xb8\xad", std::unexpected("'ascii' codec can't encode characters")},
      {"77u/aGk", "hi"},  // a decoded byte order mark is dropped
      {"/w", std::unexpected("'utf-8' codec can't decode bytes")},
      {"QR", "A"},  // leftover bits are ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64decode(c.text), c.result) << c.text;
  }
  // 3E and 3F hex end in the sextets 62 and 63, where the two base64 alphabets differ, so these
  // two lines pin - and _ to the right values.
  EXPECT_EQ(b64decode("YT8-"), std::string("a?>"));
  EXPECT_EQ(b64decode("YT8_"), std::string("a?\x3f"));
}

TEST(PyInt, KindsSignsUnderscoresAndLimits) {
  // The largest value is 2^127 - 1. The shift is done unsigned because 2^127 itself has no signed
  // 128-bit form; for the same reason the minimum is written as -kMax - 1.
  constexpr __int128 kMax = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  struct Case {
    Value value;
    std::expected<__int128, std::string> result;
  };
  const std::string invalid = "invalid literal for int() with base 10: ";
  // Floats are cut toward zero and clamped to the 128-bit limits, but NaN and infinity are errors.
  // Text out of range is an error, not clamped: 2^127 fails while -2^127 still fits. An underscore
  // must stand between two digits. The message quotes the text as given, before trimming, with
  // control characters escaped.
  const Case cases[] = {
      {Value(true), 1},
      {Value(false), 0},
      {Value::u64(UINT64_MAX), static_cast<__int128>(UINT64_MAX)},
      {Value::i64(INT64_MIN), static_cast<__int128>(INT64_MIN)},
      {Value(-2.9), -2},
      {Value(1e300), kMax},
      {Value(-1e300), -kMax - 1},
      {Value(std::nan("")), std::unexpected(std::string("cannot convert float to integer"))},
      {Value(std::numeric_limits<double>::infinity()), std::unexpected(std::string("cannot convert float to integer"))},
      {Value(nullptr), std::unexpected(std::string("int() argument must be a string or a number"))},
      {Value(json::Array{}), std::unexpected(std::string("int() argument must be a string or a number"))},
      {Value(json::Object{}), std::unexpected(std::string("int() argument must be a string or a number"))},
      {Value("\t+1_2\xe3\x80\x80"), 12},
      {Value("-0"), 0},
      {Value("_1"), std::unexpected(invalid + "\"_1\"")},
      {Value("1_"), std::unexpected(invalid + "\"1_\"")},
      {Value("-_1"), std::unexpected(invalid + "\"-_1\"")},
      {Value("+"), std::unexpected(invalid + "\"+\"")},
      {Value(" "), std::unexpected(invalid + "\" \"")},
      {Value("\xd9\xa3"), std::unexpected(invalid + "\"\xd9\xa3\"")},  // no non-ASCII digits
      {Value("170141183460469231731687303715884105728"),
       std::unexpected(invalid + "\"170141183460469231731687303715884105728\"")},
      {Value("-170141183460469231731687303715884105728"), -kMax - 1},
      {Value("\x1c" "1\r"), 1},
      {Value("\x1c" "1\r_"), std::unexpected(invalid + "\"\\u{1c}1\\r_\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_int(&c.value), c.result) << text::py_str_utf8(c.value);
  }
  // A missing value and a JSON null give the same message.
  EXPECT_EQ(py_int(nullptr), std::unexpected(std::string("int() argument must be a string or a number")));
  // Quote, backslash and tab get a backslash escape, and U+007F the braced hex form.
  Value quoted("x\"\\\t\x7f");
  EXPECT_EQ(py_int(&quoted), std::unexpected(invalid + "\"x\\\"\\\\\\t\\u{7f}\""));
}

TEST(TemplateInt, SixtyFourBitsNoUnderscoresSingleQuotes) {
  struct Case {
    Value value;
    std::expected<std::int64_t, std::string> result;
  };
  // Unlike py_int, NaN gives 0 here. Numbers beyond 64 bits are clamped, so UINT64_MAX becomes
  // INT64_MAX, whereas text beyond them is an error: 2^63 fails and -2^63 is accepted. The message
  // puts the text in single quotes with control characters left raw.
  const Case cases[] = {
      {Value(true), 1},
      {Value::u64(UINT64_MAX), INT64_MAX},
      {Value(std::nan("")), 0},
      {Value(-1e30), INT64_MIN},
      {Value(7.9), 7},
      {Value("\xe3\x80\x80-42\n"), -42},
      {Value("-9223372036854775808"), INT64_MIN},
      {Value("9223372036854775808"), std::unexpected(std::string("invalid literal for int() with base 10: '9223372036854775808'"))},
      {Value("1_0"), std::unexpected(std::string("invalid literal for int() with base 10: '1_0'"))},
      // U+001C is Python white space but not Unicode White_Space.
      {Value("\x1c" "5"), std::unexpected(std::string("invalid literal for int() with base 10: '\x1c" "5'"))},
      {Value(nullptr), std::unexpected(std::string("int() argument must be a string or a real number, not None"))},
      {Value(json::Object{{"k", "中"}}),
       std::unexpected(std::string("int() argument must be a string or a real number, not {\"k\": \"中\"}"))},
  };
  for (const auto& c : cases) EXPECT_EQ(template_int(c.value), c.result) << text::py_str_utf8(c.value);
}

TEST(IsTruthyAndPyStrList, PythonTruth) {
  for (const Value& v : {Value(nullptr), Value(false), Value(0), Value(0.0), Value(""), Value(json::Array{}),
                         Value(json::Object{})}) {
    EXPECT_EQ(is_truthy(&v), nullptr) << text::py_str_utf8(v);
  }
  // NaN, a lone space and an array holding only a null are true, since neither blankness nor the
  // content of an array counts.
  for (const Value& v : {Value(true), Value(-1), Value(std::nan("")), Value(" "), Value(json::Array{Value()})}) {
    // The addresses are compared: the caller gets back the pointer it passed in, so the result
    // lives as long as the argument.
    EXPECT_EQ(is_truthy(&v), &v) << text::py_str_utf8(v);
  }
  EXPECT_EQ(is_truthy(nullptr), nullptr);
  // Strings directly in the list come out bare, but one inside a nested array is quoted, with
  // non-ASCII letters kept.
  EXPECT_EQ(py_str_list(Value(json::Array{Value(nullptr), Value(true), Value(1.5), Value("中"),
                                          Value(json::Array{Value("é")})})),
            (std::vector<std::string>{"None", "True", "1.5", "中", "[\"é\"]"}));
  // A string is not taken apart into characters.
  EXPECT_EQ(py_str_list(Value("abc")), std::vector<std::string>{});
}

TEST(LookupDomainPolicy, KeysTriedInOrder) {
  const std::vector<std::string> order = {"x.y.z", "+.x.y.z", "*.y.z", ".y.z", "+.y.z", ".z", "+.z"};
  // With every key present, removing the winner each time must reveal the next one.
  DomainPolicyMap map;
  // Each key stores its own rank as the value, so the value found tells which key won.
  for (std::size_t i = 0; i < order.size(); ++i) map[order[i]] = Value(static_cast<unsigned>(i));
  map["*.z"] = Value("never");  // the star form only covers the first label
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Value* found = lookup_domain_policy("x.y.z", map);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(*found, Value(static_cast<unsigned>(i)));
    map.erase(order[i]);
  }
  // "*.z" is still in the map at this point, so this also shows that it does not cover a host two
  // labels below.
  EXPECT_EQ(lookup_domain_policy("x.y.z", map), nullptr);
  DomainPolicyMap both = {{"+.d.e", Value("plus")}, {".d.e", Value("dot")}, {"*.d.e", Value("star")}};
  EXPECT_EQ(*lookup_domain_policy("d.e", both), Value("plus"));
  // For a host one label below, the star form beats the dot form, and the dot form beats the plus
  // form once the star is erased.
  EXPECT_EQ(*lookup_domain_policy("h.d.e", both), Value("star"));
  both.erase("*.d.e");
  EXPECT_EQ(*lookup_domain_policy("h.d.e", both), Value("dot"));
  EXPECT_EQ(*lookup_domain_policy("g.h.d.e", both), Value("dot"));
  EXPECT_EQ(lookup_domain_policy("x", DomainPolicyMap{}), nullptr);
}

TEST(Utf8Replace, OneReplacementPerMaximalInvalidSequence) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  // A cut-off but so far valid sequence counts as one error: E2 82 before b gives a single U+FFFD.
  // 80 cannot follow E0, nor A0 follow ED, so there the lead byte and both bytes after it are
  // replaced one by one. A genuine U+FFFD in the input passes through.
  const Case cases[] = {
      {"a\xe2\x82" "b", "a\xef\xbf\xbd" "b"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: no valid start
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xff\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_replace(c.bytes), c.text) << c.bytes;
}

// The YAML reader's hand-written matchers against the five YAML 1.1 resolver patterns,
// compiled here with PCRE2 exactly as written, on generated scalars.
TEST(Yaml11ScalarPatterns, MatchersAgreeWithThePatterns) {
  using K = yaml::YamlScalarKind;
  // \A and \z force a match of the whole scalar. \z, unlike $, does not match before a final line
  // feed, and the edits below can add one.
  const text::Regex timestamp = text::Regex::must(
      R"(\A(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)\z)");
  // An exponent needs both a dot before it and a sign, so "1.5e+3" is a float but "1.5e3" is not.
  // The form starting with a dot takes no sign, which leaves "+.5" a string.
  const text::Regex floating = text::Regex::must(
      R"(\A(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))\z)");
  const text::Regex integer = text::Regex::must(
      R"(\A(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)\z)");
  const text::Regex boolean = text::Regex::must(
      R"(\A(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)\z)");
  const text::Regex null = text::Regex::must(R"(\A(?:~|null|Null|NULL|)\z)");
  // The first character decides which patterns are tried at all, and the order of the tests
  // decides between them. Text that fits none of the patterns tried is a string.
  auto expected = [&](const std::string& t) {
    auto is = [&](const text::Regex& re) { return re.contains_match(t); };
    if (t.empty()) return K::Null;
    char c = t[0];
    if (std::string_view("FOTYfoty").find(c) != std::string_view::npos) return is(boolean) ? K::Bool : K::Str;
    if (c == '+' || c == '-') return is(floating) ? K::Float : is(integer) ? K::Int : K::Str;
    // Both "no" and "null" start with n, so this letter needs two patterns.
    if (c == 'N' || c == 'n') return is(boolean) ? K::Bool : is(null) ? K::Null : K::Str;
    if (c >= '0' && c <= '9') {
      return is(floating) ? K::Float : is(integer) ? K::Int : is(timestamp) ? K::Timestamp : K::Str;
    }
    if (c == '.') return is(floating) ? K::Float : K::Str;
    if (c == '~') return is(null) ? K::Null : K::Str;
    if (c == '<') return t == "<<" ? K::Merge : K::Str;
    if (c == '=') return t == "=" ? K::Value : K::Str;
    return K::Str;
  };
  const char* seeds[] = {"on", "OFF", "1:30", "0o17", "", "0b1_0", "017", "0x1F", "1_000", "190:20:30", "1.5e+3",
                         ".5E-2", "1:30.5", "-.inf", ".NaN", "2001-12-14", "2001-1-4 1:59:43.10 -5",
                         "2001-12-14t21:59:43Z", "yes", "Null", "<<", "=", "~", "+12"};
  const std::string alphabet = "0123456789_+-.:eExobfnNulLyYsOTtZ \t\n<=~iI";
  // A constant seed and plain remainders, not library distributions, give the same scalars on each
  // run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 40000; ++i) {
    std::string t = seeds[rng() % std::size(seeds)];
    for (int e = static_cast<int>(rng() % 4); e > 0; --e) {
      // The position may equal the length, which lets an insertion append; erasing and overwriting
      // skip that case.
      std::size_t pos = t.empty() ? 0 : rng() % (t.size() + 1);
      char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: t.insert(pos, 1, ch); break;
        case 1: if (pos < t.size()) t.erase(pos, 1); break;
        default: if (pos < t.size()) t[pos] = ch; break;
      }
    }
    // The first mismatch ends the test and prints the scalar in quotes, so blanks at its ends can
    // be seen.
    ASSERT_EQ(yaml::yaml_resolve_scalar(t), expected(t)) << "'" << t << "'";
  }
  // These answers are written out by hand and so do not depend on the patterns: "0o17" is no YAML
  // 1.1 octal, and "1:30" is a base 60 integer.
  EXPECT_EQ(yaml::yaml_resolve_scalar("on"), K::Bool);
  EXPECT_EQ(yaml::yaml_resolve_scalar("0o17"), K::Str);
  EXPECT_EQ(yaml::yaml_resolve_scalar("1:30"), K::Int);
}

}  // namespace
}  // namespace tarvel::imports
