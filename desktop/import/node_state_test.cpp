#include "desktop/import/node_state.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <regex>

#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::imports {
namespace {

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// Compact text keeps member order visible, which == does not.
std::string text_of(const json::Value& v) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(v, options);
}

TEST(CarryOverNodeState, DropsOnlyTheExitMeasurements) {
  struct Case {
    const char* stored;
    const char* carried;
  } cases[] = {
      {R"({"roles":["exit"],"measured_latency":80,"note":"x","stable_ip":"1.1.1.1","exit_ip_changed":true})",
       R"({"roles":["exit"],"stable_ip":"1.1.1.1","note":"x"})"},
      {R"({"measured_latency":80,"sampled_exit_ip":"2.2.2.2"})", "{}"},
      // Measurements of another type go too; kept members of another type stay as stored.
      {R"({"exit_sample_incomplete":"yes","measured_latency":-1,"group_id":7,"expected":null})",
       R"({"group_id":7,"expected":null})"},
      {R"({"stable_ip":"1.1.1.1","expected":"3.3.3.3","group_id":"g","roles":[1,"front"]})",
       R"({"roles":[1,"front"],"group_id":"g","expected":"3.3.3.3","stable_ip":"1.1.1.1"})"},
  };
  for (const Case& c : cases) {
    auto carried = carry_over_node_state(parse(c.stored));
    ASSERT_TRUE(carried) << c.stored;
    EXPECT_EQ(text_of(*carried), c.carried) << c.stored;
  }
  for (const char* other : {"[]", "\"x\"", "null", "1.5"}) {
    auto refused = carry_over_node_state(parse(other));
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().code, settings::ErrorCode::invalid_json);
    EXPECT_NE(refused.error().message.find("expected struct NodeMeta"), std::string::npos) << refused.error().message;
  }
  EXPECT_EQ(carry_over_node_state(parse("[]")).error().message, "invalid type: sequence, expected struct NodeMeta");
}

TEST(ObjectWithoutKeys, CopiesTheOtherMembersInOrder) {
  json::Value node = parse(R"({"b":1,"_tarvel":{"roles":[]},"a":{"c":2},"x":3})");
  json::Value before = node;
  EXPECT_EQ(text_of(object_without_keys(node.as_object(), {"_tarvel"})), R"({"b":1,"a":{"c":2},"x":3})");
  EXPECT_EQ(text_of(object_without_keys(node.as_object(), std::vector<std::string>{"x", "b", "none"})),
            R"({"_tarvel":{"roles":[]},"a":{"c":2}})");
  EXPECT_EQ(text_of(object_without_keys(node.as_object(), {"_TARVEL", "_tarvel "})), text_of(node));
  EXPECT_EQ(text_of(node), text_of(before)) << "the input stays as it was";
}

TEST(NowTimestampText, IsTheLocalTimeWithTheZoneOffset) {
  const char* saved = std::getenv("TZ");
  struct Case {
    const char* tz;
    const char* offset;
  } cases[] = {{"Asia/Shanghai", "\\+08:00"}, {"UTC", "\\+00:00"}, {"America/St_Johns", "-0[23]:30"}};
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    std::string text = now_timestamp_text();
    EXPECT_TRUE(std::regex_match(text, std::regex(std::string(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)") + c.offset)))
        << c.tz << ": " << text;
  }
  if (saved) ::setenv("TZ", saved, 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace tarvel::imports
