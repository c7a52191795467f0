#include "desktop/platform/proc_net_tcp.h"

#include <array>
#include <bit>
#include <charconv>
#include <optional>

#include "desktop/platform/port_owners.h"

namespace tarvel::platform {

namespace {

constexpr std::string_view kListen = "0A";

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <typename T>
std::optional<T> parse_number(std::string_view s, int base) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as a number in the machine's own
// byte order; the bytes in memory are the address in network order.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> address_bytes(std::string_view hex) {
  if (hex.size() != N * 2) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t w = 0; w < N / 4; ++w) {
    auto word = parse_number<std::uint32_t>(hex.substr(w * 8, 8), 16);
    if (!word) return std::nullopt;
    for (std::size_t b = 0; b < 4; ++b) {
      std::size_t shift = std::endian::native == std::endian::little ? 8 * b : 8 * (3 - b);
      bytes[w * 4 + b] = static_cast<std::uint8_t>(*word >> shift);
    }
  }
  return bytes;
}

std::optional<std::string> address_text(std::string_view hex) {
  if (auto v4 = address_bytes<4>(hex)) return ipv4_text(*v4);
  if (auto v6 = address_bytes<16>(hex)) return ipv6_text(*v6);
  return std::nullopt;
}

}  // namespace

std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view text) {
  std::vector<ListeningSocket> sockets;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    auto f = fields_of(line);
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':' || f[3] != kListen) continue;
    std::size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    auto address = address_text(f[1].substr(0, colon));
    auto port = parse_number<std::uint16_t>(f[1].substr(colon + 1), 16);
    auto inode = parse_number<std::uint64_t>(f[9], 10);
    if (!address || !port || !inode) continue;
    sockets.push_back({std::move(*address), *port, *inode});
  }
  return sockets;
}

}  // namespace tarvel::platform
