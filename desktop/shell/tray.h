// The tray icon and its menu, built once on the main thread by the setup.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/tray_menu.h"

namespace tarvel::shell {

// icons/icon.png beside the desktop executable.
std::filesystem::path tray_icon_path();

// The icon with id "tarvel" and the nine menu rows, whose menu opens on the context click
// only. On the main thread, `on_menu` gets each clicked item's id and `on_activate` runs
// for a click on the icon itself. Fails when no status-notifier host can show it or the
// icon is missing.
std::expected<std::shared_ptr<TrayView>, std::string> build_tray(const std::filesystem::path& icon,
                                                                 std::function<void(std::string id)> on_menu,
                                                                 std::function<void()> on_activate);

}  // namespace tarvel::shell
