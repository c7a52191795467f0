#include "desktop/import/cloud_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "common/json/reader.h"
#include "common/json/compact.h"
#include "tests/helpers/child_process.h"

namespace tarvel::imports {
namespace {

constexpr std::string_view kHostRefusal = "请输入服务器 IP 或域名，不要带 http://、用户名或路径。";
constexpr std::string_view kUserRefusal = "请输入 SSH 登录用户名。";
constexpr std::string_view kNumberRefusal = "端口必须是数字。";
constexpr std::string_view kRangeRefusal = "SSH 端口须为 1–65535，云端代理端口须为 1024–7999。";
constexpr std::string_view kKeyRefusal = "找不到 SSH 私钥文件，请重新选择。";

json::Value parse(std::string_view text) {
  auto value = json::parse_json_text(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

json::Value device(json::Object changes) {
  json::Value payload = parse(R"({"id":"x","name":"box","host":"10.0.0.5","user":"root","port":22,)"
                              R"("proxy_port":7900,"key_file":"","node":"n1"})");
  for (auto& member : changes) {
    if (member.value.is_null() && member.key.starts_with("-")) {
      payload.as_object().erase(member.key.substr(1));
    } else {
      payload.as_object().set(member.key, member.value);
    }
  }
  return payload;
}

// The refusal of one payload, or "" when it passes.
std::string refusal(const json::Value& payload) {
  auto result = validate_cloud_device(payload);
  if (result) return "";
  EXPECT_EQ(result.error().code, settings::ErrorCode::action_refused);
  return result.error().message;
}

TEST(ValidateCloudDevice, JudgesHosts) {
  std::string long_name = std::string("a").append(251, 'b').append("c");
  struct Case {
    std::string host;
    std::string_view expected_host;  // "" when refused
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"  example.com \t", "example.com"},
      {"2001:db8::1", "2001:db8::1"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"01.2.3.4", "01.2.3.4"},
      {long_name, long_name},
      {long_name + "d", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"http://x", ""},
      {"root@host", ""},
      {"host:22", ""},
      {"host/path", ""},
      {"-host", ""},
      {"host-", ""},
      {"", ""},
      {"host\n", "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto result = validate_cloud_device(device({{"host", c.host}}));
    if (c.expected_host.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, kHostRefusal);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result->get("host"), json::Value(c.expected_host));
    }
  }
  EXPECT_EQ(refusal(json::Value("text")), kHostRefusal);
  EXPECT_EQ(refusal(json::Value()), kHostRefusal);
}

TEST(ValidateCloudDevice, JudgesUsers) {
  struct Case {
    std::string user;
    bool accepted;
  } cases[] = {
      {"root", true}, {"_svc", true}, {"a-b_c", true}, {" root ", true}, {std::string(64, 'u'), true},
      {std::string(65, 'u'), false}, {"1root", false}, {"ro ot", false}, {"", false}, {"root\n", true}, {"ro\not", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(refusal(device({{"user", c.user}})), c.accepted ? "" : kUserRefusal);
  }
}

TEST(ValidateCloudDevice, ReadsPortsLikePythonInt) {
  struct Case {
    std::string_view value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"22", 22},
      {R"("22")", 22},
      {R"(" 22 ")", 22},
      {R"("+22")", 22},
      {R"("-5")", -5},
      {R"("22.0")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("2 2")", std::nullopt},
      {R"("9223372036854775807")", std::numeric_limits<std::int64_t>::max()},
      {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
      {R"("9223372036854775808")", std::nullopt},
      {"22.9", 22},
      {"-22.9", -22},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
      {"true", 1},
      {"false", 0},
      {"null", std::nullopt},
      {"[22]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(cloud_port_value(parse(c.value)), c.expected);
  }
}

TEST(ValidateCloudDevice, JudgesPortsTogether) {
  struct Case {
    json::Object changes;
    std::string_view refusal;
    std::int64_t port, proxy_port;
  };
  const Case cases[] = {
      {{{"port", "22.0"}}, kNumberRefusal, 0, 0},
      {{{"port", nullptr}}, kNumberRefusal, 0, 0},
      // Both are read before either is judged: the number message wins over the range.
      {{{"port", 0}, {"proxy_port", "x"}}, kNumberRefusal, 0, 0},
      {{{"proxy_port", 1023}}, kRangeRefusal, 0, 0},
      {{{"proxy_port", 8000}}, kRangeRefusal, 0, 0},
      {{{"port", 65536}}, kRangeRefusal, 0, 0},
      {{{"port", true}}, "", 1, 7900},
      {{{"port", " 2222 "}, {"proxy_port", "7999"}}, "", 2222, 7999},
      {{{"-port", nullptr}, {"-proxy_port", nullptr}}, "", 22, 7900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::compact_json(json::Value(c.changes), {}));
    auto result = validate_cloud_device(device(c.changes));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result->get("port"), json::Value(static_cast<long long>(c.port)));
    EXPECT_EQ(*result->get("proxy_port"), json::Value(static_cast<long long>(c.proxy_port)));
  }
}

TEST(ValidateCloudDevice, FindsTheKeyFileAndStoresItAbsolute) {
  testing::TempDir home;
  std::filesystem::path key = std::filesystem::path(home.path()) / "id key";
  std::ofstream(key) << "key";
  std::filesystem::create_directory(std::filesystem::path(home.path()) / "folder");
  std::filesystem::create_symlink(key, std::filesystem::path(home.path()) / "link");
  std::filesystem::create_symlink(std::filesystem::path(home.path()) / "gone",
                                  std::filesystem::path(home.path()) / "dangling");
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.path());

  struct Case {
    std::string key_file;
    std::string expected;  // "" with no refusal: stored empty
    bool refused;
  } cases[] = {
      {"   ", "", false},
      {"~/id key", key.string(), false},
      {"id key", key.string(), false},
      {"link", home.path() + "/link", false},
      {"folder", "", true},
      {"dangling", "", true},
      {"missing", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_file);
    auto result = validate_cloud_device(device({{"key_file", c.key_file}}));
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, kKeyRefusal);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result->get("key_file"), json::Value(c.expected));
    }
  }
  std::filesystem::current_path(old_cwd);
  setenv("HOME", saved.c_str(), 1);
}

TEST(ValidateCloudDevice, BuildsTheRecordInItsOrderWithoutId) {
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "名";
  struct Case {
    json::Value name;
    std::string expected;
  } cases[] = {
      {json::Value("  my box "), "my box"},
      {json::Value("   "), "10.0.0.5"},
      {json::Value(), "None"},
      {json::Value(long_name), long_name.substr(0, 80 * 3)},
      // A member that is no text reads as its JSON text with non-ASCII as written.
      {parse(R"(["東京", 1])"), R"(["東京", 1])"},
      {parse(R"({"名": "\u00e9"})"), R"({"名": "é"})"},
  };
  for (const Case& c : cases) {
    auto result = validate_cloud_device(device({{"name", c.name}, {"node", " n 1 "}}));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    json::Object expected{{"name", c.expected}, {"host", "10.0.0.5"}, {"user", "root"},  {"port", 22},
                          {"proxy_port", 7900}, {"key_file", ""},      {"node", " n 1 "}};
    EXPECT_EQ(json::compact_json(*result, {}), json::compact_json(json::Value(expected), {}));
  }
  auto missing_name = validate_cloud_device(device({{"-name", nullptr}}));
  ASSERT_TRUE(missing_name.has_value());
  EXPECT_EQ(*missing_name->get("name"), json::Value("10.0.0.5"));
}

TEST(ValidateCloudDevice, RecognisesSavedIds) {
  EXPECT_TRUE(is_cloud_device_id("0123456789abcdef0123456789abcdef"));
  for (std::string_view id : {"0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789abcdef",
                              "0123456789abcdef0123456789abcdef\n", ""}) {
    EXPECT_FALSE(is_cloud_device_id(id)) << id;
  }
}

}  // namespace
}  // namespace tarvel::imports
