/*
 * Derives display labels for a connection from the core's metadata, chains and rule.
 * classify_client_process decides which client made it, trying process and path evidence first and
 * the host only when those fail. The other functions describe how the connection came in, where it
 * went and which rule sent it there. They share no mutable state and can be called in any order,
 * but within each one the order of the tests is significant, because the first match wins.
 */
#include "desktop/core/classification.h"

#include <algorithm>
#include <map>

#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/core/value_readers.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::core {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) { return v.get(key); }

// Missing and falsy values both become empty text, so callers need a single emptiness test.
std::string truthy_text(const json::Value* v) { return json::truthy(v) ? py_str(*v) : std::string(); }

// Expects the stem already lowercased and without ".exe"; new entries must be written that way
// too.
bool is_browser(std::string_view stem) {
  static constexpr std::string_view browser_names[] = {
      "arc",      "brave",      "opera",      "chrome",        "msedge",        "safari",        "firefox",
      "vivaldi",  "chromium",   "sunbrowser", "bitbrowser",    "google chrome", "brave browser", "microsoft edge",
      "adspower global"};
  return std::find(std::begin(browser_names), std::end(browser_names), stem) != std::end(browser_names);
}

// Accepts both separators, since paths may come from Windows or elsewhere. Text without one is
// returned whole.
std::string last_path_part(const std::string& text) {
  std::size_t at = text.find_last_of("/\\");
  return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

std::string_view client_services(std::string_view client) {
  if (client == "claude" || client == "claude-code") return "Claude";
  if (client == "openai" || client == "codex") return "ChatGPT";
  if (client == "antigravity") return "Google";
  return "";
}

ClientMatch classify_client_process(const json::Value& metadata) {
  // Has only forward slashes and lower case, so it must be run on the normalized path, not on
  // raw_path. The closing slash demands a full directory name: /claude-code/ matches,
  // /claude-codes/ does not.
  static const text::Regex claude_code_path =
      text::Regex::must(R"(/(?:@anthropic-ai/claude-code(?:-[^/]+)?|claude-code|\.local/share/claude/versions|\.claude/local)/)");
  static const text::Regex antigravity_path = text::Regex::must(R"((?i)[/\\]antigravity( ide)?[/\\])");
  static const text::Regex claude_path = text::Regex::must(R"((?i)[/\\](claude|claude-code|claude-3p)[/\\])");

  std::string raw_path = truthy_text(member(metadata, "processPath"));
  std::string path = text::to_lower(raw_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  // Without a process name, the file name at the end of the path takes its place, in its original
  // case.
  std::string process = json::truthy(member(metadata, "process")) ? py_str(*member(metadata, "process")) : last_path_part(raw_path);
  std::string host = host_key(member(metadata, "host"));
  std::string sniffed = host_key(member(metadata, "sniffHost"));
  // The sniffed host is preferred for display; the metadata host serves when nothing was sniffed.
  std::string shown = sniffed.empty() ? host : sniffed;
  std::string lowered = text::to_lower(process);
  std::string stem = lowered.size() >= 4 && lowered.ends_with(".exe") ? lowered.substr(0, lowered.size() - 4) : lowered;

  // Codex counts as the desktop app only when run from its WindowsApps package; from any other
  // path it is a CLI.
  auto kind_for = [&](const std::string& client) -> std::string {
    bool desktop_codex = path.find("/windowsapps/openai.codex_") != std::string::npos && path.ends_with("/app/codex.exe");
    if (client == "codex" && !desktop_codex) return "CLI";
    if (stem == "agy") return "CLI";
    return "桌面端";
  };
  auto found = [&](std::string client, std::string kind) { return ClientMatch{shown, std::move(client), std::move(kind)}; };

  // Compares the name before lowercasing, so "Claude" or "claude.exe" goes on to the later tests.
  if (process == "claude") return found("claude-code", "CLI");
  if (claude_code_path.contains_match(path)) return found("claude-code", "CLI");
  if (path.ends_with("/.local/bin/claude.exe")) return found("claude-code", "CLI");
  if (stem == "gemini") return found("antigravity", "CLI");
  if (path.find("/@google/gemini-cli/") != std::string::npos) return found("antigravity", "CLI");
  // Looked up by the full lowercased name, with ".exe" if it has one, not by the stem.
  if (const std::string* client = settings::client_executable_kinds().find(lowered)) {
    return found(*client, kind_for(*client));
  }
  // Directory names are weaker evidence than the executable's name, so they are tried after the
  // table.
  if (antigravity_path.contains_match(path)) return found("antigravity", kind_for("antigravity"));
  if (claude_path.contains_match(path)) return found("claude", kind_for("claude"));
  // Each host is tried with all its parent domains before the next one, so a match on a sniffed
  // parent domain beats an exact match on the metadata host.
  for (const std::string* key : {&sniffed, &host}) {
    if (key->empty()) continue;
    // Strips one label at a time: a.b.example.com, b.example.com, example.com, com. The most
    // specific entry in the catalog therefore wins.
    for (std::string candidate = *key;;) {
      if (const std::string* client = settings::domain_service_ids().find(candidate)) {
        // Reports the full host, not the shortened candidate that matched.
        return ClientMatch{*key, *client, is_browser(stem) ? "网页" : "客户端未识别"};
      }
      std::size_t dot = candidate.find('.');
      if (dot == std::string::npos) break;
      candidate.erase(0, dot + 1);
    }
  }
  return {};
}

// The TUN type is tested before any listener name, so a captured connection is labelled as such
// whatever its inbound name.
json::Value inbound_kind(const json::Value& metadata, const json::Array& routes) {
  std::string name = truthy_text(member(metadata, "inboundName"));
  const json::Value* type = member(metadata, "type");
  if (text::to_lower(type ? py_str(*type) : std::string()) == "tun") return kind_name_record("tun", json::Value("应用接管"));
  if (name == "tarvel-smart") return kind_name_record("smart", json::Value("智能分流"));
  if (const json::Value* route = route_of_listener_name(json::Value(name), routes)) {
    return kind_name_record("port", json::Value("固定端口 " + text::py_str_optional(route->get("port"))));
  }
  if (!name.empty()) return kind_name_record("other", json::Value(name));
  return kind_name_record("other", json::Value(json::truthy(type) ? py_str(*type) : std::string("未知")));
}

// Any chain element that belongs to a route outranks the first element, so the whole chain is
// searched before DIRECT or REJECT is considered.
json::Value connection_outcome(const json::Array& chains, const json::Array& routes) {
  for (const json::Value& element : chains) {
    if (const json::Value* route = route_of_listener_name(element, routes)) {
      const json::Value* name = route->get("name");
      return kind_name_record("route", name ? *name : json::Value());
    }
  }
  std::string first = chains.empty() ? std::string() : py_str(chains.front());
  // Upper-cased for a prefix test, so "direct" and "REJECT-DROP" are recognized too.
  std::string upper = text::to_upper(first);
  if (upper.starts_with("DIRECT")) return kind_name_record("direct", json::Value("直连"));
  if (upper.starts_with("REJECT")) return kind_name_record("reject", json::Value("阻断"));
  if (first == "tarvel-ordinary") return kind_name_record("other", json::Value("普通代理节点"));
  if (!first.empty()) return kind_name_record("other", json::Value(first));
  return kind_name_record("other", json::Value("未知"));
}

// An empty rule means that the connection came through a fixed port; a rule with no wording of its
// own is shown as it stands.
std::string describe_rule(const json::Value* rule, const json::Value* payload) {
  static const text::Regex and_part = text::Regex::must(R"(&&\s*\((\w+),([^()]*)\))");
  std::string r = truthy_text(rule);
  std::string p = truthy_text(payload);
  if (r.empty()) return "固定端口，不经过规则";
  if (r == "AND") {
    // Describes the first condition after an &&: ((Network,TCP) && (DomainSuffix,example.com))
    // becomes "域名后缀 example.com". If nothing matches, the raw rule and payload are shown at the
    // end.
    if (auto m = and_part.search(p)) {
      std::string kind(*m->group(1));
      static const std::map<std::string, std::string> rule_kind_labels = {
          {"Domain", "域名"},   {"DomainSuffix", "域名后缀"}, {"DomainKeyword", "域名关键字"}, {"IPCIDR", "IP 网段"},
          {"IPCIDR6", "IP 网段"}, {"ProcessName", "程序"},      {"ProcessPath", "程序"}};
      auto label = rule_kind_labels.find(kind);
      return (label == rule_kind_labels.end() ? kind : label->second) + " " + std::string(*m->group(2));
    }
  }
  if (r == "Match") return "默认规则";
  if (r == "InName") return "未命中规则，走默认去向";
  if (r == "ProcessName" || r == "ProcessPath") return "应用绑定 " + last_path_part(p);
  // Trimming removes the space left over when the payload is empty.
  return std::string(text::trim_space(r + " " + p));
}

}  // namespace tarvel::core
