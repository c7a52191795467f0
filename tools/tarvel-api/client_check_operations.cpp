/*
 * Lets a caller run single steps of the AI client check from JSON arguments, through a table of
 * named operations. The argument helpers are lenient: text of the wrong type becomes an empty
 * string, and a target keeps its default for a member that does not fit. Malformed input therefore
 * reaches the check code as empty or default values and is judged there. What an operation needs
 * beyond its arguments, such as settings, host and clock, comes from the state object.
 */
#include "tools/tarvel-api/client_check_operations.h"

#include "desktop/api/browser/client_checks.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/clients/ai_client.h"
#include "desktop/clients/capture_path.h"
#include "desktop/clients/exit_judgement.h"
#include "tools/tarvel-api/operations.h"

namespace tarvel::tools {

using settings::AppError;

namespace {

using Result = std::expected<json::Value, AppError>;

std::string text_arg(const json::Array& args, std::size_t i) {
  const json::Value& value = call_arg(args, i);
  return value.is_string() ? value.as_string() : std::string();
}

// {"host", "port", "name", "expected"} as a check target.
clients::CheckTarget target_arg(const json::Value& value) {
  // Members are taken one by one, so one bad member does not spoil the rest: with port 70000 and
  // host "a", the host is set and the port keeps its default.
  clients::CheckTarget target;
  if (const json::Value* host = value.get("host"); host != nullptr && host->is_string()) target.host = host->as_string();
  if (const json::Value* port = value.get("port"); port != nullptr && port->is_u64() && port->as_u64() <= 65535) {
    target.port = static_cast<std::uint16_t>(port->as_u64());
  }
  if (const json::Value* name = value.get("name"); name != nullptr && name->is_string()) target.name = name->as_string();
  if (const json::Value* expected = value.get("expected"); expected != nullptr && expected->is_string()) {
    target.expected = expected->as_string();
  }
  return target;
}

}  // namespace

const std::map<std::string, Operation, std::less<>>& client_check_operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      // [route target, client, program, mode] -> {host, port, description} | {code, message, advice}
      {"review_capture_path",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         std::string client = text_arg(args, 1);
         // An unknown client is not refused here: its name still goes into the review, with an
         // empty category.
         auto row = clients::parse_ai_client(client);
         std::string mode_text = text_arg(args, 3);
         // Any text other than "cli" or "web", a missing mode read as empty included, means
         // desktop.
         clients::ClientLaunchMode mode = mode_text == "cli"   ? clients::ClientLaunchMode::cli
                                          : mode_text == "web" ? clients::ClientLaunchMode::web
                                                               : clients::ClientLaunchMode::desktop;
         auto host = api::client_check_host(api);
         return clients::capture_review_json(clients::review_capture_path(
             *host, target_arg(call_arg(args, 0)), client, row ? (*row)->category : std::string_view(),
             text_arg(args, 2), mode));
       }},
      // [observations, route, client, web, service] over the current settings -> [key, message] | null
      {"client_exit_checks",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         const json::Value& service = call_arg(args, 4);
         // A null service is handed over as a null pointer, so the check can tell no service given
         // from a value. The settings and the wall clock are those of this moment, not of the time
         // the observations were made.
         auto failing = clients::client_exit_checks(call_arg(args, 0), text_arg(args, 1), *api.current_settings(),
                                                    text_arg(args, 2), call_arg(args, 3).truthy(),
                                                    service.is_null() ? nullptr : &service, api.wall_clock());
         if (!failing) return json::Value();
         return json::Value(json::Array{failing->first, failing->second});
       }},
      // [payload, route target, generation, all checks] -> the observations
      {"run_inline_route_checks",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         const json::Value& generation = call_arg(args, 2);
         // A generation that is not an unsigned number counts as 0; a negative or textual one
         // raises no error.
         return api::run_inline_route_checks(api, call_arg(args, 0), target_arg(call_arg(args, 1)),
                                             generation.is_u64() ? generation.as_u64() : 0, call_arg(args, 3).truthy());
       }},
  };
  return table;
}

}  // namespace tarvel::tools
