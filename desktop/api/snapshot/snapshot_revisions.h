// The revisions the page sends back with its poll: the parts it already holds.
#pragma once

#include <cstdint>
#include <optional>

#include "common/json/value.h"

namespace tarvel::api {

struct SnapshotRevisions {
  std::optional<std::uint64_t> config;
  std::optional<std::uint64_t> node_tests;
  std::optional<std::uint64_t> exit_stability;
};

// Places 0 to 2 of the list; a place counts only when it holds an unsigned integer, later
// places are ignored. Read the page's text with `negative_zero_signed` so that -0 is no
// revision.
SnapshotRevisions read_snapshot_revisions(const json::Array& revisions);

}  // namespace tarvel::api
