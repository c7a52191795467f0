// Starting programs for the person at the desktop: as that user while this program runs as
// root, and never waiting for what was started.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::browser {

#ifdef _WIN32
inline constexpr std::string_view kNoDesktopUser = "无法连接当前 Windows 桌面，请用普通用户身份打开 Tarvel 后重试。";
inline constexpr std::string_view kDesktopStartFailed = "无法通过当前 Windows 桌面打开程序，请用普通用户身份打开 Tarvel 后重试。";
inline constexpr std::string_view kNoTerminal = "未找到 Windows PowerShell。";
#else
// Linux starts programs as the desktop's signed-in user (the one pkexec or sudo names, or
// the owner of the session's runtime folder), and a client in the desktop's terminal.
inline constexpr std::string_view kNoDesktopUser = "无法确定当前桌面的登录用户，请用普通用户身份打开 Tarvel 后重试。";
inline constexpr std::string_view kDesktopStartFailed =
    "无法以当前桌面登录用户的身份打开程序，请用普通用户身份打开 Tarvel 后重试。";
// "未找到终端程序 x-terminal-emulator。": the terminal that was looked for.
std::string no_terminal_text(std::string_view terminal);
#endif

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// Running as root, as the user's administrator prompt starts us.
bool is_user_an_admin();

// The person's uid: PKEXEC_UID, else SUDO_UID, else the owner of XDG_RUNTIME_DIR when that
// is not root.
std::optional<std::uint32_t> desktop_user_id();

// Started in a session of its own as the desktop user, in `folder` (none: the program's
// folder). Only the start is awaited.
std::expected<void, settings::AppError> shell_execute_as_desktop_user(const std::string& program,
                                                                      const std::vector<std::string>& args,
                                                                      const std::optional<std::string>& folder,
                                                                      const EnvironmentPairs& extra_env = {});

// Started as our own child in a session of its own; an error of the start is the OS error.
std::expected<void, settings::AppError> start_program(const std::string& program, const std::vector<std::string>& args,
                                                      const std::string& folder, const EnvironmentPairs& extra_env = {});

// The desktop's opener for the target: directly, or as the desktop user while elevated.
std::expected<void, settings::AppError> open_in_explorer(const std::string& target);

// A terminal in which the client runs with the local proxy set, then the user's shell.
std::expected<void, settings::AppError> open_proxy_powershell(const std::string& path, std::uint16_t port);

// Chrome with the region override (two ASCII letters) and the address; any other program
// hands the address to the desktop's opener.
std::expected<void, settings::AppError> open_with_region(const std::string& program, const std::string& address,
                                                         const std::string& country);

}  // namespace tarvel::browser
