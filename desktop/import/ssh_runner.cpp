#include "desktop/import/ssh_runner.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/json/reader.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"

namespace tarvel::imports {

using settings::AppError;

namespace {

constexpr double kShortTimeout = 40;

std::string argument_text(const json::Value& device, std::string_view key) {
  const json::Value* value = device.get(key);
  return value == nullptr ? std::string() : text::py_str(*value);
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  using std::filesystem::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

std::unexpected<AppError> refused(std::string_view message) {
  return std::unexpected(AppError::refused(std::string(message)));
}

}  // namespace

std::optional<std::filesystem::path> find_ssh_executable() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry is the current folder, as the shell reads it.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / "ssh";
    if (is_executable_file(candidate)) return std::filesystem::absolute(candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::expected<platform::CommandOutput, RunFailure> run_with_stdin_timeout(const std::vector<std::string>& argv,
                                                                          const std::string& input,
                                                                          double timeout_seconds) {
  if (argv.empty()) return std::unexpected(RunFailure{false, "no program"});
  sys::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  auto seconds = static_cast<std::int64_t>(std::floor(std::max(timeout_seconds, 0.0)));
  auto output = platform::run_command(command, input, true, std::chrono::seconds(seconds));
  if (!output) {
    return std::unexpected(RunFailure{output.error().kind() == sys::IoErrorKind::TimedOut, output.error().text()});
  }
  return std::move(*output);
}

std::vector<std::string> ssh_arguments(const json::Value& device, const std::string& command,
                                       const std::filesystem::path& ssh) {
  std::vector<std::string> argv{text::utf8_lossy(ssh.string())};
  // Test builds name a client configuration of their own: OpenSSH reads "~" from the
  // password database, so nothing else can keep it off the real home's files.
  if (auto config = sys::test_endpoint_text("ssh_config"); config && !config->empty()) {
    argv.push_back("-F");
    argv.push_back(*config);
  }
  for (const char* word : {"-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=8",
                           "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2", "-o",
                           "ClearAllForwardings=yes"}) {
    argv.emplace_back(word);
  }
  argv.insert(argv.end(), {"-p", argument_text(device, "port"), "-l", argument_text(device, "user")});
  if (std::string key = argument_text(device, "key_file"); !key.empty()) {
    argv.insert(argv.end(), {"-i", key, "-o", "IdentitiesOnly=yes"});
  }
  argv.insert(argv.end(), {"--", argument_text(device, "host"), command});
  return argv;
}

std::expected<json::Value, AppError> run_ssh(const json::Value& device, const std::string& command,
                                             const std::string& input, double timeout_seconds,
                                             const std::optional<std::filesystem::path>& ssh) {
  if (!ssh) return refused("未找到 OpenSSH 客户端，请安装系统的 OpenSSH 客户端后重试。");
  auto output = run_with_stdin_timeout(ssh_arguments(device, command, *ssh), input, timeout_seconds);
  if (!output) {
    if (!output.error().timed_out) return refused("SSH 无法启动，请检查 OpenSSH 安装。");
    if (timeout_seconds <= kShortTimeout) return refused("服务器操作超过 40 秒，请检查网络后重新检测状态。");
    return refused(
        "安装操作超时。请检查服务器能否访问 GitHub，或手动将 Mihomo 安装到 ~/.local/bin/mihomo 后重试。");
  }
  if (output->exit_code == 0) {
    auto reply = json::parse_json_text(output->stdout_bytes);
    if (!reply) return refused("服务器响应无法识别，请确认支持 Python 3 且登录脚本没有额外输出。");
    if (!reply->is_object()) return std::unexpected(AppError::internal("server response is not an object"));
    return std::move(*reply);
  }
  if (output->exit_code == 127 && command.starts_with("python3 -c ")) {
    return json::Value(json::Object{{"ok", false}, {"stage", "python"}});
  }
  std::string error = text::to_lower(text::utf8_lossy(output->stderr_bytes));
  if (error.find("host key verification failed") != std::string::npos ||
      error.find("host identification has changed") != std::string::npos) {
    return refused("尚未信任服务器或服务器指纹已变化。请先在终端 SSH 登录并核对指纹，再返回检测。");
  }
  if (error.find("permission denied") != std::string::npos) {
    return refused("SSH 认证失败。请选择有效私钥，或先将密钥加入系统 SSH agent。");
  }
  return refused("无法连接服务器。请检查地址、SSH 端口、Python 3 和密钥登录是否可用。");
}

}  // namespace tarvel::imports
