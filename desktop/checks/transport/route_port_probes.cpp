#include "desktop/checks/transport/route_port_probes.h"

#include "common/json/value.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/checks/transport/http_probe.h"
#include "desktop/core/controller_client.h"
#include "desktop/settings/parse_port.h"

namespace tarvel::checks {

namespace {

std::string probe_url(std::size_t index) {
  const auto& urls = sys::outside_endpoints().probe_urls;
  // A list that is too short gives an empty string instead of an out-of-range read.
  return index < urls.size() ? urls[index] : std::string();
}

// The host of "https://host/..." (empty for anything else).
std::string url_host(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // With "https" the separator sits at 5, so the host starts at 8. Without a later slash, find
  // gives npos and the whole rest is the host; a port stays part of it.
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

std::expected<std::uint16_t, ProbeError> probe_generate_204(std::uint16_t port, double timeout_seconds) {
  HttpConnection connection =
      open_http_connection(url_host(probe_url(1)), ProxyEndpoint{"127.0.0.1", port}, timeout_seconds);
  if (auto sent = send_request(connection, "HEAD", "/generate_204", {}); !sent) return std::unexpected(sent.error());
  auto response = get_response(connection);
  if (!response) return std::unexpected(response.error());
  return response->status;
}

std::expected<std::string, settings::AppError> fetch_public_ip_via_proxy(std::uint16_t port, const std::string& host,
                                                                        double timeout_seconds) {
  using settings::AppError;
  using settings::ErrorCode;
  // Checked before a connection is opened; a bad port such as 0 returns the parser's own message,
  // not kExitProbeFailed.
  if (auto checked = settings::parse_port(json::Value(port)); !checked) {
    return std::unexpected(checked.error());
  }
  HttpConnection connection = open_http_connection(host, ProxyEndpoint{"127.0.0.1", port}, timeout_seconds);
  Headers headers{{"Host", host}, {"Accept", "text/plain"}, {"User-Agent", std::string(kCheckUserAgent)}};
  // For a response that did arrive but holds no usable address.
  auto failed = std::unexpected(AppError::refused(std::string(kExitProbeFailed)));
  // The exit sampling asks the second service only after a refusal, so the kind matters.
  auto request_failed = [](const ProbeError& error) {
    ErrorCode code = ErrorCode::io_error;
    // Only a Message failure counts as a refusal; a time-out keeps its own code and the other
    // kinds stay io_error.
    if (error.kind == ProbeError::Kind::Message) code = ErrorCode::action_refused;
    if (error.kind == ProbeError::Kind::Timeout) code = ErrorCode::timeout;
    return std::unexpected(AppError{code, std::string(kExitProbeFailed)});
  };
  if (auto sent = send_request(connection, "GET", "/", headers); !sent) return request_failed(sent.error());
  auto response = get_response(connection);
  if (!response) return request_failed(response.error());
  if (response->status != 200) return failed;
  auto body = read_body(*response, 128);
  if (!body) return request_failed(body.error());
  // Holds the text to 128 bytes even if read_body hands back more.
  if (body->size() > 128) body->resize(128);
  if (!text::is_ascii(*body)) return failed;
  auto address = read_ip_text(text::trim_space(*body));
  if (!address) return failed;
  return canonical_ip_text(*address);
}

std::string default_probe_url() { return probe_url(0); }

std::expected<std::uint64_t, settings::AppError> route_delay(const settings::ControllerEndpoint& controller,
                                                             std::string_view name, std::string_view url) {
  return core::test_route_delay(controller, name, url);
}

std::optional<std::uint64_t> route_delay_with_fallback(const settings::ControllerEndpoint& controller,
                                                       std::string_view name) {
  for (std::size_t index : {0u, 1u}) {
    std::string url = probe_url(index);
    // The first delay ends the loop and a failure's error is dropped: a failed first URL and 77
    // from the second give 77.
    if (auto delay = core::test_route_delay(controller, name, url)) return *delay;
  }
  return std::nullopt;
}

}  // namespace tarvel::checks
