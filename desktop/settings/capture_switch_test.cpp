#include "desktop/settings/capture_switch.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;

TEST(ApplyCaptureSwitch, SmartRoutingOnAndTheSwitchesSet) {
  const struct {
    const char* before;
    bool on;
    const char* after;
  } cases[] = {
      {R"({})", true,
       R"({"smart_routing": {"port": 7900, "rules": [], "enabled": true}, "app_capture": true, "tun_scope": "all", )"
       R"("system_guard_enabled": true, "exit_guard_enabled": true})"},
      {R"({"exit_guard_enabled": true, "smart_routing": "off", "tun_scope": "apps", "app_capture": true})", false,
       R"({"exit_guard_enabled": false, "smart_routing": {"port": 7900, "rules": [], "enabled": true}, )"
       R"("tun_scope": "all", "app_capture": false, "system_guard_enabled": false})"},
      {R"({"smart_routing": {"enabled": false, "ordinary_node": "n", "default": "d", "fallback_configured": true,
                             "port": 1}})",
       true,
       // Each removed key's place goes to the object's last key.
       R"({"smart_routing": {"enabled": true, "port": 1, "default": ""}, "app_capture": true, "tun_scope": "all", )"
       R"("system_guard_enabled": true, "exit_guard_enabled": true})"},
  };
  for (const auto& c : cases) {
    json::Value doc = parse(c.before);
    apply_capture_switch(doc, c.on);
    EXPECT_EQ(dump(doc), c.after) << c.before;
  }
  json::Value list = parse("[1]");
  apply_capture_switch(list, true);
  EXPECT_EQ(dump(list), "[1]");
}

}  // namespace
}  // namespace tarvel::settings
