// The user's base folders (configuration, data, cache) by the XDG base directory rules, with
// the leeway some lookups keep: a relative value taken, a home of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::sys {

// One variable of an environment: nothing when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
// The home a base folder falls back under: nothing when there is none.
using HomeLookup = std::function<std::optional<std::filesystem::path>()>;

// What a relative value of the variable counts for: the base directory rules call one
// invalid and ignore it; some lookups take it as it stands.
enum class RelativeValue { ignored, taken };

// The base folder $`variable` names (XDG_CONFIG_HOME, XDG_DATA_HOME, ...): its value when it
// is non-empty and absolute (or relative and taken), else `under_home` below the home;
// nothing without a home. `home` is asked only when the variable names no folder; without
// one, the home is $HOME when non-empty, relative or not. `environment` is the one read,
// this process's own without one.
std::optional<std::filesystem::path> xdg_base_folder(std::string_view variable, std::string_view under_home,
                                                     RelativeValue relative = RelativeValue::ignored,
                                                     const HomeLookup& home = nullptr,
                                                     const EnvironmentReader& environment = nullptr);

// $HOME when non-empty, else the account's folder of the real user; nothing without either.
std::optional<std::filesystem::path> user_home_folder();

// For folders that must be the running user's own: $HOME when absolute, else the account's
// folder of the effective user when absolute; nothing without either.
std::optional<std::filesystem::path> effective_user_home();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config, the home
// being $HOME when non-empty, else the account's folder, else the root.
std::filesystem::path user_config_folder();

}  // namespace tarvel::sys
