// The exception events that outlive a restart: read back from pending-exceptions.json in
// the data folder at start, written there at quit when something was recorded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/settings/exception_events.h"

namespace tarvel::diagnostics {

// The first call fixes the pending path, installs the recording hook (which sets the
// unsaved flag after each recording) and puts the file's events ahead of the queue.
void load_pending_exceptions();
// Before any load, or with nothing recorded since the last good save: nothing is written.
// A failed write leaves the flag set for the next save.
void save_pending_exceptions();

// The file's events that pass the checks (32 hex digits of id, count at least 1, at within
// 30 days back and 5 minutes ahead, codes of 1 to 48 of a-z 0-9 . _), at most 512; any
// fault of the file as a whole gives none.
std::vector<settings::Event> read_pending_exceptions(const std::filesystem::path& path);

// [{"id":..,"at":..,"source":..,"reason":..,"count":..}] with no spaces.
std::string pending_exceptions_text(const std::vector<settings::Event>& events);

}  // namespace tarvel::diagnostics
