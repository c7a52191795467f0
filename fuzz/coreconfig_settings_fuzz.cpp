#include <cstdint>
#include <string_view>

#include "coreconfig/build.h"
#include "coreconfig/node_dns.h"
#include "coreconfig/nodes.h"
#include "coreconfig/rules.h"
#include "coreconfig/settings.h"

// Routing settings come from the desktop over a pipe or the probe's input: decoding and the
// rule builders must turn any text into a record or an error, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = coreconfig::DecodeSettings(text);
  if (settings) {
    coreconfig::Targets targets;
    for (const auto& route : settings->Routes) targets.emplace(route.Name, "tarvel-1");
    (void)coreconfig::UserRules(settings->Smart.Rules, targets, "", false);
    (void)coreconfig::BindingRules(settings->Bindings, targets);
    (void)settings->FullTun();
    (void)coreconfig::endpointRules(settings->Nodes, "IN-TYPE,TUN");
    std::vector<coreconfig::NodeOptions> copies;
    for (const auto& route : settings->Routes) {
      (void)coreconfig::expected(*settings, route);
      if (!route.HasCombos) {
        auto proxies = coreconfig::path(*settings, route.Name, "tarvel-1", coreconfig::legs(route), true);
        if (proxies) copies.insert(copies.end(), proxies->begin(), proxies->end());
      } else {
        auto pooled = coreconfig::variable(*settings, route.Name, "tarvel-1", true, route);
        if (pooled) copies.insert(copies.end(), pooled->proxies.begin(), pooled->proxies.end());
      }
    }
    for (const auto& [name, node] : settings->Nodes) {
      (void)coreconfig::ValidateNode(node);
      copies.push_back(node);
    }
    std::vector<coreconfig::NodeOptions*> pointers;
    for (auto& c : copies) pointers.push_back(&c);
    tarvel::json::Object dns;
    (void)coreconfig::ApplyNodeDNS(dns, pointers);
    static const coreconfig::Catalog& catalog = *new coreconfig::Catalog(*coreconfig::LoadCatalog());
    for (bool diagnostic : {false, true}) {
      auto layout = coreconfig::Build(*settings, "TarvelTun", !diagnostic, diagnostic, catalog);
      if (layout) coreconfig::PreferSelected(*layout);
    }
  }
  (void)coreconfig::DecodeSmartSettings(text);
  return 0;
}
