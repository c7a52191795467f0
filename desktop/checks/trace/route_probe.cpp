/*
 * Tells which way a proxy sends each of a list of domains. probe_route_for_domain cleans the typed
 * texts into hosts, and a small pool of workers runs one trace per host, each worker claiming
 * indexes from a shared counter and storing answers in slots. Once the workers have ended,
 * route_verdict judges the slots in input order, so the results do not depend on which trace
 * finished first. A fault in any worker fails the whole probe.
 */
#include "desktop/checks/trace/route_probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/sync/named_thread.h"
#include "common/text/idna.h"
#include "common/text/unicode.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/full_lower.h"
#include "tarvel/build_values.h"

namespace tarvel::checks {

namespace {

std::string_view cut_before(std::string_view text, char mark) {
  std::size_t at = text.find(mark);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Needs at least one dot, so "localhost" is refused. Labels are limited to 63 bytes of ASCII
// letters, digits and hyphens, with no hyphen at either end.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.find("..") != std::string_view::npos || host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  // The loop also runs with `start` equal to the size, so a trailing dot gives an empty last label
  // and is refused. After the last label `start` is size + 1, which ends it.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_byte)) return false;
    start = end + 1;
  }
  return true;
}

// A clock set before 1970 gives 0 rather than a negative time.
double now_seconds() {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0.0 : seconds;
}

// A truthy value that is not text gives an empty string too, so the verdict treats it as no
// address.
std::string text_if_truthy(const json::Value* value) {
  if (value == nullptr || !value->truthy()) return {};
  return value->is_string() ? value->as_string() : std::string();
}

}  // namespace

json::Value merge_json_objects(const json::Value& base, const json::Value& extra) {
  json::Object merged = base.is_object() ? base.as_object() : json::Object{};
  if (extra.is_object()) {
    for (const auto& [name, value] : extra.as_object()) merged.set(name, value);
  }
  return merged;
}

std::optional<std::string> accept_route_domain(std::string_view text) {
  std::string lowered = settings::full_lowercase(text::trim_space(text));
  std::string_view host = lowered;
  if (std::size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = cut_before(cut_before(host, '/'), '?');
  if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = cut_before(host, ':');
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string ascii(host);
  if (std::any_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    text::Uts46Options options;
    // With this check off the conversion does not judge hyphens; valid_host below still refuses
    // one at either end of a label.
    options.check_hyphens = false;
    auto converted = text::uts46_to_ascii(ascii, options);
    if (!converted) return std::nullopt;
    ascii = std::move(*converted);
  }
  if (!valid_host(ascii)) return std::nullopt;
  return ascii;
}

std::vector<std::string> accept_route_domains(const std::vector<std::string>& texts) {
  std::vector<std::string> accepted;
  for (const auto& text : texts) {
    auto host = accept_route_domain(text);
    // Repeats are found after cleaning, so "Shop.test" and "shop.test/x" count as one host.
    if (!host || std::find(accepted.begin(), accepted.end(), *host) != accepted.end()) continue;
    accepted.push_back(std::move(*host));
  }
  // Cut only now, so refused texts and repeats use up none of the 24 places.
  if (accepted.size() > kMaxRouteProbeDomains) accepted.resize(kMaxRouteProbeDomains);
  return accepted;
}

// What the controller reports outranks the addresses: a DIRECT node gives "direct" whatever exit
// was seen, and REJECT gives "failed". Other nodes leave the decision to the addresses.
std::string route_verdict(const json::Value& answer, const std::string& direct_ip, const std::string& proxy_ip) {
  if (!answer.is_object()) return "failed";
  const json::Value* ok = answer.get("ok");
  if (ok == nullptr || !ok->truthy()) return "failed";
  const json::Value* clash = answer.get("clash");
  bool inspected = clash != nullptr && clash->truthy();
  std::string ip = text_if_truthy(answer.get("ip"));
  if (inspected && clash->is_object()) {
    const json::Value* node = clash->get("node");
    if (node != nullptr && node->truthy()) {
      if (*node == json::Value("DIRECT")) return "direct";
      if (*node == json::Value("REJECT")) return "failed";
    }
  }
  // With no exit address, a reported connection is still enough for "proxy"; without one nothing
  // can be told.
  if (ip.empty()) return inspected ? "proxy" : "unknown";
  // With direct exit A and proxy exit B, A gives "direct", B "proxy" and a third address "split".
  // If the proxy exit is unknown, the third address gives "proxy", as there is nothing to compare
  // it with. Should A and B be equal, "direct" wins.
  if (!direct_ip.empty() && ip == direct_ip) return "direct";
  if (proxy_ip.empty() || ip == proxy_ip) return "proxy";
  return "split";
}

std::expected<json::Value, settings::AppError> probe_route_for_domain(
    const std::vector<std::string>& domains, const std::string& direct_ip, const std::string& proxy_ip,
    const std::optional<ProxyEndpoint>& endpoint, std::shared_ptr<const InspectorState> controller) {
  std::vector<std::string> hosts = accept_route_domains(domains);
  if (hosts.empty()) {
    return std::unexpected(
        settings::AppError::refused(fmt::format("请输入有效的域名，例如 {}。", build_values::route_probe_example_domain)));
  }
  // Comes after the domain check, so unusable input is reported first even when there is no proxy
  // either.
  if (!endpoint) return std::unexpected(settings::AppError::refused(std::string(kNoUsableProxy)));

  std::shared_ptr<NetworkCheckEnv> env = network_check_env();
  std::optional<TraceInspector> inspector;
  if (controller) {
    // The function keeps its own share of the controller state, which therefore lives as long as
    // the function does.
    inspector = [controller](std::uint16_t port, const std::string& host) {
      return run_connection_inspector(*controller, port, host);
    };
  }
  std::vector<json::Value> slots(hosts.size());
  std::mutex slots_lock;
  std::atomic<std::size_t> next{0};
  // A worker that faults, or one that cannot start, leaves the operation without an answer
  // once all workers have ended.
  std::exception_ptr fault;
  {
    std::vector<std::jthread> workers;
    std::size_t count = std::min(hosts.size(), kMaxRouteProbeWorkers);
    auto work = [&] {
      while (true) {
        // Claims one index per turn. With 10 hosts and 8 workers, the last two go to whichever
        // workers ask next, and a claim of 10 or more ends a worker.
        std::size_t index = next.fetch_add(1);
        if (index >= hosts.size()) return;
        json::Value answer = env->cdn_trace(hosts[index], endpoint, inspector ? &*inspector : nullptr);
        // Taken only after the trace has returned, so the slow requests run side by side.
        std::lock_guard lock(slots_lock);
        slots[index] = std::move(answer);
      }
    };
    for (std::size_t i = 0; i < count; ++i) {
      auto worker = sync::spawn_named("tarvel-route-probe", [&] {
        if (std::exception_ptr failed = sync::run_guarded("tarvel-route-probe", work)) {
          // Moves the counter to the end so that no further host is claimed; traces already
          // running still finish.
          next = hosts.size();
          std::lock_guard lock(slots_lock);
          // Only the first fault is kept and reported.
          if (!fault) fault = failed;
        }
      });
      if (!worker) {
        // A thread that cannot start is handled like a fault: the workers already running claim
        // nothing more, and their answers are dropped.
        next = hosts.size();
        std::lock_guard lock(slots_lock);
        if (!fault) fault = std::make_exception_ptr(std::runtime_error(sync::last_spawn_error()));
        break;
      }
      workers.push_back(std::move(*worker));
    }
  }
  // The workers were joined when the inner scope closed, so the fault and the slots are read
  // without the lock from here on.
  if (fault) return std::unexpected(settings::AppError::internal(sync::fault_text(fault)));
  json::Array results;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    std::string route = route_verdict(slots[i], direct_ip, proxy_ip);
    if (route == "failed") settings::record_exception("check.route_probe", "connection_failed");
    if (route == "unknown") settings::record_exception("check.route_probe", "inconclusive");
    // `host` and `route` come first, followed by the trace's own members, which win if they share
    // a name. A slot that is no object leaves just these two.
    results.push_back(merge_json_objects(json::Object{{"host", hosts[i]}, {"route", route}}, slots[i]));
  }
  json::Object answer;
  answer.push_back("checked_at", now_seconds());
  answer.push_back("via", fmt::format("{}:{}", endpoint->host, endpoint->port));
  answer.push_back("clash", controller != nullptr);
  answer.push_back("results", std::move(results));
  return answer;
}

}  // namespace tarvel::checks
