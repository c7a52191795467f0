// The desktop executable's command line as installers, the restart registration and the
// program's own relaunches write it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace tarvel::shell {

struct LaunchArgs {
  std::optional<std::string> home;
  std::optional<std::string> shortcut_worker;
  std::optional<std::string> shortcut_source;
  std::optional<std::string> shortcut_reply;
  std::optional<std::string> tray_tun;
  std::optional<std::string> update_worker;
  std::optional<std::string> update_ready;
  std::optional<std::string> self_check;
  bool chrome_icon = false;
  bool restore_chrome_icon = false;
  bool start = false;
  bool tray = false;
  bool resume_listeners = false;
  bool recover = false;
  bool resume_proxy = false;
  bool resume_app_capture = false;
  bool elevated = false;
  bool restart = false;
  bool autostart = false;
  bool update_child = false;
  // Only builds that allow automation know the flag; others ignore it like any unknown one.
  bool automation = false;

  friend bool operator==(const LaunchArgs&, const LaunchArgs&) = default;
};

// The arguments after the program name. Unknown arguments are ignored; the error is the
// message for standard error.
std::expected<LaunchArgs, std::string> parse_launch_args(std::span<const std::string> args);

// `home` made absolute against the current folder; unchanged when that is not possible.
std::string absolute_home(const std::string& home);

}  // namespace tarvel::shell
