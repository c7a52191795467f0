// What one route check of a health pass is given: the pass it belongs to and the state
// object's side of it (the validity test and the store of a record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/json/value.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::checks {

struct HealthPass {
  std::uint64_t generation = 0;
  std::shared_ptr<const json::Value> settings;  // as it was when the pass began
  std::set<std::string> in_use;
  std::optional<settings::ControllerEndpoint> endpoint;
  std::map<std::pair<std::uint64_t, std::string>, bool> batch;  // (generation, route name) -> manual
  // Whether the pass still belongs to the running routes; takes the state lock.
  std::function<bool()> valid;
  // Stores the route's health record, under the state lock, only while still valid.
  std::function<void(const std::string& route, json::Value record)> store;
};

// Checks one route of the pass (its index in `routes` and the route object); ending by an
// exception is an abnormal end.
using CheckRoute = std::function<void(const HealthPass& pass, std::size_t index, const json::Value& route)>;

}  // namespace tarvel::checks
