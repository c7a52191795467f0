// Bringing the running instance's window forward from a second instance.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::shell {

// True when a top-level window with exactly one of these titles was found; it is shown,
// raised and asked to become the active window. With `owner`, only a window of that
// process counts (another program's window may carry the same title); without it, the
// first window with the first title found. False without a display.
bool activate_running_window(const std::vector<std::string>& titles, std::optional<std::uint32_t> owner);

// On the main thread, once the window is realized: `on_request` runs on the main thread
// each time another instance asks for this top-level window. The toolkit would undo a
// mapping done from outside while it counts the window as hidden, so the owner shows it.
void watch_activation_requests(void* gtk_window, std::function<void()> on_request);

// The titles a second instance looks for, in order: this version's, the plain one, the old one.
std::vector<std::string> running_window_titles();

}  // namespace tarvel::shell
