#include "desktop/import/url_split.h"

#include <fmt/format.h>

#include "common/text/ip_address.h"
#include "common/text/normalize.h"
#include "common/text/unicode.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::imports {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view after_last_at(std::string_view netloc) {
  std::size_t at = netloc.rfind('@');
  return at == std::string_view::npos ? netloc : netloc.substr(at + 1);
}

// The host between double quotes, with the escapes of the "does not appear" message.
std::string quoted_host(std::string_view host) {
  std::string out = "\"";
  for (std::size_t i = 0; i < host.size();) {
    text::CodePoint cp = text::decode_utf8(host, i);
    if (cp.value == '"' || cp.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp.value));
    } else if (cp.value == 0) {
      out += "\\0";
    } else if (cp.value == ' ' || (cp.value > 0x20 && text::is_printable(cp.value))) {
      text::append_utf8(out, cp.value);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
    }
    i += cp.length;
  }
  out.push_back('"');
  return out;
}

bool plain_ipv6(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return false;
  auto address = text::parse_ip_address(text);
  return address && address->v6;
}

bool plain_ipv4(std::string_view text) {
  if (text.size() > 15) return false;
  auto address = text::parse_ip_address(text);
  return address && !address->v6;
}

std::expected<void, std::string> check_bracketed_host(std::string_view host) {
  if (!host.empty() && host.front() == 'v') {
    std::size_t i = 1;
    while (i < host.size() && hex_digit(host[i])) ++i;
    bool valid = i > 1 && i < host.size() && host[i] == '.' && i + 1 < host.size();
    if (!valid) return std::unexpected(std::string("IPvFuture address is invalid"));
    return {};
  }
  std::string not_ip = quoted_host(host) + " does not appear to be an IPv4 or IPv6 address";
  std::size_t percent = host.find('%');
  if (percent != std::string_view::npos) {
    std::string_view zone = host.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos || !plain_ipv6(host.substr(0, percent))) {
      return std::unexpected(not_ip);
    }
    return {};
  }
  if (plain_ipv6(host)) return {};
  if (plain_ipv4(host)) return std::unexpected(std::string("An IPv4 address cannot be in brackets"));
  return std::unexpected(not_ip);
}

std::expected<void, std::string> check_netloc_brackets(std::string_view netloc) {
  bool open = netloc.find('[') != std::string_view::npos;
  bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return std::unexpected(std::string("Invalid IPv6 URL"));
  if (!open) return {};
  std::string_view host_port = after_last_at(netloc);
  std::string_view host;
  std::size_t bracket = host_port.find('[');
  if (bracket != std::string_view::npos) {
    if (bracket != 0) return std::unexpected(std::string("Invalid IPv6 URL"));
    std::size_t end = host_port.find(']', 1);
    host = host_port.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    std::string_view rest = end == std::string_view::npos ? std::string_view{} : host_port.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return std::unexpected(std::string("Invalid IPv6 URL"));
  } else {
    host = host_port.substr(0, host_port.find(':'));
  }
  return check_bracketed_host(host);
}

std::expected<void, std::string> check_netloc_normalisation(std::string_view netloc) {
  if (netloc.empty() || text::is_ascii(netloc)) return {};
  std::string stripped;
  for (char c : netloc) {
    if (c != '@' && c != ':' && c != '#' && c != '?') stripped.push_back(c);
  }
  std::string normal = text::nfkc(stripped);
  if (normal == stripped) return {};
  if (normal.find_first_of("/?#@:") != std::string::npos) {
    return std::unexpected(fmt::format("netloc '{}' contains invalid characters under NFKC normalization", netloc));
  }
  return {};
}

}  // namespace

std::expected<SplitUrl, std::string> url_split(std::string_view input) {
  std::size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  std::string cleaned;
  for (char c : input.substr(start)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::string_view rest = cleaned;
  SplitUrl out;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon >= 1 && ascii_letter(rest[0])) {
    bool scheme_chars = true;
    for (char c : rest.substr(0, colon)) {
      if (!ascii_letter(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') scheme_chars = false;
    }
    if (scheme_chars) {
      out.scheme = text::ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    out.netloc = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto checked = check_netloc_brackets(out.netloc); !checked) return std::unexpected(checked.error());
  }
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    out.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  out.path = std::string(rest);
  if (auto checked = check_netloc_normalisation(out.netloc); !checked) return std::unexpected(checked.error());
  return out;
}

std::pair<std::string, std::optional<std::string>> url_host_and_port(std::string_view netloc) {
  std::string_view host_port = after_last_at(netloc);
  std::string_view host;
  std::string_view port;
  std::size_t bracket = host_port.find('[');
  if (bracket != std::string_view::npos) {
    std::size_t end = host_port.find(']', bracket + 1);
    if (end == std::string_view::npos) {
      host = host_port.substr(bracket + 1);
    } else {
      host = host_port.substr(bracket + 1, end - bracket - 1);
      std::string_view after = host_port.substr(end + 1);
      if (std::size_t c = after.find(':'); c != std::string_view::npos) port = after.substr(c + 1);
    }
  } else {
    std::size_t c = host_port.find(':');
    host = host_port.substr(0, c);
    if (c != std::string_view::npos) port = host_port.substr(c + 1);
  }
  std::optional<std::string> port_text;
  if (!port.empty()) port_text = std::string(port);
  return {std::string(host), std::move(port_text)};
}

std::optional<std::string> url_hostname(std::string_view netloc) {
  std::string host = url_host_and_port(netloc).first;
  if (host.empty()) return std::nullopt;
  std::size_t percent = host.find('%');
  if (percent == std::string::npos) return settings::full_lowercase(host);
  return settings::full_lowercase(std::string_view(host).substr(0, percent)) + host.substr(percent);
}

std::expected<std::string, std::string> validate_subscription_url(std::string_view text) {
  auto split = url_split(text);
  if (!split || (split->scheme != "http" && split->scheme != "https")) {
    return std::unexpected(std::string(kInvalidSubscriptionUrl));
  }
  auto host = url_hostname(split->netloc);
  if (!host) return std::unexpected(std::string(kInvalidSubscriptionUrl));
  return *host;
}

}  // namespace tarvel::imports
