#include "desktop/core/mihomo_path.h"

#include "desktop/settings/app_dir.h"

namespace tarvel::core {

std::filesystem::path mihomo_path() { return settings::app_dir() / "core" / "mihomo"; }

}  // namespace tarvel::core
