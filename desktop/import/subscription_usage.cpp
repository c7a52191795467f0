#include "desktop/import/subscription_usage.h"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/import/url_split.h"

namespace tarvel::imports {

namespace {

constexpr std::uint64_t kBelow = 9'007'199'254'740'992ULL;  // 2^53
constexpr std::uint64_t kLastExpire = 253'402'300'799ULL;    // the last second of 9999
constexpr std::array<std::string_view, 4> kNames = {"upload", "download", "total", "expire"};

std::optional<std::uint64_t> figure(std::string_view value) {
  if (value.empty() || value.size() > 16) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number >= kBelow) return std::nullopt;
  return number;
}

std::optional<std::uint64_t> member_u64(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_u64() ? std::optional(value->as_u64()) : std::nullopt;
}

struct Transfer {
  std::string userinfo;
  bool headers_done = false;
};

// Each response (a redirect starts another) begins with its status line; the userinfo
// of the last one counts.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->userinfo.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (text::ascii_lower(text::trim_space(line.substr(0, colon))) == "subscription-userinfo" &&
        transfer->userinfo.empty()) {
      transfer->userinfo = std::string(text::trim_space(line.substr(colon + 1)));
    }
  }
  return size * count;
}

// The body is never read: the first byte of it ends the transfer.
size_t on_body(char*, size_t, size_t, void* user) {
  static_cast<Transfer*>(user)->headers_done = true;
  return 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

json::Value parse_subscription_userinfo(std::optional<std::string_view> text) {
  json::Object usage;
  std::string_view rest = text.value_or("");
  for (;;) {
    auto semicolon = rest.find(';');
    std::string_view piece = text::trim_space(rest.substr(0, semicolon));
    if (auto equals = piece.find('='); equals != std::string_view::npos) {
      std::string name = text::to_lower(text::trim_space(piece.substr(0, equals)));
      std::string_view value = text::trim_space(piece.substr(equals + 1));
      bool counted = false;
      for (auto known : kNames) counted = counted || name == known;
      auto number = counted ? figure(value) : std::nullopt;
      if (number && !(name == "expire" && *number > kLastExpire)) usage.set(name, json::Value::u64(*number));
    }
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  auto upload = member_u64(usage, "upload");
  auto download = member_u64(usage, "download");
  if (upload && download) {
    std::uint64_t used = *upload + *download;
    usage.set("used", json::Value::u64(used));
    if (auto total = member_u64(usage, "total"); total && *total != 0) {
      usage.set("remaining", json::Value::u64(used > *total ? 0 : *total - used));
    }
  }
  return usage;
}

json::Value mark_no_expiry(json::Value usage, const std::vector<std::string>& node_names) {
  json::Object* figures = usage.if_object();
  if (figures == nullptr || figures->contains("expire")) return usage;
  // Never destroyed: download threads are detached and may still use it at exit.
  static const text::Regex* pattern = new text::Regex(text::Regex::must(R"(\A(?:套餐)?到期[：:]\s*长期有效\z)"));
  for (const auto& name : node_names) {
    if (pattern->full_match(name)) {
      figures->push_back("expire", json::Value::u64(0));
      break;
    }
  }
  return usage;
}

std::expected<SubscriptionRequest, settings::AppError> subscription_request(std::string_view url) {
  auto checked = import::validate_subscription_url(url);
  if (!checked) return std::unexpected(settings::AppError::refused(checked.error()));
  return SubscriptionRequest{std::string(url), std::string(kSubscriptionUserAgent), "identity"};
}

std::expected<std::string, settings::AppError> fetch_subscription_userinfo(const SubscriptionRequest& request,
                                                                          double overall_seconds) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(settings::AppError::internal("cannot prepare the HTTP request"));
  Transfer transfer;
  std::string user_agent = "User-Agent: " + request.user_agent;
  std::string encoding = "Accept-Encoding: " + request.accept_encoding;
  curl_slist* headers = curl_slist_append(nullptr, user_agent.c_str());
  headers = curl_slist_append(headers, encoding.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  // No byte for 10 s counts as a stalled read.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 10L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(overall_seconds * 1000));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.headers_done)) {
    return std::unexpected(settings::AppError::refused(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return std::unexpected(settings::AppError::refused(fmt::format("HTTP {}", status)));
  return transfer.userinfo;
}

}  // namespace tarvel::imports
