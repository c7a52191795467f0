// The page bridge script (desktop/shell/bridge.js), compiled in; its key placeholder is
// filled by bridge_script_with_key.
#pragma once

#include <string_view>

namespace tarvel::shell {

extern const std::string_view kBridgeScript;

}  // namespace tarvel::shell
