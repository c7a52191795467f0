/*
 * Fetches one comparison page through the shared check transport and pulls the first exit address
 * and its location out of the page's text lines. `lookup_split_exits` picks host, path and referer
 * from the source, lets `attempt` turn a response or transport error into an answer or a message,
 * and tries at most twice. The page is then cut into lines, narrowed to the domestic section for
 * "cn", and scanned for a line that reads as an address. Failures come back as display text.
 */
#include "desktop/checks/pages/split_exits.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "common/sys/outside_endpoints.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/pages/html_text.h"
#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks {

namespace {

// Either `answer` is set, or `text` holds the message to show and `retryable` tells whether a
// second try makes sense.
struct Attempt {
  std::optional<ProbeResponse> answer;
  std::string text;
  bool retryable = false;
};

Attempt attempt(CheckTransport& transport, const std::optional<ProxyEndpoint>& proxy, const std::string& host,
                const std::string& path, const ProbeRequest& request) {
  auto response = transport.request(proxy, host, path, request);
  if (response) {
    if (response->status == 200) return {std::move(*response), {}, false};
    std::uint16_t status = response->status;
    // Gateway-type statuses 502 to 504 are worth another try; others such as 404 or 500 are final.
    return {std::nullopt, fmt::format("检测站点返回 HTTP {}", status), status >= 502 && status <= 504};
  }
  // Time-outs, early TLS closes and resets can pass, so they allow a retry. A certificate or other
  // TLS failure is treated as lasting.
  switch (response.error().kind) {
    case ProbeError::Kind::Message: return {std::nullopt, response.error().text, false};
    case ProbeError::Kind::Timeout: return {std::nullopt, "连接超时", true};
    case ProbeError::Kind::CertificateVerify: return {std::nullopt, "检测站点证书验证失败", false};
    case ProbeError::Kind::TlsEof: return {std::nullopt, "TLS 连接提前关闭", true};
    case ProbeError::Kind::Tls: return {std::nullopt, "TLS 连接失败", false};
    case ProbeError::Kind::ConnectionReset: return {std::nullopt, "连接中断", true};
    default: return {std::nullopt, "无法连接检测站点", false};
  }
}

// Counts code points, not bytes, so a cut never splits a UTF-8 character: a first character of
// three bytes with `count` 1 gives three bytes.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
    // Takes the lead byte, then the continuation bytes, which have the form 10xxxxxx.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

json::Value unix_now() {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!std::isfinite(seconds)) return json::Value();
  // A clock set before 1970 reports 0, not a negative time.
  return json::Value(seconds < 0 ? 0.0 : seconds);
}

}  // namespace

std::expected<json::Value, std::string> lookup_split_exits(const std::optional<ProxyEndpoint>& proxy,
                                                           const std::string& source,
                                                           const std::function<bool()>& route_check, bool allow_retry) {
  auto transport = check_transport();
  // The domestic page answers at its root, the others at /ip.php.
  std::string host;
  std::string path = source == "cn" ? std::string(1, '/') : std::string("/ip.php");
  std::optional<std::string> referer;
  // The other two pages are requested with the domestic page's root as referer.
  std::string home = fmt::format("https://{}/", sys::check_host("split_cn"));
  if (source == "cn") {
    host = sys::check_host("split_cn");
  } else if (source == "us") {
    host = sys::check_host("split_us");
    referer = home;
  } else if (source == "google") {
    host = sys::check_host("split_google");
    referer = home;
  } else {
    // Leaves before a request is made.
    return std::unexpected(std::string("未知检测来源"));
  }
  ProbeRequest request;
  request.method = "GET";
  request.accept = "text/html";
  request.max_bytes = 128000;
  request.referer = referer;
  request.timeout = 8.0;

  Attempt first = attempt(*transport, proxy, host, path, request);
  if (!first.answer) {
    if (!first.retryable || !allow_retry) return std::unexpected(first.text);
    transport->sleep(0.4);
    // Asked after the pause, so a route change during the wait is noticed as well. An empty
    // function skips the check.
    if (route_check && !route_check()) return std::unexpected(std::string("链路已切换或停止"));
    Attempt second = attempt(*transport, proxy, host, path, request);
    if (!second.answer) {
      // The "still failed after retry" suffix is added only if the second fault was a passing one
      // too; a final fault speaks for itself.
      if (second.retryable) return std::unexpected(second.text + "（重试后仍失败）");
      return std::unexpected(second.text);
    }
    // From here on the body and `elapsed_ms` belong to the attempt that succeeded.
    first = std::move(second);
  }

  std::vector<std::string> lines = html_text_lines(text::utf8_lossy(first.answer->body));
  std::size_t begin = 0, end = lines.size();
  if (source == "cn") {
    auto opened = std::find(lines.begin(), lines.end(), "从国内测试");
    if (opened == lines.end()) return std::unexpected(std::string("未取得国内检测结果"));
    begin = static_cast<std::size_t>(opened - lines.begin()) + 1;
    // If the closing marker is missing, `find` returns the end and the scan runs to the last line.
    // With a title, the opening marker, an address, a city and the closing marker, `begin` is 2
    // and `end` is 4.
    auto closed = std::find(lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.end(), "从国外测试");
    end = static_cast<std::size_t>(closed - lines.begin());
  }
  for (std::size_t i = begin; i < end; ++i) {
    auto address = read_ip_text(lines[i]);
    if (!address) continue;
    std::string location;
    // The following line counts as the location only inside the section, and not if it is the
    // page's own sentence starting with "这是您".
    if (i + 1 < end && !lines[i + 1].starts_with("这是您")) location = first_chars(lines[i + 1], 80);
    return json::Object{{"ip", canonical_ip_text(*address)},
                        {"location", location},
                        {"checked_at", unix_now()},
                        {"request_ms", json::Value(first.answer->elapsed_ms)}};
  }
  return std::unexpected(std::string("检测站点未返回有效 IP"));
}

}  // namespace tarvel::checks
