#include "desktop/platform/network_adapters.h"

#include <fmt/format.h>

#include <optional>
#include <tuple>

#include "common/sys/local_address.h"
#include "common/text/unicode.h"
#include "tarvel/build_values.h"

namespace tarvel::platform {

namespace {

constexpr std::string_view kVirtualWords[] = {"wintun", "tunnel", "loopback", "wireguard", "tap-windows",
                                              "vpn",    "tailscale", "zerotier", "sing-box"};

settings::AppError errno_error(std::string_view what, const sys::IoError& error) {
  int code = error.os_code().value_or(0);
  return settings::AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, fmt::format("[Errno {}] {}", code, what)));
}

}  // namespace

std::vector<NetworkAdapter> adapters_of(const std::vector<sys::Adapter>& adapters) {
  std::vector<NetworkAdapter> out;
  for (const sys::Adapter& a : adapters) {
    if (!a.up) continue;
    out.push_back(NetworkAdapter{a.name, a.description, a.adapter_name.empty() ? a.name : a.adapter_name, a.if_index});
  }
  return out;
}

DriverMap driver_map_of(const std::map<std::string, sys::AdapterDriver>& drivers) {
  DriverMap out;
  for (const auto& [name, d] : drivers) {
    std::string text = d.devtype;
    if (!d.driver.empty()) {
      if (!text.empty()) text.push_back(' ');
      text += d.driver;
    }
    out[text::to_lower(name)] = text;
  }
  return out;
}

bool is_virtual_adapter(const NetworkAdapter& adapter, const DriverMap& drivers) {
  auto driver = drivers.find(text::to_lower(adapter.adapter_name));
  std::string all = text::to_lower(adapter.friendly_name + " " + adapter.description + " " +
                                   (driver != drivers.end() ? driver->second : std::string()));
  for (std::string_view word : kVirtualWords) {
    if (all.find(word) != std::string::npos) return true;
  }
  return false;
}

std::pair<std::string, std::string> default_outbound_adapter_of(const AdapterSnapshot& snapshot) {
  DriverMap drivers = driver_map_of(snapshot.drivers);
  std::map<std::uint32_t, std::string> physical;
  for (const NetworkAdapter& a : adapters_of(snapshot.adapters)) {
    if (!is_virtual_adapter(a, drivers)) physical[a.if_index] = a.friendly_name;
  }
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::string>> best;
  for (const sys::RouteRow& r : snapshot.routes) {
    if (r.destination != "0.0.0.0" || r.prefix_length != 0 || r.type == sys::kRouteInvalid) continue;
    if (!physical.contains(r.if_index)) continue;
    auto candidate = std::make_tuple(r.metric, r.if_index, r.next_hop);
    if (!best || candidate < *best) best = candidate;
  }
  if (!best) return {};
  return {physical[std::get<1>(*best)], std::get<2>(*best)};
}

std::expected<std::vector<NetworkAdapter>, settings::AppError> list_adapters() {
  auto adapters = sys::list_adapters();
  if (!adapters) return std::unexpected(errno_error("无法读取网络适配器", adapters.error()));
  return adapters_of(*adapters);
}

DriverMap adapter_driver_info() { return driver_map_of(sys::adapter_drivers()); }

std::expected<std::pair<std::string, std::string>, settings::AppError> default_outbound_adapter() {
  AdapterSnapshot snapshot;
  snapshot.drivers = sys::adapter_drivers();
  auto adapters = sys::list_adapters();
  if (!adapters) return std::unexpected(errno_error("无法读取网络适配器", adapters.error()));
  snapshot.adapters = std::move(*adapters);
  auto routes = sys::ipv4_routes();
  if (!routes) return std::unexpected(errno_error("无法读取默认出网网卡", routes.error()));
  snapshot.routes = std::move(*routes);
  return default_outbound_adapter_of(snapshot);
}

std::string outbound_local_address(const std::string& friendly_name) {
  if (friendly_name.empty()) {
    return sys::local_ipv4_toward(build_values::outbound_probe_address, 53).value_or(std::string());
  }
  auto addresses = sys::interface_ipv4_addresses();
  auto found = addresses.find(friendly_name);
  return found == addresses.end() || found->second.empty() ? std::string() : found->second.front();
}

}  // namespace tarvel::platform
