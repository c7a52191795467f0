// One provider subscription fetched, within a minute and 10 MiB: its nodes, its traffic
// figures and the file name the provider gave, or one sentence saying what went wrong.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <variant>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/sync/channel.h"
#include "desktop/import/http_get.h"
#include "desktop/import/parsed_nodes.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

struct SubscriptionDownload {
  ParsedNodes parsed;
  json::Value usage;  // after mark_no_expiry
  json::Value meta;   // {"name": the provider's file name, empty when none}
};

inline constexpr std::chrono::seconds kDownloadDeadline{60};
inline constexpr std::chrono::seconds kDownloadMessageWait{10};
inline constexpr std::size_t kSubscriptionBodyLimit = 10'485'760;
inline constexpr std::size_t kSubscriptionReadSize = 16'384;

inline constexpr std::string_view kRequestTimedOut = "订阅请求超时。请稍后重试。";
inline constexpr std::string_view kDownloadTimedOut = "订阅下载超时。请稍后重试。";
inline constexpr std::string_view kDownloadInterrupted = "订阅下载意外中断。请重新下载。";
inline constexpr std::string_view kProxyUnusable = "无法使用当前代理下载订阅。请检查代理设置。";
inline constexpr std::string_view kSubscriptionTooLarge = "订阅超过 10 MB。";

std::expected<SubscriptionDownload, settings::AppError> download_subscription(std::string_view url);

// What the worker hands over: progress (before each read), a failure, or the body with
// the figures and the file name of its head.
struct DownloadDone {
  std::string body;
  json::Value usage;
  std::string file_name;
};
using DownloadMessage = std::variant<std::monostate, settings::AppError, DownloadDone>;
using DownloadWorker =
    std::function<void(HttpGet request, std::chrono::steady_clock::time_point deadline, sync::Sender<DownloadMessage> out)>;
// The network worker; tests give others.
void fetch_subscription_body(HttpGet request, std::chrono::steady_clock::time_point deadline,
                             sync::Sender<DownloadMessage> out);
std::expected<SubscriptionDownload, settings::AppError> download_subscription(std::string_view url,
                                                                             const DownloadWorker& worker);

// The form the subscription update reads: {"nodes", "usage", "provider_info", "skipped"}.
json::Value subscription_download_value(SubscriptionDownload download);

// The sentence for a transfer that failed before the head arrived.
std::string_view request_failure_message(const HttpOutcome& outcome);
// The sentence for a transfer that failed while the body was read.
std::string_view body_failure_message(const HttpOutcome& outcome);

}  // namespace tarvel::imports
