#include "tools/tarvel-api/chrome_operations.h"

#include "desktop/api/browser/chrome_shortcut_state.h"
#include "desktop/api/state/desktop_api.h"
#include "tools/tarvel-api/operations.h"

namespace tarvel::tools {

namespace {

using Result = std::expected<json::Value, settings::AppError>;

}  // namespace

const std::map<std::string, Operation, std::less<>>& chrome_operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"start_chrome_icon_endpoint",
       [](api::DesktopApi& api, const json::Array&) -> Result {
         if (auto started = api::start_chrome_icon_endpoint(api); !started) return std::unexpected(started.error());
         return json::Value();
       }},
      // Through the environment's slot, so that the quit's step is what runs.
      {"stop_chrome_icon_endpoint",
       [](api::DesktopApi& api, const json::Array&) -> Result {
         if (api.environment().stop_chrome_icon_endpoint) api.environment().stop_chrome_icon_endpoint(api);
         return json::Value();
       }},
      {"answer_chrome_icon_query",
       [](api::DesktopApi& api, const json::Array&) -> Result { return api::answer_chrome_icon_query(api); }},
      // [force], through the environment's system calls as the watchdog and actions make it.
      {"retry_pending_chrome_shortcut",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         if (auto retried = api.system_calls().retry_pending_chrome_shortcut(api, call_arg(args, 0).truthy());
             !retried) {
           return std::unexpected(retried.error());
         }
         return json::Value();
       }},
      {"chrome_follow_state",
       [](api::DesktopApi& api, const json::Array&) -> Result {
         const auto& slot = api.environment().chrome_follow_state;
         std::optional<json::Value> follow = slot ? slot(api) : std::nullopt;
         return follow ? *follow : json::Value();
       }},
      // [source]
      {"bind_chrome_shortcut_with_launcher",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         const json::Value& source = call_arg(args, 0);
         return api::bind_chrome_shortcut_with_launcher(api, source.is_string() ? source.as_string() : std::string());
       }},
  };
  return table;
}

}  // namespace tarvel::tools
