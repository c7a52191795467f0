#include "desktop/core/value_readers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/json/reader.h"

namespace tarvel::core {
namespace {

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// Runs with the given time zone for local times, then puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ParseTimestamp, LayoutsWithAnOffsetAndInLocalTime) {
  ZoneScope zone("Europe/Berlin");
  const double march_first_utc = 1740787200;  // 2025-03-01 00:00:00 UTC; Berlin is UTC+1 then
  struct Case {
    json::Value value;
    std::optional<double> seconds;
  } cases[] = {
      {json::Value("2025-03-01T08:15:30.1234567+08:00"), march_first_utc + 15 * 60 + 30 + 0.123456},
      {json::Value("2025-03-01T08:15:30Z"), march_first_utc + 8 * 3600 + 15 * 60 + 30},
      {json::Value("2025-03-01 08:15:30z"), march_first_utc + 8 * 3600 + 15 * 60 + 30},
      {json::Value("2025-03-01t08:15:30\u221201:30"), march_first_utc + 9 * 3600 + 45 * 60 + 30},
      {json::Value("2025-03-01T23:59:60Z"), march_first_utc + 86400},
      {json::Value("2025-03-01T08:15:30+0800"), std::nullopt},
      {json::Value("2025-03-01T08:15:30+08:00 "), std::nullopt},
      {json::Value("2025-03-01T08:15:30."), std::nullopt},
      {json::Value("2025-02-29T08:15:30Z"), std::nullopt},
      {json::Value("2025-3-01T08:15:30Z"), std::nullopt},
      {json::Value("2025-03-01T08:15:30.5"), march_first_utc + 7 * 3600 + 15 * 60 + 30 + 0.5},
      {json::Value("2025-03-01 08:15:30"), march_first_utc + 7 * 3600 + 15 * 60 + 30},
      {json::Value("2025-03-01T08:15"), march_first_utc + 7 * 3600 + 15 * 60},
      {json::Value("2025-03-01 08:15"), march_first_utc + 7 * 3600 + 15 * 60},
      {json::Value("2025-03-01"), march_first_utc - 3600},
      {json::Value("2025-03-01T08"), std::nullopt},
      // The hour repeated at the end of summer time takes the earlier instant (still UTC+2).
      {json::Value("2025-10-26 02:30:00"), 1761438600},
      // The hour skipped at its start does not exist.
      {json::Value("2025-03-30 02:30:00"), std::nullopt},
      {json::Value(), std::nullopt},
      {json::Value("None"), std::nullopt},
      {json::Value(20250301), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_timestamp(&c.value);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << py_str(c.value);
    if (got) {
      EXPECT_NEAR(*got, *c.seconds, 1e-6) << py_str(c.value);
    }
  }
  EXPECT_FALSE(parse_timestamp(nullptr));
}

TEST(ValueReaders, TruthyMemberListenerNamesRecordsAndHostKeys) {
  json::Value counters = parse(R"({"upload": 0, "download": 12, "host": "", "chains": ["a"]})");
  EXPECT_EQ(truthy_member(counters, "upload"), json::Value());
  EXPECT_EQ(truthy_member(counters, "download"), json::Value(12));
  EXPECT_EQ(truthy_member(counters, "host"), json::Value());
  EXPECT_EQ(truthy_member(counters, "chains"), parse(R"(["a"])"));
  EXPECT_EQ(truthy_member(counters, "missing"), json::Value());
  EXPECT_EQ(truthy_member(parse("[1]"), "upload"), json::Value());

  json::Array routes = parse(R"([{"name": "a"}, {"name": "b"}, {"name": "c"}])").as_array();
  struct Case {
    json::Value name;
    int route;  // 0: none
  } cases[] = {{json::Value("tarvel-2"), 2},         {json::Value("tarvel-2-extra"), 2}, {json::Value("tarvel-3-x-y"), 3},
               {json::Value("tarvel-0"), 0},         {json::Value("tarvel-4"), 0},       {json::Value(7), 0},
               {json::Value("tarvel-2-"), 0},        {json::Value("xtarvel-2"), 0},
               {json::Value("tarvel-99999999999999999999999"), 0}};
  for (const auto& c : cases) {
    const json::Value* route = route_of_listener_name(c.name, routes);
    if (c.route == 0) {
      EXPECT_EQ(route, nullptr) << py_str(c.name);
    } else {
      EXPECT_EQ(route, &routes[c.route - 1]) << py_str(c.name);
    }
  }

  json::Value record = kind_name_record("port", json::Value("固定端口 7890"));
  EXPECT_EQ(py_str(record), R"({"kind": "port", "name": "\u56fa\u5b9a\u7aef\u53e3 7890"})");

  json::Value host("Api.Anthropic.COM.");
  EXPECT_EQ(host_key(&host), "api.anthropic.com");
  json::Value dots("Ä.example..");
  EXPECT_EQ(host_key(&dots), "ä.example");
  json::Value none, no(false);
  EXPECT_EQ(host_key(&none), "");
  EXPECT_EQ(host_key(&no), "");
  EXPECT_EQ(host_key(nullptr), "");
}

}  // namespace
}  // namespace tarvel::core
