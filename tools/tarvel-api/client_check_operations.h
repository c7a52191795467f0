// The AI client check's steps over the state object, reachable through `call`.
#pragma once

#include <map>
#include <string>

#include "tools/tarvel-api/editing_operations.h"

namespace tarvel::tools {

const std::map<std::string, Operation, std::less<>>& client_check_operations();

}  // namespace tarvel::tools
