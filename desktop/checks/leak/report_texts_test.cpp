#include "desktop/checks/leak/report_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "tests/helpers/python_lines.h"

namespace tarvel::checks {
namespace {

json::Value parse(const std::string& text) {
  auto value = json::parse_json_text(text, {});
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// A list or object of generated members: texts beyond ASCII, DEL, "~", escapes and numbers.
std::string generated_container(std::mt19937& rng) {
  static const std::vector<std::string> texts = {"\"é\"", "\"東京\"", "\"\\u007f\"", "\"~\"", "\"a\\\"b\"",
                                                 "\"\\ud83d\\ude00\"", "\"\\n\\t\"", "\"\\u0000\"", "1.5",
                                                 "-3", "true", "null", "[]", "{}", "\"\""};
  std::string out = rng() % 2 == 0 ? "[" : "{";
  int n = static_cast<int>(rng() % 4) + 1;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    if (out[0] == '{') out += "\"k" + std::to_string(n - i) + "é\":";
    out += rng() % 5 == 0 ? generated_container(rng) : texts[rng() % texts.size()];
  }
  return out + (out[0] == '[' ? "]" : "}");
}

TEST(TruthyText, FalsyValuesAreEmptyScalarsReadAsPythonsStrContainersAsJsonDumps) {
  EXPECT_EQ(truthy_text(nullptr), "");
  std::mt19937 rng(14);
  std::vector<std::string> values = {"null", "false", "true", "0", "-0", "0.0", "-0.0", "\"\"", "[]", "{}",
                                     "\"203.0.113.9\"", "\"节点\"", "7", "-7", "18446744073709551615",
                                     "-9223372036854775808", "1.5", "1e16", "1e-7", "123456789.125", "2.0",
                                     R"(["é"])", R"({"name": "東京"})", R"({"b": 1, "a": [2, {"c": null}]})"};
  for (int i = 0; i < 300; ++i) {
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    values.push_back(json::py_json_dumps(json::Value(d(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20)), {}));
    values.push_back(std::to_string(static_cast<long long>(rng()) - (1LL << 31)));
    values.push_back(generated_container(rng));
  }
  auto answers = tarvel::testing::python_lines(R"(import json, sys
for line in sys.stdin:
    v = json.loads(line)
    shown = json.dumps(v) if isinstance(v, (list, dict)) else str(v)
    print(json.dumps(shown if v else ""))
)", values);
  ASSERT_TRUE(answers);
  std::vector<std::string> expected;
  for (const auto& line : *answers) expected.push_back(parse(line).as_string());
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    json::Value value = parse(values[i]);
    EXPECT_EQ(truthy_text(&value), expected[i]) << values[i];
  }
}

TEST(CountryDisplayName, TableFullUpperCasingAndUnknownCodes) {
  struct Case {
    std::string code;
    std::string name;
  } cases[] = {
      {"CN", "中国"}, {"hk", "中国香港"}, {"Tw", "中国台湾"}, {"MO", "中国澳门"}, {"us", "美国"}, {"GB", "英国"},
      {"JP", "日本"}, {"SG", "新加坡"}, {"KR", "韩国"}, {"DE", "德国"}, {"FR", "法国"}, {"NL", "荷兰"},
      {"CA", "加拿大"}, {"AU", "澳大利亚"}, {"IN", "印度"}, {"RU", "俄罗斯"}, {"MY", "马来西亚"}, {"TH", "泰国"},
      {"VN", "越南"}, {"PH", "菲律宾"}, {"ID", "印度尼西亚"}, {"TR", "土耳其"}, {"AE", "阿联酋"}, {"IT", "意大利"},
      {"ES", "西班牙"}, {"CH", "瑞士"}, {"SE", "瑞典"}, {"IE", "爱尔兰"}, {"BR", "巴西"}, {"MX", "墨西哥"},
      {"FI", "芬兰"}, {"NO", "挪威"}, {"PL", "波兰"}, {"IL", "以色列"},
      {"xk", "XK"}, {"", ""}, {"USA", "USA"}, {"é", "É"}, {"ß", "SS"}, {"\uFB01", "芬兰"}, {"ǆ", "Ǆ"},
  };
  for (const auto& c : cases) EXPECT_EQ(country_name(c.code), c.name) << c.code;
}

TEST(UniqueNonempty, KeepsFirstOccurrencesInOrder) {
  EXPECT_EQ(distinct_texts({"b", "", "a", "b", "", "a", "c"}), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(distinct_texts({"", ""}), std::vector<std::string>{});
  EXPECT_EQ(distinct_texts({"A", "a"}), (std::vector<std::string>{"A", "a"}));
}

TEST(FirstTruthyMember, SkipsAbsentAndFalsyMembers) {
  json::Value object = parse(R"({"ip": "", "query": 0, "addr": {"v": 4}, "host": "h"})");
  EXPECT_EQ(first_truthy(object, {"missing", "ip", "query", "addr", "host"}), parse(R"({"v": 4})"));
  EXPECT_EQ(first_truthy(object, {"host", "addr"}), json::Value("h"));
  EXPECT_EQ(first_truthy(object, {"ip", "query"}), json::Value(""));
  EXPECT_EQ(first_truthy(parse("[1]"), {"ip"}), json::Value(""));
}

}  // namespace
}  // namespace tarvel::checks
