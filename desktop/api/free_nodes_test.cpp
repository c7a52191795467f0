#include "desktop/api/free_nodes.h"

#include <gtest/gtest.h>

namespace tarvel::api {
namespace {

TEST(FreeNodes, LabelsMarkedFree) {
  const std::pair<std::string_view, bool> cases[] = {
      {"香港 Free 01", true}, {"免费节点", true}, {"免費-JP", true}, {"FREE", true},
      {"ｆｒｅｅ1", true},       // full-width letters fold under NFKC
      {"free_node", true},    // "_" is a boundary
      {"freedom", false},     {"carefree", false}, {"freefree", false}, {"香港 01", false},
      {"freely free", true},  // the second occurrence counts
  };
  for (const auto& [label, free] : cases) EXPECT_EQ(is_free_node(label), free) << label;
}

}  // namespace
}  // namespace tarvel::api
