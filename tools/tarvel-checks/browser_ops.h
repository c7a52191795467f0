// The browser leak check ops of tarvel-checks session.
#pragma once

#include <map>
#include <string>

#include "tools/tarvel-checks/leak_ops.h"

namespace tarvel::tools {

const std::map<std::string, Op, std::less<>>& browser_operations();

}  // namespace tarvel::tools
