#include "testcore/delay.h"

#include <cctype>

#include <fmt/format.h>

#include "testcore/log.h"

namespace tarvel::testcore {
namespace {

std::optional<int> status_number(std::string_view s) {
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v < 100 || v > 599) return std::nullopt;
  return v;
}

}  // namespace

std::optional<StatusRanges> parse_expected_statuses(std::string_view text) {
  StatusRanges out;
  while (!text.empty()) {
    auto sep = text.find_first_of("/,");
    std::string_view part = text.substr(0, sep);
    auto dash = part.find('-');
    auto a = status_number(part.substr(0, dash));
    auto b = dash == std::string_view::npos ? a : status_number(part.substr(dash + 1));
    if (!a || !b || *a > *b) return std::nullopt;
    out.emplace_back(*a, *b);
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
    if (text.empty()) return std::nullopt;
  }
  return out;
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  HttpUrl out;
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find('#'));
    out.path = path.empty() ? "/" : std::string(path);
    if (out.path.front() == '?') out.path = "/" + out.path;
  }
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      authority = tail;
    } else {
      authority = {};
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    authority = authority.substr(colon);
  } else {
    authority = {};
  }
  if (!authority.empty()) {
    std::string_view p = authority.substr(1);
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    unsigned v = 0;
    for (char c : p) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v == 0 || v > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(v);
  }
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  out.host = std::string(host);
  for (unsigned char c : out.path) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return out;
}

DelayResult measure_delay(const Outbounds& outbounds, std::string_view name, std::string_view url,
                          std::chrono::milliseconds timeout, const StatusRanges& expected) {
  using Clock = std::chrono::steady_clock;
  DelayResult result;
  auto target = parse_http_url(url);
  if (!target) {
    result.outcome = DelayResult::Outcome::BadUrl;
    return result;
  }
  auto start = Clock::now();
  sys::Deadline deadline = start + timeout;
  auto timed_out = [&] { return Clock::now() >= deadline; };
  auto fail = [&] {
    result.outcome = timed_out() ? DelayResult::Outcome::Timeout : DelayResult::Outcome::Failed;
    return result;
  };
  std::vector<std::string> chain = outbounds.chain(name);
  auto s = outbounds.dial(chain.front(), Target{target->host, target->port}, deadline);
  if (!s) {
    log_message(LogLevel::Debug, fmt::format("delay test of {} failed: {}", name, s.error().text));
    return fail();
  }
  std::string authority = target->port == 80 ? target->host : sys::join_host_port(target->host, target->port);
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: mihomo\r\nConnection: close\r\n\r\n",
                                target->path, authority);
  if (!s->write_all(req, deadline)) return fail();
  std::string head;
  char buf[4096];
  while (head.find("\r\n") == std::string::npos) {
    auto n = s->read_some(buf, sizeof buf, deadline);
    if (!n || *n == 0 || head.size() > 16 * 1024) return fail();
    head.append(buf, *n);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::string_view line(head.data(), head.find("\r\n"));
  auto sp = line.find(' ');
  if (line.rfind("HTTP/", 0) != 0 || sp == std::string_view::npos) return fail();
  auto status = status_number(line.substr(sp + 1, 3));
  if (!status) return fail();
  bool ok = expected.empty();
  for (const auto& [a, b] : expected) ok = ok || (*status >= a && *status <= b);
  if (!ok) return fail();
  result.outcome = DelayResult::Outcome::Ok;
  result.delay_ms = static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
  return result;
}

}  // namespace tarvel::testcore
