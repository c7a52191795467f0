#include "testcore/inbound.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace tarvel::testcore {
namespace {

template <typename T>
ParseResult<T> error(std::string text) {
  ParseResult<T> r;
  r.state = Parsed::Error;
  r.error = std::move(text);
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

bool valid_host(std::string_view h) {
  if (h.empty() || h.size() > 255) return false;
  for (unsigned char c : h) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#') return false;
  }
  return true;
}

// "host:port", "[v6]:port"; the default port when none is written.
bool split_authority(std::string_view a, std::uint16_t default_port, std::string& host, std::uint16_t& port) {
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (rest.empty()) {
      port = default_port;
    } else if (rest.front() != ':' || !parse_port(rest.substr(1), port)) {
      return false;
    }
    return !host.empty() && host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(a);
    port = default_port;
  } else {
    host = std::string(a.substr(0, colon));
    if (!parse_port(a.substr(colon + 1), port)) return false;
  }
  return port != 0 && valid_host(host);
}

bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

ParseResult<Socks5Greeting> parse_socks5_greeting(std::string_view data) {
  ParseResult<Socks5Greeting> r;
  if (data.empty()) return r;
  if (static_cast<unsigned char>(data[0]) != 5) return error<Socks5Greeting>("not SOCKS5");
  if (data.size() < 2) return r;
  std::size_t n = static_cast<unsigned char>(data[1]);
  if (n == 0) return error<Socks5Greeting>("no authentication methods");
  if (data.size() < 2 + n) return r;
  for (std::size_t i = 0; i < n; ++i) {
    if (data[2 + i] == 0) r.value.offers_no_auth = true;
    if (data[2 + i] == 2) r.value.offers_password = true;
  }
  r.state = Parsed::Done;
  r.consumed = 2 + n;
  return r;
}

ParseResult<Socks5Credentials> parse_socks5_credentials(std::string_view data) {
  ParseResult<Socks5Credentials> r;
  if (data.empty()) return r;
  if (static_cast<unsigned char>(data[0]) != 1) return error<Socks5Credentials>("bad authentication version");
  if (data.size() < 2) return r;
  std::size_t ulen = static_cast<unsigned char>(data[1]);
  if (data.size() < 3 + ulen) return r;
  std::size_t plen = static_cast<unsigned char>(data[2 + ulen]);
  if (data.size() < 3 + ulen + plen) return r;
  r.value.username = std::string(data.substr(2, ulen));
  r.value.password = std::string(data.substr(3 + ulen, plen));
  r.state = Parsed::Done;
  r.consumed = 3 + ulen + plen;
  return r;
}

ParseResult<Socks5Request> parse_socks5_request(std::string_view data) {
  ParseResult<Socks5Request> r;
  if (data.size() < 4) {
    if (!data.empty() && static_cast<unsigned char>(data[0]) != 5) return error<Socks5Request>("not SOCKS5");
    return r;
  }
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (byte(0) != 5) return error<Socks5Request>("not SOCKS5");
  if (byte(2) != 0) return error<Socks5Request>("reserved byte not zero");
  r.value.command = byte(1);
  std::size_t pos = 4;
  switch (byte(3)) {
    case 1:
      if (data.size() < pos + 4 + 2) return r;
      r.value.host = fmt::format("{}.{}.{}.{}", byte(4), byte(5), byte(6), byte(7));
      pos += 4;
      break;
    case 3: {
      if (data.size() < 5) return r;
      std::size_t len = byte(4);
      if (len == 0) return error<Socks5Request>("empty host name");
      if (data.size() < 5 + len + 2) return r;
      r.value.host = std::string(data.substr(5, len));
      if (!valid_host(r.value.host)) return error<Socks5Request>("invalid host name");
      pos = 5 + len;
      break;
    }
    case 4: {
      if (data.size() < pos + 16 + 2) return r;
      std::string h;
      for (int i = 0; i < 8; ++i) {
        if (i) h += ':';
        h += fmt::format("{:x}", (byte(pos + 2 * i) << 8) | byte(pos + 2 * i + 1));
      }
      r.value.host = h;
      pos += 16;
      break;
    }
    default: return error<Socks5Request>("address type not supported");
  }
  r.value.port = static_cast<std::uint16_t>((byte(pos) << 8) | byte(pos + 1));
  r.consumed = pos + 2;
  r.state = Parsed::Done;
  return r;
}

std::string socks5_reply(std::uint8_t code) {
  std::string out("\x05", 1);
  out += static_cast<char>(code);
  out += std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
  return out;
}

ParseResult<HttpProxyRequest> parse_http_proxy_head(std::string_view data) {
  ParseResult<HttpProxyRequest> r;
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (data.size() > kMaxProxyHead) return error<HttpProxyRequest>("request head too large");
    // A first byte that cannot begin a method fails at once instead of waiting for more.
    if (!data.empty() && !token_char(static_cast<unsigned char>(data[0]))) return error<HttpProxyRequest>("malformed request");
    return r;
  }
  if (end + 4 > kMaxProxyHead) return error<HttpProxyRequest>("request head too large");
  std::string_view head = data.substr(0, end);
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    lines.push_back(head.substr(pos, eol - pos));
    pos = eol + 2;
  }
  std::string_view request_line = lines[0];
  auto sp1 = request_line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return error<HttpProxyRequest>("malformed request line");
  }
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  if (method.empty()) return error<HttpProxyRequest>("malformed request line");
  for (unsigned char c : method) {
    if (!token_char(c)) return error<HttpProxyRequest>("malformed method");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return error<HttpProxyRequest>("unsupported HTTP version");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == 0 || colon == std::string_view::npos) return error<HttpProxyRequest>("malformed header");
    for (unsigned char c : lines[i].substr(0, colon)) {
      if (!token_char(c)) return error<HttpProxyRequest>("malformed header");
    }
    if (iequals(lines[i].substr(0, colon), "Proxy-Authorization")) {
      std::string_view value = lines[i].substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      r.value.proxy_authorization = std::string(value);
    }
  }
  r.value.method = std::string(method);
  if (method == "CONNECT") {
    r.value.connect = true;
    if (!split_authority(target, 0, r.value.host, r.value.port)) return error<HttpProxyRequest>("invalid CONNECT target");
  } else {
    constexpr std::string_view scheme = "http://";
    if (target.size() <= scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) {
      return error<HttpProxyRequest>("not a proxy request");
    }
    std::string_view rest = target.substr(scheme.size());
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!path.empty() && path.front() == '?') path = "/" + path;
    if (!split_authority(authority, 80, r.value.host, r.value.port)) return error<HttpProxyRequest>("invalid request target");
    std::string out = fmt::format("{} {} {}\r\n", method, path, version);
    bool has_host = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::string_view name = lines[i].substr(0, lines[i].find(':'));
      if (iequals(name, "Proxy-Authorization") || iequals(name, "Proxy-Connection") || iequals(name, "Connection") ||
          iequals(name, "Keep-Alive")) {
        continue;
      }
      if (iequals(name, "Host")) has_host = true;
      out += lines[i];
      out += "\r\n";
    }
    if (!has_host) out += fmt::format("Host: {}\r\n", authority);
    out += "Connection: close\r\n\r\n";
    r.value.forward_head = std::move(out);
  }
  r.state = Parsed::Done;
  r.consumed = end + 4;
  return r;
}

}  // namespace tarvel::testcore
