/*
 * Completes a core configuration in place. build_core_config copies the rule-set files into the
 * run folder, pins addresses for proxy servers named on the local network, puts the chosen route's
 * outlet first in two groups, moves the ordinary node into a file provider and writes the control
 * endpoint; the helpers decide which names count as local and which of their addresses to use. The
 * engine must already have an endpoint with a port. An error part way leaves earlier edits and
 * files in place, so the configuration is complete only on success.
 */
#include "desktop/core/final_config.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <vector>

#include "common/sys/socket.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/core/engine.h"
#include "desktop/core/run_files.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::core {

namespace fs = std::filesystem;

namespace {

// Expects lower case and no trailing dots, which both rules see to first; "NAS.LAN" or "nas.lan."
// would not match.
bool has_local_suffix(std::string_view host) {
  return host.ends_with(".lan") || host.ends_with(".local") || host.ends_with(".home.arpa");
}

std::string without_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Rule A, for choosing candidates: Unicode lower case, the missing-dot test on the text.
bool local_by_rule_a(const json::Value& proxy) {
  std::string text = text::py_str_optional(proxy.get("server"));
  std::string host = without_trailing_dots(text::to_lower(text));
  // The dot is looked for in the untrimmed text, so "nas." is not local here, while rule B trims
  // it to "nas" and calls it local.
  return text.find('.') == std::string::npos || has_local_suffix(host);
}

// Rule B, for the lookups: ASCII lower case, both tests on the host.
bool local_by_rule_b(const std::string& name) {
  std::string host = text::ascii_lower(without_trailing_dots(name));
  return host.find('.') == std::string::npos || has_local_suffix(host);
}

// Brings the server name into one form for the policy lookup: "NAS.local." becomes "nas.local". A
// server that is missing or no string gives an empty key.
std::string policy_key(const json::Value& proxy) {
  const json::Value* server = proxy.get("server");
  std::string text = server != nullptr && server->is_string() ? server->as_string() : std::string();
  return text::ascii_lower(without_trailing_dots(std::move(text)));
}

// A JSON pointer's walk: objects by key, arrays by a plain decimal index.
const json::Value* at_pointer(const json::Value& root, std::initializer_list<std::string_view> steps) {
  // The result points into root, so it holds only while root is left unchanged. A step that leads
  // nowhere ends the walk with nullptr.
  const json::Value* at = &root;
  for (std::string_view step : steps) {
    if (const json::Object* object = at->if_object()) {
      at = object->find(step);
    } else if (const json::Array* array = at->if_array()) {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
      // from_chars alone would read "01" as 1. A leading zero is refused unless the step is "0"
      // itself, as JSON pointers require.
      bool plain = !step.empty() && (step.size() == 1 || step.front() != '0');
      if (ec != std::errc() || end != step.data() + step.size() || !plain || index >= array->size()) return nullptr;
      at = &(*array)[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Puts IPv4 before IPv6 and then orders by bytes, so the address chosen for a name does not depend
// on the order in which the resolver listed them.
bool address_less(const text::IpAddress& a, const text::IpAddress& b) {
  if (a.v6 != b.v6) return !a.v6;
  std::size_t n = a.v6 ? 16 : 4;
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + n, b.bytes.begin(), b.bytes.begin() + n);
}

bool unspecified(const text::IpAddress& a) {
  std::size_t n = a.v6 ? 16 : 4;
  return std::all_of(a.bytes.begin(), a.bytes.begin() + n, [](std::uint8_t b) { return b == 0; });
}

// Compares the leading bits one by one, highest first: bit 9 is byte 1, shift 6. A prefix of 0
// bits matches every address of its family.
bool in_prefix(const text::IpPrefix& prefix, const text::IpAddress& address) {
  if (prefix.address.v6 != address.v6) return false;
  for (int bit = 0; bit < prefix.bits; ++bit) {
    int byte = bit / 8, shift = 7 - bit % 8;
    if (((prefix.address.bytes[byte] >> shift) & 1) != ((address.bytes[byte] >> shift) & 1)) return false;
  }
  return true;
}

std::expected<void, AppError> copy_rule_sets(const json::Value& config, const fs::path& run_folder) {
  const json::Value* providers = config.get("rule-providers");
  if (providers == nullptr || !providers->is_object()) return {};
  for (const auto& provider : providers->as_object()) {
    // The provider's key alone names the file: a key "abc" stands for abc.mrs, both in the assets
    // and in the run folder.
    std::string file = provider.key + ".mrs";
    fs::path target = run_folder / file;
    std::error_code ec;
    // Whatever is already there stays, even a dangling link, since symlink_status does not follow
    // links. If the query fails for another reason the copy is still tried, and its error is the
    // one reported.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) continue;
    fs::copy_file(settings::app_dir() / "assets" / file, target, ec);
    if (ec) return std::unexpected(AppError::io(sys::IoError::os(ec.value())));
  }
  return {};
}

// Leads with the outlet and keeps the other members in order without repeating it: outlet b with
// [a, b, c] gives [b, a, c]. Without a member list the outlet stands alone.
json::Value outlet_first(const std::string& outlet, const json::Value* members) {
  json::Array out{json::Value(outlet)};
  if (members != nullptr && members->is_array()) {
    for (const json::Value& m : members->as_array()) {
      if (!(m.is_string() && m.as_string() == outlet)) out.push_back(m);
    }
  }
  return json::Value(std::move(out));
}

}  // namespace

bool FakeIpRanges::contains(const text::IpAddress& address) const {
  return in_prefix(v4, address) || in_prefix(v6, address);
}

const FakeIpRanges& fake_ip_ranges() {
  static const FakeIpRanges ranges{*text::parse_ip_prefix("198.18.0.0/15"), *text::parse_ip_prefix("fc00::/18")};
  return ranges;
}

// Collects each distinct server name in proxy order, looks up the local ones and maps each to one
// address. A name that does not resolve, or has no usable address, is left out without an error.
json::Value resolve_local_hosts(const json::Array& proxies) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const json::Value& proxy : proxies) {
    // A proxy with a dialer-proxy is reached through another proxy, so its server name is not
    // looked up here.
    if (!proxy.is_object() || !json::truthy(proxy.get("server")) || json::truthy(proxy.get("dialer-proxy"))) continue;
    std::string name = text::py_str(*proxy.get("server"));
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  json::Object hosts;
  for (const std::string& name : names) {
    // A plain address needs no lookup. One with a zone is not skipped here and goes on to rule B.
    if (auto literal = text::parse_ip_address(name); literal && literal->zone.empty()) continue;
    if (!local_by_rule_b(name)) continue;
    auto resolved = sys::resolve_host(name);
    if (!resolved) continue;
    std::vector<text::IpAddress> addresses;
    for (const std::string& a : *resolved) {
      auto parsed = text::parse_ip_address(a);
      if (parsed) {
        parsed->zone.clear();
        addresses.push_back(*parsed);
      }
    }
    std::stable_sort(addresses.begin(), addresses.end(), address_less);
    for (const text::IpAddress& a : addresses) {
      if (unspecified(a) || fake_ip_ranges().contains(a)) continue;
      hosts.push_back(name, json::Value(a.to_string()));
      break;
    }
  }
  return json::Value(std::move(hosts));
}

std::expected<void, AppError> build_core_config(CoreEngine& engine, const json::Value& settings, json::Value& config) {
  // 1-2: the run folder and the rule-set files the configuration names.
  auto run_folder = core_run_dir(engine);
  if (!run_folder) return std::unexpected(run_folder.error());
  if (auto copied = copy_rule_sets(config, *run_folder); !copied) return copied;

  // 3-5: proxies whose server names a machine of the local network, unless DNS already
  // has a policy for that name.
  json::Array candidates;
  const json::Value* proxies = config.get("proxies");
  bool tun_on = json::truthy(at_pointer(config, {"tun", "enable"}));
  if (proxies != nullptr && proxies->is_array()) {
    for (const json::Value& proxy : proxies->as_array()) {
      // With TUN on every proxy is a candidate, but rule B in resolve_local_hosts still keeps
      // public names from being looked up.
      if (tun_on || local_by_rule_a(proxy)) candidates.push_back(proxy);
    }
  }
  const json::Value* policy = at_pointer(config, {"dns", "proxy-server-nameserver-policy"});
  if (policy != nullptr && policy->is_object()) {
    std::erase_if(candidates, [&](const json::Value& c) { return policy->as_object().contains(policy_key(c)); });
  }

  // 6
  json::Object* members = config.if_object();
  // The steps so far only read the configuration. The rest write through this pointer, so anything
  // but an object ends the build here.
  if (members == nullptr) return std::unexpected(AppError::internal("配置格式无效。"));

  // 7
  if (!candidates.empty()) {
    json::Value resolved = resolve_local_hosts(candidates);
    json::Value* hosts = members->find("hosts");
    if (hosts == nullptr) {
      members->push_back("hosts", std::move(resolved));
    } else if (json::Object* existing = hosts->if_object()) {
      // A fresh lookup replaces an entry of the same name and leaves the others. A hosts value
      // that is no object is not touched.
      for (auto& entry : resolved.as_object()) existing->set(entry.key, std::move(entry.value));
    }
  }

  // 8: the system-proxy route's outlet leads the selected-route and DNS groups.
  std::size_t index = 0;
  const json::Value* route = settings::system_proxy_route_value(settings, &index);
  // The index is used only when a route was found; otherwise the outlet falls back to a fixed
  // name.
  std::string outlet = route != nullptr ? settings::route_endpoint_name(*route, index) : "tarvel-1-exit";
  if (json::Value* groups = members->find("proxy-groups"); groups != nullptr && groups->is_array()) {
    for (json::Value& group : groups->as_array()) {
      const json::Value* name = group.get("name");
      if (!group.is_object() || name == nullptr || !name->is_string() ||
          (name->as_string() != "tarvel-selected-route" && name->as_string() != "tarvel-dns")) {
        continue;
      }
      group.as_object().set("proxies", outlet_first(outlet, group.get("proxies")));
    }
  }

  // 9: the ordinary node becomes a provider the core can reload from its file.
  if (json::Value* list = members->find("proxies"); list != nullptr && list->is_array()) {
    json::Array& entries = list->as_array();
    auto ordinary = std::find_if(entries.begin(), entries.end(), [](const json::Value& p) {
      const json::Value* name = p.get("name");
      return p.is_object() && name != nullptr && name->is_string() && name->as_string() == "tarvel-ordinary";
    });
    if (ordinary != entries.end()) {
      // The node is moved out before the erase, which destroys the element and invalidates the
      // iterator.
      json::Value node = std::move(*ordinary);
      entries.erase(ordinary);
      // The node gives up its old name because the select group added below takes it, so whatever
      // refers to "tarvel-ordinary" now reaches the group and, through it, the provider.
      node.as_object().set("name", json::Value("ordinary-node"));
      // Written while the node is still whole; further down it is moved into the provider's
      // payload.
      if (auto written = write_ordinary_provider(engine, node); !written) return written;
      json::Object provider;
      provider.push_back("type", json::Value("file"));
      provider.push_back("path", json::Value("./ordinary.yaml"));
      provider.push_back("payload", json::Value(json::Array{std::move(node)}));
      members->set("proxy-providers", json::Value(json::Object{{"ordinary", json::Value(std::move(provider))}}));
      json::Value* groups = members->find("proxy-groups");
      // A configuration without groups gets an empty list to hold the new one; a value that is no
      // list stays as it is and gets no group.
      if (groups == nullptr) groups = &members->push_back("proxy-groups", json::Value(json::Array{}));
      if (json::Array* list_of_groups = groups->if_array()) {
        json::Object group;
        group.push_back("name", json::Value("tarvel-ordinary"));
        group.push_back("type", json::Value("select"));
        group.push_back("use", json::Value(json::Array{json::Value("ordinary")}));
        list_of_groups->emplace_back(std::move(group));
      }
    }
  }

  // 10-11
  auto endpoint = engine.controller_endpoint();
  if (!endpoint) return std::unexpected(AppError::internal("内核控制接口不存在。"));
  // The target is either a port or a service session, and only a port can be written as a local
  // control address.
  const auto* port = std::get_if<std::uint16_t>(&endpoint->target);
  if (port == nullptr) return std::unexpected(AppError::internal("TUN 服务内核不使用本地控制接口。"));
  members->set("external-controller", json::Value("127.0.0.1:" + std::to_string(*port)));
  members->set("secret", json::Value(endpoint->secret));
  // Replaces the whole profile. With store-selected off the core does not save group choices, so
  // none can override the outlet placed first in step 8 on a later start.
  members->set("profile", json::Value(json::Object{{"store-selected", json::Value(false)}}));
  return {};
}

}  // namespace tarvel::core
