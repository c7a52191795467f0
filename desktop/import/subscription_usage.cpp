/*
 * Builds and sends the request for a provider's traffic figures and turns the header's text into a
 * JSON object. A request from `subscription_request` can go to `fetch_subscription_userinfo`,
 * whose text `parse_subscription_userinfo` reads; `mark_no_expiry` can then add an `expire` of 0
 * from the node names. Malformed figures are dropped one by one, whereas a refused address or a
 * failed request is an error.
 */
#include "desktop/import/subscription_usage.h"

#include <array>
#include <cstdint>
#include <fmt/format.h>

#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/import/url_split.h"

namespace tarvel::imports {

namespace {

constexpr std::uint64_t kBelow = 9'007'199'254'740'992ULL;  // 2^53
constexpr std::uint64_t kLastExpire = 253'402'300'799ULL;    // the last second of 9999
constexpr std::array<std::string_view, 4> kNames = {"upload", "download", "total", "expire"};

// Plain digits only: a sign, a point or an inner space refuses the whole value. The limit of 16
// characters keeps `number` far from overflow, and leading zeros count, so a 1 written with 17
// digits is refused.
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
      // A repeated name overwrites the value but keeps its first place: `upload=1; total=9;
      // upload=2` gives upload 2, then total 9. A bad repeat leaves the earlier value.
      if (number && !(name == "expire" && *number > kLastExpire)) usage.set(name, json::Value::u64(*number));
    }
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  auto upload = member_u64(usage, "upload");
  auto download = member_u64(usage, "download");
  if (upload && download) {
    // Both figures are below 2^53, so the sum cannot overflow.
    std::uint64_t used = *upload + *download;
    usage.set("used", json::Value::u64(used));
    if (auto total = member_u64(usage, "total"); total && *total != 0) {
      // Use beyond the total gives 0 instead of wrapping round: 10 + 20 out of 15 leaves 0.
      usage.set("remaining", json::Value::u64(used > *total ? 0 : *total - used));
    }
  }
  return usage;
}

json::Value mark_no_expiry(json::Value usage, const std::vector<std::string>& node_names) {
  json::Object* figures = usage.if_object();
  // A reported expiry wins over the node names, and this check keeps `push_back` from adding a
  // second `expire`.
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
  auto checked = imports::validate_subscription_url(url);
  if (!checked) return std::unexpected(settings::AppError::refused(checked.error()));
  auto request = new_http_get(url);
  if (!request) return std::unexpected(request.error());
  request->set_header("User-Agent", kSubscriptionUserAgent);
  return request;
}

std::expected<std::string, settings::AppError> fetch_subscription_userinfo(const SubscriptionRequest& request,
                                                                          double overall_seconds) {
  std::optional<HttpHead> head;
  HttpTransfer transfer;
  transfer.overall_ms = static_cast<long>(overall_seconds * 1000);
  // The body is never read: the head is all this asks.
  transfer.on_head = [&](const HttpHead& final_head) {
    head = final_head;
    return false;
  };
  HttpOutcome outcome = send_http_get(request, transfer);
  // A received head decides success, since returning false ends the transfer early; the outcome's
  // text is used only when no head came.
  if (!head) return std::unexpected(settings::AppError::refused(outcome.error_text));
  if (head->status >= 400) return std::unexpected(settings::AppError::refused(fmt::format("HTTP {}", head->status)));
  // A missing header gives an empty text, which the parser turns into an empty object.
  return head->first("subscription-userinfo").value_or("");
}

}  // namespace tarvel::imports
