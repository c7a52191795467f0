/*
 * Turns JSON arguments into calls of the Chrome region functions and their answers back into JSON,
 * under names looked up in one table. An entry gets the state object and the argument array and
 * returns a value or an AppError. Entries that take a route endpoint share one parser, which
 * refuses a malformed one before the region code runs. The endpoint an entry returns has the same
 * three members, so a caller can pass it back as an argument.
 */
#include "tools/tarvel-api/chrome_region_operations.h"

#include "desktop/api/browser/chrome_region.h"
#include "tools/tarvel-api/operations.h"

namespace tarvel::tools {

using settings::AppError;
using settings::RouteEndpoint;

namespace {

using Result = std::expected<json::Value, AppError>;

// An endpoint as {"name", "port", "generation"}; the controller is the running core's.
json::Value endpoint_value(const RouteEndpoint& endpoint) {
  return json::Object{{"name", endpoint.name},
                      {"port", json::Value::u64(endpoint.port)},
                      {"generation", json::Value::u64(endpoint.generation)}};
}

// The controller is read from the backend at the time of the call and never from the JSON, so an
// endpoint handed out earlier comes back with the controller of now.
std::expected<RouteEndpoint, AppError> endpoint_of(api::DesktopApi& api, const json::Value& value) {
  const json::Value* name = value.get("name");
  const json::Value* port = value.get("port");
  const json::Value* generation = value.get("generation");
  // The port's range is tested before the cast to 16 bits below; without it 65536 would wrap to
  // port 0.
  if (name == nullptr || !name->is_string() || port == nullptr || !port->is_u64() || port->as_u64() > 65535 ||
      generation == nullptr || !generation->is_u64()) {
    return std::unexpected(AppError::refused("an endpoint is {name, port, generation}"));
  }
  return RouteEndpoint{name->as_string(), api.backend().controller_endpoint(), generation->as_u64(),
                       static_cast<std::uint16_t>(port->as_u64())};
}

}  // namespace

const std::map<std::string, Operation, std::less<>>& chrome_region_operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      // [payload, expected endpoint or null]
      {"check_chrome_region",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         // Stays empty for a null argument; a malformed endpoint ends the call instead of counting
         // as none.
         std::optional<RouteEndpoint> expected;
         if (const json::Value& given = call_arg(args, 1); !given.is_null()) {
           auto endpoint = endpoint_of(api, given);
           if (!endpoint) return std::unexpected(endpoint.error());
           expected = std::move(*endpoint);
         }
         return api::check_chrome_region(api, call_arg(args, 0), expected);
       }},
      // [expected endpoint]; the result is dropped, as the watchdog's thread does.
      {"scheduled_chrome_region_check",
       [](api::DesktopApi& api, const json::Array& args) -> Result {
         auto endpoint = endpoint_of(api, call_arg(args, 0));
         if (!endpoint) return std::unexpected(endpoint.error());
         api::scheduled_chrome_region_check(api, *endpoint);
         return json::Value();
       }},
      // Through the environment's slot, stand-in or real.
      {"chrome_session_country",
       [](api::DesktopApi& api, const json::Array&) -> Result {
         const auto& reader = api.environment().chrome_session_country;
         // An empty slot answers state code 2 with an empty country, so the reply has both members
         // either way.
         auto [state, country] = reader ? reader() : browser::ChromeSession{2, ""};
         return json::Value(json::Object{{"state_code", json::Value::u64(state)}, {"country", country}});
       }},
      // [country, allow_close]
      {"relaunch_chrome_with_region",
       [](api::DesktopApi&, const json::Array& args) -> Result {
         // A country that is not a string is passed on as an empty one, not refused here.
         const json::Value& country = call_arg(args, 0);
         auto relaunched = api::relaunch_chrome_with_region(country.is_string() ? country.as_string() : std::string(),
                                                            call_arg(args, 1).truthy());
         if (!relaunched) return std::unexpected(relaunched.error());
         return json::Value();
       }},
      {"current_route_endpoint",
       [](api::DesktopApi& api, const json::Array&) -> Result {
         auto endpoint = api::current_route_endpoint(api);
         if (!endpoint) return std::unexpected(endpoint.error());
         return endpoint_value(*endpoint);
       }},
  };
  return table;
}

}  // namespace tarvel::tools
