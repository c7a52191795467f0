// The Claude monitor's, the reject guard's and the route fuse's ops of tarvel-checks session.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "common/json/value.h"

namespace tarvel::checks_tool {

using ClaudeOp = std::function<std::expected<json::Value, std::string>(const json::Value&)>;
const std::map<std::string, ClaudeOp, std::less<>>& claude_operations();

}  // namespace tarvel::checks_tool
