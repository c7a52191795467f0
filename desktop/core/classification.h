// Labels of one core connection: which AI client made it and what kind of client that is,
// which entry it came through, what became of it, and its matched rule as text.
#pragma once

#include <optional>
#include <string>

#include "common/json/value.h"

namespace tarvel::core {

struct ClientMatch {
  std::string host;
  std::optional<std::string> client;  // "claude", "claude-code", "openai", "codex", "antigravity"
  std::string kind;                   // "CLI", "桌面端", "网页", "客户端未识别", or empty

  friend bool operator==(const ClientMatch&, const ClientMatch&) = default;
};

ClientMatch classify_client_process(const json::Value& metadata);
// {"kind": "tun" | "smart" | "port" | "other", "name": ...}
json::Value inbound_kind(const json::Value& metadata, const json::Array& routes);
// {"kind": "route" | "direct" | "reject" | "other", "name": ...}
json::Value connection_outcome(const json::Array& chains, const json::Array& routes);
std::string describe_rule(const json::Value* rule, const json::Value* payload);

// The service name of a client id ("Claude", "ChatGPT", "Google"), or empty.
std::string_view client_services(std::string_view client);

}  // namespace tarvel::core
