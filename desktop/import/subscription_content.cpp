#include "desktop/import/subscription_content.h"

#include <array>
#include <fmt/format.h>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/text/unicode.h"
#include "common/yaml/reader.h"
#include "desktop/import/clash_yaml.h"
#include "desktop/import/py_text.h"
#include "desktop/import/share_links.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::imports {

namespace {

constexpr std::array<std::string_view, 20> kKnownSchemes = {
    "ss",   "ssr",       "vmess",  "vless", "trojan", "hysteria", "hysteria2", "hy",      "hy2",        "tuic",
    "wg",   "wireguard", "socks",  "socks5", "snell", "mieru",    "anytls",    "juicity", "naive+quic", "naive+https",
};

bool has_link(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.find("://") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool is_known_proxy_scheme(std::string_view scheme) {
  for (auto known : kKnownSchemes) {
    if (scheme == known) return true;
  }
  return false;
}

std::expected<ParsedNodes, std::string> parse_subscription_content(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!text::is_valid_utf8(bytes)) return std::unexpected(std::string(kContentNotUtf8));
  std::string_view text = py_strip(bytes);
  if (text.starts_with('<')) return std::unexpected(std::string(kContentIsWebPage));

  std::optional<json::Value> document;
  if (auto loaded = yaml::yaml_load(text); loaded) {
    document = std::move(*loaded);
  } else if (loaded.error().code == yaml::YamlErrorCode::action_refused) {
    // Only the reader's own limits end the reading; a syntax error just means no YAML.
    return std::unexpected(loaded.error().message);
  }
  if (document && document->is_object()) {
    if (const json::Value* proxies = document->get("proxies"); proxies != nullptr && proxies->is_array()) {
      auto nodes = import_clash_yaml(*document);
      if (!nodes) return std::unexpected(nodes.error().message);
      return std::move(*nodes);
    }
  }

  std::vector<std::string> lines = split_share_lines(text);
  if (!has_link(lines)) {
    auto decoded = b64decode(text);
    lines = decoded ? split_share_lines(*decoded) : std::vector<std::string>{};
  }
  ParsedNodes parsed;
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, unsigned> next_suffix;
  for (const std::string& line : lines) {
    std::size_t sep = line.find("://");
    if (sep == std::string::npos) continue;
    if (!is_known_proxy_scheme(settings::full_lowercase(std::string_view(line).substr(0, sep)))) continue;
    auto node = parse_share_link(line);
    if (!node) {
      ++parsed.unsupported;
      continue;
    }
    std::string name = node->first;
    if (names.contains(name)) {
      // Suffixes below the last one found for this name are all taken, and names are never
      // removed, so the search resumes there: many links of one name stay linear.
      unsigned& n = next_suffix.try_emplace(node->first, 2).first->second;
      do {
        name = fmt::format("{} ({})", node->first, n++);
      } while (names.contains(name));
    }
    names.insert(name);
    parsed.nodes.push_back(std::move(name), json::Value(std::move(node->second)));
  }
  if (!parsed.nodes.empty()) return parsed;
  if (parsed.unsupported > 0) {
    return std::unexpected(fmt::format(
        "订阅中的 {} 个节点都无法安全转换（协议或传输方式暂不支持）。请尝试服务商提供的 Clash / Mihomo 格式订阅。",
        parsed.unsupported));
  }
  if (document && document->is_object() && json::truthy(document->get("proxy-providers"))) {
    return std::unexpected(std::string(kContentOnlyProviders));
  }
  return std::unexpected(std::string(kContentNoNodes));
}

}  // namespace tarvel::imports
