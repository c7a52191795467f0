// `--self-check REPORT`: proves for an installer or a support script that the page, the
// core, the probe and the secret store are in place, without a display or a data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/shell/asset_table.h"

namespace tarvel::shell {

// The index page names its scripts and styles under assets/; the page is complete when
// one of those scripts carries `build_id` and every file it names is in the table.
bool page_is_complete(const AssetTable& assets, std::string_view build_id);

// Runs every check and returns the report object (members in their fixed order). A failed
// signature self-test or secret round trip is the error; a damaged asset table ends the
// process (see load_asset_table).
std::expected<json::Value, std::string> self_check_report(std::span<const EmbeddedAsset> page_assets);

// The report as one line of JSON text at `report_path`, replacing the file.
std::expected<void, std::string> run_self_check(const std::filesystem::path& report_path,
                                                std::span<const EmbeddedAsset> page_assets);

}  // namespace tarvel::shell
