#include "desktop/settings/route_endpoint.h"

#include "desktop/settings/parse_port.h"

namespace tarvel::settings {

std::expected<RouteEndpoint, std::string> route_endpoint(const json::Value& route,
                                                         std::optional<ControllerEndpoint> endpoint,
                                                         std::uint64_t generation) {
  RouteEndpoint out;
  const json::Value* name = route.get("name");
  if (name != nullptr && name->is_string()) out.name = name->as_string();
  static const json::Value null;
  const json::Value* port = route.get("port");
  auto parsed = parse_port(port != nullptr ? *port : null);
  if (!parsed) return std::unexpected(parsed.error().message);
  out.port = *parsed;
  out.endpoint = std::move(endpoint);
  out.generation = generation;
  return out;
}

}  // namespace tarvel::settings
