#include "service/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/json/compact.h"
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

constexpr std::size_t kLogChunk = 65536;

// The configuration as the core reads it: a map, so members in key order.
std::string render(const Object& configuration) {
  return tarvel::json::compact_json(Value(configuration), {.sort_keys = true});
}

bool localName(std::string_view host) {
  return host.find('.') == std::string_view::npos || host.ends_with(".local") || host.ends_with(".lan") ||
         host.ends_with(".home.arpa");
}

// The listener ports of a rendered configuration.
Result<portSet> listenerPorts(const std::string& configuration) {
  auto v = parse(configuration);
  if (!v || !v->is_object()) return fail("服务内核配置无效");
  portSet ports;
  if (const Value* listeners = v->as_object().find("listeners"); listeners != nullptr && listeners->is_array()) {
    for (const Value& l : listeners->as_array()) {
      const Value* port = l.is_object() ? l.as_object().find("port") : nullptr;
      if (port == nullptr) continue;
      if (port->is_u64()) ports.insert(static_cast<int>(port->as_u64()));
      if (port->is_i64()) ports.insert(static_cast<int>(port->as_i64()));
      if (port->is_double()) ports.insert(static_cast<int>(port->as_double()));
    }
  }
  return ports;
}

}  // namespace

void startPhases::mark(std::string step) {
  auto now = std::chrono::steady_clock::now();
  steps.emplace_back(std::move(step), std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
  last = now;
}

bool inFakeRange(std::string_view address) {
  std::string_view a = address;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  auto ip = tarvel::text::parse_ip_address(a);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 198 && (ip->bytes[1] & 0xfe) == 18;
  if (ip->is_v4_mapped()) return ip->bytes[12] == 198 && (ip->bytes[13] & 0xfe) == 18;
  return ip->bytes[0] == 0xfc && ip->bytes[1] == 0x00 && (ip->bytes[2] & 0xc0) == 0;
}

std::map<std::string, std::string> resolveNodeHosts(std::chrono::steady_clock::time_point deadline,
                                                    const std::vector<Object>& nodes, bool all) {
  std::vector<std::string> names;
  for (const Object& node : nodes) {
    const Value* server = node.find("server");
    if (server == nullptr || !server->is_string() || server->as_string().empty() || node.contains("dialer-proxy")) continue;
    std::string host = server->as_string();
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (tarvel::text::parse_ip_address(bare)) continue;
    if (!all && !localName(host)) continue;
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
  std::size_t workers = std::min<std::size_t>(32, names.size());
  s->running = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    std::thread([s, deadline] {
      while (true) {
        std::string name;
        {
          std::lock_guard l(s->m);
          if (s->queue.empty() || std::chrono::steady_clock::now() >= deadline) break;
          name = std::move(s->queue.front());
          s->queue.pop_front();
        }
        auto addresses = tarvel::sys::resolve_host(name);
        if (!addresses) continue;
        std::string chosen;
        for (const std::string& a : *addresses) {
          auto ip = tarvel::text::parse_ip_address(a);
          bool unspecified = ip && std::all_of(ip->bytes.begin(), ip->bytes.begin() + (ip->v6 ? 16 : 4),
                                               [](std::uint8_t b) { return b == 0; });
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
    }).detach();
  }
  std::unique_lock l(s->m);
  s->cv.wait_until(l, deadline, [&] { return s->running == 0; });
  return s->result;
}

Result<configured> worker::configure(bool validateFirst, const coreconfig::Settings& settings) {
  if (!settings.Capture && !guarded && !proxyWorker) return fail("TUN 服务仅用于已启用接管的配置");
  auto built = coreconfig::Build(settings, "TarvelTun", true, false, *res.domains);
  if (!built) return fail(built.error().message);
  coreconfig::Layout layout = std::move(*built);
  coreconfig::PreferSelected(layout);
  Object config = layout.Config;
  if (config.contains("rule-providers")) {
    if (auto copied = copyProviders(res, dir); !copied) return std::unexpected(copied.error());
  }
  if (timing) timing->mark("生成配置");

  // Local host names of nodes without their own resolvers are pinned for the core.
  std::vector<Object> unresolved;
  const Value* dns = config.find("dns");
  for (const Object& p : layout.Proxies) {
    if (dns == nullptr || !dns->is_object() || !coreconfig::HasNodeDNS(dns->as_object(), p)) unresolved.push_back(p);
  }
  auto hosts = resolveNodeHosts(std::chrono::steady_clock::now() + 3s, unresolved, false);
  if (!hosts.empty()) {
    Object h;
    for (auto& [name, address] : hosts) h.push_back(name, address);
    config.set("hosts", Value(std::move(h)));
  }
  if (timing) timing->mark("解析节点域名");

  std::vector<Object> proxies = layout.Proxies;
  std::vector<Object> groups = layout.Groups;
  auto ordinary = std::find_if(proxies.begin(), proxies.end(), [](const Object& p) {
    const Value* n = p.find("name");
    return n != nullptr && n->is_string() && n->as_string() == "tarvel-ordinary";
  });
  if (ordinary != proxies.end()) {
    Object node = *ordinary;
    node.set("name", "ordinary-node");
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

  auto renderFor = [&](int port, const std::string& secret) {
    Object c = config;
    c.set("external-controller", fmt::format("127.0.0.1:{}", port));
    c.set("secret", secret);
    return render(c);
  };
  configured out;
  if (validateFirst) {
    if (auto tested = validate(res, dir, "core", renderFor(10000, "probe-verify")); !tested) {
      return std::unexpected(tested.error());
    }
    if (timing) timing->mark("配置校验");
    auto made = newEndpoint();
    if (!made) return std::unexpected(made.error());
    ep = *made;
  }
  out.bytes = renderFor(ep.port, ep.secret);
  return out;
}

Result<void> worker::waitListeners(const std::string& configuration) const {
  auto ports = listenerPorts(configuration);
  if (!ports) return std::unexpected(ports.error());
  ports->insert(ep.port);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    auto owned = verifyPorts(proc, *ports);
    if (owned) return {};
    if (!owned.error().Is(kNotReadyError)) return owned;
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kNotReadyError));
    std::this_thread::sleep_for(50ms);
  }
}

Result<std::uint32_t> worker::start(const coreconfig::Settings& settings) {
  if (proc) return fail("会话已启动");
  timing.emplace();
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
  ep.owner = proc;
  auto ready = waitListeners(made->bytes);
  timing->mark("等待监听");
  if (!ready) {
    proc->stop();
    proc.reset();
    return std::unexpected(ready.error());
  }
  privateMap = std::move(made->privateMap);
  live = std::move(made->live);
  exitGuard = settings.ExitGuard;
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

Result<void> worker::refreshInterface() { return {}; }

void worker::stop() {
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
  std::ifstream in(dir + "/core.log", std::ios::binary);
  if (!in) return std::string();
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::int64_t>(in.tellg());
  if (offset >= size) return std::string();
  in.seekg(offset);
  std::string chunk(static_cast<std::size_t>(std::min<std::int64_t>(size - offset, kLogChunk)), '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(in.gcount()));
  return tarvel::text::base64_encode(chunk);
}

}  // namespace service
