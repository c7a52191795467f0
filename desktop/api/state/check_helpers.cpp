/*
 * Supplies the checks with the route to test and with exit-location lookups.
 * next_exit_detail_route builds the list of lookups, and exit_location_worker, which several
 * threads may run over one list and cursor, fills in their results.
 */
#include "desktop/api/state/check_helpers.h"

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/clients/check_route.h"
#include "desktop/settings/route_lookup.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::api {

using settings::AppError;

std::expected<json::Value, AppError> require_running_route(DesktopApi& api) {
  // Also refuses while the program is quitting, even if the core still runs.
  if (!api.backend().core_running() || api.quitting()) {
    return std::unexpected(AppError::refused(std::string(clients::kStartRouteFirst)));
  }
  auto request = api.backend().last_start_request();
  // The recorded start request comes first because the current settings may differ from what the
  // core was started with.
  std::shared_ptr<const json::Value> settings =
      request && request->is_object() ? std::make_shared<const json::Value>(std::move(*request)) : api.current_settings();
  const json::Value* route = settings::system_proxy_route_value(*settings);
  if (route == nullptr) return std::unexpected(AppError::refused(std::string(clients::kPickCheckRoute)));
  return *route;
}

// Routes that fail a test are left out without an error, so the result may be shorter than
// `routes` or empty. A used route "a" with port 7890 and a text under "a" in `addresses` gives one
// entry; with port 70000 it gives none.
std::vector<ExitLookupEntry> next_exit_detail_route(const json::Value& routes, const std::set<std::string>& in_use,
                                                    const json::Value& addresses) {
  std::vector<ExitLookupEntry> entries;
  if (!routes.is_array()) return entries;
  for (const auto& route : routes.as_array()) {
    const json::Value* name = route.get("name");
    const json::Value* port = route.get("port");
    if (name == nullptr || !name->is_string() || !in_use.contains(name->as_string())) continue;
    // A port past 65535 cannot be a local port; it is left out like a text port.
    if (port == nullptr || !port->is_u64() || port->as_u64() > 65535) continue;
    const json::Value* address = addresses.get(name->as_string());
    if (address == nullptr || !address->is_string()) continue;
    entries.push_back({name->as_string(), address->as_string(), static_cast<std::uint16_t>(port->as_u64()), {}});
  }
  return entries;
}

void exit_location_worker(DesktopApi& api, std::vector<ExitLookupEntry>& entries, std::atomic<std::size_t>& cursor) {
  // fetch_add gives each index to one worker, so entries need no lock, but the vector must not be
  // resized meanwhile. With three entries and two workers the cursor ends at 5, as each worker
  // draws one index past the end.
  for (std::size_t index = cursor.fetch_add(1); index < entries.size(); index = cursor.fetch_add(1)) {
    ExitLookupEntry& entry = entries[index];
    json::Value found = api.environment().lookup_ip_location(entry.port, entry.address);
    if (!found.is_object()) found = json::Object{};
    // Set after the lookup, so it replaces any `ip` in the answer; an answer that is not an object
    // becomes one holding only `ip`.
    found.as_object().set("ip", entry.address);
    if (entry.result) fatal("an exit lookup entry was answered twice");
    entry.result = std::move(found);
  }
}

}  // namespace tarvel::api
