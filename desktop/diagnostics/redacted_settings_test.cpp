#include "desktop/diagnostics/redacted_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::diagnostics {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse_json_text(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

std::string dumps(const json::Value& value) { return json::py_json_dumps(value, {}); }

TEST(RedactedSettings, ExitAddressesFromNodesRoutesAndProfiles) {
  json::Value settings = parse(R"({
    "nodes": {
      "exit4": {"server": "203.0.113.25", "_tarvel": {"roles": ["entry", "exit"]}},
      "exit6": {"server": "[2001:DB8:0:0::7]", "_tarvel": {"roles": ["exit"], "expected": "198.51.100.1"}},
      "named": {"server": "node.example", "_tarvel": {"roles": ["exit"]}},
      "entry": {"server": "192.0.2.9", "_tarvel": {"roles": ["entry"]}},
      "chain_end": {"server": "192.0.2.50"},
      "route_exit": {"server": "192.0.2.60"},
      "profile_exit": {"server": "192.0.2.70"}},
    "routes": [{"expected": " 192.0.2.1"}, {"expected": "192.0.2.2", "exit": "route_exit", "chain": ["entry", "chain_end"]},
               {"exit": "missing", "chain": []}],
    "network_profiles": [{"config": {"routes": [{"exit": "profile_exit"}]}}, {"config": "junk"}]})");
  EXPECT_EQ(collect_exit_addresses(settings),
            (std::set<std::string>{"203.0.113.25", "2001:db8::7", "198.51.100.1", "192.0.2.2", "192.0.2.50",
                                   "192.0.2.60", "192.0.2.70"}));
}

TEST(RedactedSettings, TheFourMembersComeLastInTheirOrder) {
  EXPECT_EQ(dumps(redacted_settings_json(parse(R"({"a":1})"))),
            R"({"a": 1, "nodes": {}, "routes": [], "bindings": [], "subscriptions": []})");
  EXPECT_EQ(dumps(redacted_settings_json(parse(R"({"subscriptions": [], "z": [1], "nodes": {}, "b": null})"))),
            R"({"z": [1], "b": null, "nodes": {}, "routes": [], "bindings": [], "subscriptions": []})");
}

TEST(RedactedSettings, NodesRoutesBindingsAndSubscriptions) {
  ::unsetenv("USERPROFILE");
  const char* home = std::getenv("HOME");
  std::string saved = home != nullptr ? home : "";
  ::setenv("HOME", "/home/tester", 1);
  json::Value settings = parse(R"({
    "version": 3,
    "nodes": {"n": {"server": "203.0.113.25", "port": 1080, "password": "", "uuid": 7, "username": "alice",
                    "plugin-opts": {"psk": true}, "_tarvel": {"roles": ["exit"], "expected": "not-an-ip"}},
              "h": {"server": "host.example", "chain_hint": "[203.0.113.25]"}},
    "routes": [{"name": "R1", "expected": "198.51.100.9", "chain": ["h", "203.0.113.25"], "exit": "n"}],
    "bindings": [{"process": "/home/tester/bin/app", "name": "b"}, {"name": "no process"}, {"process": null}, 5],
    "subscriptions": [{"name": "s", "url": 5, "nodes": [1,2,3,4,5,6,7,8,9,10,11,12], "usage": {"up": 1}},
                      {"url": "https://u:p@Sub.Example:8443/x?token=t", "nodes": {"a": 1}, "name": "t"},
                      {"nodes": "节点"}, "junk"]})");
  json::Value out = redacted_settings_json(settings);
  EXPECT_EQ(dumps(*out.get("nodes")),
            dumps(parse(R"({"n": {"server": "203.0.113.x", "port": 1080, "password": "", "uuid": "<已隐藏>",
                                  "username": "<已隐藏>", "plugin-opts": {"psk": "<已隐藏>"},
                                  "_tarvel": {"roles": ["exit"], "expected": "not-an-ip"}},
                            "h": {"server": "host.example", "chain_hint": "[203.0.113.25]"}})")));
  EXPECT_EQ(dumps(*out.get("routes")),
            dumps(parse(R"([{"name": "R1", "expected": "198.51.100.x", "chain": ["h", "203.0.113.x"], "exit": "n"}])")));
  EXPECT_EQ(dumps(*out.get("bindings")),
            dumps(parse(R"([{"process": "%USERPROFILE%/bin/app", "name": "b"}, {"name": "no process", "process": ""},
                            {"process": "None"}, {"process": ""}])")));
  EXPECT_EQ(dumps(*out.get("subscriptions")),
            dumps(parse(R"([{"name": "s", "usage": {"up": 1}, "url": "https://?/<已隐藏>", "nodes": 12},
                            {"name": "t", "url": "https://sub.example/<已隐藏>", "nodes": 1},
                            {"url": "https://?/<已隐藏>", "nodes": 2}, {"url": "https://?/<已隐藏>", "nodes": 0}])")));
  EXPECT_EQ(*out.get("version"), json::Value(3));
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarvel::diagnostics
