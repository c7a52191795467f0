/*
 * Picks a proxy by urllib's rules, builds a GET request around it and runs the request through
 * libcurl. new_http_get goes from the URL to a proxy text, taken from the environment or else from
 * the registry, then to a host, port and credentials whose address libcurl has accepted in a trial
 * run that contacts nobody. send_http_get later performs the request and blocks until it ends.
 * Meanwhile the libcurl callbacks share one Session, which points to the caller's HttpTransfer for
 * decisions and to the HttpOutcome for results.
 */
#include "desktop/import/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "common/sys/io_error.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/import/py_text.h"
#include "desktop/import/share_links.h"
#include "desktop/import/url_split.h"
#include "desktop/platform/registry_store.h"
#include "desktop/platform/utf16.h"

namespace tarvel::imports {

namespace {

// Set removes every pair of the key and appends; lookup takes the first equal key.
class ProxyTable {
 public:
  void set(std::string_view key, std::string_view text) {
    pop(key);
    pairs_.emplace_back(std::string(key), std::string(text));
  }
  void pop(std::string_view key) { std::erase_if(pairs_, [&](const auto& pair) { return pair.first == key; }); }
  // The pointer leads into the table, so it must not be used after a later set or pop.
  const std::string* find(std::string_view key) const {
    for (const auto& pair : pairs_) {
      if (pair.first == key) return &pair.second;
    }
    return nullptr;
  }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The underscore must match and "proxy" may be in any letter case: "HTTP_PROXY" and "http_Proxy"
// pass, a bare "proxy" is too short.
bool ends_with_proxy_folded(std::string_view name) {
  if (name.size() < 6 || name[name.size() - 6] != '_') return false;
  return text::ascii_lower(name.substr(name.size() - 5)) == "proxy";
}

// Two passes give names ending in lower-case "_proxy" the last word, whatever order the
// environment has. With HTTP_PROXY=a and http_proxy=b the result is b, even if HTTP_PROXY is
// listed last. An empty value is ignored in the first pass but removes the entry in the second, so
// an empty http_proxy cancels HTTP_PROXY.
ProxyTable environment_table(const std::vector<EnvironmentEntry>& environment) {
  ProxyTable table;
  struct Remembered {
    const EnvironmentEntry* entry;
    std::string proxy_name;
  };
  std::vector<Remembered> remembered;
  bool request_method = false;
  for (const auto& entry : environment) {
    request_method = request_method || entry.name == "REQUEST_METHOD";
    if (!ends_with_proxy_folded(entry.name)) continue;
    // Cuts the six characters of "_proxy": "HTTPS_PROXY" is stored as "https", and "NO_PROXY" as
    // "no", the key bypass_environment looks up.
    std::string proxy_name = text::to_lower(std::string_view(entry.name).substr(0, entry.name.size() - 6));
    if (!entry.value.empty()) table.set(proxy_name, entry.value);
    remembered.push_back({&entry, std::move(proxy_name)});
  }
  // A CGI request's Proxy header arrives as HTTP_PROXY, which must not pick the proxy.
  if (request_method) table.pop("http");
  // Runs after the CGI removal, so a lower-case http_proxy still counts during a CGI request.
  for (const auto& [entry, proxy_name] : remembered) {
    if (!entry->name.ends_with("_proxy")) continue;
    if (entry->value.empty()) {
      table.pop(proxy_name);
    } else {
      table.set(proxy_name, entry->value);
    }
  }
  return table;
}

// Works for a value of any width: the bytes 01 00 00 00 give true, while four zero bytes, an empty
// value or a missing one give false.
bool any_non_zero(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return false;
  for (auto b : *bytes) {
    if (b != 0) return true;
  }
  return false;
}

bool has_scheme_prefix(std::string_view address) {
  // Never destroyed: download threads are detached and may still use it at exit.
  static const text::Regex* pattern = new text::Regex(text::Regex::must(R"(\A(?:[^/:]+)://)"));
  auto found = pattern->search(address);
  return found.has_value();
}

ProxyTable registry_table(const ProxySources& sources) {
  ProxyTable table;
  if (!sources.registry_bytes || !sources.registry_text) return table;
  if (!any_non_zero(sources.registry_bytes("ProxyEnable"))) return table;
  auto server = sources.registry_text("ProxyServer");
  if (!server) return table;
  std::string text = *server;
  if (text.find('=') == std::string::npos && text.find(';') == std::string::npos) {
    text = fmt::format("http={0};https={0};ftp={0}", text);
  }
  std::string_view rest = text;
  for (;;) {
    auto semicolon = rest.find(';');
    std::string_view part = rest.substr(0, semicolon);
    auto equals = part.find('=');
    // One part without "=" discards the whole table, including parts already stored. A trailing
    // semicolon leaves an empty last part and has the same effect.
    if (equals == std::string_view::npos) return ProxyTable{};
    std::string protocol(part.substr(0, equals));
    std::string address(part.substr(equals + 1));
    if (!has_scheme_prefix(address)) {
      if (protocol == "http" || protocol == "https" || protocol == "ftp") {
        address = fmt::format("http://{}", address);
      } else if (protocol == "socks") {
        address = fmt::format("socks://{}", address);
      }
    }
    table.set(protocol, address);
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  if (const std::string* socks = table.find("socks"); socks != nullptr && !socks->empty()) {
    // Copied out of the table because the set calls below may move the pairs that socks points to.
    std::string fallback = socks->starts_with("socks://") ? fmt::format("socks4://{}", socks->substr(8)) : *socks;
    for (std::string_view key : {std::string_view("http"), std::string_view("https")}) {
      const std::string* existing = table.find(key);
      // An address of its own wins over the SOCKS fallback. The copy is needed because set first
      // erases the pair that existing points into.
      std::string chosen = existing != nullptr && !existing->empty() ? *existing : fallback;
      table.set(key, chosen);
    }
  }
  return table;
}

// Compares the address both with and without its port. For "api.Example.org:8080" the entries
// "example.org", ".example.org" and "api.example.org:8080" match. "ample.org" does not, because a
// suffix must begin at a dot. A "*" bypasses everything when it is the whole value, not as one
// item of a list.
bool bypass_environment(const ProxyTable& table, std::string_view netloc) {
  const std::string* no = table.find("no");
  if (no == nullptr) return false;
  if (*no == "*") return true;
  std::string host = text::to_lower(netloc);
  std::string hostonly = split_host_port(host).first;
  std::string_view rest = *no;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = py_strip(rest.substr(0, comma));
    if (!piece.empty()) {
      while (piece.starts_with('.')) piece.remove_prefix(1);
      std::string name = text::to_lower(piece);
      if (hostonly == name || host == name) return true;
      std::string dotted = fmt::format(".{}", name);
      if (hostonly.ends_with(dotted) || host.ends_with(dotted)) return true;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return false;
}

// "*" any run (also none), "?" exactly one character; bytes otherwise compared as they are.
bool wildcard_match(std::string_view pattern, std::string_view subject) {
  // star is the position of the last "*" seen, and resume is where the run it covers currently
  // ends. On a mismatch that run grows by one byte and matching restarts just after the star. For
  // "*.lan" against "a.b.lan" the star first covers "a", fails at "b", and ends up covering "a.b".
  // Earlier stars need no second try, since their shortest run leaves the most text for the rest
  // of the pattern.
  std::size_t p = 0, s = 0, star = std::string_view::npos, resume = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
      // "?" takes one whole UTF-8 character.
      std::size_t width = 1;
      if (pattern[p] == '?') {
        while (s + width < subject.size() && (static_cast<unsigned char>(subject[s + width]) & 0xC0) == 0x80) ++width;
      }
      ++p;
      s += width;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once trailing stars are skipped, any pattern left over means the subject ended too early.
  return p == pattern.size();
}

// The host is compared without its port, both sides in lower case. "<local>" stands for hosts
// without a dot: "printer" bypasses the proxy, "printer.lan" needs an entry of its own. As in
// registry_table, nothing applies while ProxyEnable is missing or zero.
bool bypass_registry(const ProxySources& sources, std::string_view netloc) {
  if (!sources.registry_bytes || !sources.registry_text) return false;
  auto override_text = sources.registry_text("ProxyOverride");
  if (!override_text || !any_non_zero(sources.registry_bytes("ProxyEnable")) || override_text->empty()) return false;
  std::string host = split_host_port(netloc).first;
  std::string lowered = text::to_lower(host);
  std::string_view rest = *override_text;
  for (;;) {
    auto semicolon = rest.find(';');
    std::string_view piece = py_strip(rest.substr(0, semicolon));
    if (piece == "<local>") {
      if (host.find('.') == std::string::npos) return true;
    } else if (wildcard_match(text::to_lower(piece), lowered)) {
      return true;
    }
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  return false;
}

// type is none when the text names no scheme; proxy_for_request then assumes the scheme of the
// request.
struct ParsedProxy {
  std::optional<std::string> type;
  std::string authority;
};

ParsedProxy parse_proxy(std::string_view proxy) {
  ParsedProxy parsed;
  auto colon = proxy.find(':');
  bool typed = colon != std::string_view::npos && colon > 0 && proxy.substr(0, colon).find('/') == std::string_view::npos;
  if (typed) {
    std::string_view rest = proxy.substr(colon + 1);
    if (rest.starts_with("//")) {
      parsed.type = text::ascii_lower(proxy.substr(0, colon));
      std::string_view after = rest.substr(2);
      parsed.authority = std::string(after.substr(0, after.find('/')));
      return parsed;
    }
    if (rest.starts_with("/")) {
      parsed.type = text::ascii_lower(proxy.substr(0, colon));
      return parsed;
    }
  }
  parsed.authority = std::string(proxy);
  return parsed;
}

// Both client_refusal and send_http_get call this before creating a handle. The once flag matters
// because global initialisation is not thread-safe in every libcurl build and downloads run on
// several threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The proxy as every transfer hands it to the client: the chosen address alone, with the
// client's own reading of the proxy variables, NO_PROXY's ranges among them, left out.
void set_proxy_options(CURL* handle, const std::string& proxy_url) {
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  if (!proxy_url.empty()) curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
}

// A non-zero return aborts the transfer. The flag tells client_refusal that the proxy address had
// already been read and accepted.
int stop_at_lookup(void*, void*, void* reached) {
  *static_cast<bool*>(reached) = true;
  return 1;
}

// The second stopping point, for a transfer that gets as far as opening a socket without having
// been stopped at the lookup.
curl_socket_t stop_at_socket(void* reached, curlsocktype, curl_sockaddr*) {
  *static_cast<bool*>(reached) = true;
  return CURL_SOCKET_BAD;
}

// The client's own description of a proxy address it refuses; none when it takes it. The
// client reads the address when a transfer starts: this one ends before any name is looked
// up or any socket opened, so asking sends nothing anywhere.
std::optional<std::string> client_refusal(const std::string& proxy_url) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  // A client that cannot start says why when the request is sent.
  if (!curl) return std::nullopt;
  CURL* handle = curl.get();
  bool reached = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1/");
  // The same options as in send_http_get, so the answer found here holds for the real transfer
  // too.
  set_proxy_options(handle, proxy_url);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_RESOLVER_START_FUNCTION, stop_at_lookup);
  curl_easy_setopt(handle, CURLOPT_RESOLVER_START_DATA, &reached);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, stop_at_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &reached);
  CURLcode code = curl_easy_perform(handle);
  // With reached set, the error code merely reflects the abort made by the callbacks and says
  // nothing against the address.
  if (reached || code == CURLE_OK) return std::nullopt;
  return std::string(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
}

std::string proxy_url_of(const HttpProxy& proxy) { return fmt::format("http://{}", proxy.host_port); }

// The credentials and the explicit port the client gets from a chosen proxy text.
std::expected<HttpProxy, settings::AppError> client_proxy(std::string_view text) {
  // Relies on the text containing "://", which holds for what proxy_for_request returns.
  std::string_view authority = text.substr(text.find("://") + 3);
  HttpProxy proxy;
  std::string_view host_port = authority;
  // The last "@" ends the credentials and the first ":" splits them, so a password may contain
  // both: "u:p@q@h:81" gives user "u", password "p@q" and host "h:81". Percent escapes are decoded
  // after the cuts, so an escaped separator stays part of the name or password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    proxy.user = url_unquote(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = url_unquote(userinfo.substr(colon + 1));
  }
  std::string_view host = host_port;
  std::string_view port;
  // The colons inside an IPv6 address must not be taken for the port separator: "[::1]:3128" gives
  // host "[::1]" and port "3128".
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    if (close != std::string_view::npos) {
      host = host_port.substr(0, close + 1);
      std::string_view after = host_port.substr(close + 1);
      if (after.starts_with(':')) port = after.substr(1);
    }
  } else if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  // The client's own default for a proxy without a port is 1080; urllib's is 80.
  proxy.host_port = fmt::format("{}:{}", host, port.empty() ? std::string_view("80") : port);
  // The address the client is given carries no credentials, so neither does its description.
  if (auto refused = client_refusal(proxy_url_of(proxy))) return std::unexpected(io_error_from_display(*refused));
  return proxy;
}

}  // namespace

void HttpGet::set_header(std::string_view name, std::string_view value) {
  std::string folded = text::ascii_lower(name);
  std::erase_if(headers, [&](const auto& header) { return text::ascii_lower(header.first) == folded; });
  headers.emplace_back(std::string(name), std::string(value));
}

// "h:80" gives ("h", "80"). "h:" loses its colon and gives no port. "h" and "[::1]" come back
// unchanged, since digits alone must follow the last colon.
std::pair<std::string, std::optional<std::string>> split_host_port(std::string_view text) {
  // Never destroyed: download threads are detached and may still use it at exit.
  static const text::Regex* pattern = new text::Regex(text::Regex::must(R"((?s)\A(.*):([0-9]*)\z)"));
  if (!pattern->full_match(text)) return {std::string(text), std::nullopt};
  auto colon = text.rfind(':');
  std::string_view digits = text.substr(colon + 1);
  if (digits.empty()) return {std::string(text.substr(0, colon)), std::nullopt};
  return {std::string(text.substr(0, colon)), std::string(digits)};
}

settings::AppError io_error_from_display(std::string_view display) {
  return settings::AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, std::string(display)));
}

std::expected<std::optional<std::string>, settings::AppError> proxy_for_request(std::string_view scheme,
                                                                                std::string_view netloc,
                                                                                const ProxySources& sources) {
  ProxyTable table = environment_table(sources.environment);
  // One entry of any kind is enough to shut out the registry: with just NO_PROXY set, the table
  // holds "no", the Internet Settings are not read, and the connection is direct.
  bool from_environment = !table.empty();
  if (!from_environment) table = registry_table(sources);
  const std::string* chosen = table.find(scheme);
  if (chosen == nullptr) return std::nullopt;
  if (!netloc.empty()) {
    // Each source has its own bypass list; NO_PROXY does not affect a proxy from the registry, nor
    // ProxyOverride one from the environment.
    bool bypassed = from_environment ? bypass_environment(table, netloc) : bypass_registry(sources, netloc);
    if (bypassed) return std::nullopt;
  }
  ParsedProxy parsed = parse_proxy(*chosen);
  std::string type = parsed.type.value_or(std::string(scheme));
  if (type != scheme && scheme != "https") {
    return std::unexpected(
        settings::AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other,
                                                          fmt::format("<urlopen error unknown url type: {}>", type))));
  }
  return fmt::format("http://{}", parsed.authority);
}

std::expected<std::optional<std::string>, settings::AppError> proxy_for_request(std::string_view scheme,
                                                                                std::string_view netloc) {
  return proxy_for_request(scheme, netloc, current_proxy_sources());
}

// On failure to open the key the readers stay empty, which registry_table and bypass_registry test
// before calling them. Otherwise both readers share ownership of the store through the captured
// pointer, so it lives as long as they do.
ProxySources current_proxy_sources() {
  ProxySources sources;
  sources.environment = process_environment_entries();
  auto registry = std::make_shared<platform::RegistryStore>();
  if (!registry->open_key(platform::Hive::CurrentUser, platform::kInternetSettingsKey)) return sources;
  auto raw = [registry](std::string_view name) -> std::optional<platform::RawValue> {
    auto value = registry->read_value(platform::Hive::CurrentUser, platform::kInternetSettingsKey, name);
    // There are two layers to unwrap; none in either becomes a missing value for the readers.
    if (!value || !*value) return std::nullopt;
    return **value;
  };
  sources.registry_bytes = [raw](std::string_view name) -> std::optional<std::vector<std::uint8_t>> {
    auto value = raw(name);
    if (!value) return std::nullopt;
    return value->bytes;
  };
  sources.registry_text = [raw](std::string_view name) -> std::optional<std::string> {
    auto value = raw(name);
    if (!value || (value->type != 1 && value->type != 2 && value->type != 7)) return std::nullopt;
    std::u16string units;
    // Joins bytes in pairs, low byte first: 41 00 becomes U+0041. An odd last byte is dropped.
    // Terminating nulls are trimmed before a multi-string's nulls become line breaks, so no blank
    // lines appear at the end.
    for (std::size_t i = 0; i + 1 < value->bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(value->bytes[i] | (value->bytes[i + 1] << 8)));
    }
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    // A multi-string's strings, one a line.
    if (value->type == 7) std::replace(units.begin(), units.end(), u'\0', u'\n');
    return platform::utf8_from_utf16(units.data(), units.size());
  };
  return sources;
}

// Nothing is sent to the network here. A malformed URL, an unusable proxy type and a proxy address
// libcurl refuses all surface as errors at this point, before the caller has a request to send.
std::expected<HttpGet, settings::AppError> new_http_get(std::string_view url) {
  auto split = url_split(url);
  if (!split) return std::unexpected(settings::AppError::refused(split.error()));
  HttpGet request;
  request.url = std::string(url);
  auto chosen = proxy_for_request(split->scheme, split->netloc);
  if (!chosen) return std::unexpected(chosen.error());
  if (*chosen) {
    auto proxy = client_proxy(**chosen);
    if (!proxy) return std::unexpected(proxy.error());
    request.proxy = std::move(*proxy);
  }
  // Asks for an uncompressed body, since send_http_get does not turn on libcurl's decoding and
  // on_body gets the bytes as they come.
  request.set_header("Accept-Encoding", "identity");
  return request;
}

}  // namespace tarvel::imports

namespace tarvel::imports {

namespace {

// Lives on the stack of send_http_get and owns none of what it points to; it is valid only while
// curl_easy_perform runs. moved starts at -1 so that the first count, even 0, registers as a
// change.
struct Session {
  CURL* handle = nullptr;
  HttpTransfer* transfer = nullptr;
  HttpOutcome* outcome = nullptr;
  HttpHeadReader reader;
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  curl_off_t moved = -1;
  bool connected = false;
};

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// libcurl takes any return other than the full byte count as an error, so 0 ends the transfer.
// outcome->stopped lets send_http_get tell this from a real failure.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* session = static_cast<Session*>(user);
  // Head bytes count as moving: the client's own count is of body bytes only.
  session->last_moved = std::chrono::steady_clock::now();
  if (!session->reader.feed(std::string_view(data, size * count))) return size * count;
  session->outcome->head_done = true;
  HttpHead head = session->reader.head();
  // Read only once the final head is complete, when earlier redirects have been followed and the
  // address is the last one.
  if (char* url = nullptr; curl_easy_getinfo(session->handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    head.final_url = url;
  }
  if (session->transfer->on_head && !session->transfer->on_head(head)) {
    session->outcome->stopped = true;
    return 0;
  }
  return size * count;
}

// libcurl may deliver more than read_size at once, so the data is cut up: 40,000 bytes at a
// read_size of 16,384 arrive as 16,384, 16,384 and 7,232. read_size must be above zero, as an
// empty piece would never shorten the rest.
size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* session = static_cast<Session*>(user);
  std::string_view rest(data, size * count);
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, session->transfer->read_size);
    rest.remove_prefix(piece.size());
    if (session->transfer->on_body && !session->transfer->on_body(piece)) {
      session->outcome->stopped = true;
      return 0;
    }
  }
  return size * count;
}

// The stall clock starts once the connection (tunnel and TLS included) stands; the
// connect time-out covers what comes before.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* session = static_cast<Session*>(user);
  // Asked before the connection test, so a caller can also cancel while the connection is still
  // being made.
  if (session->transfer->keep_going && !session->transfer->keep_going()) {
    session->outcome->stopped = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (!session->connected) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(session->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) return 0;
    session->connected = true;
    // Without this reset, the time spent connecting would count towards the stall limit.
    session->last_moved = now;
  }
  curl_off_t moved = downloaded + uploaded;
  // Tests for a difference rather than an increase, so counters that start again for a redirected
  // request also count as movement.
  if (moved != session->moved) {
    session->moved = moved;
    session->last_moved = now;
    return 0;
  }
  // With the last movement at 12 s, the first call at 22 s or later ends the transfer. This works
  // on a silent connection because libcurl keeps calling the progress function while it waits.
  // stopped stays false, so the outcome still carries curl's error code.
  if (now - session->last_moved >= std::chrono::seconds(kHttpStallSeconds)) {
    session->outcome->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Expects the lines in order and keeps state between calls. For a redirect, "HTTP/1.1 302 Found",
// its headers and the blank line return false; the next status line then clears them, so head()
// ends up with the final response alone.
bool HttpHeadReader::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    head_ = HttpHead{};
    has_location_ = false;
    // In "HTTP/1.1 200 OK" the space is at index 8, and indexes 9 to 11 give 200. A line without a
    // space leaves the status at 0.
    auto space = line.find(' ');
    long status = 0;
    // Three digits at most: a longer run is no status this client would accept either.
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && i <= space + 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    head_.status = status;
    return false;
  }
  if (line == "\r\n" || line == "\n") {
    long status = head_.status;
    bool interim = status >= 100 && status < 200;
    // A redirect status without a Location header has nowhere to lead, so its head counts as
    // final.
    return !interim && !(is_redirect(status) && has_location_);
  }
  // Splits at the first colon, so a value such as an address keeps its own colons. A line without
  // a colon is ignored.
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(text::trim_space(line.substr(0, colon)));
    if (text::ascii_lower(name) == "location") has_location_ = true;
    head_.headers.emplace_back(std::move(name), std::string(text::trim_space(line.substr(colon + 1))));
  }
  return false;
}

std::optional<std::string> HttpHead::first(std::string_view name) const {
  std::string folded = text::ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (text::ascii_lower(key) == folded) return value;
  }
  return std::nullopt;
}

// Runs the callbacks on the calling thread, inside curl_easy_perform. The session, the error
// buffer and the header list are handed over as plain pointers, so they must stay alive until that
// call returns.
HttpOutcome send_http_get(const HttpGet& request, HttpTransfer& transfer) {
  HttpOutcome outcome;
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    outcome.curl_code = CURLE_FAILED_INIT;
    outcome.error_text = "cannot prepare the HTTP request";
    return outcome;
  }
  CURL* handle = curl.get();
  Session session;
  session.handle = handle;
  session.transfer = &transfer;
  session.outcome = &outcome;
  std::vector<std::string> lines;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    lines.push_back(fmt::format("{}: {}", name, value));
    headers = curl_slist_append(headers, lines.back().c_str());
  }
  // libcurl neither copies nor frees the list, so it is owned here and released after the
  // transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  // Always set, so the client never reads the *_proxy variables itself.
  std::string proxy_url = request.proxy ? proxy_url_of(*request.proxy) : std::string();
  set_proxy_options(handle, proxy_url);
  if (request.proxy) {
    // The credentials are already decoded and travel outside the proxy address, so an "@" or ":"
    // in a password needs no escaping.
    if (request.proxy->user) {
      curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, request.proxy->user->c_str());
      curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, request.proxy->password.value_or("").c_str());
      curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  }
  // Otherwise the proxy's "200" answer to CONNECT would reach on_header_line, and the reader would
  // take it for the final head before the server had answered.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kHttpMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kHttpConnectSeconds * 1000);
  // libcurl reads 0 as no limit, so a budget that is used up, zero or negative, becomes 1 ms
  // instead.
  if (transfer.overall_ms) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max(1L, *transfer.overall_ms));
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, transfer.redirect_protocols.c_str());
  // A preferred size rather than a guarantee, which is why on_body_piece still cuts the data.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(transfer.read_size));
  const std::string& ca_file = sys::outside_endpoints().tls_ca_file;
  // The configured file replaces the default certificates: clearing the directory keeps its
  // certificates from being accepted as well.
  if (!ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &session);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &session);
  // Progress calls are off by default; without this line neither keep_going nor the stall limit
  // would work.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &session);
  CURLcode code = curl_easy_perform(handle);
  // Read before the early return, so a stopped transfer reports the proxy's answer too.
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &outcome.connect_code);
  // A stop requested by a callback leaves curl_code at 0 and error_text empty, instead of the
  // abort error libcurl returns. Callers tell it from completion by stopped.
  if (outcome.stopped) return outcome;
  outcome.curl_code = code;
  // Filled after a success as well, so curl_code and not this text shows whether the transfer
  // failed.
  outcome.error_text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  return outcome;
}

}  // namespace tarvel::imports
