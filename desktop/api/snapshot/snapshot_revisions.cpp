/*
 * Reads each place of the list on its own, so a missing or wrongly typed entry yields nullopt
 * without shifting its neighbours.
 */
#include "desktop/api/snapshot/snapshot_revisions.h"

namespace tarvel::api {

SnapshotRevisions read_snapshot_revisions(const json::Array& revisions) {
  auto at = [&](std::size_t place) -> std::optional<std::uint64_t> {
    if (place >= revisions.size() || !revisions[place].is_u64()) return std::nullopt;
    return revisions[place].as_u64();
  };
  return {at(0), at(1), at(2)};
}

}  // namespace tarvel::api
