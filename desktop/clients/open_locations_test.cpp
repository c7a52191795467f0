/*
 * Exercises the open-location table through its replace and find functions, first while empty,
 * then across two scans.
 */
#include "desktop/clients/open_locations.h"

#include <gtest/gtest.h>

namespace tarvel::clients {
namespace {

TEST(OpenLocations, AScanReplacesTheWholeTable) {
  EXPECT_FALSE(find_open_location("d:data"));
  replace_open_locations({{"d:data", {OpenKind::directory, "/tmp/claude"}}, {"c:env", {OpenKind::environment_variables, {}}}});
  auto data = find_open_location("d:data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, OpenKind::directory);
  EXPECT_EQ(data->path, "/tmp/claude");
  // The second table holds neither earlier id, so merging it into the old one would make the next
  // two lookups fail.
  replace_open_locations({{"records", {OpenKind::file, "/tmp/records.log"}}});
  EXPECT_FALSE(find_open_location("d:data"));
  EXPECT_FALSE(find_open_location("c:env"));
  EXPECT_EQ(find_open_location("records")->kind, OpenKind::file);
}

}  // namespace
}  // namespace tarvel::clients
