#include "desktop/settings/transfer_payload.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using crypto::testing::run_python;

// The payload layout written apart from ours: json.dumps for strings (which escapes
// exactly the same characters once ASCII is not forced), the float rule from repr's
// shortest digits. Input: one Python-compatible JSON text; output: the compact text.
constexpr std::string_view kPythonPayload = R"(
import decimal, json, math, sys

def float_text(x):
    if math.isnan(x) or math.isinf(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    t = decimal.Decimal(repr(abs(x))).normalize().as_tuple()
    digits = "".join(map(str, t.digits))
    point = len(digits) + t.exponent          # value = 0.digits * 10**point
    if len(digits) <= point <= 16:
        return sign + digits + "0" * (point - len(digits)) + ".0"
    if 0 < point <= 16:
        return sign + digits[:point] + "." + digits[point:]
    if -5 < point <= 0:
        return sign + "0." + "0" * -point + digits
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + mantissa + "e" + str(point - 1)

class Obj(list):
    pass

def write(v):
    if v is None: return "null"
    if v is True: return "true"
    if v is False: return "false"
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return float_text(v)
    if isinstance(v, str): return json.dumps(v, ensure_ascii=False)
    if isinstance(v, Obj):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + write(x) for k, x in v) + "}"
    return "[" + ",".join(write(x) for x in v) + "]"

doc = json.loads(sys.stdin.buffer.read().decode(), object_pairs_hook=Obj)
sys.stdout.buffer.write(write(doc).encode())
)";

std::string python_payload(const json::Value& value) {
  return run_python(kPythonPayload, json::py_json_dumps(value, {}));
}

std::string float_text(double x) {
  std::string out;
  append_transfer_float(out, x);
  return out;
}

TEST(TransferPayload, FloatsKeepAFractionOrAnExponent) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {240.25, "240.25"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1e21, "1e21"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {-2.5e-7, "-2.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.x), c.text) << c.text;
}

// Generated doubles of every magnitude, against the Python rule.
TEST(TransferPayload, FloatsMatchTheIndependentRuleOnGeneratedValues) {
  std::mt19937_64 rng(20261221);
  std::vector<double> xs;
  for (int i = 0; i < 3000; ++i) {
    double x = std::bit_cast<double>(rng());
    if (std::isfinite(x)) xs.push_back(x);
  }
  for (int e = -30; e <= 30; ++e) {
    xs.push_back(std::pow(10.0, e));
    xs.push_back(-3.0 * std::pow(10.0, e));
    xs.push_back(static_cast<double>(rng() % 100000) * std::pow(10.0, e));
  }
  json::Array values(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) values[i] = json::Value(xs[i]);
  std::string ours;
  append_transfer_json(ours, json::Value(values));
  EXPECT_EQ(ours, python_payload(json::Value(values)));
}

TEST(TransferPayload, StringsEscapeOnlyTheQuoteTheBackslashAndControls) {
  struct Case {
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[", R"("\u001b[")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"<tag>&\u2028\u2029", "\"<tag>&\u2028\u2029\""},
      {"香港 01 🚀", "\"香港 01 🚀\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_transfer_string(out, c.text);
    EXPECT_EQ(out, c.written) << c.written;
  }
  // Every control character and a run of others, against Python.
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "é中\u2028";
  json::Array texts;
  texts.push_back(json::Value(all));
  texts.push_back(json::Value(std::string("\0", 1)));
  std::string ours;
  append_transfer_json(ours, json::Value(texts));
  EXPECT_EQ(ours, python_payload(json::Value(texts)));
}

// The record is laid out as the settings writer orders it (known members first, a node
// in its own member order, raw members as they came), with nothing between the tokens.
TEST(TransferPayload, TheRecordIsWrittenCompactlyInTheWritersOrder) {
  const std::string text = R"({
    "extra_b": [1, 2.0, -3, 1e16, null, 18446744073709551615, -9223372036854775808],
    "ui_preferences": {"other": true, "theme": "dark", "sidebar_width": 200.0},
    "routes": [{"name": "r1", "port": 7901, "exit": "香港 01"}],
    "nodes": {"香港 01": {"port": 443, "type": "ss", "zz": {"k": "v/\u007f"}, "password": "p\"w\\\n",
                          "server": "hk.example", "_tarvel": {"expected": "HK"}},
              "raw": null, "list": [1]},
    "app_capture": "yes",
    "smart_routing": {"rules": [{"target": "t", "kind": "DOMAIN", "value": "a.b"}, null], "enabled": true},
    "version": 3
  })";
  auto record = settings_from_json(text);
  ASSERT_TRUE(record) << record.error().message;
  auto payload = settings_to_json(*record);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, python_payload(settings_to_value(*record)));
  EXPECT_TRUE(payload->starts_with(R"({"version":3,"nodes":{"香港 01":{"port":443,"type":"ss","zz":{"k":"v/)"))
      << *payload;
  EXPECT_NE(payload->find(R"("raw":null,"list":[1]})"), std::string::npos);
  EXPECT_NE(payload->find(R"("app_capture":"yes","ui_preferences":{"theme":"dark","sidebar_width":200.0,"other":true})"),
            std::string::npos);
  EXPECT_TRUE(payload->ends_with(R"("extra_b":[1,2.0,-3,1e16,null,18446744073709551615,-9223372036854775808]})"));
  EXPECT_EQ(payload->find_first_of(" \n"), payload->find("香港 01") + 6) << "the only space is the node name's";
}

}  // namespace
}  // namespace tarvel::settings
