/*
 * Reads the machine's interfaces and IPv4 routes from getifaddrs, sysfs and procfs. For
 * interfaces, addresses and flags are first gathered by name, then joined with the directories
 * under kClassNet and sorted by index. Routes come from the kernel's text table, one per row. The
 * small readers at the top turn a missing file or bad number into an empty string or 0, so
 * optional attributes need no error handling of their own.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/sys/net_interfaces.h"

namespace tarvel::sys {

namespace {

const std::filesystem::path kClassNet = "/sys/class/net";

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Finds the line "key=value" and returns the value. The check for '=' right after the key keeps a
// longer key with the same beginning from matching.
std::string uevent_value(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

// Returns 0 for text that does not start with a number, including the empty text of a missing
// file. Base 16 accepts an optional 0x, which the sysfs flags file carries.
std::uint32_t number(const std::string& text, int base = 10) {
  try {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, base));
  } catch (...) {
    return 0;
  }
}

bool tunnel_link_type(std::uint32_t type) {
  // none (tun), IP-in-IP, IPv6-in-IPv4, GRE, IP6-in-IP6 tunnels, and raw IP.
  for (std::uint32_t t : {65534u, 768u, 769u, 776u, 778u, 823u}) {
    if (type == t) return true;
  }
  return false;
}

constexpr std::uint32_t kLinkLoopback = 772;

}  // namespace

std::string ipv4_text(std::uint32_t a) {
  // Expects host order: 0xC0000201 gives 192.0.2.1.
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::expected<std::vector<NetInterface>, IoError> list_net_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(IoError::last_os_error());
  std::map<std::string, std::vector<std::string>> addresses;
  std::map<std::string, unsigned> flags;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs gives several entries per interface, one for each address, so their flags are
    // merged under the name.
    flags[a->ifa_name] |= a->ifa_flags;
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      addresses[a->ifa_name].push_back(ipv4_text(ntohl(in->sin_addr.s_addr)));
    }
  }
  ::freeifaddrs(list);

  std::vector<NetInterface> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kClassNet, ec)) {
    NetInterface n;
    n.name = entry.path().filename().string();
    std::filesystem::path dir = entry.path();
    n.index = number(first_line(dir / "ifindex"));
    // Real indexes start at 1, so 0 means there is no readable ifindex and the entry is not an
    // interface.
    if (n.index == 0) continue;
    // sysfs is the fallback for a name getifaddrs did not list, for example one that appeared
    // between the two reads.
    unsigned f = flags.count(n.name) ? flags[n.name] : number(first_line(dir / "flags"), 16);
    // Reading carrier fails while the interface is down; the line is then empty and counts as no
    // carrier.
    n.up = (f & IFF_UP) != 0 && first_line(dir / "carrier") == "1";
    std::uint32_t link_type = number(first_line(dir / "type"));
    std::error_code missing;  // most of these files are optional
    bool tun = std::filesystem::exists(dir / "tun_flags", missing);
    // The link points to the driver's directory, whose last component is the driver name. Virtual
    // devices usually have no such link.
    n.driver = std::filesystem::read_symlink(dir / "device" / "driver", missing).filename().string();
    if (missing) n.driver.clear();
    n.devtype = uevent_value(dir / "uevent", "DEVTYPE");
    std::string alias = first_line(dir / "ifalias");
    // The order matters: an alias wins over the link type, and the driver name is used only when
    // neither applies.
    if (!alias.empty()) {
      n.description = alias;
    } else if (tun || tunnel_link_type(link_type)) {
      n.description = "tunnel";
    } else if (link_type == kLinkLoopback) {
      n.description = "loopback";
    } else {
      n.description = n.driver;
    }
    // Only link type 65534 changes the type to tunnel. The other tunnel types, such as 776, get
    // the description "tunnel" but keep kInterfaceTypeOther.
    if (link_type == 65534) n.interface_type = kInterfaceTypeTunnel;
    if (link_type == kLinkLoopback) n.interface_type = kInterfaceTypeLoopback;
    n.ipv4_addresses = addresses[n.name];
    out.push_back(std::move(n));
  }
  // Set when the directory could not be opened; the loop above then had nothing to visit.
  if (ec) return std::unexpected(IoError::os(ec.value()));
  std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

std::expected<std::vector<Ipv4Route>, IoError> read_ipv4_routes() {
  std::ifstream in("/proc/net/route");
  if (!in) return std::unexpected(IoError::last_os_error());
  std::vector<Ipv4Route> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    // The mask is the eighth column, so the row is read up to there and the rest ignored. A row
    // with fewer columns is skipped.
    if (!(row >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    Ipv4Route r;
    r.interface_name = iface;
    // The kernel writes the addresses as the bytes in memory, that is in network order.
    r.destination = ntohl(number(dest, 16));
    r.gateway = ntohl(number(gateway, 16));
    r.mask = ntohl(number(mask, 16));
    r.metric = number(metric);
    std::uint32_t f = number(flags, 16);
    constexpr std::uint32_t kUp = 0x0001, kGateway = 0x0002, kReject = 0x0200;
    // Not up or rejecting is tested before the gateway flag: 0x0003 gives 4, 0x0001 gives 3, and
    // 0x0203 gives 2 although it names a gateway.
    r.type = ((f & kUp) == 0 || (f & kReject) != 0) ? 2 : ((f & kGateway) != 0 ? 4 : 3);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarvel::sys

#include <sys/socket.h>
#include <unistd.h>

namespace tarvel::sys {

std::optional<std::string> local_ipv4_toward(const std::string& address, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // connect on a datagram socket only selects the route and source address; getsockname reads back
  // the choice.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    out = ipv4_text(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return out;
}

}  // namespace tarvel::sys
