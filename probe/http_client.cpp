#include "probe/http_client.h"

#include <algorithm>
#include <cctype>
#include <stop_token>

#include "common/text/ip_address.h"

namespace probe {

namespace sys = tarvel::sys;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~'; }

std::string escape(std::string_view text, bool path) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = c < 0x80 && (unreserved(c) || (path && std::string_view("$&+,:;=@").find(static_cast<char>(c)) !=
                                                           std::string_view::npos));
    if (keep) {
      out += static_cast<char>(c);
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::expected<void, sys::NetError> readMore(sys::Socket& s, std::string& buffer, sys::Deadline deadline) {
  char chunk[16 * 1024];
  auto n = s.read_some(chunk, sizeof chunk, deadline);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(sys::NetError{sys::NetError::Kind::Closed, "unexpected EOF"});
  buffer.append(chunk, *n);
  return {};
}

// Reads the body after the head, keeping at most `limit` bytes. True when the connection
// ended exactly after the body and can carry another request.
std::expected<bool, sys::NetError> readBody(sys::Socket& s, const responseHead& head, std::string& rest,
                                            sys::Deadline deadline, std::size_t limit, std::string& body) {
  if (head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200)) return !head.close;
  if (head.chunked) {
    while (true) {
      std::size_t eol;
      while ((eol = rest.find("\r\n")) == std::string::npos) {
        if (rest.size() > 4096) return std::unexpected(sys::NetError{sys::NetError::Kind::Other, "bad chunk"});
        if (auto r = readMore(s, rest, deadline); !r) return std::unexpected(r.error());
      }
      std::string_view line(rest.data(), eol);
      line = line.substr(0, line.find(';'));
      std::uint64_t size = 0;
      if (line.empty() || line.size() > 15) return std::unexpected(sys::NetError{sys::NetError::Kind::Other, "bad chunk"});
      for (char c : line) {
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                           : -1;
        if (v < 0) return std::unexpected(sys::NetError{sys::NetError::Kind::Other, "bad chunk"});
        size = size * 16 + static_cast<std::uint64_t>(v);
      }
      rest.erase(0, eol + 2);
      if (size == 0) {
        // Trailers end with an empty line.
        while (rest.find("\r\n") != 0) {
          std::size_t end = rest.find("\r\n");
          if (end != std::string::npos) {
            rest.erase(0, end + 2);
            continue;
          }
          if (rest.size() > 4096) return std::unexpected(sys::NetError{sys::NetError::Kind::Other, "bad trailer"});
          if (auto r = readMore(s, rest, deadline); !r) return std::unexpected(r.error());
        }
        rest.erase(0, 2);
        return !head.close && rest.empty();
      }
      if (body.size() + size > limit) {
        // Past what the caller wants: keep the first bytes and drop the connection.
        std::size_t want = limit - body.size();
        while (rest.size() < want) {
          if (auto r = readMore(s, rest, deadline); !r) return std::unexpected(r.error());
        }
        body.append(rest, 0, want);
        return false;
      }
      while (rest.size() < size + 2) {
        if (auto r = readMore(s, rest, deadline); !r) return std::unexpected(r.error());
      }
      body.append(rest, 0, static_cast<std::size_t>(size));
      rest.erase(0, static_cast<std::size_t>(size) + 2);
    }
  }
  if (head.contentLength >= 0) {
    auto want = static_cast<std::uint64_t>(head.contentLength);
    while (rest.size() < want) {
      if (rest.size() >= limit) {
        body = rest.substr(0, limit);
        return false;
      }
      if (auto r = readMore(s, rest, deadline); !r) return std::unexpected(r.error());
    }
    body = rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(want, limit)));
    return !head.close && rest.size() == want;
  }
  // Up to the end of the connection.
  while (rest.size() < limit) {
    char chunk[4096];
    auto n = s.read_some(chunk, sizeof chunk, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    rest.append(chunk, *n);
  }
  body = rest.substr(0, std::min(limit, rest.size()));
  return false;
}

}  // namespace

std::string pathEscape(std::string_view segment) { return escape(segment, true); }
std::string queryEscape(std::string_view text) { return escape(text, false); }

std::expected<hostPort, std::string> splitHostPort(std::string_view address, std::uint16_t defaultPort) {
  hostPort out;
  std::string_view host = address;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in address");
    host = address.substr(1, close - 1);
    std::string_view tail = address.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::unexpected("bad address");
      port = tail.substr(1);
    }
  } else if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    if (address.find(':') != colon) return std::unexpected("too many colons in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty()) {
    if (defaultPort == 0) return std::unexpected("missing port in address");
    out.port = defaultPort;
  } else {
    unsigned v = 0;
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected("invalid port");
    }
    for (char c : port) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v == 0 || v > 65535) return std::unexpected("invalid port");
    out.port = static_cast<std::uint16_t>(v);
  }
  out.host = host.empty() ? "127.0.0.1" : std::string(host);
  return out;
}

std::expected<responseHead, sys::NetError> readResponseHead(sys::Socket& s, std::string& rest, sys::Deadline deadline,
                                                            std::size_t maxHead) {
  std::size_t end;
  while ((end = rest.find("\r\n\r\n")) == std::string::npos) {
    if (rest.size() > maxHead) return std::unexpected(sys::NetError{sys::NetError::Kind::Other, "header too long"});
    if (auto r = readMore(s, rest, deadline); !r) return std::unexpected(r.error());
  }
  std::string head = rest.substr(0, end);
  rest.erase(0, end + 4);
  auto parsed = parseResponseHead(head);
  if (!parsed) return std::unexpected(sys::NetError{sys::NetError::Kind::Other, parsed.error()});
  return *parsed;
}

std::expected<responseHead, std::string> parseResponseHead(std::string_view head) {
  responseHead out;
  std::size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
      status.substr(9, 3).find_first_not_of("0123456789") != std::string_view::npos ||
      (status.size() > 12 && status[12] != ' ')) {
    return std::unexpected("malformed HTTP response");
  }
  out.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  if (out.status < 100) return std::unexpected("malformed HTTP status code");
  out.close = status[7] == '0';
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = lower(trim(line.substr(colon + 1)));
    if (name == "content-length") {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
        return std::unexpected("bad Content-Length");
      }
      out.contentLength = std::stoll(value);
    } else if (name == "transfer-encoding") {
      out.chunked = value.find("chunked") != std::string::npos;
    } else if (name == "connection") {
      if (value == "close") out.close = true;
    }
  }
  return out;
}

std::optional<std::pair<std::string, bool>> chunkedPrefix(std::string_view raw, std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    std::size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) {
      if (raw.size() > 1024) return std::nullopt;
      return std::pair{out, false};
    }
    std::string_view line = raw.substr(0, eol);
    line = line.substr(0, line.find(';'));
    if (line.empty() || line.size() > 15) return std::nullopt;
    std::uint64_t size = 0;
    for (char c : line) {
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                         : -1;
      if (v < 0) return std::nullopt;
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    raw.remove_prefix(eol + 2);
    if (size == 0) return std::pair{out, true};
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit - out.size()));
    if (raw.size() < take) {
      out.append(raw);
      return std::pair{out, false};
    }
    out.append(raw.substr(0, take));
    if (out.size() >= limit) break;
    if (raw.size() < size + 2) return std::pair{out, false};
    if (raw.substr(static_cast<std::size_t>(size), 2) != "\r\n") return std::nullopt;
    raw.remove_prefix(static_cast<std::size_t>(size) + 2);
  }
  return std::pair{out, true};
}

sys::Socket httpClient::takeIdle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return {};
  sys::Socket s = std::move(idle_.back());
  idle_.pop_back();
  return s;
}

void httpClient::giveBack(sys::Socket s) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(s));
}

void httpClient::closeIdle() {
  std::vector<sys::Socket> drop;
  std::lock_guard lock(mutex_);
  drop.swap(idle_);
}

std::expected<httpResponse, httpFailure> httpClient::get(const context& ctx, const std::string& target,
                                                         const httpHeaders& headers, sys::Deadline deadline,
                                                         std::size_t bodyLimit) {
  deadline = std::min(deadline, sys::deadline_in(overall_));
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + sys::join_host_port(host_, port_) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  auto failed = [&](const sys::NetError& e) {
    bool late = std::chrono::steady_clock::now() >= deadline || e.kind == sys::NetError::Kind::Timeout;
    return std::unexpected(httpFailure{late && !ctx.done(), ctx.done() ? "context canceled" : e.text});
  };
  // A kept connection may have been closed by the server meanwhile; such a failure before
  // any answer byte is retried once on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx.done()) return std::unexpected(httpFailure{false, "context canceled"});
    sys::Socket s = attempt == 0 ? takeIdle() : sys::Socket();
    bool reused = s.valid();
    if (!reused) {
      auto connected = sys::tcp_connect(host_, port_, deadline);
      if (!connected) return failed(connected.error());
      s = std::move(*connected);
    }
    std::stop_callback cut(ctx.token(), [&s] { s.shutdown_both(); });
    if (auto w = s.write_all(request, deadline); !w) {
      if (reused) continue;
      return failed(w.error());
    }
    std::string rest;
    auto head = readResponseHead(s, rest, deadline);
    if (!head) {
      if (reused && rest.empty() && head.error().kind != sys::NetError::Kind::Timeout && !ctx.done()) continue;
      return failed(head.error());
    }
    httpResponse out;
    out.status = head->status;
    auto reusable = readBody(s, *head, rest, deadline, bodyLimit, out.body);
    if (!reusable) return failed(reusable.error());
    if (*reusable && !ctx.done()) giveBack(std::move(s));
    return out;
  }
  return std::unexpected(httpFailure{false, "connection closed"});
}

}  // namespace probe
