#include "desktop/api/import/cloud_actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/crypto/test_support.h"
#include "common/text/regex.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/committing_api_test_support.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

constexpr std::string_view kDetail = "设备已保存，本机共用链路已准备好。点击“同步并启用”连接云端。";

struct Harness : testing::CommittingApi {
  using CommittingApi::CommittingApi;
  const json::Value& settings() {
    held = api->current_settings();
    return *held;
  }
  std::shared_ptr<const json::Value> held;
};

std::string settings_with(std::string_view routes, std::string_view devices = "[]", std::string_view smart = "{}") {
  return fmt::format(R"({{"nodes": {{"n1": {{"type": "ss", "server": "1.2.3.4", "port": 1}},)"
                     R"( "n2": {{"type": "ss", "server": "5.6.7.8", "port": 2}},)"
                     R"( "hop": {{"type": "ss", "server": "9.9.9.9", "port": 3, "dialer-proxy": "n1"}}}},)"
                     R"( "routes": {}, "cloud_devices": {}, "smart_routing": {}}})",
                     routes, devices, smart);
}

const char* kForm = R"({"host": " 10.0.0.5 ", "user": "root", "port": "22", "proxy_port": 7900, "node": "n1"})";

TEST(SaveCloudDevice, SavesANewDeviceWithItsRouteOnTheSameNode) {
  Harness harness(settings_with("[]"));
  auto reply = save_cloud_device(*harness.api, parse(kForm));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(dump(*reply), dump(json::Object{{"detail", kDetail}}));

  const json::Value& devices = *harness.settings().get("cloud_devices");
  ASSERT_EQ(devices.as_array().size(), 1u);
  const json::Value& device = devices.as_array()[0];
  const std::string& id = device.get("id")->as_string();
  // A version-4 UUID: the version nibble 4 and the variant bits 10.
  EXPECT_TRUE(text::Regex::must(R"(\A[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\z)").full_match(id)) << id;
  json::Value expected_device = parse(R"({"id": "", "name": "10.0.0.5", "host": "10.0.0.5", "user": "root",)"
                                      R"( "port": 22, "proxy_port": 7900, "key_file": "", "node": "n1"})");
  expected_device.as_object().set("id", id);
  EXPECT_EQ(dump(device), dump(expected_device));

  const json::Value& route = harness.settings().get("routes")->as_array().at(0);
  EXPECT_EQ(*route.get("name"), json::Value("云端共用 · 10.0.0.5"));
  EXPECT_EQ(*route.get("port"), json::Value(7901));
  EXPECT_EQ(*route.get("_cloud_id"), json::Value(id));
  EXPECT_EQ(*route.get("mode"), json::Value("自定义链路"));
  EXPECT_EQ(dump(*route.get("chain")), R"(["n1"])");
  EXPECT_EQ(*route.get("entry"), json::Value("n1"));
  EXPECT_EQ(*route.get("exit"), json::Value("n1"));
  EXPECT_EQ(*route.get("expected"), json::Value(""));
  std::lock_guard lock(harness.api->status_message_mutex);
  EXPECT_EQ(harness.api->status_message, "云端设备已保存");
}

TEST(SaveCloudDevice, TakesTheFirstFreePortAndName) {
  auto route = [](std::string_view name, std::string_view port) {
    return fmt::format(R"({{"name": "{}", "port": {}, "mode": "自定义链路", "chain": ["n2"]}})", name, port);
  };
  std::vector<std::string> all;
  for (int port = 7901; port <= 7999; ++port) all.push_back(route(fmt::format("r{}", port), std::to_string(port)));
  std::string full = fmt::format("[{}]", fmt::join(all, ", "));
  struct Case {
    std::string routes, smart;
    std::string_view port;   // "" when refused
    std::string_view name;
  } cases[] = {
      {"[]", R"({"port": 7901})", "7902", "云端共用 · 10.0.0.5"},
      {fmt::format("[{}, {}, {}, {}, {}, {}]", route("a", "7901"), route("b", "7902"), route("c", "7903"),
                   route("d", "7904"), route("e", "7905"), route("f", R"("7906")")),
       "{}", "7906", "云端共用 · 10.0.0.5"},
      {fmt::format("[{}, {}]", route("云端共用 · 10.0.0.5", "7950"), route("云端共用 · 10.0.0.5 · 新", "7951")),
       R"({"port": "7901"})", "7901", "云端共用 · 10.0.0.5 · 新 · 新"},
      {full, "{}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routes.substr(0, 200));
    Harness harness(settings_with(c.routes, "[]", c.smart));
    auto reply = save_cloud_device(*harness.api, parse(kForm));
    if (c.port.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), port_pool_exhausted_error());
      EXPECT_EQ(reply.error().message, "7901–7999 端口已用完，请先整理本地链路。");
      EXPECT_EQ(dump(*harness.settings().get("cloud_devices")), "[]");
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    const json::Value& added = harness.settings().get("routes")->as_array().back();
    EXPECT_EQ(dump(*added.get("port")), c.port);
    EXPECT_EQ(*added.get("name"), json::Value(c.name));
  }
}

TEST(SaveCloudDevice, EditingKeepsTheRouteAndTheSyncRecord) {
  std::vector<std::string> pool;
  for (int port = 7901; port <= 7999; ++port) {
    pool.push_back(fmt::format(R"({{"name": "r{}", "port": {}{}}})", port, port,
                               port == 7950 ? R"(, "_cloud_id": "d1")" : ""));
  }
  std::string routes = fmt::format("{}", fmt::join(pool, ", "));
  std::string devices = R"([{"id": "d0", "name": "other", "host": "10.0.0.5", "user": "admin", "port": 22,)"
                        R"( "proxy_port": 7900, "key_file": "", "node": "n2"},)"
                        R"( {"id": "d1", "name": "box", "host": "10.0.0.5", "user": "root", "port": 22,)"
                        R"( "proxy_port": 7900, "key_file": "", "node": "n1", "synced_at": 12.5,)"
                        R"( "last_error": "x", "fingerprint": "ab", "extra": 1}])";
  Harness harness(settings_with(fmt::format("[{}]", routes), devices));
  // The pool is full, yet an edit keeps its route; the same host and proxy port under another user is no twin.
  auto reply = save_cloud_device(
      *harness.api, parse(R"({"id": "d1", "name": "renamed", "host": "10.0.0.5", "user": "root", "node": "n2"})"));
  ASSERT_TRUE(reply) << reply.error().message;
  const json::Value& saved = harness.settings().get("cloud_devices")->as_array().at(1);
  EXPECT_EQ(dump(saved), R"({"id": "d1", "name": "renamed", "host": "10.0.0.5", "user": "root", "port": 22,)"
                         R"( "proxy_port": 7900, "key_file": "", "node": "n2", "synced_at": 12.5,)"
                         R"( "last_error": "x", "fingerprint": "ab", "extra": 1})");
  const json::Value& route = harness.settings().get("routes")->as_array().at(49);
  EXPECT_EQ(*route.get("name"), json::Value("r7950"));
  EXPECT_EQ(*route.get("port"), json::Value(7950));
  EXPECT_EQ(dump(*route.get("chain")), R"(["n2"])");
  EXPECT_EQ(*route.get("exit"), json::Value("n2"));
  EXPECT_EQ(harness.settings().get("routes")->as_array().size(), 99u);

  json::Value devices_now = *harness.settings().get("cloud_devices");
  EXPECT_EQ(dump(json::Value(other_cloud_devices(devices_now, parse(R"({"id": "d0"})")))),
            dump(json::Value(json::Array{devices_now.as_array()[1]})));
  EXPECT_EQ(other_cloud_devices(devices_now, parse("{}")).size(), 2u);
  EXPECT_EQ(other_cloud_devices(parse(R"([{"name": "no id"}, {"id": "d0"}])"), parse("{}")).size(), 1u);
}

TEST(SaveCloudDevice, AStoredDeviceWithoutATextIdNeverTakesANewDeviceOrAnotherRoute) {
  const std::string mine = R"({"name": "mine", "port": 7950, "mode": "自定义链路", "chain": ["n2"], "entry": "n2", "exit": "n2"})";
  const std::string numbered = R"({"name": "numbered", "port": 7951, "mode": "自定义链路", "chain": ["n2"], "_cloud_id": 5})";
  const std::string devices = R"([{"name": "old", "host": "10.9.9.9", "user": "u", "proxy_port": 7900, "node": "n2"},)"
                              R"( "not a device", {"id": 5, "name": "five", "host": "10.8.8.8", "user": "u", "proxy_port": 7900, "node": "n2"}])";
  struct Case {
    std::string_view name;
    std::string form;
    std::size_t device_count;  // after the save
    std::size_t saved_at;      // the saved device's place
  } cases[] = {
      {"a new device", kForm, 4, 3},
      {"a new device with an empty id", R"({"id": "", "host": "10.0.0.5", "user": "root", "proxy_port": 7900, "node": "n1"})", 4, 3},
      {"the device of id 5 saved again", R"({"id": 5, "host": "10.8.8.8", "user": "u", "proxy_port": 7900, "node": "n1"})", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(settings_with(fmt::format("[{}, {}]", mine, numbered), devices));
    auto reply = save_cloud_device(*harness.api, parse(c.form));
    ASSERT_TRUE(reply) << reply.error().message;
    const json::Array& saved = harness.settings().get("cloud_devices")->as_array();
    ASSERT_EQ(saved.size(), c.device_count);
    const json::Value before = parse(devices);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(dump(saved[i]), dump(before.as_array()[i])) << i;
    const json::Value* id = saved[c.saved_at].get("id");
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(text::Regex::must(R"(\A[0-9a-f]{32}\z)").full_match(id->as_string())) << dump(*id);
    // The user's routes are as they were; the device has a route of its own.
    const json::Array& routes = harness.settings().get("routes")->as_array();
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(dump(routes[0]), dump(parse(mine)));
    EXPECT_EQ(dump(routes[1]), dump(parse(numbered)));
    EXPECT_EQ(*routes[2].get("_cloud_id"), *id);
    EXPECT_EQ(*routes[2].get("port"), json::Value(7901));
  }
}

TEST(SaveCloudDevice, RefusesAndWritesNothing) {
  std::string devices = R"([{"id": "d1", "name": "box", "host": "10.0.0.5", "user": "root", "port": 22,)"
                        R"( "proxy_port": 7900, "key_file": "", "node": "n1"}])";
  struct Case {
    std::string_view form;
    std::string_view message;
  } cases[] = {
      {R"({"host": "10.0.0.5", "user": "root", "port": "22", "proxy_port": 8000, "node": "n1"})",
       "SSH 端口须为 1–65535，云端代理端口须为 1024–7999。"},
      {R"({"host": "10.0.0.5", "user": "root", "port": "22.0", "proxy_port": 7900, "node": "n1"})", "端口必须是数字。"},
      {R"({"host": "http://x", "user": "root", "port": "22", "proxy_port": 7900, "node": "n1"})",
       "请输入服务器 IP 或域名，不要带 http://、用户名或路径。"},
      {R"({"host": "10.0.0.6", "user": "root", "node": "hop"})", "该节点依赖其他代理，请选择一个可独立连接的节点。"},
      {R"({"host": "10.0.0.6", "user": "root", "node": "gone"})", "共用节点已被移除，请重新选择。"},
      {R"({"id": "d9", "host": "10.0.0.6", "user": "root", "node": "n1"})", "设备已移除，请重新新建。"},
      {R"({"id": "", "host": "10.0.0.5", "user": "root", "proxy_port": "7900", "node": "n2"})",
       "该服务器已有设备使用此代理端口，请编辑原设备或更换端口。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Harness harness(settings_with("[]", devices));
    std::string before = dump(*harness.api->current_settings());
    auto reply = save_cloud_device(*harness.api, parse(c.form));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, settings::ErrorCode::action_refused);
    EXPECT_EQ(reply.error().message, c.message);
    EXPECT_EQ(dump(*harness.api->current_settings()), before);
  }
}

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

std::string synced_settings(std::string_view extra = "") {
  return settings_with("[]", fmt::format(R"([{{"id": "{}", "name": "box", "host": "10.0.0.5", "user": "root",)"
                                         R"( "port": 22, "proxy_port": 7900, "key_file": "", "node": "n1"{}}}])",
                                         kId, extra));
}

// The sync records its outcome on the device: the time, fingerprint and an empty error
// after success, the message after a refusal, nothing after an internal failure.
TEST(SyncCloudTask, RecordsTheOutcomeOnTheDevice) {
  struct Case {
    std::string_view reply;  // the SSH runner's behaviour
    std::string_view error;  // "" for success
    std::string_view stored; // the device's members after the run, beyond the form's
  } cases[] = {
      {R"({"value": {"ok": true, "checked_at": 5.5}})", "", ""},
      {R"({"value": {"ok": false, "stage": "validate"}})", "云端 Mihomo 不支持该节点配置，请检查内核版本。原配置已保留。",
       R"(, "synced_at": 1.0, "last_error": "云端 Mihomo 不支持该节点配置，请检查内核版本。原配置已保留。", "fingerprint": "f0")"},
      {R"({"error": ["internal", "server response is not an object"]})", "server response is not an object",
       R"(, "synced_at": 1.0, "last_error": "", "fingerprint": "f0")"},
      {R"({"value": {"ok": false, "stage": "install_required"}})", "", R"(, "synced_at": 1.0, "last_error": "", "fingerprint": "f0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Harness harness(synced_settings(R"(, "synced_at": 1.0, "last_error": "", "fingerprint": "f0")"));
    harness.stand_ins->set(json::Object{{"run_ssh", parse(c.reply)}});
    auto value = sync_cloud_task(*harness.api, parse(fmt::format(R"({{"id": "{}"}})", kId)));
    const json::Value& device = harness.settings().get("cloud_devices")->as_array().at(0);
    if (!c.error.empty()) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().message, c.error);
    } else {
      ASSERT_TRUE(value) << value.error().message;
    }
    if (c.stored.empty()) {
      EXPECT_EQ(dump(*value), R"({"detail": "配置已同步并在云端启用。", "checked_at": 5.5})");
      EXPECT_EQ(*device.get("last_error"), json::Value(""));
      EXPECT_TRUE(text::Regex::must(R"(\A[0-9a-f]{64}\z)").full_match(device.get("fingerprint")->as_string()));
      EXPECT_NE(*device.get("synced_at"), json::Value(1.0));
      EXPECT_TRUE(device.get("synced_at")->is_double());
      continue;
    }
    std::string expected = fmt::format(R"({{"id": "{}", "name": "box", "host": "10.0.0.5", "user": "root", "port": 22,)"
                                       R"( "proxy_port": 7900, "key_file": "", "node": "n1"{}}})",
                                       kId, c.stored);
    EXPECT_EQ(dump(device), dump(parse(expected)));
  }

  Harness harness(synced_settings());
  auto gone = sync_cloud_task(*harness.api, parse(R"({"id": "other"})"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "设备已移除。");
}

}  // namespace
}  // namespace tarvel::api
