/*
 * Answers a page request from the asset table, treating an empty path and "/" as the index page.
 */
#include "desktop/shell/page_protocol.h"

namespace tarvel::shell {

std::optional<PageResponse> resolve_page(const AssetTable& assets, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = assets.find(path);
  if (asset == nullptr) return std::nullopt;
  return PageResponse{asset->mime_type, asset->bytes};
}

}  // namespace tarvel::shell
