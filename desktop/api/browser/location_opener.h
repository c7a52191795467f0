// Starting a program or opening a place for the signed-in desktop user.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kCannotOpenLocation = "无法打开该位置。";

// Starts the program with one argument and does not wait; while elevated, unelevated
// through the desktop user's shell.
std::expected<void, settings::AppError> launch_with_argument(DesktopApi& api, const std::string& program,
                                                             const std::string& argument);

// A program of the Windows folder (SystemRoot) by its relative path; the path alone when
// the folder is not named.
std::string windows_program(std::string_view relative);

// Starts the program with one argument, as the desktop user, without waiting; fails with
// "无法打开该位置。". The platform's implementation decides how the program shows there.
std::expected<void, settings::AppError> open_location(DesktopApi& api, const std::string& program,
                                                      const std::string& argument);

// Opens a path, folder or address with the handler the desktop registers for it.
std::expected<void, settings::AppError> open_in_explorer(DesktopApi& api, const std::string& target);

}  // namespace tarvel::api
