#include <cstdint>
#include <string_view>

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
  }
  (void)coreconfig::DecodeSmartSettings(text);
  return 0;
}
