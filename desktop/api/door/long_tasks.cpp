#include "desktop/api/door/long_tasks.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/text/unicode.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/checks/node_test_tasks.h"
#include "desktop/api/import/dialog_tasks.h"
#include "desktop/api/import/subscription_tasks.h"
#include "desktop/api/system/diagnostics_export.h"
#include "desktop/api/system/update_state.h"
#include "desktop/platform/port_owners.h"
#include "desktop/settings/parse_port.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kMostCleanItems = 500;
constexpr std::uint16_t kDefaultRoutePort = 7901;
constexpr std::uint16_t kDefaultSmartPort = 7900;

TaskResult missing_neighbour() { return std::unexpected(AppError::refused(std::string(kUnknownAction))); }

TaskResult send_diagnostics(DesktopApi& api, const json::Value& payload) {
  std::string note;
  if (const json::Value* given = payload.get("note")) {
    if (!given->is_string()) return std::unexpected(AppError::refused(std::string(kNoteNotText)));
    note = given->as_string();
  }
  auto settings = api.current_settings();
  auto& service = api.environment().diagnostics_service;
  if (!service) return missing_neighbour();
  return service->send_diagnostics(*settings, note);
}

TaskResult check_cloud(DesktopApi& api, const json::Value& payload) {
  std::optional<std::string> target;
  if (const json::Value* given = payload.get("install_target"); given != nullptr && given->is_string()) {
    target = given->as_string();
  }
  auto& services = api.environment().import_services;
  if (!services) return missing_neighbour();
  return services->sync_cloud_device(payload, "check", target);
}

TaskResult check_update(DesktopApi& api) {
  auto& service = api.environment().update_service;
  if (!service) return missing_neighbour();
  auto found = service->check_update();
  if (!found) return found;
  auto member = [](const json::Value& from, std::string_view key) {
    const json::Value* value = from.get(key);
    return value != nullptr ? *value : json::Value();
  };
  {
    std::lock_guard lock(api.startup_update_mutex);
    bool same = api.startup_update && member(*found, "available") == json::Value(true) &&
                member(*found, "version") == member(*api.startup_update, "version");
    if (!same) api.startup_update.reset();
  }
  refresh_staged_update(api);
  return found;
}

TaskResult local_claude_clean(DesktopApi& api, const json::Value& payload) {
  auto request = clean_up_request(payload);
  if (!request) return std::unexpected(request.error());
  auto& cleaner = api.environment().local_claude_cleaner;
  if (!cleaner) return missing_neighbour();
  return cleaner->clean_local_claude(request->ids, request->labels, json::Object{});
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace

std::expected<CleanRequest, AppError> clean_up_request(const json::Value& payload) {
  CleanRequest request;
  std::set<std::string, std::less<>> taken;
  if (const json::Value* ids = payload.get("ids"); ids != nullptr && ids->is_array()) {
    for (const json::Value& id : ids->as_array()) {
      if (!id.is_string() || id.as_string().empty() || !taken.insert(id.as_string()).second) continue;
      request.ids.push_back(id);
    }
  }
  if (request.ids.empty() || request.ids.size() > kMostCleanItems) {
    return std::unexpected(AppError::refused(std::string(kPickCleanItems)));
  }
  const json::Value* labels = payload.get("labels");
  if (labels == nullptr || !labels->is_object()) return request;
  for (const json::Value& id : request.ids) {
    const json::Value* label = labels->get(id.as_string());
    if (label == nullptr || !label->is_string()) continue;
    const std::string& text = label->as_string();
    std::string kept;
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size() && count < kCleanLabelLength;) {
      text::CodePoint c = text::decode_utf8(text, at);
      if (!is_control(c.value)) {
        kept.append(text, at, c.length);
        ++count;
      }
      at += c.length;
    }
    if (!kept.empty()) request.labels.push_back(id.as_string(), std::move(kept));
  }
  return request;
}


TaskResult ports_task(DesktopApi& api, const json::Value& payload) {
  std::vector<std::uint16_t> ports;
  if (const json::Value* port = payload.get("port"); port != nullptr && port->truthy()) {
    auto parsed = settings::parse_port(port);
    if (!parsed) return std::unexpected(parsed.error());
    ports.push_back(*parsed);
  } else {
    auto settings = api.current_settings();
    if (const json::Value* routes = settings->get("routes"); routes != nullptr && routes->is_array()) {
      for (const json::Value& route : routes->as_array()) {
        const json::Value* value = route.get("port");
        if (value != nullptr && value->is_u64() && value->as_u64() <= 65535) {
          ports.push_back(static_cast<std::uint16_t>(value->as_u64()));
        }
      }
    }
    if (ports.empty()) ports.push_back(kDefaultRoutePort);
    const json::Value* smart = settings->get("smart_routing");
    if (smart != nullptr && json::truthy(smart->get("enabled"))) {
      const json::Value* given = smart->get("port");
      auto parsed = settings::parse_port(given != nullptr ? *given : json::Value::u64(kDefaultSmartPort));
      if (!parsed) return std::unexpected(parsed.error());
      ports.push_back(*parsed);
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  }
  auto owners = platform::tcp_port_owners(ports);
  if (!owners) return std::unexpected(owners.error());
  json::Array checked;
  for (std::uint16_t port : ports) checked.push_back(json::Value::u64(port));
  return json::Object{{"ports", std::move(checked)}, {"listeners", platform::listening_ports(*owners)}};
}

std::optional<TaskResult> run_own_long_task(DesktopApi& api, std::string_view name, const json::Value& payload) {
  if (name == "send_diagnostics") return send_diagnostics(api, payload);
  if (name == "check_cloud") return check_cloud(api, payload);
  if (name == "check_update") return check_update(api);
  if (name == "local_claude_clean") return local_claude_clean(api, payload);
  if (name == "ports") return ports_task(api, payload);
  if (name == "pick_ssh_key" || name == "pick_binding_program") return pick_file_task(api, name);
  if (name == "export") return export_diagnostics_task(api);
  if (name == "export_template") return export_template_task(api, payload);
  if (name == "download_template") return download_template_task(api);
  if (name == "refresh_subscription") return refresh_subscription_task(api, payload);
  if (name == "edit_subscription") return edit_subscription_task(api, payload);
  if (name == "test_node") return test_node_task(api, payload);
  if (name == "test_chain") return test_chain_task(api, payload);
  return std::nullopt;
}

}  // namespace tarvel::api
