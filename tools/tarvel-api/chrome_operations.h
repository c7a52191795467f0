// The Chrome icon's api pieces, reachable through `call`.
#pragma once

#include <map>
#include <string>

#include "tools/tarvel-api/editing_operations.h"

namespace tarvel::tools {

const std::map<std::string, Operation, std::less<>>& chrome_operations();

}  // namespace tarvel::tools
