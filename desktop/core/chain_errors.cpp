/*
 * Turns the output of a failed validation run into a message the user can act on.
 * check_route_chains finds the last error or fatal line, unescapes its message and, if it has the
 * form "proxy N: reason", looks up N in the configuration's proxies. A generated proxy name then
 * leads back to the route and node in the settings. Each lookup that fails falls back to the
 * plainer text found so far, either the message or the proxy's name.
 */
#include "desktop/core/chain_errors.h"

#include <charconv>
#include <optional>

#include "common/text/py_str.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace tarvel::core {

namespace {

// The group takes an escaped character as a pair, so \" inside the message does not end it.
const text::Regex& error_line_pattern() {
  static const text::Regex pattern = text::Regex::must(R"re(level=(?:error|fatal) msg="((?:[^"\\]|\\.)*)")re");
  return pattern;
}
const text::Regex& proxy_reason_pattern() {
  static const text::Regex pattern = text::Regex::must(R"(^proxy (\d+): (.*))");
  return pattern;
}
const text::Regex& generated_name_pattern() {
  static const text::Regex pattern = text::Regex::must(R"(^tarvel-(\d+)-(\w+)$)");
  return pattern;
}

// Requires the whole text to be digits that fit. "01" gives 1, while a number too large for size_t
// gives nothing instead of wrapping.
std::optional<std::size_t> decimal(std::string_view digits) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// No label for an unknown role makes the caller keep the proxy's name.
std::optional<std::string_view> role_label(std::string_view role) {
  if (role == "front") return "前置";
  if (role == "entry") return "VPN";
  if (role == "tunnel") return "供应商隧道";
  if (role == "exit") return "静态出口";
  return std::nullopt;
}

}  // namespace

std::string check_route_chains(std::string_view output, const json::Value& settings, const json::Value& config) {
  std::string text = text::utf8_lossy(output);
  std::optional<text::RegexMatch> last;
  // Walks through every match and keeps the last. Each search resumes after the previous match,
  // and the step of one past an empty match keeps the loop moving.
  for (std::size_t at = 0; at <= text.size();) {
    auto match = error_line_pattern().search(text, at);
    if (!match) break;
    auto whole = *match->groups[0];
    at = whole.end > whole.begin ? whole.end : whole.begin + 1;
    last = std::move(match);
  }
  if (!last) return {};
  std::string_view quoted = *last->group(1);
  std::string message;
  // Drops only the backslash in front of a quote; other escapes, such as \\n, stay as written.
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '"') continue;
    message.push_back(quoted[i]);
  }

  auto failing = proxy_reason_pattern().search(message);
  if (!failing) return message;
  const json::Array* proxies = config.get("proxies") ? config.get("proxies")->if_array() : nullptr;
  auto position = decimal(*failing->group(1));
  if (!position || proxies == nullptr || *position >= proxies->size()) return message;
  // A proxy without a name reads as "None", and a numeric name as its digits.
  std::string name = text::py_str_optional((*proxies)[*position].get("name"));
  std::string reason(*failing->group(2));

  std::string label = name;
  if (auto generated = generated_name_pattern().search(name)) {
    auto role = role_label(*generated->group(2));
    auto number = decimal(*generated->group(1));
    const json::Array* routes = settings.get("routes") ? settings.get("routes")->if_array() : nullptr;
    std::size_t route_count = routes ? routes->size() : 0;
    // Route numbers start at 1, so tarvel-2-exit means routes[1]. The lower bound also keeps
    // tarvel-0-exit from wrapping round in the subtraction.
    if (role && number && *number >= 1 && *number <= route_count) {
      const json::Value& route = (*routes)[*number - 1];
      // The role word doubles as the route's key: for tarvel-2-exit the node shown is the route's
      // "exit" value.
      label = "链路「" + text::py_str_optional(route.get("name")) + "」的" + std::string(*role) + "节点「" +
              text::py_str_optional(route.get(*generated->group(2))) + "」";
    }
  }
  return label + "：" + reason;
}

}  // namespace tarvel::core
