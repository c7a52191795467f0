// The action vocabulary as data: every long action with its lane. The lane map of the
// state object and the long-task dispatcher are both built from this one table.
#pragma once

#include <span>
#include <string_view>

namespace tarvel::api {

struct LongAction {
  std::string_view name;
  std::string_view lane;
};

std::span<const LongAction> long_actions();

}  // namespace tarvel::api
