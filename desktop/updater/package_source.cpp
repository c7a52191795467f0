/*
 * Downloads a package over HTTPS with libcurl, either whole into a caller's sink or as one exact
 * byte range into a string. package_get and PackageSource::ranged_get both go through perform,
 * which uses a new handle per request and gives both callbacks the same Transfer. They differ in
 * where the status is judged: for package_get, on_body turns away an unfit reply before the sink
 * sees it, while ranged_get collects the body and checks status, range and length afterwards.
 */
#include "desktop/updater/package_source.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "desktop/service_client/curl_roots.h"

namespace tarvel::updater {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::string content_range;
  CURL* handle = nullptr;
  // Set when only a reply in 200-299 may feed the sink; `refused` then tells a reply of
  // another status from a transport failure.
  bool success_only = false;
  bool status_checked = false;
  bool refused = false;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

// Returning fewer bytes than were delivered makes curl abort with a write error, which is how both
// a refusal and a sink's false end the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (transfer->success_only && !transfer->status_checked) {
    // The status line and headers are in before the first body byte: an error reply or a
    // redirect ends the transfer here, before any of its body reaches the sink.
    transfer->status_checked = true;
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!success_status(status)) {
      transfer->refused = true;
      return 0;
    }
  }
  return (*transfer->sink)(std::string_view(data, n)) ? n : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "content-range:";
  if (line.size() >= kName.size()) {
    std::string head(line.substr(0, kName.size()));
    // Header names are case-insensitive; only ASCII letters are lowered, independent of the
    // locale.
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (head == kName) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
      transfer->content_range = std::string(value);
    }
  }
  // Any other count would abort the transfer, so lines of no interest are accepted too.
  return size * count;
}

std::optional<long> perform(const std::string& url, const std::string* range,
                            const std::function<bool(std::string_view)>& sink, std::string* content_range,
                            bool success_only) {
  // Runs once per process, even with several threads. A failure is remembered, and every later
  // call returns nothing.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::nullopt;
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::nullopt;
  CURL* h = handle.get();
  Transfer transfer;
  transfer.sink = &sink;
  transfer.handle = h;
  transfer.success_only = success_only;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  // No overall limit: a transfer ends only when nothing arrives for 60 seconds.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  // An empty string also overrides proxy settings from environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals for time-outs, since a signal would affect the whole
  // multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  service_client::verify_peer_with_web_roots(h);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tarvel/1");
  if (range != nullptr) curl_easy_setopt(h, CURLOPT_RANGE, range->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  const CURLcode performed = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Must come before the test of `performed`: a refusal itself makes curl report a write error,
  // and the status would be lost as a transport failure.
  if (transfer.refused) return status;
  if (performed != CURLE_OK) return std::nullopt;
  if (content_range != nullptr) *content_range = transfer.content_range;
  return status;
}

}  // namespace

std::optional<long> package_get(const std::string& url, const std::function<bool(std::string_view)>& sink) {
  return perform(url, nullptr, sink, nullptr, true);
}

std::optional<std::string> PackageSource::ranged_get(std::uint64_t start, std::uint64_t end) const {
  // Also keeps end - 1 below from wrapping at 0.
  if (start >= end || end > size_) return std::nullopt;
  // HTTP ranges include their last byte: [0, 65536) becomes "0-65535".
  std::string range = fmt::format("{}-{}", start, end - 1);
  std::string body;
  const std::uint64_t wanted = end - start;
  std::function<bool(std::string_view)> sink = [&](std::string_view chunk) {
    // One byte more than asked is enough to refuse the reply.
    std::uint64_t room = wanted + 1 - body.size();
    // With 10 bytes wanted and 8 present, a chunk of 5 is cut to 3; the body reaches 11 and the
    // transfer stops.
    body.append(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()))));
    return body.size() <= wanted;
  };
  std::string content_range;
  auto status = perform(url_, &range, sink, &content_range, false);
  // A 200 would mean that the server ignored the range and is sending the whole package.
  if (!status || *status != 206) return std::nullopt;
  // The total is compared too, so a package replaced by one of another size is noticed.
  if (content_range != fmt::format("bytes {}-{}/{}", start, end - 1, size_)) return std::nullopt;
  if (body.size() != wanted) return std::nullopt;
  return body;
}

}  // namespace tarvel::updater
