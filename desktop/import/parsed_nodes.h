// Nodes read from a provider's answer or from the user's YAML: unique names in reading
// order, each with the core's proxy options, and how many entries could not be taken.
#pragma once

#include <cstdint>

#include "common/json/value.h"

namespace tarvel::imports {

struct ParsedNodes {
  json::Object nodes;
  // Links that were not converted, or entries of a YAML `proxies` list that were skipped.
  std::uint64_t unsupported = 0;
};

}  // namespace tarvel::imports
