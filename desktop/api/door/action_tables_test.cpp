/*
 * Checks the three action tables against the lookups built on them: sizes, names that occur once,
 * the kind of each name and its lane.
 */
#include "desktop/api/door/action_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarvel::api {
namespace {

TEST(ActionTables, ThreeVocabulariesWithoutOverlap) {
  EXPECT_EQ(query_actions().size(), 19u);
  EXPECT_EQ(long_actions().size(), 28u);
  EXPECT_EQ(quick_actions().size(), 52u);
  // One set across all tables, so a name repeated within a table or between two of them fails its
  // insert.
  std::set<std::string_view> all;
  for (auto name : query_actions()) {
    EXPECT_TRUE(all.insert(name).second) << name;
    EXPECT_EQ(action_kind(name), ActionKind::query) << name;
  }
  for (const auto& action : long_actions()) {
    EXPECT_TRUE(all.insert(action.name).second) << action.name;
    EXPECT_EQ(action_kind(action.name), ActionKind::long_task) << action.name;
    EXPECT_EQ(lane_of(action.name), action.lane);
  }
  for (auto name : quick_actions()) {
    EXPECT_TRUE(all.insert(name).second) << name;
    EXPECT_EQ(action_kind(name), ActionKind::quick) << name;
  }
  // 19 queries, 28 long actions and 52 quick ones make 99.
  EXPECT_EQ(all.size(), 99u);
  // Case, a trailing space and the empty name must each miss, as nothing is trimmed or folded.
  for (const char* name : {"Logs", "LOGS", "stop ", "", "abc"}) EXPECT_EQ(action_kind(name), ActionKind::unknown) << name;
  EXPECT_EQ(lane_of("stop"), "");
  std::set<std::string_view> lanes;
  for (const auto& action : long_actions()) lanes.insert(action.lane);
  EXPECT_EQ(lanes.size(), 11u);
}

}  // namespace
}  // namespace tarvel::api
