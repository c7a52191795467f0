// What the bound Chrome icon starts: Chrome, with the exit's region when Tarvel can vouch for it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::browser {

std::expected<void, settings::AppError> run_chrome_icon_mode(const std::optional<std::string>& chrome_exe,
                                                             const std::vector<std::string>& chrome_args,
                                                             const std::optional<std::string>& working_dir, bool bound);

// The mode's own look-up of a route's exit country through its local port; installed by the
// desktop's mode services (the checks live above this folder). Without one, a reply without
// a country starts Chrome without the override.
using ExitCountryLookup = std::function<std::optional<std::string>(std::uint16_t port)>;
void set_chrome_icon_exit_lookup(ExitCountryLookup lookup);

// POSIX rules: "." and empty parts dropped, ".." removes the part before it (kept at the
// start of a relative path, dropped at the root); "." for an empty result.
std::string normalize_path_lexically(std::string_view path);
// The profile folder a Chrome argument list names, joined to `cwd` when relative; the
// default profile of that Chrome when none is named; nothing when unknown.
std::optional<std::string> chrome_profile_key(const std::string& chrome_exe, const std::vector<std::string>& args,
                                              const std::string& cwd);

}  // namespace tarvel::browser
