/*
 * Reads IP addresses from text or JSON, decides by prefix tables whether they are public, and
 * checks the answers of outside services. check_public_ip_value runs the whole path: strict
 * parsing, the table lookup, a separate multicast test, then the canonical text. Country codes are
 * normalised and looked up in the settings catalog. A refused answer comes back as a ProbeError
 * with a fixed message.
 */
#include "desktop/checks/exit/address_checks.h"

#include <array>
#include <cstdint>

#include "common/text/unicode.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::checks {

namespace {

struct Range {
  std::array<std::uint8_t, 16> bytes;
  int bits;
};

bool in_range(const text::IpAddress& a, const Range& r) {
  for (int bit = 0; bit < r.bits; ++bit) {
    int byte = bit / 8;
    int mask = 0x80 >> (bit % 8);
    if ((a.bytes[byte] & mask) != (r.bytes[byte] & mask)) return false;
  }
  return true;
}

constexpr Range v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  return {{a, b, c, d}, bits};
}

// Sets groups 0, 1, 2 and 7 and leaves the others zero; a prefix that needs another group cannot
// be written with it.
constexpr Range v6(std::uint16_t g0, std::uint16_t g1, std::uint16_t g2, std::uint16_t g7, int bits) {
  Range r{{}, bits};
  r.bytes[0] = static_cast<std::uint8_t>(g0 >> 8);
  r.bytes[1] = static_cast<std::uint8_t>(g0);
  r.bytes[2] = static_cast<std::uint8_t>(g1 >> 8);
  r.bytes[3] = static_cast<std::uint8_t>(g1);
  r.bytes[4] = static_cast<std::uint8_t>(g2 >> 8);
  r.bytes[5] = static_cast<std::uint8_t>(g2);
  r.bytes[14] = static_cast<std::uint8_t>(g7 >> 8);
  r.bytes[15] = static_cast<std::uint8_t>(g7);
  return r;
}

constexpr Range kV4Special[] = {
    v4(0, 0, 0, 0, 8),       v4(10, 0, 0, 0, 8),     v4(100, 64, 0, 0, 10),   v4(127, 0, 0, 0, 8),
    v4(169, 254, 0, 0, 16),  v4(172, 16, 0, 0, 12),  v4(192, 0, 0, 0, 29),    v4(192, 0, 0, 170, 31),
    v4(192, 0, 2, 0, 24),    v4(192, 168, 0, 0, 16), v4(198, 18, 0, 0, 15),   v4(198, 51, 100, 0, 24),
    v4(203, 0, 113, 0, 24),  v4(240, 0, 0, 0, 4),
};

// These are exceptions inside 2001::/23 of kV6Special, so they work only if they are looked up
// first.
constexpr Range kV6Public[] = {
    v6(0x2001, 0x1, 0, 0x1, 128), v6(0x2001, 0x1, 0, 0x2, 128), v6(0x2001, 0x3, 0, 0, 32),
    v6(0x2001, 0x4, 0x112, 0, 48), v6(0x2001, 0x20, 0, 0, 28),   v6(0x2001, 0x30, 0, 0, 28),
};

// Built by hand because v6() cannot reach bytes 10 and 11.
Range v4_mapped() {
  Range r{{}, 96};
  r.bytes[10] = 0xff;
  r.bytes[11] = 0xff;
  return r;
}

const Range kV6Special[] = {
    v6(0, 0, 0, 1, 128),          v6(0, 0, 0, 0, 128),         v4_mapped(),
    v6(0x64, 0xff9b, 0x1, 0, 48), v6(0x100, 0, 0, 0, 64),      v6(0x2001, 0, 0, 0, 23),
    v6(0x2001, 0xdb8, 0, 0, 32),  v6(0x2002, 0, 0, 0, 16),     v6(0x3fff, 0, 0, 0, 20),
    v6(0xfc00, 0, 0, 0, 7),       v6(0xfe80, 0, 0, 0, 10),
};

}  // namespace

std::optional<text::IpAddress> read_ip_text(std::string_view input) {
  // The shared reader accepts a zone after "%"; an answer never carries one.
  if (input.find('%') != std::string_view::npos) return std::nullopt;
  auto address = text::parse_ip_address(input);
  if (!address || !address->zone.empty()) return std::nullopt;
  return address;
}

std::optional<text::IpAddress> read_ip_value(const json::Value& value) {
  if (value.is_string()) return read_ip_text(value.as_string());
  std::uint64_t number = 0;
  if (value.is_u64()) {
    number = value.as_u64();
  } else if (value.is_i64() && value.as_i64() >= 0) {
    number = static_cast<std::uint64_t>(value.as_i64());
  } else {
    return std::nullopt;
  }
  text::IpAddress out;
  if (number < (std::uint64_t{1} << 32)) {
    // The highest byte comes first: 3232235777 is 0xC0A80101 and gives 192.168.1.1.
    for (int i = 0; i < 4; ++i) out.bytes[i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
  } else {
    out.v6 = true;
    // A 64-bit number fills just the lower half of the address; the upper eight bytes stay zero.
    for (int i = 0; i < 8; ++i) out.bytes[8 + i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  }
  return out;
}

std::string canonical_ip_text(const text::IpAddress& address) { return address.to_string(); }

bool is_global_ip(const text::IpAddress& address) {
  if (!address.v6) {
    for (const Range& r : kV4Special) {
      if (in_range(address, r)) return false;
    }
    return true;
  }
  // The exceptions must win over the wider special ranges, so this loop has to stay ahead of the
  // next.
  for (const Range& r : kV6Public) {
    if (in_range(address, r)) return true;
  }
  for (const Range& r : kV6Special) {
    if (in_range(address, r)) return false;
  }
  return true;
}

std::expected<std::string, ProbeError> check_public_ip_value(std::string_view text) {
  auto refused = [] { return std::unexpected(ProbeError::message("未返回有效公网 IP")); };
  auto address = read_ip_text(text);
  if (!address || !is_global_ip(*address)) return refused();
  // The tables do not list multicast, so it would pass as public. IPv4 from 240 upwards has
  // already been refused by the tables.
  bool multicast = address->v6 ? address->bytes[0] == 0xff : (address->bytes[0] >= 224 && address->bytes[0] <= 239);
  if (multicast) return refused();
  return canonical_ip_text(*address);
}

std::expected<std::string, ProbeError> check_country_code_value(std::optional<std::string_view> input) {
  auto refused = [] { return std::unexpected(ProbeError::message("未返回有效地区码")); };
  if (!input) return refused();
  std::string code(text::trim_space(*input));
  if (code.empty()) return refused();
  // Only ASCII letters are raised, whatever the locale; other bytes stay as they are and then fail
  // the lookup, which also settles the length.
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!settings::chrome_probe_countries().contains(code)) return refused();
  return code;
}

}  // namespace tarvel::checks
