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

bool is_tunnel_type(int type) {
  return type == 65534 || type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT ||
         type == ARPHRD_IPGRE || type == 823;
}

std::string dotted(std::uint32_t network_order) {
  in_addr a{network_order};
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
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
    std::string alias = sysfs(a.name, "ifalias");
    if (!alias.empty()) {
      a.description = alias;
    } else if (tun || is_tunnel_type(type)) {
      a.description = "tunnel";
    } else if (type == ARPHRD_LOOPBACK) {
      a.description = "loopback";
    } else {
      a.description = link_name("/sys/class/net/" + a.name + "/device/driver");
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
    std::istringstream uevent(sysfs(a.name, "uevent"));
    std::string line;
    while (std::getline(uevent, line)) {
      if (line.starts_with("DEVTYPE=")) d.devtype = line.substr(8);
    }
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
    auto hex = [](const std::string& s, std::uint32_t& out) {
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
      return ec == std::errc() && end == s.data() + s.size();
    };
    std::uint32_t d = 0, g = 0, fl = 0, m = 0;
    std::uint32_t met = 0;
    auto [end, ec] = std::from_chars(metric.data(), metric.data() + metric.size(), met);
    if (!hex(dest, d) || !hex(gateway, g) || !hex(flags, fl) || !hex(mask, m) || ec != std::errc()) continue;
    auto it = index_of.find(iface);
    RouteRow r;
    r.if_index = it == index_of.end() ? 0 : it->second;
    // The kernel prints the addresses as numbers in the machine's byte order of the bytes
    // in network order.
    r.destination = dotted(d);
    r.prefix_length = std::popcount(m);
    r.next_hop = dotted(g);
    r.metric = met;
    r.type = (fl & kRtfUp) == 0 || (fl & kRtfReject) != 0 ? kRouteInvalid
             : (fl & kRtfGateway) != 0                       ? kRouteIndirect
                                                              : kRouteDirect;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::expected<std::vector<RouteRow>, IoError> ipv4_routes() {
  auto table = read_whole_file("/proc/net/route");
  if (!table) return std::unexpected(table.error());
  std::map<std::string, std::uint32_t> index_of;
  if (auto adapters = list_adapters()) {
    for (const Adapter& a : *adapters) index_of[a.name] = a.if_index;
  }
  return parse_proc_net_route(*table, index_of);
}

}  // namespace tarvel::sys
