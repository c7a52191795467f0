/*
 * Checks the scalar resolver and the three converters from outside, through tables of texts with
 * expected results and through a randomized comparison. The randomized test builds a second
 * resolver from regular expressions and requires both to agree on mutated samples. The converter
 * tests deliberately include texts that the resolver types as strings, because the converters
 * accept more than the resolver does. A change to the accepted syntax therefore needs matching
 * edits in the tables and in the expressions.
 */
#include "common/yaml/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <string>

namespace tarvel::yaml {
namespace {

using json::Value;
using K = YamlScalarKind;

TEST(YamlResolveScalar, ImplicitKinds) {
  struct Case {
    const char* text;
    K kind;
  };
  // Accepted texts sit beside near misses that differ by a character or two. "1:59" style groups
  // pass while "1:60" and "1:123" do not, and "1:30." is a float because the digits after its dot
  // may be absent.
  const Case cases[] = {
      // null
      {"", K::Null}, {"~", K::Null}, {"null", K::Null}, {"Null", K::Null}, {"NULL", K::Null},
      {"nULL", K::Str}, {"~a", K::Str}, {"nil", K::Str},
      // bool
      {"yes", K::Bool}, {"No", K::Bool}, {"ON", K::Bool}, {"off", K::Bool}, {"TRUE", K::Bool},
      {"False", K::Bool}, {"y", K::Str}, {"n", K::Str}, {"Y", K::Str}, {"yEs", K::Str}, {"tru", K::Str},
      // int, all four bases and base 60
      {"0", K::Int}, {"-0", K::Int}, {"+7", K::Int}, {"1_000", K::Int}, {"017", K::Int}, {"0_7", K::Int},
      {"0b101", K::Int}, {"-0b1_0", K::Int}, {"0x1F", K::Int}, {"0x_a_F", K::Int}, {"1:30", K::Int},
      {"190:20:30", K::Int}, {"1:5", K::Int}, {"-1:59", K::Int},
      {"09", K::Str}, {"0o17", K::Str}, {"0X1F", K::Str}, {"0b", K::Str}, {"0x", K::Str}, {"0b102", K::Str},
      {"0xG", K::Str}, {"1:60", K::Str}, {"1:123", K::Str}, {"0:30", K::Str}, {"1:", K::Str}, {"+", K::Str},
      {"-", K::Str}, {"_1", K::Str}, {"1_", K::Int}, {"1 2", K::Str},
      // float
      {"1.5", K::Float}, {"1.", K::Float}, {".5", K::Float}, {"1.0e+5", K::Float}, {"1_0.5", K::Float},
      {"1:30.5", K::Float}, {"-1.5E-3", K::Float}, {"1.e+5", K::Float}, {".5e-3", K::Float},
      {".inf", K::Float}, {"-.INF", K::Float}, {"+.Inf", K::Float}, {".NaN", K::Float}, {".nan", K::Float},
      {"1e5", K::Str}, {"1.0e5", K::Str}, {"1.0e+", K::Str}, {"-.5", K::Str}, {"-.nan", K::Str},
      {".iNf", K::Str}, {".", K::Str}, {"1.2.3", K::Str}, {"1:30.", K::Float}, {"1:3a.5", K::Str},
      // timestamp
      {"2001-12-14", K::Timestamp}, {"2001-12-14 21:59:43.10 -5", K::Timestamp},
      {"2001-12-14t21:59:43.10-05:00", K::Timestamp}, {"2001-1-4 1:59:43", K::Timestamp},
      {"2001-12-14T21:59:43Z", K::Timestamp}, {"2001-12-14 \t 21:59:43.", K::Timestamp},
      {"2001-1-14", K::Str}, {"2001-12-14 21:59", K::Str}, {"2001-12-14T21:59:43 ", K::Str},
      {"2001-12-14T21:59:43+123", K::Str}, {"2001-12-14T21:59:43 Z1", K::Str},
      // merge, value and the rest
      {"<<", K::Merge}, {"<", K::Str}, {"<<<", K::Str}, {"=", K::Value}, {"==", K::Str}, {"abc", K::Str},
      {"é", K::Str},
  };
  // The quotes in the message keep the empty text and trailing blanks visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(yaml_resolve_scalar(c.text), c.kind) << "'" << c.text << "'";
}

// The hand-written matchers against the resolver expressions themselves, on random texts
// drawn from the characters that matter to them.
TEST(YamlResolveScalar, AgreesWithTheResolverExpressions) {
  // regex_match must match the whole text, so these expressions carry no anchors.
  const std::regex null_re("~|null|Null|NULL|");
  const std::regex bool_re("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  // Base 60 has its own alternative starting with [1-9], which is why "0:30" matches none of them.
  const std::regex int_re(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  const std::regex float_re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  // The first alternative is the date alone with fixed widths; the second allows one-digit fields
  // but requires a time. Blanks are allowed only together with the zone after them, so a trailing
  // space fails.
  const std::regex timestamp_re(
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|"
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9]"
      "(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?");
  // Repeats the resolver's choice by first character, but decides each branch with the
  // expressions. A new leading character handled in yaml_resolve_scalar needs a branch here as
  // well.
  auto expected = [&](const std::string& t) {
    auto is = [&](const std::regex& re) { return std::regex_match(t, re); };
    char c = t.empty() ? '\0' : t[0];
    if (t.empty()) return K::Null;
    if (c == '~') return is(null_re) ? K::Null : K::Str;
    if (c == 'n' || c == 'N') return is(bool_re) ? K::Bool : is(null_re) ? K::Null : K::Str;
    if (std::string_view("yYtTfFoO").find(c) != std::string_view::npos) return is(bool_re) ? K::Bool : K::Str;
    if (c == '+' || c == '-') return is(float_re) ? K::Float : is(int_re) ? K::Int : K::Str;
    if (c == '.') return is(float_re) ? K::Float : K::Str;
    if (c >= '0' && c <= '9') {
      return is(float_re) ? K::Float : is(int_re) ? K::Int : is(timestamp_re) ? K::Timestamp : K::Str;
    }
    if (c == '<') return t == "<<" ? K::Merge : K::Str;
    if (c == '=') return t == "=" ? K::Value : K::Str;
    return K::Str;
  };
  // Skeletons of each kind, then mutated, so that near misses are common.
  const char* seeds[] = {"0b1_0", "017", "0x1F", "1_000", "190:20:30", "1.5e+3", ".5E-2", "1:30.5", "-.inf",
                         ".NaN", "2001-12-14", "2001-1-4 1:59:43.10 -5", "2001-12-14t21:59:43Z", "yes", "Null",
                         "off", "<<", "=", "-0", "+12", "2001-12-14 21:59:43+05:30"};
  const std::string alphabet = "0123456789_+-.:eExabfnNulLyYsoOTtZ \t<=~iI";
  // The fixed seed makes each run draw the same texts, so a failure can be repeated. Taking
  // remainders of the raw output avoids the standard distributions, whose results may differ
  // between libraries.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 60000; ++i) {
    std::string t = seeds[rng() % std::size(seeds)];
    // Zero to three edits: some samples stay valid seeds, and the others drift a short way from
    // one.
    int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, so an insertion can append. Erasing and overwriting at
      // that position do nothing, hence their bounds tests.
      std::size_t pos = t.empty() ? 0 : rng() % (t.size() + 1);
      char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: t.insert(pos, 1, ch); break;
        case 1: if (pos < t.size()) t.erase(pos, 1); break;
        default: if (pos < t.size()) t[pos] = ch; break;
      }
    }
    ASSERT_EQ(yaml_resolve_scalar(t), expected(t)) << "'" << t << "'";
  }
}

TEST(YamlScalarValues, Ints) {
  struct Case {
    const char* text;
    Value value;
  };
  // Covers the edges where the result type changes: 2^64 - 1 still fits unsigned, 2^64 becomes a
  // double, -2^63 still fits signed, and one below it becomes a double that rounds to -2^63.
  const Case cases[] = {
      {"0x1F", Value::u64(31)},
      {"0b101", Value::u64(5)},
      {"017", Value::u64(15)},
      {"-0", Value::u64(0)},
      {"1_000", Value::u64(1000)},
      {"1:30", Value::u64(90)},
      {"190:20:30", Value::u64(190ull * 3600 + 20 * 60 + 30)},
      {"-0x10", Value::i64(-16)},
      {"+12", Value::u64(12)},
      {"0b+11", Value::u64(3)},
      {"1:+30", Value::u64(90)},
      {"18446744073709551615", Value::u64(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value::i64(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775808.0)},
      {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", Value(340282366920938463463374607431768211455.0)},
  };
  for (const Case& c : cases) {
    auto v = yaml_int_value(c.text);
    // Has to stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // Each text fails for its own reason: nothing left after the sign or underscores, a digit
  // outside the base as in "08", an empty base 60 part as in "1::2", a second sign that is not a
  // plus, or a magnitude beyond 128 bits.
  for (const char* bad : {"", "-", "_", "1.5", "08", "0b2", "0x", "0xG", "1::2", "1:", "1:+", "+-1", "0b-1",
                          "1234567890123456789012345678901234567890", "0x100000000000000000000000000000000"}) {
    EXPECT_FALSE(yaml_int_value(bad).has_value()) << bad;
  }
}

TEST(YamlScalarValues, Floats) {
  struct Case {
    const char* text;
    double value;
  };
  // Several of these resolve to strings yet convert, among them "1e5", "-.5" and "--1". " 2.5 "
  // shows that surrounding blanks are dropped, and "." counts as 0.0.
  const Case cases[] = {
      {"1.5", 1.5},       {"1.", 1.0},          {".5", 0.5},      {"1.0e+5", 100000.0}, {"1_0.5", 10.5},
      {"1:30.5", 90.5},   {"-1:30", -90.0},     {"1", 1.0},       {"1e5", 100000.0},    {"-.5", -0.5},
      {"+.5E1", 5.0},     {"1.e+2", 100.0},     {"-0.0", -0.0},   {" 2.5 ", 2.5},       {"--1", 1.0},
      {"5e-324", 5e-324}, {"1e-400", 0.0},      {"0.1", 0.1},     {".", 0.0},
  };
  for (const Case& c : cases) {
    auto v = yaml_float_value(c.text);
    ASSERT_TRUE(v.has_value() && v->is_double()) << c.text;
    EXPECT_EQ(v->as_double(), c.value) << c.text;
    // Needed next to the comparison above, since -0.0 == 0.0 is true and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(v->as_double()), std::signbit(c.value)) << c.text;
  }
  // Infinite and not-a-number results are null.
  for (const char* text : {".inf", "-.INF", ".NaN", "1e999", "-inf", "infinity", "nan", "1:inf"}) {
    auto v = yaml_float_value(text);
    // Separates a null value from a rejected text, which would be an empty optional. "1e999" is
    // well formed and overflows to infinity, and "1:inf" is 60 plus infinity, so both end as null.
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_TRUE(v->is_null()) << text;
  }
  // "0x10" fails because decimal reading stops at the 'x', "e5" has no digits before its exponent,
  // and "1:" leaves an empty last part.
  for (const char* bad : {"", "abc", "1.5.5", "e5", "1e", "1e+", "0x10", "1:", "1:a", "1,5"}) {
    EXPECT_FALSE(yaml_float_value(bad).has_value()) << bad;
  }
}

TEST(YamlScalarValues, Bools) {
  // "oN" is a mixed-case spelling that the resolver would not type as a bool; the converter still
  // accepts it.
  for (const char* t : {"yes", "YES", "True", "on", "oN"}) EXPECT_EQ(yaml_bool_value(t), true) << t;
  for (const char* t : {"no", "FALSE", "Off"}) EXPECT_EQ(yaml_bool_value(t), false) << t;
  // The single letter "y" and the number "1" give no value, not false.
  for (const char* t : {"", "y", "maybe", "1"}) EXPECT_FALSE(yaml_bool_value(t).has_value()) << t;
}

}  // namespace
}  // namespace tarvel::yaml
