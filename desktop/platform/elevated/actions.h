// The fixed table of what the elevated helper may do. Each action checks its own
// arguments; the helper runs nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::platform::elevated {

struct Action {
  std::string_view name;
  // False when the arguments are not exactly what the action takes.
  bool (*accepts)(const std::vector<std::string>& arguments);
  // The outcome reported as "exit N".
  std::uint32_t (*run)(const std::vector<std::string>& arguments);
};

std::span<const Action> actions();

}  // namespace tarvel::platform::elevated
