#include "desktop/platform/network_adapters.h"

#include <fmt/format.h>

#include <optional>
#include <tuple>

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

std::vector<NetworkAdapter> adapters_of(const std::vector<sys::NetInterface>& interfaces) {
  std::vector<NetworkAdapter> out;
  for (const sys::NetInterface& n : interfaces) {
    if (!n.up) continue;
    out.push_back(NetworkAdapter{n.name, n.description, n.name, n.index});
  }
  return out;
}

DriverMap driver_map_of(const std::vector<sys::NetInterface>& interfaces) {
  DriverMap out;
  for (const sys::NetInterface& n : interfaces) {
    std::string text = n.devtype;
    if (!n.driver.empty()) {
      if (!text.empty()) text.push_back(' ');
      text += n.driver;
    }
    out[text::to_lower(n.name)] = text;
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
  DriverMap drivers = driver_map_of(snapshot.interfaces);
  std::map<std::uint32_t, std::string> physical;
  std::map<std::string, std::uint32_t> index_of;
  for (const sys::NetInterface& n : snapshot.interfaces) index_of[n.name] = n.index;
  for (const NetworkAdapter& a : adapters_of(snapshot.interfaces)) {
    if (!is_virtual_adapter(a, drivers)) physical[a.if_index] = a.friendly_name;
  }
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::string>> best;
  for (const sys::Ipv4Route& r : snapshot.routes) {
    if (r.destination != 0 || r.mask != 0 || r.type == 2) continue;
    auto index = index_of.find(r.interface_name);
    if (index == index_of.end() || !physical.contains(index->second)) continue;
    auto candidate = std::make_tuple(r.metric, index->second, sys::ipv4_text(r.gateway));
    if (!best || candidate < *best) best = candidate;
  }
  if (!best) return {};
  return {physical[std::get<1>(*best)], std::get<2>(*best)};
}

std::expected<std::vector<NetworkAdapter>, settings::AppError> list_adapters() {
  auto interfaces = sys::list_net_interfaces();
  if (!interfaces) return std::unexpected(errno_error("无法读取网络适配器", interfaces.error()));
  return adapters_of(*interfaces);
}

DriverMap adapter_driver_info() {
  auto interfaces = sys::list_net_interfaces();
  return interfaces ? driver_map_of(*interfaces) : DriverMap{};
}

std::expected<std::pair<std::string, std::string>, settings::AppError> default_outbound_adapter() {
  AdapterSnapshot snapshot;
  auto interfaces = sys::list_net_interfaces();
  if (!interfaces) return std::unexpected(errno_error("无法读取网络适配器", interfaces.error()));
  snapshot.interfaces = std::move(*interfaces);
  auto routes = sys::read_ipv4_routes();
  if (!routes) return std::unexpected(errno_error("无法读取默认出网网卡", routes.error()));
  snapshot.routes = std::move(*routes);
  return default_outbound_adapter_of(snapshot);
}

std::string outbound_local_address(const std::string& friendly_name) {
  if (friendly_name.empty()) {
    return sys::local_ipv4_toward(build_values::outbound_probe_address, 53).value_or(std::string());
  }
  auto interfaces = sys::list_net_interfaces();
  if (!interfaces) return {};
  for (const sys::NetInterface& n : *interfaces) {
    if (n.name == friendly_name) return n.ipv4_addresses.empty() ? std::string() : n.ipv4_addresses.front();
  }
  return {};
}

}  // namespace tarvel::platform
