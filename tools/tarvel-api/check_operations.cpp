#include "tools/tarvel-api/check_operations.h"

#include "desktop/api/system/api_system.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/import/dialog_tasks.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/checks/route_checks.h"
#include "desktop/api/checks/route_health.h"
#include "desktop/diagnostics/redaction.h"
#include "desktop/settings/route_lookup.h"
#include "tools/tarvel-api/operations.h"

namespace tarvel::tools {

using settings::AppError;

namespace {

using Result = std::expected<json::Value, AppError>;

}  // namespace

const std::map<std::string, Operation, std::less<>>& check_operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      // The TUN adapters and the capture prerequisites over the state object's rights.
      {"list_network_adapters",
       [](api::DesktopApi&, const json::Array&) -> Result {
         auto adapters = api::list_network_adapters();
         if (!adapters) return std::unexpected(adapters.error());
         json::Array out;
         for (const auto& a : *adapters) out.push_back(json::Array{a.friendly_name, a.description, a.adapter_name});
         return json::Value(std::move(out));
       }},
      {"enabled_tun_adapters",
       [](api::DesktopApi&, const json::Array&) -> Result {
         auto names = api::enabled_tun_adapters();
         if (!names) return std::unexpected(names.error());
         json::Array out(names->begin(), names->end());
         return json::Value(std::move(out));
       }},
      // [proxy_allowed, ignore_guard]
      {"check_capture_prerequisites",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         auto checked = api::check_capture_prerequisites(api.capture_rights(), call_arg(args, 0).truthy(),
                                                         call_arg(args, 1).truthy());
         if (!checked) return std::unexpected(checked.error());
         return json::Value();
       }},
      // [on]
      {"set_exit_guard",
       [](api::DesktopApi& api, const json::Array& args) -> Result { return api::set_exit_guard(api, call_arg(args, 0).truthy()); }},
      {"require_running_route", [](api::DesktopApi& api, const json::Array&) -> Result { return api::require_running_route(api); }},
      // [payload, fingerprint wanted, overview route, route name] -> the result document
      {"run_route_checks_parallel",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         const json::Value& payload = call_arg(args, 0);
         const json::Value& name = call_arg(args, 3);
         auto settings = api.current_settings();
         json::Value route;
         if (const json::Value* routes = settings->get("routes"); routes != nullptr && routes->is_array()) {
           for (const json::Value& candidate : routes->as_array()) {
             const json::Value* member = candidate.get("name");
             if (member != nullptr && *member == name) {
               route = candidate;
               break;
             }
           }
         }
         json::Value browser_payload = payload.is_object() ? payload : json::Value(json::Object{});
         browser_payload.as_object().set("inline", true);
         api::ReportContext context{diagnostics::collect_secret_values(*settings), &api, &payload};
         json::Object result{{"via", name}, {"generation", json::Value::u64(0)}};
         api::run_route_checks_parallel(context, api, payload, browser_payload, call_arg(args, 1).truthy(),
                                        call_arg(args, 2).truthy(), route, result);
         return json::Value(std::move(result));
       }},
      {"unix_time_now", [](api::DesktopApi&, const json::Array&) -> Result { return json::Value(api::unix_time_now()); }},
      {"ask_yaml_save_path",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         const json::Value& name = call_arg(args, 0);
         auto chosen = api::ask_yaml_save_path(api, name.is_string() ? name.as_string() : std::string());
         if (!chosen) return std::unexpected(chosen.error());
         return *chosen ? json::Value((*chosen)->string()) : json::Value();
       }},
      {"health_check_precondition",
       [](api::DesktopApi& api, const json::Array&) -> Result { return json::Value(api::health_check_precondition(api)); }},
      // [routes, in-use names, addresses] -> [[name, address, port], ...]
      {"next_exit_detail_route",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         std::set<std::string> in_use;
         if (const json::Array* names = call_arg(args, 1).if_array()) {
           for (const auto& name : *names) {
             if (name.is_string()) in_use.insert(name.as_string());
           }
         }
         json::Array out;
         for (const auto& entry : api::next_exit_detail_route(call_arg(args, 0), in_use, call_arg(args, 2))) {
           out.push_back(json::Array{json::Value(entry.route), json::Value(entry.address), json::Value::u64(entry.port)});
         }
         return json::Value(std::move(out));
       }},
  };
  return table;
}

}  // namespace tarvel::tools
