// The configuration the core runs: read from one JSON text and checked as a whole before
// anything binds, so a refused configuration never reaches the network.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "testcore/log.h"

namespace tarvel::testcore {

struct ProxySpec {
  std::string name;
  std::string type;  // lower case as written: "socks5", "http", "vmess", ...
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::string dialer_proxy;
  std::string interface_name;
  bool udp = false;
};

struct GroupSpec {
  std::string name;
  std::string type;  // "select", "url-test", "fallback", "load-balance", "relay"
  std::vector<std::string> members;
};

struct ListenerSpec {
  std::string name;
  std::string type;  // "mixed", "socks", "http"
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::string proxy;  // empty: the rules decide
};

struct RuleSpec {
  std::string type;     // upper case as written: "MATCH", "IN-NAME", "AND", ...
  std::string payload;  // empty for MATCH
  std::string target;
};

struct Config {
  LogLevel log_level = LogLevel::Info;
  std::string mode = "rule";
  bool has_controller = false;
  std::string controller_host;
  std::uint16_t controller_port = 0;
  std::string secret;
  bool tun_enabled = false;  // asked for, but this core brings up no adapter
  std::vector<ProxySpec> proxies;
  std::vector<GroupSpec> groups;
  std::vector<ListenerSpec> listeners;
  std::vector<RuleSpec> rules;
  // Lower-cased names to their addresses, in the order given.
  std::map<std::string, std::vector<std::string>> hosts;
};

// Built-in outbounds every configuration may name.
bool is_builtin_outbound(std::string_view name);

// "proxy 0: unsupported proxy type: foo", "rule 3: target \"x\" not found", ...
struct ConfigError {
  std::string message;
};

std::expected<Config, ConfigError> load_config(const json::Value& root);
// JSON text only; the reader's limits apply.
std::expected<Config, ConfigError> parse_config_text(std::string_view text);

// Splits a rule line at commas outside parentheses: "AND,((A,b),(C,d)),X" gives three fields.
std::vector<std::string> split_rule_fields(std::string_view line);

}  // namespace tarvel::testcore
