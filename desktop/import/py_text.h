// Imported text read the way Python reads it: its white space, line splitting, base64,
// int() and truth, plus the domain keys of the core's resolver policies. What users see
// (a node that imports or not, the wording of an error) depends on these exact rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/value.h"

namespace tarvel::imports {

// Python's str.isspace(): the Unicode White_Space set plus U+001C to U+001F.
bool is_py_space(char32_t c);
// The text without leading and trailing Python white space.
std::string_view py_strip(std::string_view text);
// Python's splitlines(), each piece stripped; empty pieces and those starting with "#" dropped.
std::vector<std::string> split_share_lines(std::string_view text);
// Lenient base64 (white space ignored, both alphabets, missing padding added), then UTF-8
// without a leading byte order mark.
std::expected<std::string, std::string> b64decode(std::string_view text);

// Python's int() of a share-link value, in 128 bits. No value counts as Python's None.
std::expected<__int128, std::string> py_int(const json::Value* value);
// int() as the network template reader uses it: 64 bits, no underscores, Unicode trimming.
std::expected<std::int64_t, std::string> template_int(const json::Value& value);
// The value when it is true in Python's sense, else nothing.
const json::Value* is_truthy(const json::Value* value);
// str() of each element of a non-empty array; any other value gives an empty list.
std::vector<std::string> py_str_list(const json::Value& value);

// Policy maps are keyed by domain pattern; the caller normalises keys and hosts alike.
using DomainPolicyMap = std::unordered_map<std::string, json::Value>;
// The value of the first key that covers the host: the host itself, then "+.", "*." (one
// label below only) and "." forms walking up its labels.
const json::Value* lookup_domain_policy(std::string_view host, const DomainPolicyMap& map);

// The bytes as UTF-8, each maximal invalid sequence replaced by one U+FFFD (Python's
// "replace" error handler).
std::string utf8_replace(std::string_view bytes);
// Decimal text of a 128-bit integer.
std::string int128_text(__int128 value);

}  // namespace tarvel::imports
