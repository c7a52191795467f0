#include "desktop/service_client/service_client.h"

#include <curl/curl.h>

#include <memory>

#include "common/crypto/web_roots.h"
#include "common/json/py_text.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/unicode.h"
#include "desktop/service_client/curl_roots.h"

namespace tarvel::service_client {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

struct Sink {
  std::string body;
  std::size_t cap = 0;  // limit + 1
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > sink->cap) {
    sink->body.append(data, sink->cap - sink->body.size());
    return 0;  // one byte past the limit is enough to refuse: stop reading
  }
  sink->body.append(data, n);
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<void, settings::AppError> parse_service_url(std::string_view url) {
  std::size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 32) ++lead;
  std::string rest;
  for (char c : url.substr(lead)) {
    if (c != '\t' && c != '\r' && c != '\n') rest.push_back(c);
  }
  std::string scheme;
  if (std::size_t colon = rest.find(':'); colon != std::string::npos && colon > 0 && ascii_letter(rest[0])) {
    bool valid = true;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      valid = valid && (ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.');
    }
    if (valid) {
      scheme = text::ascii_lower(std::string_view(rest).substr(0, colon));
      rest.erase(0, colon + 1);
    }
  }
  std::optional<std::string> netloc;
  if (rest.starts_with("//")) {
    std::size_t end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
  }
  std::size_t hash = rest.find('#');
  std::string fragment = hash == std::string::npos ? std::string() : rest.substr(hash + 1);
  bool has_host = false;
  bool has_user = false;
  if (netloc) {
    std::string hostport = *netloc;
    if (std::size_t at = netloc->rfind('@'); at != std::string::npos) {
      std::string userinfo = netloc->substr(0, at);
      std::size_t colon = userinfo.find(':');
      std::string user = userinfo.substr(0, colon);
      std::string password = colon == std::string::npos ? std::string() : userinfo.substr(colon + 1);
      has_user = !user.empty() || !password.empty();
      hostport = netloc->substr(at + 1);
    }
    std::string host;
    if (hostport.starts_with("[")) {
      std::size_t close = hostport.find(']');
      if (close != std::string::npos) host = hostport.substr(1, close - 1);
    } else {
      host = hostport.substr(0, hostport.find(':'));
    }
    has_host = !host.empty();
  }
  if (scheme != "https" || !has_host || has_user || !fragment.empty()) {
    return std::unexpected(settings::AppError::refused(std::string(kServiceUrlRefused)));
  }
  return {};
}

std::optional<ServiceResponse> service_request_json(const std::string& url, const std::optional<json::Value>& body,
                                                    std::size_t limit) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::nullopt;
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::nullopt;
  CURL* h = handle.get();
  Sink sink;
  sink.cap = limit + 1;
  std::string text;
  if (body) {
    json::PyJsonOptions options;
    options.separators = std::make_pair(std::string(","), std::string(":"));
    options.sort_keys = true;
    options.ensure_ascii = false;
    text = json::py_json_dumps(*body, options);
  }
  curl_slist* raw_headers = nullptr;
  // No "Expect: 100-continue": the body goes with the head.
  for (const char* line : {"Content-Type: application/json", "Expect:"}) raw_headers = curl_slist_append(raw_headers, line);
  std::unique_ptr<curl_slist, CurlFree> headers(raw_headers);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl reads the address itself; only HTTPS may come of it, whatever it makes of the text.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20'000L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  verify_peer_with_web_roots(h);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tarvel/1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (curl_easy_perform(h) != CURLE_OK || sink.body.size() > limit) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 0 || status > 65535) return std::nullopt;
  return ServiceResponse{static_cast<std::uint16_t>(status), std::move(sink.body)};
}

void verify_peer_with_web_roots(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  const std::string& test_roots = sys::outside_endpoints().tls_ca_file;
  if (!test_roots.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, test_roots.c_str());
    return;
  }
  // libcurl copies the blob's description; the roots themselves live for the process.
  std::string_view roots = crypto::builtin_web_roots();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace tarvel::service_client
