// IP addresses and prefixes in text: strict parsing (IPv4 dotted decimal without leading
// zeros, IPv6 with an optional zone on single addresses) and the RFC 5952 text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::text {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first four
  std::string zone;                      // IPv6 only

  bool is_v4_mapped() const;
  int bit_length() const { return v6 ? 128 : 32; }
  // Dotted IPv4; IPv6 in RFC 5952 form, IPv4-mapped ones as ::ffff: and dotted; zone after "%".
  std::string to_string() const;
  // As Python's ipaddress module writes it: the same, but IPv4-mapped ones in hex groups.
  std::string to_python_string() const;

 private:
  std::string text(bool mapped_dotted) const;
};

struct IpPrefix {
  IpAddress address;  // never with a zone
  int bits = 0;

  // The prefix with its host bits cleared.
  IpPrefix masked() const;
  std::string to_string() const;
  // As Python's ipaddress module writes it: the same, but IPv4-mapped ones in hex groups.
  std::string to_python_string() const;

 private:
  std::string text(bool mapped_dotted) const;
};

std::optional<IpAddress> parse_ip_address(std::string_view text);
// "address/length"; the length is decimal without sign or leading zeros; no zone.
std::optional<IpPrefix> parse_ip_prefix(std::string_view text);

}  // namespace tarvel::text
