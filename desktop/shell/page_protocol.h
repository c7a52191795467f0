// What tarvel://localhost answers: the page's files from the asset table.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/shell/asset_table.h"
#include "desktop/shell/main_window.h"

namespace tarvel::shell {

// "/" is the index page; a path outside the table is none.
std::optional<PageResponse> resolve_page(const AssetTable& assets, std::string_view path);

}  // namespace tarvel::shell
