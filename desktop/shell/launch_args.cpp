#include "desktop/shell/launch_args.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>

namespace tarvel::shell {

namespace {

using TextField = std::optional<std::string> LaunchArgs::*;
using FlagField = bool LaunchArgs::*;

struct Flag {
  std::string_view name;
  std::variant<TextField, FlagField> field;
};

#ifdef TARVEL_AUTOMATION
constexpr std::size_t kFlagCount = 21;
#else
constexpr std::size_t kFlagCount = 20;
#endif

constexpr std::array<Flag, kFlagCount> kFlags{{
    {"--home", &LaunchArgs::home},
    {"--shortcut-worker", &LaunchArgs::shortcut_worker},
    {"--shortcut-source", &LaunchArgs::shortcut_source},
    {"--shortcut-reply", &LaunchArgs::shortcut_reply},
    {"--tray-tun", &LaunchArgs::tray_tun},
    {"--update-worker", &LaunchArgs::update_worker},
    {"--update-ready", &LaunchArgs::update_ready},
    {"--self-check", &LaunchArgs::self_check},
    {"--chrome-icon", &LaunchArgs::chrome_icon},
    {"--restore-chrome-icon", &LaunchArgs::restore_chrome_icon},
    {"--start", &LaunchArgs::start},
    {"--tray", &LaunchArgs::tray},
    {"--resume-listeners", &LaunchArgs::resume_listeners},
    {"--recover", &LaunchArgs::recover},
    {"--resume-proxy", &LaunchArgs::resume_proxy},
    {"--resume-app-capture", &LaunchArgs::resume_app_capture},
    {"--elevated", &LaunchArgs::elevated},
    {"--restart", &LaunchArgs::restart},
    {"--autostart", &LaunchArgs::autostart},
    {"--update-child", &LaunchArgs::update_child},
#ifdef TARVEL_AUTOMATION
    {"--automation", &LaunchArgs::automation},
#endif
}};

const Flag* find_flag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// The two flags whose values are a closed set are checked as they are read.
std::optional<std::string> check_value(std::string_view name, std::string_view value) {
  if (name == "--tray-tun" && value != "alone" && value != "with-proxy") {
    return "--tray-tun 只接受 alone 或 with-proxy";
  }
  if (name == "--shortcut-worker" && value != "bind" && value != "unbind") {
    return "--shortcut-worker 只接受 bind 或 unbind";
  }
  return std::nullopt;
}

}  // namespace

std::expected<LaunchArgs, std::string> parse_launch_args(std::span<const std::string> args) {
  LaunchArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      std::size_t eq = arg.find('=', 2);
      if (eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    const Flag* flag = find_flag(name);
    if (flag == nullptr) continue;
    if (const FlagField* field = std::get_if<FlagField>(&flag->field)) {
      parsed.*(*field) = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = std::string(*inline_value);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected(std::string(flag->name) + " 需要一个参数");
    }
    if (auto error = check_value(flag->name, value)) return std::unexpected(std::move(*error));
    parsed.*std::get<TextField>(flag->field) = std::move(value);
  }
  return parsed;
}

std::string absolute_home(const std::string& home) {
  if (home.empty()) return home;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(home, ec);
  if (ec) return home;
  return absolute.string();
}

}  // namespace tarvel::shell
