// The document that answers the page's poll: the live state in every reply, then the
// configuration revision, then the parts the page's copy lacks (the settings view, the
// node tests, the exit-stability rounds), judged by the revisions it sent back.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <optional>

#include "common/json/value.h"
#include "desktop/api/snapshot/snapshot_revisions.h"

namespace tarvel::api {

class DesktopApi;

// The 42 live member names in the order they are written.
const std::array<std::string_view, 42>& snapshot_live_members();

// Never fails: a reading that cannot be made gives its null or empty default.
json::Value build_snapshot(DesktopApi& api, const SnapshotRevisions& revisions);

// The bridge command: the revisions the page holds, as the list it sent.
json::Value snapshot(DesktopApi& api, const json::Array& revisions);

}  // namespace tarvel::api
