// URLs cut into their parts by one set of rules, so that odd inputs give the same parts
// and the same messages wherever an address is taken from the user or a subscription.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel::imports {

inline constexpr std::string_view kInvalidSubscriptionUrl = "请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。";

struct SplitUrl {
  std::string scheme;  // lower-cased, without the colon
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
};

// The parts, or the one message of the first check that fails.
std::expected<SplitUrl, std::string> url_split(std::string_view text);
// (host, port text); the port is none when empty.
std::pair<std::string, std::optional<std::string>> url_host_and_port(std::string_view netloc);
// The lower-cased host (a zone after "%" kept as written); none when empty.
std::optional<std::string> url_hostname(std::string_view netloc);
// The lower-cased host of an http or https address, else the subscription message.
std::expected<std::string, std::string> validate_subscription_url(std::string_view text);

}  // namespace tarvel::imports
