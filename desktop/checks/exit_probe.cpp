/*
 * Turns what the exit detection finds for a route's local port into a parsed address or a refusal,
 * and hooks that probe into an engine's route runtime.
 */
#include "desktop/checks/exit_probe.h"

#include <fmt/format.h>

#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/exit/exit_detection.h"
#include "desktop/checks/node_test_env.h"
#include "desktop/core/route_runtime.h"

namespace tarvel::checks {

std::expected<text::IpAddress, settings::AppError> probe_route_exit(std::uint16_t port, std::string_view expected) {
  std::shared_ptr<NodeTestEnv> env = node_test_env();
  auto found = detect_route_exit_ip(
      [env](std::uint16_t p, const std::string& host, double timeout) { return env->public_ip_via_port(p, host, timeout); },
      [env](std::uint16_t p, const std::string& side) { return env->loopback_split_exit(p, side); }, port,
      std::string(expected));
  if (!found) return std::unexpected(settings::AppError::refused(found.error()));
  // Detection can also succeed without an answer, which is refused with a text of its own.
  if (!*found) return std::unexpected(settings::AppError::refused("出口检测站点均未返回有效 IP。"));
  const json::Value* ip = (*found)->is_object() ? (*found)->get("ip") : nullptr;
  // An answer with no string `ip` is carried on as empty text, so it meets the same parse as a
  // malformed address.
  std::string text = ip != nullptr && ip->is_string() ? ip->as_string() : std::string();
  auto address = read_ip_text(text);
  if (!address) {
    return std::unexpected(settings::AppError::refused(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", text)));
  }
  return *address;
}

void install_exit_probe(core::CoreEngine& engine) {
  core::RouteRuntimeLoops loops;
  loops.exit_probe = probe_route_exit;
  engine.route_runtime().install_loops(std::move(loops));
}

}  // namespace tarvel::checks
