// Configuration builds of generated routing settings (50 routes, 2,000 nodes, 200 smart
// rules), beside the 10 ms a build may take at that size.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "coreconfig/build.h"

namespace json = tarvel::json;
using namespace coreconfig;

namespace {

// Builds one JSON document and passes it through DecodeSettings, so the timed builds get settings
// decoded from a document. Each field follows from a loop index, which makes the input identical
// on every run. The flag sets both ordinary_node and app_capture, so the heavier case differs from
// the lighter one in those two alone.
Settings makeSettings(bool ordinaryWithCapture) {
  const char* types[] = {"ss", "vmess", "trojan", "vless", "hysteria2", "socks5"};
  json::Object nodes;
  for (int i = 0; i < 2000; ++i) {
    // The product is unsigned, so it wraps instead of overflowing, and the odd factor keeps the
    // 2,000 passwords distinct.
    json::Object n{{"type", types[i % 6]},
                   {"server", fmt::format("node{}.provider{}.example", i, i % 37)},
                   {"port", 1000 + (i * 7) % 60000},
                   {"password", fmt::format("{:016x}", i * 2654435761u)},
                   {"udp", true}};
    if (i % 5 == 0) n.push_back("_tarvel", json::Object{{"expected", fmt::format("203.0.113.{}", i % 250)}});
    if (i % 9 == 0) n.push_back("x-tarvel-resolvers", json::Array{fmt::format("https://9.9.9.{}/dns-query", i % 200)});
    nodes.push_back(fmt::format("节点 {}", i), std::move(n));
  }
  const char* modes[] = {"前置代理", "VPN直连", "前置+VPN", "自定义链路"};
  json::Array routes;
  for (int r = 0; r < 50; ++r) {
    // Each route draws from its own block of 40 nodes: route 49 with k = 5 gives 49 * 40 + 5 =
    // 1965. The names must match the keys pushed above.
    auto name = [&](int k) { return fmt::format("节点 {}", (r * 40 + k) % 2000); };
    json::Object route{{"name", fmt::format("链路 {}", r)}, {"mode", modes[r % 4]}, {"port", 20000 + r},
                       {"front", name(1)}, {"entry", name(2)}, {"tunnel", r % 3 == 0 ? name(3) : ""},
                       {"exit", name(5)}};
    // Only routes whose mode is the last of the four get a chain. Those with r % 8 == 3 (3, 11, 19
    // and so on) also get two combos, both ending in the route's own exit, name(5).
    if (r % 4 == 3) {
      route.push_back("chain", json::Array{name(1), name(2), name(5)});
      if (r % 8 == 3) {
        route.push_back("combos", json::Array{json::Array{name(1), name(2), name(5)},
                                              json::Array{name(6), name(7), name(5)}});
      }
    }
    if (r % 10 == 1) route.push_back("exit_only", true);
    routes.push_back(std::move(route));
  }
  json::Array rules;
  const char* kinds[] = {"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-WILDCARD", "IP-CIDR"};
  for (int i = 0; i < 200; ++i) {
    // The value has to fit kinds[i % 4]: a wildcard at 2, a CIDR block at 3, a plain name
    // otherwise. With i at most 199, the second octet stays in range.
    std::string value = i % 4 == 2 ? fmt::format("*.svc{}.example", i)
                        : i % 4 == 3 ? fmt::format("10.{}.0.0/16", i)
                                     : fmt::format("site{}.example", i);
    // i % 50 stays within the 50 routes made above, so a rule that is not DIRECT names an existing
    // route.
    std::string target = i % 3 == 0 ? "DIRECT" : fmt::format("链路 {}", i % 50);
    rules.push_back(json::Object{{"kind", kinds[i % 4]}, {"value", value}, {"target", target},
                                 {"category", i % 20 == 0 ? "claude" : ""}});
  }
  json::Object smart{{"enabled", true}, {"rules", std::move(rules)}};
  if (ordinaryWithCapture) smart.push_back("ordinary_node", "节点 1999");
  json::Object doc{{"routes", std::move(routes)},      {"nodes", std::move(nodes)},
                   {"smart_routing", std::move(smart)}, {"app_capture", ordinaryWithCapture},
                   {"tun_scope", "all"},                {"system_proxy_route", "链路 7"}};
  auto settings = DecodeSettings(json::Value(std::move(doc)));
  if (!settings) {
    std::fprintf(stderr, "settings: %s\n", settings.error().message.c_str());
    std::exit(1);
  }
  return std::move(*settings);
}

}  // namespace

int main() {
  auto catalog = LoadCatalog();
  if (!catalog) return 1;
  std::printf("%-44s %12s %10s %10s\n", "", "builds/s", "ms/build", "budget ms");
  for (bool heavy : {false, true}) {
    Settings settings = makeSettings(heavy);
    // The proxy counts are summed and a digit of the sum is printed, so the result of each build
    // is used.
    std::size_t sink = 0;
    double best = 1e30;
    // The best of seven rounds is kept, each the mean of 20 builds, because a round disturbed by
    // other work on the machine can only be slower. Freeing each layout falls inside the timed
    // span; making the settings does not.
    for (int round = 0; round < 7; ++round) {
      constexpr int kBuilds = 20;
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBuilds; ++i) {
        auto layout = Build(settings, "TarvelTun", true, false, *catalog);
        if (!layout) {
          std::fprintf(stderr, "build: %s\n", layout.error().message.c_str());
          return 1;
        }
        sink += layout->Proxies.size();
      }
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kBuilds;
      best = std::min(best, s);
    }
    // A best of 0.004 s prints as 250 builds/s and 4.000 ms. The budget is shown for comparison
    // and does not affect the exit status.
    std::printf("%-44s %12.0f %10.3f %10.1f  (%zu)\n",
                heavy ? "smart routing, ordinary node, full TUN" : "smart routing, system proxy", 1.0 / best,
                best * 1e3, 10.0, sink % 10);
  }
  return 0;
}
