/*
 * Rewrites a JSON configuration in place, with prepareConfig as the main path: it binds public
 * servers to an interface, adds a dns member if there is none, applies the nodes' own resolvers to
 * it, then looks up the remaining local names and writes their addresses to hosts. Binding and
 * lookups both rely on remoteServer to tell local from remote. Lookups run on detached threads
 * that share one mutex-guarded state with seedHosts, which stops waiting at a deadline or on
 * cancellation and then closes that state to late results.
 */
#include "probe/network.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sys/socket.h"
#include "common/text/unicode.h"
#include "coreconfig/node_dns.h"
#include "tarvel/build_values.h"

namespace probe {

namespace txt = tarvel::text;
using txt::IpAddress;
using txt::IpPrefix;

namespace {

// Each text must be a valid prefix, as the parse result is dereferenced without a check; the
// callers pass only literals.
std::vector<IpPrefix> prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<IpPrefix> out;
  for (std::string_view t : texts) out.push_back(*txt::parse_ip_prefix(t));
  return out;
}

// Never destroyed: lookup threads that outlived their wait may still read them at exit.
const std::vector<IpPrefix>& special_ranges() {
  static const auto* ranges = new std::vector<IpPrefix>(prefixes({
      "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",      "169.254.0.0/16",
      "172.16.0.0/12",   "192.0.0.0/29",    "192.0.0.170/31",  "192.0.2.0/24",     "192.168.0.0/16",
      "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",  "240.0.0.0/4",      "255.255.255.255/32",
      "::/128",          "::1/128",         "::ffff:0:0/96",   "64:ff9b:1::/48",   "100::/64",
      "2001::/23",       "2001:db8::/32",   "2002::/16",       "fc00::/7",         "fe80::/10",
  }));
  return *ranges;
}

// Much narrower than special_ranges, because upstreamIP must still accept private addresses such
// as 10.0.0.7. The v6 range ends within fc00:3fff, so fc00:4000::1 and fd00::5 lie outside it.
const std::vector<IpPrefix>& fake_ip_ranges() {
  static const auto* ranges = new std::vector<IpPrefix>(prefixes({"198.18.0.0/15", "fc00::/18"}));
  return *ranges;
}

// A v4 address matches only v4 prefixes and a v6 one only v6 prefixes.
bool contains(const IpPrefix& prefix, const IpAddress& a) {
  if (prefix.address.v6 != a.v6) return false;
  int bits = prefix.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a.bytes[i] & mask) != (prefix.address.bytes[i] & mask)) return false;
  }
  return true;
}

bool inAny(const std::vector<IpPrefix>& ranges, const IpAddress& a) {
  for (const IpPrefix& p : ranges) {
    if (contains(p, a)) return true;
  }
  return false;
}

IpAddress unmapped(const IpAddress& a) {
  if (!a.is_v4_mapped()) return a;
  IpAddress v4;
  for (int i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
  return v4;
}

bool unspecified(const IpAddress& a) {
  for (int i = 0; i < (a.v6 ? 16 : 4); ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

// A missing or non-text server becomes empty text, which remoteServer calls local and seedHosts
// skips.
std::string serverText(const json::Object& proxy) {
  const json::Value* server = proxy.find("server");
  return server != nullptr && server->is_string() ? server->as_string() : std::string();
}

// An explicit null counts as having no dialer.
bool hasDialer(const json::Object& proxy) {
  const json::Value* dialer = proxy.find("dialer-proxy");
  return dialer != nullptr && !dialer->is_null();
}

// Brackets are dropped in any number and without pairing. The result is a view into the argument's
// text, which must outlive it.
std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

json::Value textList(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// Shared with the lookup threads, which may outlive the wait when the budget runs out.
struct seedState {
  explicit seedState(lookupFunc f) : lookup(std::move(f)) {}
  // Called from several threads at once and outside the mutex, so it must allow that. The mutex
  // guards found, the counters and closed.
  lookupFunc lookup;
  std::mutex mutex;
  // The _any variant is needed because seedHosts waits with a stop token.
  std::condition_variable_any changed;
  std::map<std::string, std::string> found;
  // Lookups announced by seedHosts and not yet finished, including those still waiting for a
  // place.
  std::size_t pending = 0;
  std::size_t running = 0;  // lookups holding one of the places
  bool closed = false;
};

void seedOne(const std::shared_ptr<seedState>& st, const std::string& name,
             std::chrono::steady_clock::time_point deadline) {
  std::string address;
  bool placed = false;
  {
    std::unique_lock lock(st->mutex);
    // The place is taken under the same lock that saw it free, so running cannot pass
    // seedParallel. Closing also satisfies the predicate, hence the second check.
    placed = st->changed.wait_until(lock, deadline, [&] { return st->closed || st->running < seedParallel; }) &&
             !st->closed;
    if (placed) ++st->running;
  }
  if (placed) {
    // Runs unlocked, so that other threads can take places and seedHosts can give up while this
    // call blocks.
    auto addresses = st->lookup(name);
    {
      std::lock_guard lock(st->mutex);
      --st->running;
      // Threads waiting for a place and seedHosts share this condition variable, so waking just
      // one could pick a waiter that cannot proceed.
      st->changed.notify_all();
    }
    if (addresses && !addresses->empty()) {
      std::vector<IpAddress> parsed;
      for (const std::string& a : *addresses) {
        if (auto ip = txt::parse_ip_address(a)) parsed.push_back(*ip);
      }
      address = upstreamIP(parsed);
    }
  }
  std::lock_guard lock(st->mutex);
  // An answer counts only while seedHosts still waits and the deadline has not passed; failed
  // lookups leave the address empty and the name absent.
  if (!st->closed && !address.empty() && std::chrono::steady_clock::now() <= deadline) st->found[name] = address;
  --st->pending;
  st->changed.notify_all();
}

}  // namespace

std::vector<std::string> general_resolvers() {
  std::vector<std::string> out;
  for (const char* url : tarvel::build_values::public_doh_resolvers) out.emplace_back(url);
  return out;
}

std::vector<std::string> bootstrap_resolvers() { return coreconfig::BootstrapDoH(); }

std::expected<std::vector<std::string>, std::string> systemLookup(const std::string& host) {
  auto addresses = tarvel::sys::resolve_host(host);
  if (!addresses) return std::unexpected(addresses.error().text);
  return std::move(*addresses);
}

bool publicAddress(const IpAddress& address) {
  if (address.v6 && !address.zone.empty()) return false;
  // Multicast is tested apart from the table: 224 to 239 all have the high nibble 0xE, and in v6
  // the first byte is 0xFF.
  if (!address.v6 && (address.bytes[0] & 0xF0) == 0xE0) return false;
  if (address.v6 && address.bytes[0] == 0xFF) return false;
  return !inAny(special_ranges(), address);
}

bool publicAddress(std::string_view address) {
  auto ip = txt::parse_ip_address(address);
  return ip && publicAddress(*ip);
}

bool remoteServer(std::string_view server) {
  std::string host = txt::to_lower(trimBrackets(server));
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost") return false;
  // The leading dots keep the match to whole labels at the end: nas.lan is local, lan.example.com
  // is not.
  for (std::string_view local : {".local", ".lan", ".home.arpa"}) {
    if (host.ends_with(local)) return false;
  }
  if (auto ip = txt::parse_ip_address(host)) return publicAddress(*ip);
  // A single label such as "nas" is local. Text that is no valid address but has a dot, such as
  // "1.2.3", is taken for a remote name.
  return host.find('.') != std::string::npos;
}

std::string upstreamIP(const std::vector<IpAddress>& addresses) {
  const IpAddress* firstV6 = nullptr;
  std::vector<IpAddress> plain;
  plain.reserve(addresses.size());
  for (const IpAddress& a : addresses) plain.push_back(unmapped(a));
  for (const IpAddress& a : plain) {
    if (inAny(fake_ip_ranges(), a) || unspecified(a)) continue;
    if (!a.v6) return a.to_string();
    // Remembered only as a fallback, since a v4 address later in the list still wins. The pointer
    // stays valid because plain no longer changes.
    if (firstV6 == nullptr) firstV6 = &a;
  }
  return firstV6 != nullptr ? firstV6->to_string() : std::string();
}

void bindFirstHops(json::Array& proxies, std::string_view interfaceName) {
  if (interfaceName.empty()) return;
  for (json::Value& v : proxies) {
    json::Object* proxy = v.if_object();
    // The mere presence of interface-name blocks the binding, even when its value is null.
    if (proxy == nullptr || hasDialer(*proxy) || proxy->contains("interface-name")) continue;
    if (remoteServer(serverText(*proxy))) proxy->set("interface-name", std::string(interfaceName));
  }
}

std::map<std::string, std::string> seedHosts(const context& ctx, const std::vector<const json::Object*>& proxies,
                                             const lookupFunc& lookup) {
  // Fixed once before the first thread starts, so time spent waiting for a place comes out of the
  // same budget.
  auto deadline = std::chrono::steady_clock::now() + seedBudget;
  auto st = std::make_shared<seedState>(lookup);
  std::vector<std::string> taken;
  for (const json::Object* proxy : proxies) {
    if (hasDialer(*proxy)) continue;
    std::string server = serverText(*proxy);
    if (server.empty() || remoteServer(server) || txt::parse_ip_address(trimBrackets(server))) continue;
    // Compared as written: "NAS.lan." and "nas.lan" are two lookups and two keys in the result.
    if (std::find(taken.begin(), taken.end(), server) != taken.end()) continue;
    taken.push_back(server);
    {
      std::lock_guard lock(st->mutex);
      // Counted before the thread starts; otherwise a quick lookup could decrement pending from
      // zero and wrap it.
      ++st->pending;
    }
    // A lookup that faults is reported and never counted done; the wait below ends at the
    // deadline all the same.
    bool started = tarvel::sync::spawn_detached_named("probe-seed",
                                                      [st, server, deadline] { seedOne(st, server, deadline); });
    if (!started) {
      std::lock_guard lock(st->mutex);
      // Without this, a thread that failed to start would hold the wait until the deadline.
      --st->pending;
    }
  }
  std::unique_lock lock(st->mutex);
  st->changed.wait_until(lock, ctx.token(), deadline, [&] { return st->pending == 0; });
  // Set under the lock, so no late thread can write to found from here on.
  st->closed = true;
  return st->found;
}

coreconfig::Result<void> prepareConfig(const context& ctx, json::Object& config, std::string_view interfaceName,
                                       const lookupFunc& lookup) {
  json::Array proxies;
  if (const json::Value* given = config.find("proxies"); given != nullptr && given->is_array()) {
    proxies = given->as_array();
  }
  bindFirstHops(proxies, interfaceName);
  // Written even when empty, so the lookup of proxies further down always finds an array.
  config.set("proxies", std::move(proxies));

  // Only absence counts: a dns member that is null or not an object is left alone, and the node
  // resolvers are then not applied.
  if (!config.contains("dns")) {
    const json::Value* ipv6 = config.find("ipv6");
    json::Object dns;
    dns.push_back("enable", true);
    dns.push_back("enhanced-mode", "redir-host");
    dns.push_back("ipv6", ipv6 != nullptr && ipv6->is_bool() ? ipv6->as_bool() : true);
    dns.push_back("nameserver", textList(general_resolvers()));
    dns.push_back("proxy-server-nameserver", textList(bootstrap_resolvers()));
    dns.push_back("default-nameserver", textList(bootstrap_resolvers()));
    config.set("dns", std::move(dns));
  }

  // Looked up again: adding members above may have moved them.
  std::vector<json::Object*> nodes;
  for (json::Value& v : config.find("proxies")->as_array()) {
    if (json::Object* o = v.if_object()) nodes.push_back(o);
  }
  json::Object* dns = config.find("dns")->if_object();
  if (dns != nullptr) {
    // On this error the caller's config already holds the new proxies and perhaps the added dns
    // block.
    if (auto applied = coreconfig::ApplyNodeDNS(*dns, nodes); !applied) return applied;
  }

  std::vector<const json::Object*> seeds;
  for (const json::Object* node : nodes) {
    // Asked after ApplyNodeDNS has run on the block; without a dns object every node is a
    // candidate for seeding.
    if (dns == nullptr || !coreconfig::HasNodeDNS(*dns, *node)) seeds.push_back(node);
  }
  std::map<std::string, std::string> seeded = seedHosts(ctx, seeds, lookup);

  json::Object hosts;
  if (const json::Value* given = config.find("hosts"); given != nullptr && given->is_object()) {
    hosts = given->as_object();
  }
  for (auto& [name, address] : seeded) {
    // An entry the caller gave wins over the looked-up address.
    if (!hosts.contains(name)) hosts.push_back(name, address);
  }
  config.set("hosts", std::move(hosts));
  return {};
}

}  // namespace probe
