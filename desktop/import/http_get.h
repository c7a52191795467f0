// The one builder of the application's outgoing GET requests: fixed time-outs, a redirect
// limit, and the proxy urllib would choose from the environment's *_proxy variables or,
// when none is set, the user's Internet Settings. The request is returned unsent.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::imports {

// The proxy the client is given: an http authority, its port always explicit.
struct HttpProxy {
  std::string host_port;  // "host:port", "[v6]:port"
  std::optional<std::string> user;
  std::optional<std::string> password;
};

struct HttpGet {
  std::string url;
  std::optional<HttpProxy> proxy;  // none: connect directly
  std::vector<std::pair<std::string, std::string>> headers;
  // Replaces every header of that name (any letter case).
  void set_header(std::string_view name, std::string_view value);
};

inline constexpr long kHttpConnectSeconds = 10;
// No byte moving for this long counts as a timed-out read or write.
inline constexpr long kHttpStallSeconds = 10;
inline constexpr long kHttpMaxRedirects = 10;

std::expected<HttpGet, settings::AppError> new_http_get(std::string_view url);

// An environment variable as the process lists it.
struct EnvironmentEntry {
  std::string name;
  std::string value;
};
// One registry value as text: none when missing or of a type that is not text.
using RegistryTextReader = std::function<std::optional<std::string>(std::string_view name)>;
// ProxyEnable's raw bytes: none when the value or the key is missing.
using RegistryBytesReader = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view name)>;

struct ProxySources {
  std::vector<EnvironmentEntry> environment;
  // Empty readers: the Internet Settings key cannot be opened.
  RegistryTextReader registry_text;
  RegistryBytesReader registry_bytes;
};

// The proxy text ("http://" and an authority) for a request, none for a direct connection,
// or urllib's "unknown url type" error.
std::expected<std::optional<std::string>, settings::AppError> proxy_for_request(std::string_view scheme,
                                                                                std::string_view netloc,
                                                                                const ProxySources& sources);
// Over this process's environment and the current user's Internet Settings, read anew.
std::expected<std::optional<std::string>, settings::AppError> proxy_for_request(std::string_view scheme,
                                                                                std::string_view netloc);
ProxySources current_proxy_sources();
// This process's environment, in the order the system lists it; entries that are not
// UTF-8 are left out.
std::vector<EnvironmentEntry> process_environment_entries();

// Python's _splitport: (host, digits) when the text ends in ":" and only digits.
std::pair<std::string, std::optional<std::string>> split_host_port(std::string_view text);

// The final response's status line and headers, in the order they came.
struct HttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The address the final response came from, after every redirect.
  std::string final_url;
  // The value of the first header of that name (any letter case).
  std::optional<std::string> first(std::string_view name) const;
};

// Reads response header lines one at a time, as the client hands them over; each status
// line (a redirect or an interim answer came first) starts a new head.
class HttpHeadReader {
 public:
  // True when the line ends the final head: not an interim answer, not a redirect to follow.
  bool feed(std::string_view line);
  const HttpHead& head() const { return head_; }

 private:
  HttpHead head_;
  bool has_location_ = false;
};

struct HttpTransfer {
  // The final response's head, once; false ends the transfer before the body.
  std::function<bool(const HttpHead&)> on_head;
  // Each piece of the body as read, at most `read_size` bytes; false ends the transfer.
  std::function<bool(std::string_view)> on_body;
  // The whole request's limit; none: no overall limit.
  std::optional<long> overall_ms;
  std::size_t read_size = 16'384;
  // The schemes a redirect may lead to, in the client's list form.
  std::string redirect_protocols = "http,https";
  // Asked while the transfer waits for data as well as between pieces; false ends it.
  std::function<bool()> keep_going;
};

// How a transfer ended: curl's code (0 when complete or stopped by a callback), the
// proxy's answer to CONNECT, whether the head had arrived, and the client's own text.
struct HttpOutcome {
  int curl_code = 0;
  long connect_code = 0;
  bool head_done = false;
  bool stopped = false;   // a callback ended it
  bool stalled = false;   // no byte moved for the stall time
  std::string error_text;
};
HttpOutcome send_http_get(const HttpGet& request, HttpTransfer& transfer);

// The client's refusal as an I/O error of the kind "other" with its text.
settings::AppError io_error_from_display(std::string_view display);

}  // namespace tarvel::imports
