// The configuration the core runs: read from one JSON or YAML text and checked as a whole
// before anything binds, so a refused configuration never reaches the network. Files it
// names (rule sets, proxy provider files) are read relative to the home folder and must lie
// inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "testcore/log.h"
#include "testcore/rule.h"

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
  std::string cipher;  // ss
  std::string plugin;  // ss; this core dials no plugin
  bool udp = false;
};

// A file proxy provider: its proxies come from the file when it exists, else from `payload`.
struct ProviderSpec {
  std::string name;
  std::string path;  // absolute
  std::string written_path;  // as the configuration gives it, for messages
  std::vector<ProxySpec> payload;
  bool has_payload = false;
  std::vector<ProxySpec> proxies;  // as read at load
};

struct GroupSpec {
  std::string name;
  std::string type;  // "select", "url-test", "fallback", "load-balance", "relay"
  std::vector<std::string> members;
  std::vector<std::string> use;  // proxy providers whose proxies follow the members
};

struct ListenerSpec {
  std::string name;
  std::string type;  // "mixed", "socks", "http"
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::string proxy;  // empty: the rules decide
  // Accepted username and password pairs; empty: no authentication asked.
  std::vector<std::pair<std::string, std::string>> users;
};

struct Config {
  LogLevel log_level = LogLevel::Info;
  std::string mode = "rule";
  bool has_controller = false;
  std::string controller_host;
  std::uint16_t controller_port = 0;
  std::string secret;
  bool tun_enabled = false;
  std::string tun_device = "Meta";
  std::vector<ProxySpec> proxies;
  std::vector<GroupSpec> groups;
  std::vector<ListenerSpec> listeners;
  std::vector<ProviderSpec> providers;
  std::map<std::string, std::shared_ptr<const RuleSet>> rule_sets;
  std::vector<RuleSpec> rules;
  std::string home;  // absolute; where relative paths point
  // Lower-cased names to their addresses, in the order given.
  std::map<std::string, std::vector<std::string>> hosts;
};

// Built-in outbounds every configuration may name.
bool is_builtin_outbound(std::string_view name);

// "proxy 0: unsupported proxy type: foo", "rule 3: target \"x\" not found", ...
struct ConfigError {
  std::string message;
};

// `home` is the folder relative paths start from; empty means the current folder.
std::expected<Config, ConfigError> load_config(const json::Value& root, const std::string& home = {});
// A JSON text, or YAML; the readers' limits apply.
std::expected<Config, ConfigError> parse_config_text(std::string_view text, const std::string& home = {});
// JSON or YAML text into a value; the error names the reader that failed.
std::expected<json::Value, std::string> parse_document(std::string_view text);

// Reads a proxy provider's proxies: the file when it exists, else the payload. `known`
// says whether a dialer-proxy name exists.
std::expected<std::vector<ProxySpec>, std::string> read_provider_proxies(const ProviderSpec& provider,
                                                                         const std::function<bool(const std::string&)>& known);

// `path` joined to `home` and made plain; nothing when it leaves `home`.
std::optional<std::string> inside_home(const std::string& home, std::string_view path);

}  // namespace tarvel::testcore
