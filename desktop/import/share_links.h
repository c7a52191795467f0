// One share link (ss, vmess, vless, trojan, hysteria2, hy2) turned into a node name and the
// core's proxy options, members in the order the clients expect.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.h"

namespace tarvel::imports {

// Percent-decoding: "%" and two hex digits become that byte; the bytes are read as UTF-8
// with replacement. A text without "%" comes back unchanged.
std::string url_unquote(std::string_view text);
// The query's pieces split at "&" only, "+" read as a space, empty values skipped; a
// repeated key takes the last value in the first key's place. Values are strings.
json::Object share_query(std::string_view query);
// The port after the host; none when absent or empty.
std::expected<std::optional<std::uint32_t>, std::string> share_link_port(std::string_view netloc);
// Adds the ws or grpc members for `network`; "", "tcp" and "none" add nothing.
std::expected<void, std::string> apply_transport_options(json::Object& proxy, const json::Value& network,
                                                         const json::Value* path, const json::Value* host);

using ShareLinkNode = std::pair<std::string, json::Object>;
// The link's name and options, or the reason it cannot be converted.
std::expected<ShareLinkNode, std::string> parse_share_link(std::string_view line);

}  // namespace tarvel::imports
