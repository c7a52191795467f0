/*
 * Parses IPv4 and IPv6 text into bytes in network order and writes them back in compressed form.
 * parse_ip_address looks for the first telling character to choose between the two parsers, and
 * splits off an IPv6 zone before parsing. parse_ip_prefix builds on it and adds the length.
 * Writing goes through IpAddress::text, whose flag decides how IPv4-mapped addresses look.
 */
#include "common/text/ip_address.h"

#include <fmt/format.h>

namespace tarvel::text {

namespace {

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t field = 0;
  std::size_t i = 0;
  for (;;) {
    // Reached with four fields only after a further dot, so "1.2.3.4." and "1.2.3.4.5" both end
    // here.
    if (field == 4) return std::nullopt;
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // The digit limit is checked as each digit is read, so value stays small however long the
      // run is.
      if (i - start >= 3 || value > 255) return std::nullopt;
      ++i;
    }
    std::size_t digits = i - start;
    // "0" alone is a field, while "01" is refused, as is the empty field in "1..2.3".
    if (digits == 0 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[field++] = static_cast<std::uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (field != 4) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills the bytes from the left and notes in ellipsis the byte offset at which "::" stood, or -1.
// The gap is opened at the end, once it is known how many bytes the text supplied.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view s) {
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    while (off < s.size()) {
      int h = hex_value(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<unsigned>(h);
      ++off;
      if (off > 4) return std::nullopt;
    }
    if (off == 0) return std::nullopt;
    // An embedded IPv4 address takes the last four bytes.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted part has to follow exactly six groups, or 12 bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      // Reads from the start of the group: the digits scanned above as hex are the first decimal
      // field.
      auto v4 = parse_v4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[i + k] = (*v4)[k];
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    if (s.size() == 1) return std::nullopt;  // a trailing single colon
    s.remove_prefix(1);
    // At least one character is left here, because a single trailing colon was refused above.
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left after 16 bytes means too many groups, as in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    std::size_t n = 16 - i;
    // Moves the bytes after "::" to the end, last one first, so that none is overwritten before it
    // is copied. For "1::2", i is 4 and ellipsis 2: n is 12, bytes 2 and 3 go to 14 and 15, and
    // the loop below clears 2 to 13.
    for (int j = static_cast<int>(i) - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (std::size_t j = static_cast<std::size_t>(ellipsis); j < static_cast<std::size_t>(ellipsis) + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group of zeros
  }
  return ip;
}

}  // namespace

bool IpAddress::is_v4_mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

std::string IpAddress::to_string() const { return text(true); }

// Gives ::ffff:102:304 for the address that to_string writes as ::ffff:1.2.3.4.
std::string IpAddress::to_python_string() const { return text(false); }

std::string IpAddress::text(bool mapped_dotted) const {
  if (!v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::string out;
  if (mapped_dotted && is_v4_mapped()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  } else {
    unsigned groups[8];
    for (int g = 0; g < 8; ++g) groups[g] = (unsigned{bytes[2 * g]} << 8) | bytes[2 * g + 1];
    // The longest run of two or more zero groups becomes "::", the first of equal runs.
    int best = -1, best_len = 0;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int start = g;
      while (g < 8 && groups[g] == 0) ++g;
      if (g - start > best_len && g - start >= 2) {
        best = start;
        best_len = g - start;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == best) {
        out += "::";
        // One less than the run, as the loop's own ++g takes the last step.
        g += best_len - 1;
        continue;
      }
      // No colon is added after "::", which already ends in one: 2001:db8::1, not 2001:db8:::1.
      if (!out.empty() && out.back() != ':') out.push_back(':');
      out += fmt::format("{:x}", groups[g]);
    }
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

IpPrefix IpPrefix::masked() const {
  IpPrefix p = *this;
  int total = address.bit_length();
  for (int bit = bits; bit < total; ++bit) p.address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return p;
}

std::string IpPrefix::to_string() const { return fmt::format("{}/{}", address.to_string(), bits); }

std::optional<IpAddress> parse_ip_address(std::string_view s) {
  for (char c : s) {
    if (c == '%') return std::nullopt;  // a zone without an address
    if (c == ':') {
      IpAddress a;
      a.v6 = true;
      std::size_t pct = s.find('%');
      std::string_view body = s;
      if (pct != std::string_view::npos) {
        // "fe80::1%" has an empty zone and is refused.
        if (pct + 1 == s.size()) return std::nullopt;
        a.zone = std::string(s.substr(pct + 1));
        body = s.substr(0, pct);
      }
      auto b = parse_v6(body);
      if (!b) return std::nullopt;
      a.bytes = *b;
      return a;
    }
    if (c == '.') {
      auto b = parse_v4(s);
      if (!b) return std::nullopt;
      IpAddress a;
      for (int k = 0; k < 4; ++k) a.bytes[k] = (*b)[k];
      return a;
    }
  }
  return std::nullopt;
}

std::optional<IpPrefix> parse_ip_prefix(std::string_view s) {
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse_ip_address(s.substr(0, slash));
  if (!addr || !addr->zone.empty()) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  // At most three digits get through, so n cannot overflow below.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > addr->bit_length()) return std::nullopt;
  return IpPrefix{std::move(*addr), n};
}

}  // namespace tarvel::text
