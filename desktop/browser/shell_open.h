// Handing a folder, file or address to the desktop to open as the user would.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/settings/app_error.h"

namespace tarvel::browser {

inline constexpr std::chrono::milliseconds kOpenerWait{3000};

// The desktop's default opener program: a folder in the file manager, an address in its handler.
const std::string& desktop_opener();

// Opens the target with the desktop's default opener. A refusal is an I/O error
// "无法打开 " followed by the target.
std::expected<void, settings::AppError> shell_open(std::string_view target);

// The same with the given opener program, which gets the target as its one argument: a
// start failure or a non-zero exit within `wait` is the refusal; an opener still running
// after `wait` counts as accepted and is left to finish alone.
std::expected<void, settings::AppError> open_with(const std::string& opener, std::string_view target,
                                                  std::chrono::milliseconds wait = kOpenerWait);

// Starts the program with one argument, in a process group of its own and without our
// standard streams, and does not wait for it; false when it could not be started.
bool launch_detached(const std::string& program, const std::string& argument);

}  // namespace tarvel::browser
