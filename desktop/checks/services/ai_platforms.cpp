/*
 * Sends one request per row of a fixed table, turns each answer or failure into a result word, and
 * gathers the results into one report. A run starts a thread per row; every thread uses the same
 * transport, adds its target to the run's shared list when progress is wanted, and fills its own
 * slot of an array. The threads are joined before the slots are read, so the report keeps table
 * order whatever order the probes finished in. Results other than the two passing words are also
 * recorded as exception events.
 */
#include "desktop/checks/services/ai_platforms.h"

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "common/sync/named_thread.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/checks/pages/fingerprint_page.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::checks {

namespace {

struct Platform {
  std::string_view name;
  std::string_view service;  // the check-host name of its host
  std::string_view path;
};
// The row order is the order of the report's targets, and the row count sets the number of threads
// and slots.
constexpr std::array<Platform, 3> kPlatforms = {{
    {"ChatGPT", "chatgpt", "/"},
    {"Anthropic API", "anthropic", "/v1/messages"},
    {"Antigravity", "antigravity", "/"},
}};

// Redirects count as reachable: 302 falls in the first range. A 405 shows that the server answered
// but refused the method, which is enough only for the Anthropic API row; for the others it is a
// plain http_response, as are 404 and 503.
std::string_view classify(std::uint16_t status, std::string_view name) {
  if (status >= 200 && status <= 399) return "reachable";
  if (status == 401) return "authentication_required";
  if (status == 403) return "blocked_or_challenged";
  if (status == 405) return name == "Anthropic API" ? "reachable" : "http_response";
  if (status == 429) return "rate_limited";
  return "http_response";
}

std::string_view failure_detail(ProbeError::Kind kind) {
  switch (kind) {
    case ProbeError::Kind::Timeout: return "连接超时，未收到 HTTP 响应。";
    case ProbeError::Kind::CertificateVerify: return "TLS 证书验证失败。";
    case ProbeError::Kind::TlsEof: return "TLS 握手提前关闭，未收到 HTTP 响应。";
    case ProbeError::Kind::Tls: return "TLS 连接失败，未收到 HTTP 响应。";
    case ProbeError::Kind::ConnectionReset: return "连接中断，未收到 HTTP 响应。";
    default: return "未能建立连接或取得 HTTP 响应。";
  }
}

// Only two words are renamed for the event; the passing words do not get here, because the caller
// filters them out first.
std::string_view exception_reason(std::string_view result) {
  if (result == "failed") return "connection_failed";
  if (result == "http_response") return "http";
  return result;  // timeout, rate_limited, blocked_or_challenged
}

}  // namespace

json::Value probe_ai_platforms(CheckTransport& transport, const std::optional<ProxyEndpoint>& proxy,
                               std::string_view name) {
  std::string host;
  std::string path = "/";
  for (const Platform& platform : kPlatforms) {
    if (platform.name == name) {
      host = sys::check_host(platform.service);
      path = std::string(platform.path);
    }
  }
  ProbeRequest request;
  request.method = "HEAD";
  request.accept = "application/json";
  request.max_bytes = 128000;
  request.timeout = 8.0;
  // A failed request brings no elapsed time, so its latency is measured from here.
  auto started = std::chrono::steady_clock::now();
  auto response = transport.request(proxy, host, path, request);
  json::Object target;
  std::string result;
  target.push_back("name", json::Value(std::string(name)));
  target.push_back("host", json::Value(host));
  if (response) {
    result = std::string(classify(response->status, name));
    target.push_back("status", json::Value(static_cast<std::uint64_t>(response->status)));
    target.push_back("latency", json::Value(response->elapsed_ms));
    target.push_back("result", json::Value(result));
  } else {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    result = response.error().kind == ProbeError::Kind::Timeout ? "timeout" : "failed";
    target.push_back("result", json::Value(result));
    target.push_back("status", json::Value());
    target.push_back("latency", json::Value(static_cast<std::int64_t>(waited.count())));
    target.push_back("detail", json::Value(std::string(failure_detail(response.error().kind))));
  }
  // A name that matches no row leaves the host empty; the request is still made, but no event is
  // recorded for it.
  if (!host.empty() && result != "reachable" && result != "authentication_required") {
    settings::record_exception(host, exception_reason(result));
  }
  return json::Value(std::move(target));
}

json::Value platform_check_with_progress(CheckTransport& transport, const ProxyEndpoint& proxy, std::string_view name,
                                         PlatformProgressList& list, const std::string& via,
                                         const PlatformProgress& progress) {
  // The probe runs before the lock is taken, so a slow platform does not hold up the reports of
  // the others.
  json::Value target = probe_ai_platforms(transport, proxy, name);
  if (progress) {
    // Held while the update goes out, so each event's list holds every earlier one's.
    std::lock_guard lock(list.mutex);
    list.targets.push_back(target);
    progress(json::Value(json::Object{
        {"observation", json::Object{{"platform", json::Object{{"targets", list.targets}, {"via", via}}}}}}));
  }
  return target;
}

std::expected<json::Value, std::string> probe_platforms(const ProxyEndpoint& proxy, const std::string& via,
                                                        const PlatformProgress& progress) {
  std::shared_ptr<CheckTransport> transport = check_transport();
  PlatformProgressList list;
  // Each thread writes only its own slot, so the array needs no lock. It is declared before the
  // threads and so outlives them.
  std::array<std::optional<json::Value>, kPlatforms.size()> targets;
  {
    // Leaving this block joins the threads, which makes the slots complete before they are read
    // below.
    std::vector<std::jthread> threads;
    threads.reserve(kPlatforms.size());
    for (std::size_t i = 0; i < kPlatforms.size(); ++i) {
      // A platform whose thread faults or never starts has no target: the check fails.
      auto thread = sync::spawn_named("tarvel-platform", [&, i] {
        if (sync::run_guarded("tarvel-platform", [&] {
              targets[i] = platform_check_with_progress(*transport, proxy, kPlatforms[i].name, list, via, progress);
            })) {
          // Clears the slot after a fault, so it cannot pass for a finished probe.
          targets[i].reset();
        }
      });
      // Rows after this one are not tried and keep empty slots; the threads already started are
      // still joined.
      if (!thread) break;
      threads.push_back(std::move(*thread));
    }
  }
  json::Array collected;
  bool passed = true;
  for (auto& target : targets) {
    // One empty slot gives up the whole report, even when the other probes finished.
    if (!target) return std::unexpected(std::string(kCheckThreadFailed));
    const json::Value* result = target->get("result");
    std::string word = result != nullptr && result->is_string() ? result->as_string() : std::string();
    passed = passed && (word == "reachable" || word == "authentication_required");
    collected.push_back(std::move(*target));
  }
  json::Object report;
  report.push_back("checked_at", unix_seconds_now());
  report.push_back("targets", json::Value(std::move(collected)));
  report.push_back("passed", json::Value(passed));
  report.push_back("via", json::Value(via));
  return json::Value(std::move(report));
}

}  // namespace tarvel::checks
