// A provider's answer, or text the user brought, read as nodes: Clash / Mihomo YAML,
// share-link lines, or base64 of such lines. Answers that hold no node list (a web page,
// bytes that are no text, only remote proxy sets) get a sentence that says so.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/import/parsed_nodes.h"

namespace tarvel::imports {

inline constexpr std::string_view kContentNotUtf8 = "订阅内容不是 UTF-8 文本。";
inline constexpr std::string_view kContentIsWebPage = "服务商返回了网页，可能是登录页或拦截页。请使用账户页面提供的订阅链接。";
inline constexpr std::string_view kContentOnlyProviders = "该订阅只包含远程代理集引用。请使用服务商提供的完整节点订阅链接。";
inline constexpr std::string_view kContentNoNodes =
    "服务商响应中没有可识别的节点。请检查链接是否有效，或尝试服务商的 Clash / 通用订阅链接。";

// True for the schemes of proxy links (converted or not), after full lower-casing.
bool is_known_proxy_scheme(std::string_view scheme);

// The nodes, with the count of proxy links that could not be converted; or the message
// for the user.
std::expected<ParsedNodes, std::string> parse_subscription_content(std::string_view bytes);

}  // namespace tarvel::imports
