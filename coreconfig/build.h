// The configuration build: routing settings and the catalog into one Mihomo configuration.
#pragma once

#include <string_view>
#include <vector>

#include "coreconfig/rules.h"
#include "coreconfig/settings.h"

namespace coreconfig {

struct Layout {
  tarvel::json::Object Config;  // everything but "proxies", "listeners" and "proxy-groups"
  std::vector<tarvel::json::Object> Proxies;
  std::vector<tarvel::json::Object> Listeners;
  std::vector<tarvel::json::Object> Groups;
};

Result<Layout> Build(const Settings& settings, std::string_view device, bool validate, bool diagnostic,
                     const Catalog& catalog);

}  // namespace coreconfig
