#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/sys/adapters.h"
#include "common/sys/files.h"

namespace tarvel::sys {

namespace {

constexpr unsigned kRtfUp = 0x0001;
constexpr unsigned kRtfGateway = 0x0002;
constexpr unsigned kRtfReject = 0x0200;
constexpr unsigned kRtfCache = 0x01000000;
constexpr unsigned kRtfLocal = 0x80000000;
// Route tables of a desktop are small; a router's full table still fits.
constexpr std::size_t kRouteTableLimit = 64u << 20;

std::string sysfs(const std::string& name, const char* attribute) {
  // An attribute that cannot be read is empty, as a missing one is.
  std::string text = read_file_limited("/sys/class/net/" + name + "/" + attribute, 64 * 1024).value_or(std::string());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string link_name(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.filename().string();
}

// The link's kind as the kernel names it in the device's uevent (DEVTYPE: wireguard, wlan,
// bridge, vlan...); empty for links without one, such as tun devices and veth pairs.
std::string link_kind(const std::string& name) {
  std::istringstream uevent(sysfs(name, "uevent"));
  std::string line;
  std::string kind;
  while (std::getline(uevent, line)) {
    if (line.starts_with("DEVTYPE=")) kind = line.substr(8);
  }
  return kind;
}

std::string joined(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  return std::string(first) + " " + std::string(second);
}

bool names_kind(std::string_view alias, std::string_view kind) {
  auto lower = [](std::string_view t) {
    std::string out(t);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  return lower(alias).find(lower(kind)) != std::string::npos;
}

bool is_tunnel_type(int type) {
  return type == 65534 || type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT ||
         type == ARPHRD_IPGRE || type == 823;
}

std::string dotted(std::uint32_t network_order) {
  in_addr a{network_order};
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

bool hex_number(std::string_view s, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// 32 hex digits, the address's bytes in order.
bool ipv6_text(std::string_view hex, std::string& out) {
  if (hex.size() != 32) return false;
  in6_addr a{};
  for (std::size_t i = 0; i < 16; ++i) {
    std::uint32_t byte = 0;
    if (!hex_number(hex.substr(2 * i, 2), byte)) return false;
    a.s6_addr[i] = static_cast<unsigned char>(byte);
  }
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return false;
  out = text;
  return true;
}

int route_type(std::uint32_t flags) {
  if ((flags & kRtfUp) == 0 || (flags & kRtfReject) != 0) return kRouteInvalid;
  return (flags & kRtfGateway) != 0 ? kRouteIndirect : kRouteDirect;
}

std::map<std::string, std::uint32_t> interface_indexes() {
  std::map<std::string, std::uint32_t> index_of;
  if (auto adapters = list_adapters()) {
    for (const Adapter& a : *adapters) index_of[a.name] = a.if_index;
  }
  return index_of;
}

// The row's interface by name and index, and its kind from the route's flags.
void place_route(RouteRow& r, const std::string& device, std::uint32_t flags,
                 const std::map<std::string, std::uint32_t>& index_of) {
  auto it = index_of.find(device);
  r.if_index = it == index_of.end() ? 0 : it->second;
  r.interface_name = device;
  r.type = route_type(flags);
}

}  // namespace

std::expected<std::vector<Adapter>, IoError> list_adapters() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return std::unexpected(IoError::last_os_error());
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    if_freenameindex(names);
    return std::unexpected(IoError::last_os_error());
  }
  std::vector<Adapter> out;
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    Adapter a;
    a.if_index = n->if_index;
    a.luid = n->if_index;
    a.name = n->if_name;
    ifreq req{};
    std::strncpy(req.ifr_name, n->if_name, IFNAMSIZ - 1);
    // Flags and link type through the socket, so they are this namespace's.
    if (::ioctl(sock, SIOCGIFFLAGS, &req) == 0) a.up = (req.ifr_flags & IFF_UP) != 0 && (req.ifr_flags & IFF_RUNNING) != 0;
    int type = 0;
    if (::ioctl(sock, SIOCGIFHWADDR, &req) == 0) type = req.ifr_hwaddr.sa_family;
    bool tun = !sysfs(a.name, "tun_flags").empty();
    if (type == ARPHRD_LOOPBACK) a.if_type = kIfTypeSoftwareLoopback;
    if (type == 65534) a.if_type = kIfTypeTunnel;
    // The kind stands where a driver's own description would (a WireGuard link reads
    // "wireguard tunnel"), so that what looks for other tunnels by their description sees it.
    std::string alias = sysfs(a.name, "ifalias");
    std::string kind = link_kind(a.name);
    if (!alias.empty()) {
      a.description = kind.empty() || names_kind(alias, kind) ? alias : alias + " (" + kind + ")";
    } else if (tun || is_tunnel_type(type)) {
      a.description = joined(kind, "tunnel");
    } else if (type == ARPHRD_LOOPBACK) {
      a.description = "loopback";
    } else {
      a.description = joined(kind, link_name("/sys/class/net/" + a.name + "/device/driver"));
    }
    out.push_back(std::move(a));
  }
  ::close(sock);
  if_freenameindex(names);
  std::sort(out.begin(), out.end(), [](const Adapter& x, const Adapter& y) { return x.if_index < y.if_index; });
  return out;
}

std::map<std::string, AdapterDriver> adapter_drivers() {
  std::map<std::string, AdapterDriver> out;
  auto adapters = list_adapters();
  if (!adapters) return out;
  for (const Adapter& a : *adapters) {
    AdapterDriver d;
    d.devtype = link_kind(a.name);
    d.driver = link_name("/sys/class/net/" + a.name + "/device/driver");
    std::string key = a.name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    out[key] = d;
  }
  return out;
}

std::vector<RouteRow> parse_proc_net_route(std::string_view text, const std::map<std::string, std::uint32_t>& index_of) {
  std::vector<RouteRow> rows;
  std::istringstream lines{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {
      header = false;
      continue;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    std::uint32_t d = 0, g = 0, fl = 0, m = 0;
    std::uint32_t met = 0;
    auto [end, ec] = std::from_chars(metric.data(), metric.data() + metric.size(), met);
    if (!hex_number(dest, d) || !hex_number(gateway, g) || !hex_number(flags, fl) || !hex_number(mask, m) ||
        ec != std::errc() || end != metric.data() + metric.size()) {
      continue;
    }
    RouteRow r;
    place_route(r, iface, fl, index_of);
    // The kernel prints the addresses as numbers in the machine's byte order of the bytes
    // in network order.
    r.destination = dotted(d);
    r.prefix_length = std::popcount(m);
    r.next_hop = dotted(g);
    r.metric = met;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::expected<std::vector<RouteRow>, IoError> ipv4_routes() {
  auto text = read_file_limited("/proc/net/route", kRouteTableLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_proc_net_route(*text, interface_indexes());
}

std::vector<RouteRow> parse_proc_net_ipv6_route(std::string_view text,
                                                const std::map<std::string, std::uint32_t>& index_of) {
  std::vector<RouteRow> rows;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // dest dest_len src src_len next_hop metric refcnt use flags device, numbers in hex
    std::istringstream f(line);
    std::string dest, dest_len, src, src_len, next_hop, metric, refcnt, use, flags, device;
    if (!(f >> dest >> dest_len >> src >> src_len >> next_hop >> metric >> refcnt >> use >> flags >> device)) continue;
    std::uint32_t length = 0, met = 0, fl = 0;
    RouteRow r;
    if (!ipv6_text(dest, r.destination) || !ipv6_text(next_hop, r.next_hop) || !hex_number(dest_len, length) ||
        length > 128 || !hex_number(metric, met) || !hex_number(flags, fl)) {
      continue;
    }
    // The local table's own addresses and the kernel's cached routes are not routes a user set.
    if ((fl & (kRtfLocal | kRtfCache)) != 0) continue;
    place_route(r, device, fl, index_of);
    r.prefix_length = static_cast<int>(length);
    r.metric = met;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::expected<std::vector<RouteRow>, IoError> ipv6_routes() {
  auto text = read_file_limited("/proc/net/ipv6_route", kRouteTableLimit);
  // A kernel without IPv6 has no such file: no IPv6 routes.
  if (!text && text.error().os_code() == ENOENT) return std::vector<RouteRow>{};
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_proc_net_ipv6_route(*text, interface_indexes());
}

}  // namespace tarvel::sys
