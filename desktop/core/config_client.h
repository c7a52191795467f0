// The one client through which the desktop asks the probe helper for core configurations:
// one long-lived probe process, one request line at a time matched to its reply by id,
// and the last 16 answers remembered so a repeated request never reaches the probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/crypto/digest.h"
#include "common/json/value.h"
#include "common/sync/channel.h"
#include "common/sys/process.h"
#include "desktop/settings/app_error.h"

namespace tarvel::core {

using settings::AppError;

inline constexpr std::string_view kProbeMissing =
    "缺少 Tarvel 组件 tarvel-probe，无法生成内核配置。请重新安装 Tarvel，或在源码目录运行 tools/build_probe.py。";
inline constexpr std::string_view kProbeTimeout = "生成内核配置超时，请重试。";
inline constexpr std::string_view kProbeExited = "tarvel-probe 意外退出，无法生成内核配置。";
inline constexpr std::string_view kProbeMismatch = "内核配置响应与请求不匹配，请重试。";
inline constexpr std::string_view kProbeFailed = "无法生成内核配置。";

// app_dir/bin/tarvel-probe-linux-amd64.
std::filesystem::path probe_path();

class ConfigClient {
 public:
  static constexpr std::size_t kCacheSize = 16;

  // `program` is asked each time a probe has to be started.
  explicit ConfigClient(std::function<std::filesystem::path()> program,
                        std::chrono::milliseconds reply_timeout = std::chrono::seconds(10));
  ConfigClient(const ConfigClient&) = delete;
  ConfigClient& operator=(const ConfigClient&) = delete;
  // Ends the probe it holds.
  ~ConfigClient();

  // The probe's reply object for the operation, or the error it or the client gives.
  std::expected<json::Value, AppError> request(std::string_view op, const json::Value& settings,
                                               const json::Object& extras);
  // Empties the probe slot and ends the process in it, under the client mutex.
  void stop_probe();
  // The running probe's process id, none while the slot is empty.
  std::optional<std::uint32_t> probe_pid();

 private:
  // One line of the probe's output with its LF; none is the end of the output.
  using Line = std::optional<std::string>;
  struct Probe {
    sys::Process process;
    sys::PipeEnd input;
    sync::Receiver<Line> replies;
  };
  struct Attempt;

  std::expected<void, AppError> start_probe_locked();
  void stop_probe_locked();
  std::expected<std::string, AppError> exchange_locked(const std::string& line, const std::string& id);

  std::function<std::filesystem::path()> program_;
  std::chrono::milliseconds reply_timeout_;
  std::mutex mutex_;
  std::optional<Probe> probe_;
  // Least recently used first.
  std::list<std::pair<crypto::Sha256Digest, std::string>> cache_;
};

// The process-wide client over probe_path(); created on first use and never destroyed.
ConfigClient& config_client();

std::expected<json::Value, AppError> request_core_config(std::string_view op, const json::Value& settings,
                                                         const json::Object& extras);
// Ends the process-wide client's probe; the shell calls it at quit.
void stop_config_probe();

}  // namespace tarvel::core
