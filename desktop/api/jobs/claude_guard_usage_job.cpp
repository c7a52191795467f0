#include "desktop/api/jobs/claude_guard_usage_job.h"

#include <set>

#include "common/sys/process.h"
#include "common/text/py_str.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/checks/claude_guard_usage.h"
#include "desktop/checks/process_tcp.h"
#include "desktop/core/classification.h"
#include "desktop/core/connections.h"
#include "desktop/platform/port_owners.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::api {
namespace {

constexpr double kCoreListMaxAge = 0.5;

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.get(key) : nullptr;
}

std::optional<std::string> non_empty_text(const json::Value* v) {
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// Read at most once a run, at its first use; unreadable counts as empty.
class LazyTcpTable {
 public:
  const std::vector<checks::TcpTableRow>& rows() {
    if (!read_) {
      read_ = true;
      if (auto table = checks::read_tcp_tables()) rows_ = std::move(*table);
    }
    return rows_;
  }

 private:
  bool read_ = false;
  std::vector<checks::TcpTableRow> rows_;
};

// A Claude client connected through the core.
bool core_branch(DesktopApi& api, LazyTcpTable& table) {
  std::optional<settings::ControllerEndpoint> endpoint = api.backend().controller_endpoint();
  if (!endpoint) return false;
  auto reading = core::fetch_core_connections(*endpoint, kCoreListMaxAge);
  if (!reading) return false;
  const json::Value* list = member(*reading->reply, "connections");
  if (list == nullptr || !list->is_array()) return false;
  for (const json::Value& c : list->as_array()) {
    if (!c.is_object()) continue;
    static const json::Value empty;
    const json::Value* metadata_ptr = c.get("metadata");
    const json::Value& metadata = metadata_ptr != nullptr ? *metadata_ptr : empty;
    if (!non_empty_text(c.get("rule")) && !non_empty_text(member(metadata, "inboundName"))) continue;
    core::ClientMatch match = core::classify_client_process(metadata);
    if (match.client != "claude" && match.client != "claude-code") continue;
    std::optional<std::string> path = non_empty_text(member(metadata, "processPath"));
    if (!path) path = non_empty_text(member(metadata, "process"));
    if (!path) {
      const json::Value* source_ip = member(metadata, "sourceIP");
      auto source = checks::parse_ip_text(text::py_str_optional(source_ip));
      if (!source) continue;
      std::int64_t port = checks::json_int_or_zero(member(metadata, "sourcePort"));
      if (port < 0 || port > 65535) continue;
      std::optional<std::uint32_t> pid;
      for (const checks::TcpTableRow& row : table.rows()) {
        if (!row.established || row.local_address.empty() || row.local_port != port) continue;
        auto local = checks::parse_ip_text(row.local_address);
        if (local && checks::same_ip(*local, *source)) {
          pid = row.pid;
          break;
        }
      }
      if (!pid || *pid == sys::current_process_id()) continue;
      path = platform::process_image_path(*pid);
      if (!path) continue;
    }
    if (checks::excluded_client_file(*path)) continue;
    return true;
  }
  return false;
}

// A Claude process connected straight to a public address.
bool direct_branch(LazyTcpTable& table) {
  std::set<std::uint32_t> looked_at;
  for (const checks::TcpTableRow& row : table.rows()) {
    if (!row.established || !row.remote_address) continue;
    auto remote = checks::parse_ip_text(*row.remote_address);
    if (!remote || !checks::is_public_ip(*remote)) continue;
    if (!looked_at.insert(row.pid).second) continue;
    std::optional<std::string> path = platform::process_image_path(row.pid);
    if (!path || checks::claude_installer_file(*path)) continue;
    checks::ProcessEntry entry{checks::last_path_component(*path), *path, row.pid};
    if (checks::classify_claude_process(entry) == checks::ProcessMatch::yes) return true;
  }
  return false;
}

}  // namespace

std::expected<void, settings::AppError> check_claude_connection_job(DesktopApi& api, bool& reported) {
  checks::GuardVerdict cached;
  {
    std::lock_guard lock(api.last_guard_status_mutex);
    cached = checks::guard_inactive_verdict(api.last_guard_status, api.wall_clock());
  }
  if (cached == checks::GuardVerdict::undecided) return {};
  if (cached == checks::GuardVerdict::active) {
    reported = false;
    return {};
  }
  if (reported) return {};
  LazyTcpTable table;
  if (!core_branch(api, table) && !direct_branch(table)) return {};
  if (!take_slot_within(api.operation_slot, 0, 0)) return {};
  std::optional<json::Value> fresh;
  if (const auto& report = api.environment().guard_status_report) fresh = report(api);
  checks::GuardVerdict verdict = checks::guard_inactive_verdict(fresh, unix_time_now());
  release_operation_slot(api.operation_slot);
  if (verdict != checks::GuardVerdict::inactive) return {};
  reported = true;
  settings::record_exception("claude.connection", "claude_guard_inactive");
  return {};
}

}  // namespace tarvel::api
