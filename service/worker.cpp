/*
 * Turns a session's settings into a core configuration, runs one core process on it and keeps what
 * callers read afterwards. Both start and reload go through configure, which renders the text and
 * collects the private listeners, and then wait until the process owns the expected ports. The
 * private listener map and the live routes are taken over after that wait succeeds, so a failed
 * reload leaves the earlier ones in place. The map also feeds the next configure, which keeps
 * ports and passwords stable across reloads. A running session must be stopped before it can be
 * started again.
 */
#include "service/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/json/compact.h"
#include "common/sync/named_thread.h"
#include "common/sys/files.h"
#include "common/sys/socket.h"
#include "common/text/base64.h"
#include "common/text/ip_address.h"
#include "coreconfig/build.h"
#include "coreconfig/node_dns.h"
#include "service/host_network.h"

namespace service {

namespace {

using namespace std::chrono_literals;
using tarvel::json::Array;
using tarvel::json::Object;

// Counted in bytes of the log, before encoding: a full chunk of 65536 bytes becomes 87384
// characters of base64.
constexpr std::size_t kLogChunk = 65536;

// "nas" and "nas.lan" count as local, "example.com" does not. IP literals must be filtered out
// beforehand, since an IPv6 address has no dot and would pass as a local name.
bool localName(std::string_view host) {
  return host.find('.') == std::string_view::npos || host.ends_with(".local") || host.ends_with(".lan") ||
         host.ends_with(".home.arpa");
}

// The listener ports of a rendered configuration.
Result<portSet> listenerPorts(const std::string& configuration) {
  // Reads the ports back from the rendered text, so the private listeners added late in configure
  // are included.
  auto v = parse(configuration);
  if (!v || !v->is_object()) return fail("服务内核配置无效");
  portSet ports;
  for (std::uint16_t port : coreconfig::ListenerPorts(v->as_object())) ports.insert(port);
  return ports;
}

}  // namespace

std::string renderConfig(const Object& configuration) {
  // Sorted keys make the text independent of the order in which configure set the members.
  return tarvel::json::compact_json(Value(configuration), {.sort_keys = true});
}

void startPhases::mark(std::string step) {
  // One clock reading serves as the end of this step and the start of the next, so no time falls
  // between two steps. Each step is cut to whole milliseconds: 1.9 ms is recorded as 1.
  auto now = std::chrono::steady_clock::now();
  steps.emplace_back(std::move(step), std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
  last = now;
}

bool inFakeRange(std::string_view address) {
  std::string_view a = address;
  // Accepts the bracketed form too, so "[fc00::1]" is tested as "fc00::1". Text that is no
  // address, such as a host name, yields false.
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  auto ip = tarvel::text::parse_ip_address(a);
  if (!ip) return false;
  // Clearing the lowest bit maps second octets 18 and 19 to 18, which is the /15; 17 becomes 16
  // and 20 stays 20, so both fall outside.
  if (!ip->v6) return ip->bytes[0] == 198 && (ip->bytes[1] & 0xfe) == 18;
  // A mapped IPv4 address carries its four octets in bytes 12 to 15, so the same test moves there.
  if (ip->is_v4_mapped()) return ip->bytes[12] == 198 && (ip->bytes[13] & 0xfe) == 18;
  // Eighteen bits are two whole bytes and the top two bits of the third: fc00:3fff:: is inside,
  // fc00:4000:: is outside.
  return ip->bytes[0] == 0xfc && ip->bytes[1] == 0x00 && (ip->bytes[2] & 0xc0) == 0;
}

std::map<std::string, std::string> resolveNodeHosts(std::chrono::steady_clock::time_point deadline,
                                                    const std::vector<Object>& nodes, bool all) {
  std::vector<std::string> names;
  for (const Object& node : nodes) {
    const Value* server = node.find("server");
    // A node reached through another proxy is skipped, as is one without a usable server name.
    if (server == nullptr || !server->is_string() || server->as_string().empty() || node.contains("dialer-proxy")) continue;
    std::string host = server->as_string();
    std::string bare = host;
    // Brackets are removed for the address test alone; the name is looked up and returned as the
    // node wrote it.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (tarvel::text::parse_ip_address(bare)) continue;
    if (!all && !localName(host)) continue;
    // Several nodes may share a server, which then costs one lookup.
    if (std::find(names.begin(), names.end(), host) == names.end()) names.push_back(host);
  }
  // Lookups cannot be cancelled: the threads hold their state by shared pointer and late
  // answers are dropped.
  struct shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    std::map<std::string, std::string> result;
    std::size_t running = 0;
  };
  auto s = std::make_shared<shared>();
  s->queue.assign(names.begin(), names.end());
  // One thread per name up to 32. With no names there are no threads, the wait below ends at once
  // and the result is empty.
  std::size_t workers = std::min<std::size_t>(32, names.size());
  // Set before the first thread starts, because a fast thread may count itself out while others
  // are still being started.
  s->running = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    bool started = tarvel::sync::spawn_detached_named("service-resolve", [s, deadline] {
      while (true) {
        std::string name;
        {
          std::lock_guard l(s->m);
          // The lock covers the queue access and is released before the lookup, so a slow name
          // does not hold up the other threads. Past the deadline no further name is taken.
          if (s->queue.empty() || std::chrono::steady_clock::now() >= deadline) break;
          name = std::move(s->queue.front());
          s->queue.pop_front();
        }
        auto addresses = tarvel::sys::resolve_host(name);
        if (!addresses) continue;
        std::string chosen;
        for (const std::string& a : *addresses) {
          auto ip = tarvel::text::parse_ip_address(a);
          // An IPv4 address fills the first four bytes, so just those are tested for the all-zero
          // address.
          bool unspecified = ip && std::all_of(ip->bytes.begin(), ip->bytes.begin() + (ip->v6 ? 16 : 4),
                                               [](std::uint8_t b) { return b == 0; });
          // An answer from the fake range must not be pinned, as it does not name the node's real
          // address.
          if (!ip || unspecified || inFakeRange(a)) continue;
          if (!ip->v6 || ip->is_v4_mapped()) {
            chosen = a;
            break;
          }
          if (chosen.empty()) chosen = a;
        }
        std::lock_guard l(s->m);
        if (!chosen.empty() && std::chrono::steady_clock::now() < deadline) s->result[name] = chosen;
      }
      std::lock_guard l(s->m);
      --s->running;
      s->cv.notify_all();
    });
    // A thread that never started cannot count itself out; without this the wait would last until
    // the deadline.
    if (!started) {
      std::lock_guard l(s->m);
      --s->running;
    }
  }
  std::unique_lock l(s->m);
  // Ends early when the last thread is done, otherwise at the deadline with the answers so far.
  // The result is copied under the lock because late threads may still use the shared state.
  s->cv.wait_until(l, deadline, [&] { return s->running == 0; });
  return s->result;
}

// With validateFirst a trial configuration is checked before the endpoint is replaced; without it
// the current endpoint is kept, so a running core's controller does not move. The result is
// returned and not stored, but the interface name, the endpoint and ordinary.yaml may already have
// changed when a later step fails.
Result<configured> worker::configure(bool validateFirst, const coreconfig::Settings& settings) {
  if (!settings.Capture && !guarded && !proxyWorker) return fail("TUN 服务仅用于已启用接管的配置");
  auto built = coreconfig::Build(settings, "TarvelTun", true, false, *res.domains);
  if (!built) return fail(built.error().message);
  coreconfig::Layout layout = std::move(*built);
  coreconfig::PreferSelected(layout);
  Object config = layout.Config;
  if (guarded) {
    // A guarded session cannot go on without a known physical interface, so this failure ends the
    // configuration.
    if (auto selected = selectInterface(); !selected) return std::unexpected(selected.error());
    if (!interfaceName.empty()) config.set("interface-name", interfaceName);
  }
  if (config.contains("rule-providers")) {
    if (auto copied = copyProviders(res, dir); !copied) return std::unexpected(copied.error());
  }
  if (timing) timing->mark("生成配置");

  // Local host names of nodes without their own resolvers are pinned for the core.
  std::vector<Object> unresolved;
  const Value* dns = config.find("dns");
  for (const Object& p : layout.Proxies) {
    // A node is looked up here if the configuration has no dns object or if that object holds no
    // resolver for the node.
    if (dns == nullptr || !dns->is_object() || !coreconfig::HasNodeDNS(dns->as_object(), p)) unresolved.push_back(p);
  }
  // Bounds the delay for a start or reload to three seconds; names unanswered by then are simply
  // not pinned.
  auto hosts = resolveNodeHosts(std::chrono::steady_clock::now() + 3s, unresolved, false);
  if (!hosts.empty()) {
    Object h;
    for (auto& [name, address] : hosts) h.push_back(name, address);
    config.set("hosts", Value(std::move(h)));
  }
  if (timing) timing->mark("解析节点域名");

  std::vector<Object> proxies = layout.Proxies;
  std::vector<Object> groups = layout.Groups;
  // This node moves into a file provider, and a select group takes over its name, so rules and
  // targets that say "tarvel-ordinary" still find something.
  auto ordinary = std::find_if(proxies.begin(), proxies.end(), [](const Object& p) {
    const Value* n = p.find("name");
    return n != nullptr && n->is_string() && n->as_string() == "tarvel-ordinary";
  });
  if (ordinary != proxies.end()) {
    // Copied first, because the erase below invalidates the iterator.
    Object node = *ordinary;
    node.set("name", "ordinary-node");
    // Written before validation and launch, since the configuration refers to the file by path.
    if (auto written = writeOrdinary(node); !written) return std::unexpected(written.error());
    proxies.erase(ordinary);
    Object provider{{"type", "file"}, {"path", "./ordinary.yaml"}, {"payload", Value(Array{Value(node)})}};
    config.set("proxy-providers", Value(Object{{"ordinary", Value(std::move(provider))}}));
    groups.push_back(Object{{"name", "tarvel-ordinary"}, {"type", "select"}, {"use", Value(Array{Value("ordinary")})}});
  }
  Array proxyList(proxies.begin(), proxies.end());
  config.set("proxies", Value(std::move(proxyList)));
  Array listeners(layout.Listeners.begin(), layout.Listeners.end());
  config.set("listeners", Value(std::move(listeners)));
  if (!groups.empty()) config.set("proxy-groups", Value(Array(groups.begin(), groups.end())));
  config.set("profile", Value(Object{{"store-selected", false}}));

  auto renderFor = [&](int port, const std::string& secret, const listenerMaker& maker) -> Result<configured> {
    // Works on a copy, so that the trial run's listeners and rules do not end up in the real
    // configuration.
    Object c = config;
    configured out;
    if (guarded) {
      // The guard core owns the TUN device.
      c.set("tun", Value(Object{{"enable", false}}));
      auto added = privateListeners(layout, c, maker, settings);
      if (!added) return std::unexpected(added.error());
      // Replaces the whole result, so the text must be stored after this line.
      out = std::move(*added);
    }
    c.set("external-controller", fmt::format("127.0.0.1:{}", port));
    c.set("secret", secret);
    out.bytes = renderConfig(c);
    return out;
  };
  // The controller and the private listeners get their ports from one picker, which holds
  // them until the configuration is done, so that no two of them share a port.
  portPicker picker(coreconfig::ListenerPorts(config));
  auto realMaker = [&picker]() -> Result<upstream> {
    auto e = picker.next();
    if (!e) return std::unexpected(e.error());
    return upstream{e->port, e->secret, ""};
  };
  if (validateFirst) {
    int next = 10001;
    auto testMaker = [&next]() -> Result<upstream> { return upstream{next++, "probe-verify", ""}; };
    auto test = renderFor(10000, "probe-verify", testMaker);
    if (!test) return std::unexpected(test.error());
    if (auto tested = validate(res, dir, "core", test->bytes); !tested) return std::unexpected(tested.error());
    if (timing) timing->mark("配置校验");
    auto made = picker.next();
    if (!made) return std::unexpected(made.error());
    // Reached after the trial has passed, so rejected settings leave the previous endpoint
    // untouched.
    ep = *made;
  }
  return renderFor(ep.port, ep.secret, realMaker);
}

// Gives each session listener a loopback twin with a password and extends the rules to match. It
// edits copies of the listeners and rules and writes them back at the end, so an error leaves
// config as it was.
Result<configured> worker::privateListeners(const coreconfig::Layout& layout, Object& config, const listenerMaker& maker,
                                           const coreconfig::Settings& settings) const {
  configured out;
  liveRoutes& live = out.live;
  // An unset ExitGuard does not count as disabled; only an explicit false does.
  live.GuardDisabled = settings.ExitGuard.has_value() && !*settings.ExitGuard;
  live.Selected = settings.Selected;
  if (live.Selected.empty() && !settings.Routes.empty()) live.Selected = settings.Routes.front().Name;

  coreconfig::Targets targets = layout.Gated(layout.RouteTargets);
  auto bound = coreconfig::BindingRules(settings.Bindings, targets);
  if (!bound) return fail(bound.error().message);
  auto user = coreconfig::UserRules(layout.ActiveRules, targets, "", true);
  if (!user) return fail(user.error().message);
  // Order decides which rule matches first: process bindings, then user rules, then the listeners'
  // own proxies.
  std::vector<std::string> added = std::move(*bound);
  added.insert(added.end(), user->begin(), user->end());

  Value* listenerList = config.find("listeners");
  Array listeners = listenerList != nullptr && listenerList->is_array() ? listenerList->as_array() : Array{};
  const std::size_t sessionListeners = listeners.size();
  for (Value& l : listeners) {
    Object& o = l.as_object();
    const Value* proxy = o.find("proxy");
    const Value* name = o.find("name");
    if (proxy == nullptr || name == nullptr) continue;
    // A listener named tarvel-1 with proxy X becomes the rule "IN-NAME,tarvel-1,X". Its proxy key
    // is dropped, which leaves the choice to the rules.
    added.push_back(fmt::format("IN-NAME,{},{}", name->as_string(), proxy->as_string()));
    o.erase("proxy");
  }

  std::vector<std::string> rules;
  if (const Value* r = config.find("rules"); r != nullptr && r->is_array()) {
    for (const Value& v : r->as_array()) rules.push_back(v.as_string());
  }
  // The additions go right after the last guard or verdict rule, so that they cannot match ahead
  // of one. If the last such rule is at index 2, they start at 3; with none they start at 0.
  std::size_t at = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string& r = rules[i];
    if (r.ends_with(",tarvel-claude-guard") || r.ends_with(",tarvel-claude-domain-fence") || r.starts_with("TARVEL-VERDICT,")) {
      at = i + 1;
    }
  }
  rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());

  // Uses the count taken before twins were appended; otherwise the twins would get twins of their
  // own.
  for (std::size_t i = 0; i < sessionListeners; ++i) {
    // A copy, since appending to listeners below may move its elements.
    const std::string name = listeners[i].as_object().find("name")->as_string();
    upstream up;
    // A listener known from the running session keeps its port and password; the maker is asked
    // for new names only.
    if (auto kept = privateMap.find(name); kept != privateMap.end()) {
      up = kept->second;
    } else {
      auto made = maker();
      if (!made) return std::unexpected(made.error());
      up = *made;
    }
    listeners.push_back(Value(Object{{"name", "guard-in-" + name},
                                     {"type", "mixed"},
                                     {"listen", "127.0.0.1"},
                                     {"udp", false},
                                     {"port", up.Port},
                                     {"users", Value(Array{Value(Object{{"username", "tarvel-guard"}, {"password", up.Password}})})}}));
    if (name.starts_with("tarvel-")) {
      const std::string digits = name.substr(7);
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The number is the route's position counted from 1: "tarvel-2" belongs to Routes[1].
      // "tarvel-smart" and "tarvel-2x" fail the parse, and n >= 1 keeps the index from wrapping
      // below zero.
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && n >= 1 &&
          n <= settings.Routes.size()) {
        const std::string& route = settings.Routes[n - 1].Name;
        if (auto t = layout.RouteTargets.find(route); t != layout.RouteTargets.end()) up.Target = t->second;
        live.Routes[route] = up;
      }
    }
    // Provisional: it is dropped below unless capture covers everything.
    if (name == "tarvel-smart" && settings.Smart.Enabled) live.Fallback = up;
    out.privateMap[name] = up;
    // Rules scoped to this listener also serve its private twin.
    const std::string comma = "IN-NAME," + name + ",";
    const std::string paren = "IN-NAME," + name + ")";
    for (std::size_t r = 0; r < rules.size(); ++r) {
      std::string copy = rules[r];
      for (const auto& [from, to] : {std::pair{comma, "IN-NAME,guard-in-" + name + ","},
                                     std::pair{paren, "IN-NAME,guard-in-" + name + ")"}}) {
        for (std::size_t p = copy.find(from); p != std::string::npos; p = copy.find(from, p + to.size())) {
          copy.replace(p, from.size(), to);
        }
      }
      if (copy != rules[r]) {
        // The copy sits directly behind its original and so has the same priority; the extra step
        // keeps the loop from visiting it.
        rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(r) + 1, copy);
        ++r;
      }
    }
  }
  // The fallback is the smart listener if enabled, else the selected route, else the first route.
  // Outside full capture there is none.
  if (settings.Capture && settings.Scope == "all") {
    if (!live.Fallback) {
      auto selected = live.Routes.find(settings.Selected);
      if (selected == live.Routes.end() && !settings.Routes.empty()) selected = live.Routes.find(settings.Routes.front().Name);
      if (selected != live.Routes.end()) live.Fallback = selected->second;
    }
  } else {
    live.Fallback.reset();
  }
  Array ruleList;
  for (std::string& r : rules) ruleList.push_back(Value(std::move(r)));
  config.set("listeners", Value(std::move(listeners)));
  config.set("find-process-mode", "always");
  config.set("rules", Value(std::move(ruleList)));
  return out;
}

Result<void> worker::selectInterface() {
  auto found = detectInterface ? detectInterface() : physicalDefaultInterface();
  // A changed name is marked pending until a core has received it. A failed detection is tolerated
  // while an earlier name is known.
  if (found && !found->empty() && *found != interfaceName) {
    interfaceName = *found;
    interfacePending = true;
  }
  if (!interfaceName.empty()) return {};
  if (!found) return std::unexpected(wrap("无法获取物理默认路由网卡：" + found.error().message, found.error()));
  return fail("未找到物理默认路由网卡，无法启动系统熔断代理");
}

Result<void> worker::waitListeners(const std::string& configuration) const {
  auto ports = listenerPorts(configuration);
  if (!ports) return std::unexpected(ports.error());
  // The controller is not among the listeners, so its port is added by hand.
  ports->insert(ep.port);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    auto owned = verifyPorts(proc, *ports);
    if (owned) return {};
    // Only "not ready" is worth another try; other errors end the wait at once.
    if (!owned.error().Is(kNotReadyError)) return owned;
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kNotReadyError));
    std::this_thread::sleep_for(50ms);
  }
}

Result<std::uint32_t> worker::start(const coreconfig::Settings& settings) {
  if (proc) return fail("会话已启动");
  timing.emplace();
  // Publishes the recorded steps on every way out from here, failures included. It is declared
  // after the check above, so a refused second start leaves the last record alone.
  struct finish {
    worker& w;
    ~finish() {
      w.started = std::move(w.timing->steps);
      w.timing.reset();
    }
  } done{*this};
  if (settings.Capture || guarded) {
    if (auto ok = checkFirewall(); !ok) return std::unexpected(ok.error());
    timing->mark("防火墙检查");
  }
  auto made = configure(true, settings);
  if (!made) return std::unexpected(made.error());
  auto launched = launch(res, dir, "core", made->bytes, false);
  if (!launched) return std::unexpected(launched.error());
  timing->mark("启动进程");
  proc = *launched;
  // Set before the wait and the first controller request, so the endpoint is tied to the process
  // just launched.
  ep.owner = proc;
  auto ready = waitListeners(made->bytes);
  timing->mark("等待监听");
  if (!ready) {
    // Clearing proc as well as stopping it lets a later start run.
    proc->stop();
    proc.reset();
    return std::unexpected(ready.error());
  }
  privateMap = std::move(made->privateMap);
  live = std::move(made->live);
  exitGuard = settings.ExitGuard;
  // The launched configuration already names the interface, so nothing is left to send.
  interfacePending = false;
  return proc->pid();
}

Result<void> worker::reload(const coreconfig::Settings& settings) {
  auto made = configure(false, settings);
  if (!made) return std::unexpected(made.error());
  if (auto sent = ep.reload(made->bytes); !sent) return sent;
  if (auto ready = waitListeners(made->bytes); !ready) return ready;
  privateMap = std::move(made->privateMap);
  live = std::move(made->live);
  exitGuard = settings.ExitGuard;
  interfacePending = false;
  return {};
}

// Does nothing for an unguarded or stopped session. If the request fails, the pending mark stays
// and the next call sends the name again even when it has not changed since.
Result<void> worker::refreshInterface() {
  if (!guarded || !coreRunning()) return {};
  if (auto selected = selectInterface(); !selected) return selected;
  if (!interfacePending) return {};
  tarvel::json::Object body{{"interface-name", interfaceName}};
  if (auto sent = ep.checked("PATCH", "/configs", Encode(Value(std::move(body)))); !sent) return sent;
  interfacePending = false;
  return {};
}

void worker::stop() {
  // Asks the core to close its TUN device before the process is stopped. The answer is ignored,
  // and two seconds cap the delay when the core does not respond.
  if (running(proc)) {
    (void)ep.request("PATCH", "/configs", std::string(R"({"tun":{"enable":false}})"), 2s);
  }
  if (proc) proc->stop();
  proc.reset();
  privateMap.clear();
  live = liveRoutes{};
}

Result<void> worker::writeOrdinary(const Object& node) const {
  Object file{{"proxies", Value(Array{asMap(Value(node))})}};
  return atomicFile(dir + "/ordinary.yaml", Encode(Value(std::move(file))));
}

Result<std::string> worker::logData(std::int64_t offset) const {
  if (offset < 0) return fail("无效的日志位置");
  auto chunk = tarvel::sys::read_file_at(dir + "/core.log", static_cast<std::uint64_t>(offset), kLogChunk);
  if (!chunk) {
    // A log that does not exist yet reads as empty, just like an offset at the end of the file, so
    // a poller needs no special case.
    if (chunk.error().kind() == tarvel::sys::IoErrorKind::NotFound) return std::string();
    return fail(chunk.error().text());
  }
  return tarvel::text::base64_encode(*chunk);
}

}  // namespace service
