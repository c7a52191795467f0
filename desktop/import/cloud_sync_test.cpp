#include "desktop/import/cloud_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "desktop/import/cloud_device.h"
#include "tests/helpers/child_process.h"

namespace tarvel::imports {
namespace {

using settings::AppError;
using settings::ErrorCode;

json::Value parse(std::string_view text) {
  auto value = json::parse_json_text(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

json::Value form(std::string_view id = kId, int port = 22) {
  json::Object object{{"id", id},          {"name", "box"},        {"host", "203.0.113.5"}, {"user", "ops"},
                      {"port", port},      {"proxy_port", 7901},   {"key_file", ""},        {"node", "n1"}};
  return json::Value(std::move(object));
}

const json::Value kNodes = parse(R"({"n1": {"type": "ss", "server": "1.2.3.4", "port": 1}})");

// Records each run and answers with the scripted reply.
struct FakeRunner {
  std::expected<json::Value, AppError> reply = parse(R"({"ok": true, "checked_at": 12.5})");
  std::string command, input;
  double timeout = 0;
  int runs = 0;
  SshRunner runner() {
    return [this](const json::Value&, const std::string& c, const std::string& i, double t) {
      ++runs;
      command = c;
      input = i;
      timeout = t;
      return reply;
    };
  }
};

CoreConfigRequest no_probe() {
  return [](std::string_view, const json::Value&, const json::Object&) -> std::expected<json::Value, AppError> {
    return std::unexpected(AppError::internal("unexpected probe request"));
  };
}

std::string python(const std::string& program, const std::string& input = "") {
  auto run = testing::run_command({"/usr/bin/python3", "-c", program}, input);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return run.output;
}

TEST(CloudSync, InstallTargetIsTheDigestPythonGivesForTheAccount) {
  json::Value device = form(kId, 2222);
  device.as_object().set("user", "öps");
  std::string expected = python(
      std::string("import hashlib, json\n")
          .append("t = json.dumps(['check', '")
          .append(kId)
          .append("', '203.0.113.5', 2222, '\\u00f6ps', '', 'v1.19.31', '~/.local/bin/mihomo'])\n")
          .append("print(hashlib.sha256(t.encode()).hexdigest())"));
  EXPECT_EQ(cloud_install_target("check", device) + "\n", expected);
  EXPECT_NE(cloud_install_target("sync", device), cloud_install_target("check", device));
}

TEST(CloudSync, SendsTheScriptWholeWithTheRequest) {
  FakeRunner run;
  auto value = sync_cloud_device(form(), "sync", kNodes, std::nullopt, run.runner(), no_probe());
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(json::compact_json(*value, {}), R"({"detail":"配置已同步并在云端启用。","checked_at":12.5})");
  EXPECT_EQ(run.timeout, 40);
  ASSERT_TRUE(run.command.starts_with("python3 -c '"));
  // The server's shell hands the script over unchanged as one argument.
  auto echoed = testing::run_command({"/bin/sh", "-c", std::string("printf %s ").append(run.command.substr(11))});
  ASSERT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.output, cloud_server_script());
  EXPECT_NE(cloud_server_script().find('\''), std::string::npos);
  EXPECT_EQ(cloud_server_script().find("@TARVEL_"), std::string::npos);

  auto request = parse(run.input);
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request.as_object()[0].key, "action");
  EXPECT_EQ(*request.get("action"), json::Value("sync"));
  EXPECT_EQ(*request.get("id"), json::Value(kId));
  EXPECT_EQ(*request.get("port"), json::Value(7901));
  EXPECT_EQ(request.get("install_mihomo"), nullptr);
  EXPECT_NE(request.get("config")->as_string().find("MATCH,shared-node"), std::string::npos);
  EXPECT_EQ(run.input.find(", \"id\": \""), 17u) << run.input;
}

TEST(CloudSync, AsksForConsentAndHoldsItToOneAccount) {
  FakeRunner run;
  run.reply = parse(R"({"ok": false, "stage": "install_required"})");
  auto prompt = sync_cloud_device(form(kId, 2222), "check", json::Value(), std::nullopt, run.runner(), no_probe());
  ASSERT_TRUE(prompt) << prompt.error().message;
  std::string target = cloud_install_target("check", *load_saved_cloud_device(form(kId, 2222), false));
  EXPECT_EQ(json::compact_json(*prompt, {}),
            std::string(R"({"install_required":true,"version":"v1.19.31","path":"~/.local/bin/mihomo",)"
                        R"("destination":"ops@203.0.113.5（SSH 端口 2222）","install_target":")")
                .append(target)
                .append(R"("})"));
  auto on_22 = sync_cloud_device(form(kId, 22), "check", json::Value(), std::nullopt, run.runner(), no_probe());
  ASSERT_TRUE(on_22);
  EXPECT_EQ(*on_22->get("destination"), json::Value("ops@203.0.113.5"));

  run.reply = parse(R"({"ok": true, "checked_at": 1})");
  auto consented = sync_cloud_device(form(kId, 2222), "check", json::Value(), target, run.runner(), no_probe());
  ASSERT_TRUE(consented) << consented.error().message;
  EXPECT_EQ(run.timeout, 240);
  EXPECT_EQ(*parse(run.input).get("install_mihomo"), json::Value(true));

  int runs = run.runs;
  for (auto [device, action] : {std::pair{form(kId, 22), "check"}, std::pair{form(kId, 2222), "sync"}}) {
    auto refused = sync_cloud_device(device, action, kNodes, target, run.runner(), no_probe());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "安装目标已变更，请重新检测并确认安装。");
  }
  EXPECT_EQ(run.runs, runs);
}

TEST(CloudSync, TurnsRepliesIntoMessages) {
  struct Case {
    std::string_view device_id, action, reply;
    std::string_view message;  // "" for the success value
  } cases[] = {
      {"", "check", R"({"ok": true})", ""},
      {"", "sync", R"({"ok": true})", "请先保存云端设备。"},
      {"ABC", "sync", R"({"ok": true})", "请先保存云端设备。"},
      {kId, "sync", R"({"ok": false, "stage": "validate"})", "云端 Mihomo 不支持该节点配置，请检查内核版本。原配置已保留。"},
      {kId, "check", R"({"ok": false, "stage": "service"})", "服务器用户服务不可用。请启用该用户的 systemd 服务及 lingering 后重试。"},
      {kId, "check", R"({"ok": false, "stage": "python"})", "SSH 已连接，但服务器未找到 Python 3。请先安装 Python 3 后重试。"},
      {kId, "check", R"({"ok": false, "stage": "install_hash"})",
       "Mihomo 下载包的 SHA-256 校验失败，安装已中止。请重试，或手动校验后放到 ~/.local/bin/mihomo。"},
      {kId, "check", R"({"ok": false, "stage": "install_unpinned"})",
       "此版本未内置 Mihomo 安装包的 SHA-256，无法在服务器上自动安装；请手动将 Mihomo 放到服务器的 PATH 或 "
       "~/.local/bin/mihomo 后重新检测。"},
      {kId, "check", R"({"ok": false, "stage": "other"})", "云端操作失败，请检查服务器环境。"},
      {kId, "check", R"({"ok": 1})", "云端操作失败，请检查服务器环境。"},
      {kId, "check", R"({"ok": false, "stage": 3})", "云端操作失败，请检查服务器环境。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + std::string(c.reply));
    FakeRunner run;
    run.reply = parse(c.reply);
    auto value = sync_cloud_device(form(c.device_id), c.action, kNodes, std::nullopt, run.runner(), no_probe());
    if (c.message.empty()) {
      ASSERT_TRUE(value) << value.error().message;
      EXPECT_EQ(json::compact_json(*value, {}), R"({"detail":"SSH、Mihomo 和后台服务已就绪。","checked_at":null})");
      EXPECT_EQ(*parse(run.input).get("id"), json::Value(""));
      continue;
    }
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().code, ErrorCode::action_refused);
    EXPECT_EQ(value.error().message, c.message);
  }
  FakeRunner failing;
  failing.reply = std::unexpected(AppError::internal("server response is not an object"));
  auto failed = sync_cloud_device(form(), "check", kNodes, std::nullopt, failing.runner(), no_probe());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::internal("server response is not an object"));
}

}  // namespace
}  // namespace tarvel::imports
