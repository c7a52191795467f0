#include "desktop/platform/port_owners.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace tarvel::platform {

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string ipv6_text(const std::array<std::uint8_t, 16>& a) {
  if (std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF) {
    return "::ffff:" + ipv4_text({a[12], a[13], a[14], a[15]});
  }
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  // The longest run of two or more zero groups becomes "::"; the first one on a tie.
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string process_name_of(const std::optional<std::string>& path) {
  if (!path) return std::string(kUnreadableProcess);
  // Split as text: the path is UTF-8, which std::filesystem on Windows would read in the
  // ANSI code page.
#ifdef _WIN32
  constexpr std::string_view separators = "\\/";
#else
  constexpr std::string_view separators = "/";
#endif
  std::size_t cut = path->find_last_of(separators);
  std::string name = cut == std::string::npos ? *path : path->substr(cut + 1);
  return name.empty() ? std::string(kUnreadableProcess) : name;
}

void sort_port_owners(std::vector<PortOwner>& owners) {
  std::stable_sort(owners.begin(), owners.end(), [](const PortOwner& x, const PortOwner& y) {
    return std::tie(x.port, x.pid, x.address) < std::tie(y.port, y.pid, y.address);
  });
}

AppError port_table_error(int code) {
  return AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, fmt::format("[Errno {}] 无法查询 TCP 端口", code)));
}

json::Array listening_ports(const std::vector<PortOwner>& owners) {
  json::Array listeners;
  for (const PortOwner& owner : owners) {
    listeners.push_back(json::Object{{"port", json::Value::u64(owner.port)},
                                     {"process", owner.process},
                                     {"pid", json::Value::u64(owner.pid)},
                                     {"address", owner.address}});
  }
  return listeners;
}

}  // namespace tarvel::platform
