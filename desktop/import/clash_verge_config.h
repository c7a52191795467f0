// Where the Clash Verge client keeps its running configuration.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvel::imports {

// The first existing "clash-verge.yaml" in the client's own data folder, under the roaming
// and then the local application data folder.
std::optional<std::filesystem::path> find_clash_verge_config();

}  // namespace tarvel::imports
