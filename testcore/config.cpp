/*
 * Reads configuration text, JSON or YAML, into a checked Config, or stops at the first error with
 * a message that says where it is. The section readers run in order of dependency: proxies,
 * provider headers and groups fill a shared index of names, then dialers, loops, provider files,
 * listeners and rules are checked against it. Rule sets are loaded before the rules that refer to
 * them. A missing or null section counts as empty, while one of the wrong kind is an error.
 * Relative file paths are resolved against the home folder and refused if they lead out of it.
 */
#include "testcore/config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/text/unicode.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/sys/socket.h"
#include "common/text/ip_address.h"
#include "common/yaml/reader.h"

namespace tarvel::testcore {
namespace {

constexpr std::array<std::string_view, 12> kProxyTypes = {
    "http", "socks5", "ss", "ssr", "vmess", "vless", "trojan", "hysteria", "hysteria2", "tuic", "snell", "anytls"};
constexpr std::array<std::string_view, 5> kGroupTypes = {"select", "url-test", "fallback", "load-balance", "relay"};
constexpr std::array<std::string_view, 3> kListenerTypes = {"mixed", "socks", "http"};
// These names count as known without being declared, so a proxy or group cannot take one of them.
constexpr std::array<std::string_view, 4> kBuiltins = {"DIRECT", "REJECT", "REJECT-DROP", "PASS"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A missing value and one that is not text both become empty, so callers that test for empty
// report either as missing.
std::string text_of(const json::Value* v) {
  if (v == nullptr) return {};
  if (const auto* s = v->if_string()) return *s;
  return {};
}

// A port written as an integer or as decimal text; nothing for anything else.
std::optional<long> port_of(const json::Value& v) {
  // Large numbers are cut to 100000, which fits a long and still fails the callers' limit of
  // 65535.
  if (v.is_u64()) return v.as_u64() > 100000 ? 100000 : static_cast<long>(v.as_u64());
  // A number held as signed becomes -1, which the callers' range check refuses.
  if (v.is_i64()) return -1;
  if (const auto* s = v.if_string()) {
    // Six digits at most keep the sum below at 999999 or less, so it cannot overflow. "0080" reads
    // as 80; the range check is left to the caller.
    if (s->empty() || s->size() > 6) return std::nullopt;
    long n = 0;
    for (char c : *s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// For error messages: shows what was written where possible, so that a port of 70000 is reported
// as "invalid port 70000".
std::string shown(const json::Value* v) {
  if (v == nullptr) return "";
  if (const auto* s = v->if_string()) return *s;
  if (v->is_u64()) return std::to_string(v->as_u64());
  if (v->is_i64()) return std::to_string(v->as_i64());
  return "<not a text>";
}

// The bare error converts to whichever expected type the calling reader returns.
std::unexpected<ConfigError> fail(std::string message) { return std::unexpected(ConfigError{std::move(message)}); }

// "127.0.0.1:9090", "[::1]:9090", "localhost:9090".
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9090"
  // gives "::1" and 9090 once the brackets are removed.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Wrapped as a text value so that the port rules stay in one place; an empty port is refused
  // there.
  json::Value port_text(std::string(text.substr(colon + 1)));
  auto port = port_of(port_text);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return std::make_pair(host, static_cast<std::uint16_t>(*port));
}

bool errno_missing(const std::string& path) {
  std::error_code ec;
  // True only when the file is known to be absent. If the check itself fails, the answer is false,
  // and read_provider_proxies then reports the read error.
  return !std::filesystem::exists(path, ec) && !ec;
}

bool loopback_host(std::string_view host) { return text::ascii_lower(host) == "localhost" || sys::is_loopback_ip(host); }

// Proxies and groups share one set of names. Positions are stored because the vectors in Config
// still grow while the index is filled.
struct NameIndex {
  // name -> ("proxy", index) or ("group", index)
  std::unordered_map<std::string, std::pair<bool, std::size_t>> names;
  bool known(const std::string& n) const { return is_builtin_outbound(n) || names.contains(n); }
};

// Returns the bare reason; callers add the position and section. The checks run in a fixed order,
// so an entry with several mistakes reports the first one.
std::expected<ProxySpec, std::string> read_proxy(const json::Value& item) {
  const auto* obj = item.if_object();
  if (obj == nullptr) return std::unexpected("not an object");
  ProxySpec p;
  p.name = text_of(obj->find("name"));
  if (p.name.empty()) return std::unexpected("missing name");
  const json::Value* type = obj->find("type");
  // A type that is present but not text passes this test and is reported as unsupported below,
  // with its value shown.
  if (type == nullptr || (type->is_string() && type->as_string().empty())) return std::unexpected("missing type");
  p.type = text_of(type);
  if (!one_of(kProxyTypes, p.type)) return std::unexpected("unsupported proxy type: " + shown(type));
  p.server = text_of(obj->find("server"));
  if (p.server.empty()) return std::unexpected("missing server");
  const json::Value* port = obj->find("port");
  if (port == nullptr || port->is_null()) return std::unexpected("missing port");
  auto port_number = port_of(*port);
  if (!port_number || *port_number < 1 || *port_number > 65535) return std::unexpected("invalid port " + shown(port));
  p.port = static_cast<std::uint16_t>(*port_number);
  p.username = text_of(obj->find("username"));
  p.password = text_of(obj->find("password"));
  p.dialer_proxy = text_of(obj->find("dialer-proxy"));
  p.interface_name = text_of(obj->find("interface-name"));
  p.cipher = text::ascii_lower(text_of(obj->find("cipher")));
  p.plugin = text_of(obj->find("plugin"));
  // Only the ss type requires a cipher here.
  if (p.type == "ss" && p.cipher.empty()) return std::unexpected("missing cipher");
  // A value that is not a boolean leaves the default of ProxySpec in place.
  if (const auto* udp = obj->find("udp"); udp != nullptr && udp->is_bool()) p.udp = udp->as_bool();
  return p;
}

std::expected<void, ConfigError> read_proxies(const json::Value* list, Config& cfg, NameIndex& index) {
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return fail("proxies: not a list");
  const auto& items = list->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto p = read_proxy(items[i]);
    if (!p) return fail(fmt::format("proxy {}: {}", i, p.error()));
    // Also refuses the built-in names, as they count as known.
    if (index.known(p->name)) return fail(fmt::format("proxy {}: duplicate proxy name \"{}\"", i, p->name));
    // The size before the push is the position the proxy is about to get; after the push it would
    // be one too high.
    index.names[p->name] = {true, cfg.proxies.size()};
    cfg.proxies.push_back(std::move(*p));
  }
  return {};
}

std::expected<std::vector<ProxySpec>, std::string> read_proxy_list(const json::Value& list, std::string_view what) {
  if (!list.is_array()) return std::unexpected(fmt::format("{}: not a list", what));
  std::vector<ProxySpec> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list.as_array().size(); ++i) {
    auto p = read_proxy(list.as_array()[i]);
    if (!p) return std::unexpected(fmt::format("proxy {}: {}", i, p.error()));
    // Names are compared within this list alone. Provider proxies are not entered in the shared
    // index, so rules and groups cannot name them directly.
    if (!seen.insert(p->name).second) return std::unexpected(fmt::format("proxy {}: duplicate proxy name \"{}\"", i, p->name));
    out.push_back(std::move(*p));
  }
  return out;
}

std::expected<void, ConfigError> read_providers(const json::Value* providers, Config& cfg) {
  if (providers == nullptr || providers->is_null()) return {};
  const auto* obj = providers->if_object();
  if (obj == nullptr) return fail("proxy-providers: not an object");
  for (const auto& m : *obj) {
    // The provider's key serves as the location in messages, since this section is an object and
    // has no positions.
    auto bad = [&](std::string reason) { return fail(fmt::format("proxy provider {}: {}", m.key, reason)); };
    const auto* spec = m.value.if_object();
    if (spec == nullptr) return bad("not an object");
    std::string type = text_of(spec->find("type"));
    if (type != "file") return bad("unsupported type " + shown(spec->find("type")));
    std::string path = text_of(spec->find("path"));
    if (path.empty()) return bad("missing path");
    ProviderSpec p;
    p.name = m.key;
    auto full = inside_home(cfg.home, path);
    if (!full) return bad(fmt::format("path \"{}\" is outside the home folder", path));
    p.path = *full;
    // Kept so that a later read error shows the path as the user wrote it.
    p.written_path = path;
    // The inline payload is checked here even if the file later turns out to exist, so a bad
    // payload always fails the load.
    if (const auto* payload = spec->find("payload"); payload != nullptr && !payload->is_null()) {
      auto list = read_proxy_list(*payload, "payload");
      if (!list) return bad("payload " + list.error());
      p.payload = std::move(*list);
      // Set apart from the list itself, so that an empty payload still counts as one. A null
      // payload does not.
      p.has_payload = true;
    }
    cfg.providers.push_back(std::move(p));
  }
  return {};
}

// Appends to out, so callers pass an empty string. On failure out is unchanged and error holds a
// lower-case reason.
bool read_file(const std::string& path, std::string& out, std::string& error) {
  constexpr std::size_t kFileLimit = 64 * 1024 * 1024;
  auto read = tarvel::sys::read_file_limited(path, kFileLimit);
  if (!read) {
    // Errors with a system code use the system's text; the size limit has none and is recognised
    // by the reader's own message.
    std::optional<int> code = read.error().os_code();
    error = code ? tarvel::sys::os_error_text(*code) : read.error().text();
    if (!code && error == "文件过大") error = "file too large";
    // The cast matters: tolower is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    for (char& c : error) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return false;
  }
  out.append(*read);
  return true;
}

// A rule provider's file: "text" holds one entry a line, "yaml" a `payload` list; an "mrs"
// file only has to exist.
std::expected<std::shared_ptr<const RuleSet>, std::string> read_rule_set(const std::string& name,
                                                                        const json::Object& spec,
                                                                        const std::string& home) {
  auto set = std::make_shared<RuleSet>();
  set->name = name;
  std::string type = text_of(spec.find("type"));
  if (type != "file") return std::unexpected("unsupported type " + shown(spec.find("type")));
  set->behavior = text::ascii_lower(text_of(spec.find("behavior")));
  if (set->behavior != "domain" && set->behavior != "ipcidr" && set->behavior != "classical") {
    return std::unexpected("unsupported behavior " + shown(spec.find("behavior")));
  }
  // A missing format means YAML. One that is present but not text becomes empty and is refused on
  // the next line.
  std::string format = spec.find("format") ? text::ascii_lower(text_of(spec.find("format"))) : "yaml";
  if (format != "yaml" && format != "text" && format != "mrs") return std::unexpected("unsupported format " + shown(spec.find("format")));
  std::string path = text_of(spec.find("path"));
  if (path.empty()) return std::unexpected("missing path");
  auto full = inside_home(home, path);
  if (!full) return std::unexpected(fmt::format("path \"{}\" is outside the home folder", path));
  std::string body, error;
  // Runs for each format, so an mrs file must be readable even though its content is not examined.
  if (!read_file(*full, body, error)) return std::unexpected(fmt::format("open {}: {}", path, error));
  if (format == "mrs") return set;
  std::vector<std::string> entries;
  if (format == "text") {
    std::size_t start = 0;
    // For "a\nb" the first pass takes "a" and moves to 2; the second finds no line end, takes "b"
    // and stops. A final line end leaves one empty line, which is skipped.
    while (start <= body.size()) {
      auto eol = body.find('\n', start);
      std::string line = trim_ascii(std::string_view(body).substr(start, eol == std::string::npos ? std::string::npos : eol - start));
      if (!line.empty() && line.front() != '#') entries.push_back(line);
      if (eol == std::string::npos) break;
      start = eol + 1;
    }
  } else {
    auto doc = yaml::yaml_load(body);
    if (!doc) return std::unexpected("invalid YAML: " + doc.error().message);
    const json::Value* payload = doc->get("payload");
    if (payload == nullptr || !payload->is_array()) return std::unexpected("payload: not a list");
    for (const auto& e : payload->as_array()) {
      // One entry that is not text rejects the whole set, so a set is never loaded in part.
      if (!e.is_string()) return std::unexpected("payload: entry is not a text");
      entries.push_back(trim_ascii(e.as_string()));
    }
  }
  for (const auto& e : entries) {
    if (set->behavior == "domain") {
      // Stored in lower case, as the domains of a set have to be compared without regard to case.
      set->domains.push_back(text::ascii_lower(e));
    } else if (set->behavior == "ipcidr") {
      auto prefix = text::parse_ip_prefix(e);
      if (!prefix) return std::unexpected(fmt::format("invalid prefix \"{}\"", e));
      set->prefixes.push_back(prefix->masked());
    } else {
      // Classical entries are conditions without a target. The rule sets loaded so far are not
      // handed to the parser here, unlike for the main rules.
      auto c = parse_condition(e, {});
      if (!c) return std::unexpected(c.error());
      set->rules.push_back(std::move(*c));
    }
  }
  return set;
}

std::expected<void, ConfigError> read_rule_providers(const json::Value* providers, Config& cfg) {
  if (providers == nullptr || providers->is_null()) return {};
  const auto* obj = providers->if_object();
  if (obj == nullptr) return fail("rule-providers: not an object");
  for (const auto& m : *obj) {
    const auto* spec = m.value.if_object();
    if (spec == nullptr) return fail(fmt::format("rule provider {}: not an object", m.key));
    auto set = read_rule_set(m.key, *spec, cfg.home);
    if (!set) return fail(fmt::format("rule provider {}: {}", m.key, set.error()));
    // Kept under the provider's key, by which read_rules later hands the sets to the rule parser.
    cfg.rule_sets[m.key] = std::move(*set);
  }
  return {};
}

// Needs the proxies and providers to be read first, since group names must not repeat a proxy name
// and "use" must name a known provider.
std::expected<void, ConfigError> read_groups(const json::Value* list, Config& cfg, NameIndex& index) {
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return fail("proxy-groups: not a list");
  const auto& items = list->as_array();
  // Names first: members may name groups listed later.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto bad = [&](std::string reason) { return fail(fmt::format("proxy group {}: {}", i, reason)); };
    const auto* obj = items[i].if_object();
    if (obj == nullptr) return bad("not an object");
    GroupSpec g;
    g.name = text_of(obj->find("name"));
    if (g.name.empty()) return bad("missing name");
    g.type = text_of(obj->find("type"));
    if (!one_of(kGroupTypes, g.type)) return bad("unsupported group type: " + shown(obj->find("type")));
    if (index.known(g.name)) return bad(fmt::format("duplicate proxy name \"{}\"", g.name));
    if (const auto* members = obj->find("proxies"); members != nullptr && !members->is_null()) {
      if (!members->is_array()) return bad("proxies: not a list");
      for (const auto& m : members->as_array()) {
        if (!m.is_string() || m.as_string().empty()) return bad("proxies: member is not a name");
        g.members.push_back(m.as_string());
      }
    }
    if (const auto* use = obj->find("use"); use != nullptr && !use->is_null()) {
      if (!use->is_array()) return bad("use: not a list");
      for (const auto& u : use->as_array()) {
        if (!u.is_string()) return bad("use: member is not a name");
        bool found = std::any_of(cfg.providers.begin(), cfg.providers.end(),
                                 [&](const ProviderSpec& p) { return p.name == u.as_string(); });
        // Providers are looked up in their own list, not in the index, so a provider may carry the
        // same name as a group.
        if (!found) return bad(fmt::format("proxy provider \"{}\" not found", u.as_string()));
        g.use.push_back(u.as_string());
      }
    }
    // As with proxies, the position is taken before the push.
    index.names[g.name] = {false, cfg.groups.size()};
    cfg.groups.push_back(std::move(g));
  }
  // Second pass, now that each group name is in the index. Each list item added exactly one group,
  // so i is still the position in the list.
  for (std::size_t i = 0; i < cfg.groups.size(); ++i) {
    for (const auto& m : cfg.groups[i].members) {
      if (!index.known(m)) return fail(fmt::format("proxy group {}: member \"{}\" not found", i, m));
    }
  }
  return {};
}

// Dialers and group members form a graph that must have no cycle, whatever a group selects.
std::expected<void, ConfigError> check_loops(const Config& cfg, const NameIndex& index) {
  // A depth-first walk in which path holds the names from the starting point to the current one.
  // Meeting a name in state 1 means the walk has come back to itself, while a name in state 2 has
  // been searched already and is not entered again.
  std::unordered_map<std::string, int> state;  // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  std::optional<std::vector<std::string>> cycle;
  std::function<void(const std::string&)> visit = [&](const std::string& name) {
    // The first loop ends the search; calls still open just unwind.
    if (cycle) return;
    auto it = index.names.find(name);
    // Built-in names are not in the index and lead nowhere, so they end a branch.
    if (it == index.names.end()) return;
    int& s = state[name];
    if (s == 2) return;
    if (s == 1) {
      // Drops the part of the path that merely leads to the loop. With path x, p, A and p met
      // again, the loop is p, A, p.
      auto start = std::find(path.begin(), path.end(), name);
      cycle = std::vector<std::string>(start, path.end());
      cycle->push_back(name);
      return;
    }
    s = 1;
    path.push_back(name);
    // A proxy has at most one way on, its dialer; a group has one for each member, because any of
    // them may be selected.
    if (it->second.first) {
      const auto& p = cfg.proxies[it->second.second];
      if (!p.dialer_proxy.empty()) visit(p.dialer_proxy);
    } else {
      for (const auto& m : cfg.groups[it->second.second].members) visit(m);
    }
    path.pop_back();
    state[name] = 2;
  };
  // Proxies and groups need not be connected, so the walk starts from each of them; finished names
  // return at once.
  for (const auto& p : cfg.proxies) visit(p.name);
  for (const auto& g : cfg.groups) visit(g.name);
  if (!cycle) return {};
  std::string shown_path;
  for (std::size_t i = 0; i < cycle->size(); ++i) shown_path += (i ? " -> " : "") + (*cycle)[i];
  // Blames the first proxy on the loop, if there is one, because its dialer-proxy is a setting
  // that can be changed. Proxy p dialling through group A, which contains p, reads "proxy 0:
  // dialer-proxy loop: p -> A -> p" when p comes first in the list.
  for (const auto& n : *cycle) {
    const auto& where = index.names.at(n);
    if (where.first) return fail(fmt::format("proxy {}: dialer-proxy loop: {}", where.second, shown_path));
  }
  // Reached for a loop made of groups alone, such as "a -> b -> a".
  return fail(fmt::format("proxy group {}: loop: {}", index.names.at(cycle->front()).second, shown_path));
}

std::expected<void, ConfigError> read_listeners(const json::Value* list, Config& cfg, const NameIndex& index) {
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return fail("listeners: not a list");
  std::set<std::string> seen;
  const auto& items = list->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto bad = [&](std::string reason) { return fail(fmt::format("listener {}: {}", i, reason)); };
    const auto* obj = items[i].if_object();
    if (obj == nullptr) return bad("not an object");
    ListenerSpec l;
    l.name = text_of(obj->find("name"));
    if (l.name.empty()) return bad("missing name");
    // Listener names have a set of their own and may equal a proxy or group name.
    if (!seen.insert(l.name).second) return bad(fmt::format("duplicate listener name \"{}\"", l.name));
    l.type = text_of(obj->find("type"));
    if (!one_of(kListenerTypes, l.type)) return bad("unsupported listener type: " + shown(obj->find("type")));
    // Without a listen value the default of ListenerSpec stays.
    if (const auto* listen = obj->find("listen"); listen != nullptr && !listen->is_null()) {
      std::string host = text_of(listen);
      if (!loopback_host(host)) return bad(fmt::format("listen address \"{}\" is not a loopback address", shown(listen)));
      // The name is stored as an address, so later code does not have to resolve it.
      l.listen = text::ascii_lower(host) == "localhost" ? "127.0.0.1" : host;
    }
    const json::Value* port = obj->find("port");
    // A missing port and an unreadable one both end as no value and share one message.
    auto port_number = port != nullptr ? port_of(*port) : std::nullopt;
    if (!port_number || *port_number < 1 || *port_number > 65535) return bad("invalid port " + shown(port));
    l.port = static_cast<std::uint16_t>(*port_number);
    if (const auto* users = obj->find("users"); users != nullptr && users->is_array()) {
      for (const auto& u : users->as_array()) {
        if (!u.is_object()) return bad("invalid users");
        // A missing user name or password is stored as empty, which keeps the entry in the list.
        l.users.emplace_back(text_of(u.get("username")), text_of(u.get("password")));
      }
    }
    if (const auto* proxy = obj->find("proxy"); proxy != nullptr && !proxy->is_null()) {
      l.proxy = text_of(proxy);
      // Accepts a proxy, a group or a built-in name. An empty text is an error here; leaving the
      // key out or null means no fixed proxy.
      if (!index.known(l.proxy)) return bad(fmt::format("proxy \"{}\" not found", shown(proxy)));
    }
    cfg.listeners.push_back(std::move(l));
  }
  return {};
}

// Keeps the rules in the order of the list, and refuses the whole configuration over a single bad
// line.
std::expected<void, ConfigError> read_rules(const json::Value* list, Config& cfg, const NameIndex& index) {
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return fail("rules: not a list");
  const auto& items = list->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* line = items[i].if_string();
    if (line == nullptr) return fail(fmt::format("rule {}: not a text", i));
    // Needs the rule sets loaded beforehand, as a rule may refer to one by name.
    auto r = parse_rule_line(*line, cfg.rule_sets);
    if (!r) return fail(fmt::format("rule {}: {}", i, r.error()));
    if (!index.known(r->target)) return fail(fmt::format("rule {}: target \"{}\" not found", i, r->target));
    cfg.rules.push_back(std::move(*r));
  }
  return {};
}

// Each host maps to one text or a list of texts. The values are not parsed as addresses here.
std::expected<void, ConfigError> read_hosts(const json::Value* hosts, Config& cfg) {
  if (hosts == nullptr || hosts->is_null()) return {};
  const auto* obj = hosts->if_object();
  if (obj == nullptr) return fail("hosts: not an object");
  for (const auto& m : *obj) {
    std::vector<std::string> addresses;
    if (const auto* s = m.value.if_string()) {
      addresses.push_back(*s);
    } else if (const auto* a = m.value.if_array()) {
      for (const auto& e : *a) {
        if (!e.is_string()) return fail(fmt::format("hosts: invalid value for \"{}\"", m.key));
        addresses.push_back(e.as_string());
      }
    } else {
      return fail(fmt::format("hosts: invalid value for \"{}\"", m.key));
    }
    // Keys that differ only in case fall together, and the later one replaces the earlier.
    cfg.hosts[text::ascii_lower(m.key)] = std::move(addresses);
  }
  return {};
}

}  // namespace

// The comparison is exact: "DIRECT" is built in, "direct" is an ordinary name.
bool is_builtin_outbound(std::string_view name) { return one_of(kBuiltins, name); }

std::expected<Config, ConfigError> load_config(const json::Value& root, const std::string& home) {
  const auto* obj = root.if_object();
  if (obj == nullptr) return fail("configuration is not an object");
  Config cfg;
  std::error_code ec;
  // Made absolute and normal once, so later path checks do not depend on the working folder at
  // that time. An empty home means the current folder.
  cfg.home = std::filesystem::absolute(home.empty() ? std::filesystem::path(".") : std::filesystem::path(home), ec)
                 .lexically_normal()
                 .string();
  if (const auto* level = obj->find("log-level"); level != nullptr && !level->is_null()) {
    auto parsed = parse_log_level(text_of(level));
    if (!parsed) return fail("log-level: unknown level " + shown(level));
    cfg.log_level = *parsed;
  }
  if (const auto* mode = obj->find("mode"); mode != nullptr && !mode->is_null()) {
    cfg.mode = text::ascii_lower(text_of(mode));
    if (cfg.mode != "rule" && cfg.mode != "global" && cfg.mode != "direct") return fail("mode: unknown mode " + shown(mode));
  }
  std::string controller = text_of(obj->find("external-controller"));
  if (!controller.empty()) {
    auto hp = split_host_port(controller);
    if (!hp) return fail(fmt::format("external-controller \"{}\": invalid address", controller));
    if (!loopback_host(hp->first)) {
      return fail(fmt::format("external-controller \"{}\": only loopback addresses are served", controller));
    }
    cfg.has_controller = true;
    // The port is known to lie between 1 and 65535 at this point, and localhost is stored as its
    // IPv4 address.
    cfg.controller_host = text::ascii_lower(hp->first) == "localhost" ? "127.0.0.1" : hp->first;
    cfg.controller_port = hp->second;
  }
  cfg.secret = text_of(obj->find("secret"));
  if (const auto* tun = obj->find("tun"); tun != nullptr && tun->is_object()) {
    const auto* enable = tun->get("enable");
    // Requires the boolean true; the text "true" leaves TUN off.
    cfg.tun_enabled = enable != nullptr && enable->is_bool() && enable->as_bool();
    if (const auto* device = tun->get("device"); device != nullptr && device->is_string() && !device->as_string().empty()) {
      cfg.tun_device = device->as_string();
    }
  }
  NameIndex index;
  if (auto r = read_proxies(obj->find("proxies"), cfg, index); !r) return std::unexpected(r.error());
  if (auto r = read_providers(obj->find("proxy-providers"), cfg); !r) return std::unexpected(r.error());
  if (auto r = read_groups(obj->find("proxy-groups"), cfg, index); !r) return std::unexpected(r.error());
  // Checked after the groups are read, since a dialer may be a group as well as a proxy.
  for (std::size_t i = 0; i < cfg.proxies.size(); ++i) {
    const auto& d = cfg.proxies[i].dialer_proxy;
    if (!d.empty() && !index.known(d)) return fail(fmt::format("proxy {}: dialer-proxy \"{}\" not found", i, d));
  }
  // Runs after dialers and members are known to exist, so the graph is complete.
  if (auto r = check_loops(cfg, index); !r) return std::unexpected(r.error());
  // Provider files are read after the index is complete, because a proxy inside one may dial
  // through a proxy or group declared in the main configuration.
  for (auto& p : cfg.providers) {
    auto proxies = read_provider_proxies(p, [&](const std::string& n) { return index.known(n); });
    if (!proxies) return fail(fmt::format("proxy provider {}: {}", p.name, proxies.error()));
    p.proxies = std::move(*proxies);
  }
  // Must come before read_rules, which resolves rule sets by name.
  if (auto r = read_rule_providers(obj->find("rule-providers"), cfg); !r) return std::unexpected(r.error());
  if (auto r = read_listeners(obj->find("listeners"), cfg, index); !r) return std::unexpected(r.error());
  if (auto r = read_rules(obj->find("rules"), cfg, index); !r) return std::unexpected(r.error());
  if (auto r = read_hosts(obj->find("hosts"), cfg); !r) return std::unexpected(r.error());
  return cfg;
}

// Tries JSON first and then YAML, whatever the text looks like: {a: 1} fails as JSON but is a
// valid YAML mapping.
std::expected<json::Value, std::string> parse_document(std::string_view text) {
  auto json_root = json::parse_json_text(text);
  if (json_root) return std::move(*json_root);
  std::size_t first = text.find_first_not_of(" \t\r\n");
  // Decides just which parser's error is reported if both fail. Text that opens with a brace or
  // bracket gets the JSON message, the rest the YAML one.
  bool looks_json = first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
  auto yaml_root = yaml::yaml_load(text);
  if (yaml_root) return std::move(*yaml_root);
  if (looks_json) return std::unexpected("configuration is not valid JSON: " + json_root.error().message());
  return std::unexpected("configuration is not valid YAML: " + yaml_root.error().message);
}

std::expected<Config, ConfigError> parse_config_text(std::string_view text, const std::string& home) {
  auto root = parse_document(text);
  if (!root) return fail(root.error());
  return load_config(*root, home);
}

// Compares the paths as text, so the file need not exist. With home /h, "a/../b" gives /h/b, while
// "../x" becomes /x and is refused; an absolute path passes if it lies below home.
std::optional<std::string> inside_home(const std::string& home, std::string_view path) {
  std::filesystem::path base = std::filesystem::path(home).lexically_normal();
  std::filesystem::path full = (base / std::filesystem::path(path)).lexically_normal();
  auto rel = full.lexically_relative(base);
  // The empty test has to come first, since the first element of an empty path cannot be read.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return full.string();
}

std::expected<std::vector<ProxySpec>, std::string> read_provider_proxies(
    const ProviderSpec& provider, const std::function<bool(const std::string&)>& known) {
  std::vector<ProxySpec> proxies;
  std::string body, error;
  // An existing file wins over the inline payload, and a broken one is an error with no fallback
  // to the payload.
  if (read_file(provider.path, body, error)) {
    auto doc = parse_document(body);
    if (!doc) return std::unexpected(doc.error());
    const json::Value* list = doc->get("proxies");
    if (list == nullptr) return std::unexpected("proxies: missing");
    auto read = read_proxy_list(*list, "proxies");
    if (!read) return std::unexpected(read.error());
    proxies = std::move(*read);
  } else if (errno_missing(provider.path) && provider.has_payload) {
    proxies = provider.payload;
  } else {
    return std::unexpected(fmt::format("open {}: {}", provider.written_path, error));
  }
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const auto& d = proxies[i].dialer_proxy;
    // load_config passes a lookup in the shared index, so a dialer naming another proxy of the
    // same provider is not found.
    if (!d.empty() && !known(d)) return std::unexpected(fmt::format("proxy {}: dialer-proxy \"{}\" not found", i, d));
  }
  return proxies;
}

}  // namespace tarvel::testcore
