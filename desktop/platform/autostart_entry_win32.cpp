#include "desktop/platform/autostart_entry.h"

namespace tarvel::platform {

// On Windows the Run value is the sign-in entry itself.
std::expected<void, AppError> write_autostart_entry(const std::vector<std::string>&) { return {}; }
std::expected<void, AppError> remove_autostart_entry() { return {}; }
std::optional<json::Value> autostart_entry_enabled() { return std::nullopt; }

}  // namespace tarvel::platform
