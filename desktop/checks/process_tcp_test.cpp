#include "desktop/checks/process_tcp.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace tarvel::checks {
namespace {

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

TEST(ProcessTcp, PublicAddresses) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"2001:db8::1", false}, {"2001:20::1", true},   {"100.64.0.1", false},   {"8.8.8.8", true},
      {"100.128.0.1", true},  {"0.1.2.3", false},     {"10.1.1.1", false},     {"127.0.0.1", false},
      {"169.254.1.1", false}, {"172.16.0.1", false},  {"172.32.0.1", true},    {"192.0.0.7", false},
      {"192.0.0.8", true},    {"192.0.0.170", false}, {"192.0.0.171", false},  {"192.0.0.172", true},
      {"192.0.2.1", false},   {"192.168.1.1", false}, {"198.18.0.1", false},   {"198.20.0.1", true},
      {"198.51.100.1", false}, {"203.0.113.1", false}, {"224.0.0.1", true},    {"255.255.255.255", false},
      {"::1", false},         {"::", false},          {"::ffff:1.2.3.4", false}, {"64:ff9b:1::1", false},
      {"64:ff9b::1", true},   {"100::1", false},      {"2001::1", false},      {"2001:1::1", true},
      {"2001:1::3", false},   {"2001:3::1", true},    {"2001:4:112::1", true}, {"2001:30::1", true},
      {"2001:40::1", false},  {"2002::1", false},     {"3fff::1", false},      {"fc00::1", false},
      {"fe80::1", false},     {"ff02::1", true},      {"2606:4700::1111", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = text::parse_ip_address(c.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(is_public_ip(*address), c.is_public);
  }
}

TEST(ProcessTcp, IpText) {
  struct Case {
    const char* text;
    const char* address;  // null for none
    bool v6;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", false},       {"::ffff:1.2.3.4", "1.2.3.4", false}, {"fe80::1%eth0", "fe80::1", true},
      {"2001:DB8::1", "2001:db8::1", true}, {"1.2.3", nullptr, false},          {"", nullptr, false},
      {"01.2.3.4", nullptr, false},        {"None", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_ip_text(c.text);
    ASSERT_EQ(address.has_value(), c.address != nullptr);
    if (!address) continue;
    EXPECT_EQ(address->to_string(), c.address);
    EXPECT_EQ(address->v6, c.v6);
  }
}

TEST(ProcessTcp, LenientInteger) {
  struct Case {
    const char* value;
    std::int64_t out;
  };
  const Case cases[] = {
      {R"(" 443 ")", 443},  {R"("443a")", 0},   {"443.9", 443},  {"true", 1},       {"false", 0},
      {"null", 0},          {"-443.9", -443},   {R"("+7")", 7},  {R"("-7")", -7},   {R"("+")", 0},
      {R"("")", 0},         {R"("1 2")", 0},    {R"("99999999999999999999")", 0},   {"18446744073709551615", INT64_MAX},
      {"1e300", INT64_MAX}, {"-1e300", INT64_MIN}, {"[1]", 0},   {R"({"a": 1})", 0}, {"-5", -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    json::Value value = parsed(c.value);
    EXPECT_EQ(json_int_or_zero(&value), c.out);
  }
  EXPECT_EQ(json_int_or_zero(nullptr), 0);
}

TEST(ProcessTcp, ClaudeProcesses) {
  using Args = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    const char* path;
    Args arguments;
    bool alive;
    ProcessMatch match;
  };
  const std::string cli = "/x/node_modules/@anthropic-ai/claude-code/cli.js";
  const Case cases[] = {
      {"CLAUDE.EXE", "", std::nullopt, true, ProcessMatch::yes},
      {"claude", "/usr/bin/claude", std::nullopt, true, ProcessMatch::yes},
      {"Claude Setup.exe", "", std::nullopt, true, ProcessMatch::yes},
      {"helper", "/opt/Claude-Code/helper", std::nullopt, true, ProcessMatch::yes},
      {"helper", "C:\\Users\\u\\AppData\\Local\\claude\\helper.exe", std::nullopt, true, ProcessMatch::yes},
      {"x", "/opt/claude.exe", std::nullopt, true, ProcessMatch::yes},
      {"helper", "/opt/claudette/helper", std::nullopt, true, ProcessMatch::no},
      {"node", "/usr/bin/node", Args({"node", cli}), true, ProcessMatch::yes},
      {"node", "/usr/bin/node", Args({"node", "--x", cli}), true, ProcessMatch::no},
      {"bun", "/usr/bin/bun", Args({"bun", "/y/@anthropic-ai/claude-code/bin/claude.exe"}), true, ProcessMatch::yes},
      {"Node.exe", "", Args({"node.exe", "C:\\a\\node_modules\\@anthropic-ai\\claude-code\\cli.js"}), true,
       ProcessMatch::yes},
      {"node", "", Args({"node"}), true, ProcessMatch::no},
      {"node", "", Args({"node", cli + ".bak"}), true, ProcessMatch::no},
      {"node", "", std::nullopt, true, ProcessMatch::undetermined},
      {"node", "", std::nullopt, false, ProcessMatch::no},
      {"python3", "", Args({"python3", cli}), true, ProcessMatch::no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.path);
    ProcessEntry entry{c.name, c.path, 42};
    ProcessMatch match = classify_claude_process(
        entry, [&](std::uint32_t) { return c.arguments; }, [&](std::uint32_t) { return c.alive; });
    EXPECT_EQ(match, c.match);
  }
}

TEST(ProcessTcp, ConnectionsCollapseWhenEqual) {
  ProcessTcpSet set;
  set.insert({7, 1000, 443, parse_ip_text("127.0.0.1"), parse_ip_text("1.2.3.4")});
  set.insert({7, 1000, 443, parse_ip_text("127.0.0.1"), parse_ip_text("::ffff:1.2.3.4")});
  set.insert({7, 1000, 443, parse_ip_text("127.0.0.1"), std::nullopt});
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace tarvel::checks
