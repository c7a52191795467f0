// Whether ChatGPT, the Anthropic API and Antigravity answer through a route: one HEAD
// request each, classified into one result word, the three at the same time.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks {

inline constexpr std::string_view kCheckThreadFailed = "检测线程异常退出。";

// One probe's target: {name, host, status, latency, result} with an HTTP answer, else
// {name, host, result ("timeout" or "failed"), status null, latency, detail}. A result
// other than reachable or authentication_required records an exception event of the host.
json::Value probe_ai_platforms(CheckTransport& transport, const std::optional<ProxyEndpoint>& proxy,
                               std::string_view name);

// Handed each progress update {"observation": {"platform": {"targets", "via"}}} while the
// run's list is locked, so updates arrive in finishing order.
using PlatformProgress = std::function<void(json::Value update)>;

// The targets finished so far in one run, in finishing order.
struct PlatformProgressList {
  std::mutex mutex;
  json::Array targets;
};

// One probe thread's body: the target, reported through `progress` when there is one.
json::Value platform_check_with_progress(CheckTransport& transport, const ProxyEndpoint& proxy, std::string_view name,
                                         PlatformProgressList& list, const std::string& via,
                                         const PlatformProgress& progress);

// {checked_at, targets (table order), passed, via}; "检测线程异常退出。" when a probe
// thread ended abnormally.
std::expected<json::Value, std::string> probe_platforms(const ProxyEndpoint& proxy, const std::string& via,
                                                        const PlatformProgress& progress);

}  // namespace tarvel::checks
