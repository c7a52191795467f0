// Whether a client's own traffic really takes the route under check: the launch mode, the
// TUN capture with its process bindings, the system proxy this application set and the
// smart-routing entry, walked in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/value.h"
#include "desktop/clients/check_route.h"
#include "desktop/clients/client_launch.h"

namespace tarvel::clients {

struct CapturePath {
  std::string host;
  std::uint16_t port = 0;
  std::string description;
};

struct CaptureObservation {
  std::string code;
  std::string message;
  std::string advice;
};

using CaptureReview = std::variant<CapturePath, CaptureObservation>;

struct RoutingConflict {
  std::string domain;
  std::string target;
};

// What the review reads of the running application.
class CaptureHost {
 public:
  virtual ~CaptureHost() = default;
  virtual std::shared_ptr<const json::Value> current_settings() = 0;
  virtual bool core_running() = 0;
  // The core captures the whole machine through TUN.
  virtual bool tun_capture_up() = 0;
  virtual std::optional<json::Value> last_start_request() = 0;
  // The applied system proxy endpoint while the desktop still shows it, else empty.
  virtual std::expected<std::string, std::string> check_system_proxy() = 0;
  // The desktop's own proxy settings: an object with `enabled` and `pac`.
  virtual std::expected<json::Value, std::string> system_proxy_settings() = 0;
  // The engine runs a Claude exit protection for the running route.
  virtual bool has_claude_guard() = 0;
};

// The route named by `system_proxy_route`, else the first; "请选择检测链路。" without routes.
std::expected<json::Value, std::string> system_proxy_route_of(const json::Value& settings);

// The smart-routing entry's port value (7900 when unset) while `flag` holds and smart
// routing is on; the value is not validated.
std::optional<json::Value> smart_routing_entry(bool flag, const json::Value* settings);

// The first catalog domain of the client's service that an enabled smart-routing rule sends
// elsewhere than `route`.
std::optional<RoutingConflict> category_route_targets(const json::Value& smart_routing, std::string_view client,
                                                      std::string_view route);

// The member's elements when `value` is an object holding an array there, else none.
std::span<const json::Value> json_array_field(const json::Value& value, std::string_view key);

// The settings' routes, none when the settings hold no routes array.
inline std::span<const json::Value> settings_routes(const json::Value& settings) {
  return json_array_field(settings, "routes");
}

// The process image names of a client's service, lower-cased; on this system a name ending
// in ".exe" is also listed without it.
std::vector<std::string> ai_process_names(std::string_view client);

CaptureReview review_capture_path(CaptureHost& host, const CheckTarget& route, std::string_view client,
                                  std::string_view category, std::string_view program, ClientLaunchMode mode);

json::Value capture_review_json(const CaptureReview& review);

}  // namespace tarvel::clients
