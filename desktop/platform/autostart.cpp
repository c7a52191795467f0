#include "desktop/platform/autostart.h"

#include "common/sys/command_line.h"
#include "desktop/platform/autostart_entry.h"
#include "desktop/platform/executable_path.h"
#include "desktop/platform/utf16.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/file_read.h"

namespace tarvel::platform {

namespace {

constexpr std::uint32_t kRegSz = 1;

}  // namespace

std::expected<void, AppError> remove_autostart_value(const RegistryStore& registry, std::string_view key) {
  return registry.delete_value(Hive::CurrentUser, key, kAutostartValueName);
}

std::expected<void, AppError> set_autostart(const RegistryStore& registry, bool enabled) {
  if (!enabled) {
    auto removed = remove_autostart_value(registry, kRunKey);
    if (!removed && removed.error().code != settings::ErrorCode::not_found) return removed;
    return remove_autostart_entry();
  }
  auto exe = running_executable_path();
  if (!exe) return std::unexpected(exe.error());
  std::vector<std::string> argv{settings::path_text(*exe), "--autostart", "--home",
                                settings::path_text(settings::data_dir())};
  std::string command = sys::join_command_line_os(argv);
  if (utf16_length(command) > kAutostartCommandLimit) {
    return std::unexpected(AppError::refused("启动路径过长，请将 Tarvel 移至较短的路径。"));
  }
  RawValue value{utf16le_bytes(command), kRegSz};
  value.bytes.push_back(0);
  value.bytes.push_back(0);
  if (auto set = registry.set_value(Hive::CurrentUser, kRunKey, kAutostartValueName, value, true); !set) return set;
  // The desktop session starts programs from its own entry, not from the Run value.
  if (auto written = write_autostart_entry(argv); !written) return written;
  auto disabled = autostart_approved(registry);
  if (!disabled) return std::unexpected(disabled.error());
  // Without the entry the Run value counts as enabled again.
  if (*disabled) return remove_autostart_value(registry, kStartupApprovedKey);
  return {};
}

std::expected<bool, AppError> autostart_approved(const RegistryStore& registry) {
  auto value = registry.read_value(Hive::CurrentUser, kStartupApprovedKey, kAutostartValueName);
  if (!value) {
    if (value.error().code == settings::ErrorCode::not_found) return false;
    return std::unexpected(value.error());
  }
  if (!*value || (*value)->bytes.empty()) return false;
  std::uint8_t first = (*value)->bytes.front();
  return first == 3 || first == 7;
}

AppError autostart_choice_error() { return AppError::refused("请选择是否开机自启动。"); }

std::expected<bool, AppError> autostart_choice(const json::Value& payload) {
  const json::Value* enabled = payload.get("enabled");
  if (enabled == nullptr || !enabled->is_bool()) return std::unexpected(autostart_choice_error());
  return enabled->as_bool();
}

}  // namespace tarvel::platform
