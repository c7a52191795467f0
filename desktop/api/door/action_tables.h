// The action vocabulary as data: the immediate queries, the long actions with their lanes
// and the quick actions, each in the order the entry tests them. The lane map of the
// state object and the dispatchers are all built from these tables.
#pragma once

#include <span>
#include <string_view>

namespace tarvel::api {

struct LongAction {
  std::string_view name;
  std::string_view lane;
};

std::span<const std::string_view> query_actions();
std::span<const LongAction> long_actions();
std::span<const std::string_view> quick_actions();

enum class ActionKind { query, long_task, quick, unknown };
// Exact, case-sensitive match against the three tables in order.
ActionKind action_kind(std::string_view name);
// The lane of a long action; empty for any other name.
std::string_view lane_of(std::string_view name);

}  // namespace tarvel::api
