// The Chrome region check's pieces, reachable through `call`.
#pragma once

#include <map>
#include <string>

#include "tools/tarvel-api/editing_operations.h"

namespace tarvel::tools {

const std::map<std::string, Operation, std::less<>>& chrome_region_operations();

}  // namespace tarvel::tools
