/*
 * Decides whether a process is Claude, and supplies the value handling for its TCP connections:
 * equality, hashing, address parsing and address classes. Classification goes from cheap to
 * costly, from the name and path to the process arguments and finally to a resolved script path.
 * The address functions share `in_prefix`, which never matches across families, so an IPv4 address
 * wrapped in IPv6 should go through `parse_ip_text` first.
 */
#include "desktop/checks/process_tcp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace tarvel::checks {
namespace {

// Needs a separator on both sides, so it matches a directory on the way to the file and not a last
// component of that name.
const text::Regex& directory_pattern() {
  static const text::Regex pattern = text::Regex::must(R"([/\\](claude|claude-code|claude-3p)[/\\])",
                                                       text::RegexFlags{.case_insensitive = true});
  return pattern;
}

// Anchored at the end: the script itself must be the package's entry file, not merely lie
// somewhere below the package.
const text::Regex& script_pattern() {
  static const text::Regex pattern = text::Regex::must(
      R"([/\\]@anthropic-ai[/\\]claude-code[/\\](?:cli\.js|bin[/\\]claude(?:\.exe)?)$)",
      text::RegexFlags{.case_insensitive = true});
  return pattern;
}

// Expects a name already in lower case; the list is lowered once on first use to match.
bool is_claude_name(std::string_view lower) {
  static const std::vector<std::string> claude_process_names = [] {
    std::vector<std::string> out;
    for (std::string_view n : {"Claude.exe", "ClaudeSetup.exe", "Claude Setup.exe", "claude"}) out.push_back(text::to_lower(n));
    return out;
  }();
  return std::find(claude_process_names.begin(), claude_process_names.end(), lower) != claude_process_names.end();
}

bool in_prefix(const text::IpAddress& address, std::string_view prefix_text, int bits) {
  auto prefix = text::parse_ip_address(prefix_text);
  if (!prefix || prefix->v6 != address.v6) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits are counted from the most significant one: bit 9 of the address is byte 1, bit 6.
    // `bits` must not exceed the width of the family.
    int byte = i / 8, bit = 7 - i % 8;
    if (((address.bytes[byte] >> bit) & 1) != ((prefix->bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

// Two missing addresses are equal, while a missing one never equals a present one.
bool operator==(const ProcessTcpConnection& a, const ProcessTcpConnection& b) {
  auto same = [](const std::optional<text::IpAddress>& x, const std::optional<text::IpAddress>& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x || same_ip(*x, *y);
  };
  return a.pid == b.pid && a.local_port == b.local_port && a.remote_port == b.remote_port &&
         same(a.local_address, b.local_address) && same(a.remote_address, b.remote_address);
}

std::size_t ProcessTcpConnectionHash::operator()(const ProcessTcpConnection& c) const {
  // The ports take the low 32 bits and the pid sits above them, so the three values do not
  // overlap.
  std::size_t h = std::hash<std::uint64_t>()((std::uint64_t{c.pid} << 32) | (std::uint64_t{c.local_port} << 16) |
                                             c.remote_port);
  for (const auto* address : {&c.local_address, &c.remote_address}) {
    if (!*address) continue;
    // Hashes just the bytes that `same_ip` compares, so that equal connections get equal hashes
    // whatever the unused bytes hold.
    for (int i = 0; i < (*address)->bit_length() / 8; ++i) h = h * 131 + (*address)->bytes[i];
  }
  return h;
}

bool same_ip(const text::IpAddress& a, const text::IpAddress& b) {
  // Compares 4 or 16 bytes depending on the family; the rest of the array is ignored for IPv4.
  return a.v6 == b.v6 && std::equal(a.bytes.begin(), a.bytes.begin() + a.bit_length() / 8, b.bytes.begin());
}

// Tries the reported name, then the last path component, then the directories, so a process with
// an unhelpful name can still be known by its location.
bool is_claude_process_name(std::string_view name, std::string_view path) {
  if (is_claude_name(text::to_lower(name))) return true;
  std::size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (is_claude_name(text::to_lower(last))) return true;
  return directory_pattern().contains_match(path);
}

ProcessMatch classify_claude_process(const ProcessEntry& entry, const ArgumentsReader& arguments,
                                     const ProcessAlive& alive, const ProcessPathResolver& resolve) {
  std::string lower = text::to_lower(entry.name);
  if (is_claude_process_name(lower, entry.path)) return ProcessMatch::yes;
  // Only a Node or Bun process can be running the script version, so for others the arguments are
  // never read.
  if (lower != "node" && lower != "bun" && lower != "node.exe" && lower != "bun.exe") return ProcessMatch::no;
  std::optional<std::vector<std::string>> args = arguments(entry.pid);
  // Unreadable arguments of a live process leave the question open; if the process has exited
  // meanwhile, the answer is a plain no.
  if (!args) return alive(entry.pid) ? ProcessMatch::undetermined : ProcessMatch::no;
  if (args->size() < 2) return ProcessMatch::no;
  // Argument 0 is the runtime itself, so the script is looked for in argument 1.
  const std::string& script = (*args)[1];
  if (script_pattern().contains_match(script)) return ProcessMatch::yes;
  if (!resolve) return ProcessMatch::no;
  // Gives a script whose written path does not match a second chance under its resolved path.
  std::optional<std::string> resolved = resolve(entry.pid, script);
  return resolved && script_pattern().contains_match(*resolved) ? ProcessMatch::yes : ProcessMatch::no;
}

ProcessMatch classify_claude_process(const ProcessEntry& entry) {
  return classify_claude_process(entry, read_process_arguments, process_exists, resolve_process_path);
}

std::string_view sample_status_name(ProcessTcpSample::Status status) {
  switch (status) {
    case ProcessTcpSample::Status::complete:
      return "complete";
    case ProcessTcpSample::Status::incomplete:
      return "incomplete";
    case ProcessTcpSample::Status::failed:
      return "failed";
  }
  // Reached only for a value outside the enumeration.
  return "failed";
}

std::optional<text::IpAddress> parse_ip_text(std::string_view text) {
  // Drops an IPv6 zone, so "fe80::1%en0" is read as "fe80::1". Without a percent sign `find`
  // returns `npos` and the text stays whole.
  text = text.substr(0, text.find('%'));
  auto address = text::parse_ip_address(text);
  if (!address) return std::nullopt;
  // An IPv4-mapped address is reduced to its last four bytes, so both spellings of one peer
  // compare equal.
  if (address->v6 && address->is_v4_mapped()) {
    text::IpAddress v4;
    std::copy(address->bytes.begin() + 12, address->bytes.end(), v4.bytes.begin());
    return v4;
  }
  return address;
}

std::int64_t json_int_or_zero(const json::Value* value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (value == nullptr) return 0;
  switch (value->kind()) {
    case json::Kind::Bool:
      return value->as_bool() ? 1 : 0;
    case json::Kind::U64:
      // Values too large for the signed type are held at its maximum.
      return value->as_u64() > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value->as_u64());
    case json::Kind::I64:
      return value->as_i64();
    case json::Kind::Double: {
      double d = value->as_double();
      if (std::isnan(d)) return 0;
      d = std::trunc(d);
      // 2^63 is exact as a double but one too large for the result, hence `>=` here, while -2^63
      // still fits and the next test uses `<`. Casting a value outside the range would be
      // undefined.
      if (d >= 9223372036854775808.0) return kMax;
      if (d < -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(d);
    }
    case json::Kind::String: {
      std::string_view s = text::trim_space(value->as_string());
      std::string_view digits = s;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
      }
      // `from_chars` accepts a minus but no plus. The digit test above guarantees that `s` is not
      // empty.
      if (s[0] == '+') s.remove_prefix(1);
      std::int64_t out = 0;
      auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
      // Digits that overflow give 0 here, unlike the numeric kinds, which stop at the limit.
      if (error != std::errc() || end != s.data() + s.size()) return 0;
      return out;
    }
    default:
      return 0;
  }
}

// Tells by prefix tables whether an address lies outside the special-purpose ranges. Multicast is
// not in the tables and comes out as true, so that question belongs to `is_multicast_ip`.
bool is_public_ip(const text::IpAddress& address) {
  if (!address.v6) {
    static constexpr std::pair<std::string_view, int> kPrivate[] = {
        {"0.0.0.0", 8},      {"10.0.0.0", 8},     {"100.64.0.0", 10},   {"127.0.0.0", 8},      {"169.254.0.0", 16},
        {"172.16.0.0", 12},  {"192.0.0.0", 29},   {"192.0.0.170", 31},  {"192.0.2.0", 24},     {"192.168.0.0", 16},
        {"198.18.0.0", 15},  {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"240.0.0.0", 4}};
    return std::none_of(std::begin(kPrivate), std::end(kPrivate),
                        [&](const auto& p) { return in_prefix(address, p.first, p.second); });
  }
  static constexpr std::pair<std::string_view, int> kSpecial[] = {
      {"::1", 128},   {"::", 128},       {"::ffff:0:0", 96}, {"64:ff9b:1::", 48}, {"100::", 64}, {"2001::", 23},
      {"2001:db8::", 32}, {"2002::", 16}, {"3fff::", 20},     {"fc00::", 7},       {"fe80::", 10}};
  // Blocks that count as public although they lie inside a special one: 2001:20::/28 falls within
  // 2001::/23 and is let through here.
  static constexpr std::pair<std::string_view, int> kExceptions[] = {
      {"2001:1::1", 128}, {"2001:1::2", 128}, {"2001:3::", 32}, {"2001:4:112::", 48}, {"2001:20::", 28}, {"2001:30::", 28}};
  bool special = std::any_of(std::begin(kSpecial), std::end(kSpecial),
                             [&](const auto& p) { return in_prefix(address, p.first, p.second); });
  if (!special) return true;
  return std::any_of(std::begin(kExceptions), std::end(kExceptions),
                     [&](const auto& p) { return in_prefix(address, p.first, p.second); });
}

bool is_multicast_ip(const text::IpAddress& address) {
  // The IPv4 test keeps the top four bits, 1110, which covers first bytes 224 to 239.
  return address.v6 ? address.bytes[0] == 0xff : (address.bytes[0] & 0xf0) == 0xe0;
}

bool is_loopback_ip(const text::IpAddress& address) {
  // IPv4 loopback is the whole 127 block, IPv6 loopback a single address.
  return address.v6 ? in_prefix(address, "::1", 128) : address.bytes[0] == 127;
}

}  // namespace tarvel::checks
