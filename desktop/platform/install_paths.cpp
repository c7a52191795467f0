#include "desktop/platform/install_paths.h"

#include <algorithm>
#include <system_error>

#include "desktop/platform/test_endpoints.h"
#include "tarvel/build_values.h"

namespace tarvel::platform {

std::filesystem::path install_root() {
  if (auto root = test_endpoint_text("install_root")) return *root;
  return build_values::install_root;
}

std::optional<std::filesystem::path> installed_app_path(std::string_view name) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(install_root(), ec);
  if (ec) return std::nullopt;
  std::filesystem::path joined = root / std::filesystem::path(name);
  std::filesystem::path file = std::filesystem::canonical(joined, ec);
  if (ec) return std::nullopt;
  // Component by component, so that /opt/tarvel-other never passes for /opt/tarvel.
  auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end()) return std::nullopt;
  std::filesystem::file_status own = std::filesystem::symlink_status(joined, ec);
  if (ec || own.type() != std::filesystem::file_type::regular) return std::nullopt;
  return file;
}

}  // namespace tarvel::platform
