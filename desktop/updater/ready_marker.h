// The update-ready marker: the file through which a freshly started release tells the
// update worker that its page is up.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvel::updater {

// The marker path rebuilt from its folder's canonical (else absolute) form and its name,
// when that folder is the update channel folder and the name is "ready-" followed by
// ASCII letters, digits and "-"; else nothing.
std::optional<std::filesystem::path> ready_marker_path(const std::filesystem::path& marker);

}  // namespace tarvel::updater
