#include "desktop/checks/leak/report_texts.h"

#include <algorithm>
#include <utility>

#include "common/text/py_str.h"
#include "common/text/unicode.h"

namespace tarvel::checks {
namespace {

struct CountryName {
  std::string_view code;
  std::string_view name;
};

constexpr CountryName kCountryNames[] = {
    {"CN", "中国"},     {"HK", "中国香港"}, {"TW", "中国台湾"}, {"MO", "中国澳门"},   {"US", "美国"},
    {"GB", "英国"},     {"JP", "日本"},     {"SG", "新加坡"},   {"KR", "韩国"},       {"DE", "德国"},
    {"FR", "法国"},     {"NL", "荷兰"},     {"CA", "加拿大"},   {"AU", "澳大利亚"},   {"IN", "印度"},
    {"RU", "俄罗斯"},   {"MY", "马来西亚"}, {"TH", "泰国"},     {"VN", "越南"},       {"PH", "菲律宾"},
    {"ID", "印度尼西亚"}, {"TR", "土耳其"}, {"AE", "阿联酋"},   {"IT", "意大利"},     {"ES", "西班牙"},
    {"CH", "瑞士"},     {"SE", "瑞典"},     {"IE", "爱尔兰"},   {"BR", "巴西"},       {"MX", "墨西哥"},
    {"FI", "芬兰"},     {"NO", "挪威"},     {"PL", "波兰"},     {"IL", "以色列"},
};

}  // namespace

std::string json_value_text(const json::Value& value) { return text::py_str(value); }

std::string truthy_text(const json::Value* value) {
  if (value == nullptr || !value->truthy()) return {};
  return json_value_text(*value);
}

std::string country_name(std::string_view code) {
  std::string upper = text::py_upper(code);
  for (const CountryName& country : kCountryNames) {
    if (country.code == upper) return std::string(country.name);
  }
  return upper;
}

std::vector<std::string> distinct_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(text);
  }
  return out;
}

json::Value first_truthy(const json::Value& object, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const json::Value* member = object.get(name);
    if (member != nullptr && member->truthy()) return *member;
  }
  return json::Value("");
}

}  // namespace tarvel::checks
