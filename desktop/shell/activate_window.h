// Bringing the running instance's window forward from a second instance.
#pragma once

#include <string>
#include <vector>

namespace tarvel::shell {

// True when a top-level window with exactly this title was found; it is shown, raised
// and asked to become the active window. False without a display.
bool activate_running_window(const std::string& title);

// The titles a second instance looks for, in order: this version's, the plain one, the old one.
std::vector<std::string> running_window_titles();

}  // namespace tarvel::shell
