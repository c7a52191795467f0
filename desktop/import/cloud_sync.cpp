#include "desktop/import/cloud_sync.h"

#include <string>

#include <fmt/format.h>

#include "common/crypto/digest.h"
#include "common/json/compact.h"
#include "common/json/py_text.h"
#include "common/text/py_str.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/import/cloud_device.h"
#include "tarvel/build_values.h"

namespace tarvel::imports {

std::string_view cloud_server_script_text();  // embedded at build time

using settings::AppError;

namespace {

constexpr double kCheckTimeout = 40;
constexpr double kInstallTimeout = 240;

struct StageMessage {
  std::string_view stage, message;
};

constexpr StageMessage kStages[] = {
    {"platform", "此版本的云端同步支持 Linux 服务器。"},
    {"write", "无法写入云端配置，请检查服务器磁盘空间和当前用户权限。"},
    {"install_arch",
     "自动安装支持 Linux x86_64 和 aarch64。请手动将适合此服务器的 Mihomo 放到 PATH 或 ~/.local/bin/mihomo。"},
    {"install_tool", "服务器缺少 curl 或 wget。请安装其中之一，或手动将 Mihomo 放到 PATH 或 ~/.local/bin/mihomo。"},
    {"install_download",
     "服务器下载 Mihomo 失败。请检查服务器能否访问 GitHub，或手动将 Mihomo 放到 PATH 或 ~/.local/bin/mihomo。"},
    {"install_unpinned",
     "此版本未内置 Mihomo 安装包的 SHA-256，无法在服务器上自动安装；请手动将 Mihomo 放到服务器的 PATH 或 "
     "~/.local/bin/mihomo 后重新检测。"},
    {"install_hash", "Mihomo 下载包的 SHA-256 校验失败，安装已中止。请重试，或手动校验后放到 ~/.local/bin/mihomo。"},
    {"install_write",
     "无法安装 Mihomo。请检查服务器磁盘空间和用户目录权限，或手动将 Mihomo 放到 PATH 或 ~/.local/bin/mihomo。"},
    {"core", "服务器上的 Mihomo 无法运行。请检查 PATH 或 ~/.local/bin/mihomo 中的可执行文件。"},
    {"service", "服务器用户服务不可用。请启用该用户的 systemd 服务及 lingering 后重试。"},
    {"port", "云端代理端口已被占用，请在高级设置中更换端口。"},
    {"validate", "云端 Mihomo 不支持该节点配置，请检查内核版本。原配置已保留。"},
    {"activate", "云端启动失败，已尝试恢复原配置。请检测连接并检查服务器服务日志。"},
    {"rollback", "云端启动失败且恢复未完成，请检查服务器上的 Tarvel 服务。"},
    {"python", "SSH 已连接，但服务器未找到 Python 3。请先安装 Python 3 后重试。"},
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

json::PyJsonOptions python_defaults() {
  json::PyJsonOptions options;
  options.ensure_ascii = true;
  return options;
}

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value none;
  const json::Value* value = object.get(key);
  return value == nullptr ? none : *value;
}

std::string python_argument(std::string_view script) {
  std::string quoted = "'";
  for (char c : script) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string fmt_destination(const json::Value& device) {
  const json::Value& port = member_or_null(device, "port");
  std::string account = text::py_str(member_or_null(device, "user")) + "@" + text::py_str(member_or_null(device, "host"));
  if (port.is_integer() && port == json::Value(22)) return account;
  account += "（SSH 端口 ";
  account += json::compact_json(port, {});
  account += "）";
  return account;
}

json::Value install_prompt(const json::Value& device, std::string target) {
  std::string destination = fmt_destination(device);
  return json::Value(json::Object{{"install_required", true},
                                  {"version", kCloudCoreVersion},
                                  {"path", kCloudCorePath},
                                  {"destination", std::move(destination)},
                                  {"install_target", std::move(target)}});
}

}  // namespace

std::string cloud_server_script() {
  std::string script(cloud_server_script_text());
  std::string base = build_values::cloud_release_base;
  std::string amd64 = build_values::cloud_mihomo_sha256_amd64;
  // Test builds point the download at a loopback server and its digest.
  if (auto test_base = sys::test_endpoint_text("cloud_release_base")) base = *test_base;
  if (auto test_digest = sys::test_endpoint_text("cloud_release_sha256_amd64")) amd64 = *test_digest;
  replace_all(script, "@TARVEL_CLOUD_RELEASE_BASE@", base);
  replace_all(script, "@TARVEL_CLOUD_MIHOMO_SHA256_AMD64@", amd64);
  replace_all(script, "@TARVEL_CLOUD_MIHOMO_SHA256_ARM64@", build_values::cloud_mihomo_sha256_arm64);
  return script;
}

std::string cloud_install_target(std::string_view action, const json::Value& device) {
  json::Array values{json::Value(action)};
  for (std::string_view key : {"id", "host", "port", "user", "key_file"}) values.push_back(member_or_null(device, key));
  values.emplace_back(kCloudCoreVersion);
  values.emplace_back(kCloudCorePath);
  std::string text = json::py_json_dumps(json::Value(std::move(values)), python_defaults());
  return crypto::hex_lower(crypto::sha256(text));
}

std::string cloud_stage_message(const json::Value* stage) {
  if (stage != nullptr && stage->is_string()) {
    for (const StageMessage& known : kStages) {
      if (known.stage == stage->as_string()) return std::string(known.message);
    }
  }
  return "云端操作失败，请检查服务器环境。";
}

std::expected<json::Value, AppError> sync_cloud_device(const json::Value& device, std::string_view action,
                                                      const json::Value& nodes,
                                                      const std::optional<std::string>& install_target,
                                                      const SshRunner& run, const CoreConfigRequest& request) {
  auto validated = load_saved_cloud_device(device, action == "sync");
  if (!validated) return std::unexpected(validated.error());
  std::string target = cloud_install_target(action, *validated);

  json::Object cloud_request{{"action", action},
                             {"id", member_or_null(*validated, "id")},
                             {"port", member_or_null(*validated, "proxy_port")}};
  if (install_target) {
    if (*install_target != target) return std::unexpected(AppError::refused("安装目标已变更，请重新检测并确认安装。"));
    cloud_request.push_back("install_mihomo", true);
  }
  if (action == "sync") {
    auto config = build_cloud_node_config(nodes, *validated, request);
    if (!config) return std::unexpected(config.error());
    cloud_request.push_back("config", std::move(*config));
  }

  std::string command = fmt::format("python3 -c {}", python_argument(cloud_server_script()));
  double timeout = install_target ? kInstallTimeout : kCheckTimeout;
  std::string input = json::py_json_dumps(json::Value(std::move(cloud_request)), python_defaults());
  auto reply = run(*validated, command, input, timeout);
  if (!reply) return std::unexpected(reply.error());

  if (const json::Value* ok = reply->get("ok"); ok != nullptr && *ok == json::Value(true)) {
    return json::Value(json::Object{
        {"detail", action == "sync" ? "配置已同步并在云端启用。" : "SSH、Mihomo 和后台服务已就绪。"},
        {"checked_at", member_or_null(*reply, "checked_at")}});
  }
  const json::Value* stage = reply->get("stage");
  if (stage != nullptr && *stage == json::Value("install_required")) return install_prompt(*validated, target);
  return std::unexpected(AppError::refused(cloud_stage_message(stage)));
}

}  // namespace tarvel::imports
