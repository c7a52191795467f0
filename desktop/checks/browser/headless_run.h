// One check cycle's headless browser: a throw-away profile, the route as its only proxy,
// the check page as its page; ended with everything it started once the report is in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/checks/browser/browser_check.h"

namespace tarvel::checks {

// The seven arguments, in order; "--no-sandbox" just before the URL when `elevated`
// (the browser refuses to run as root without it).
std::vector<std::string> headless_browser_args(const std::filesystem::path& profile, std::uint16_t route_port,
                                               const std::string& page_url, bool elevated);

// How long a cycle waits for the page's report after the browser start, in milliseconds.
std::int64_t browser_report_deadline_ms();

// Runs to the end on the calling thread; the outcome goes to `failure` (or came as the
// page's report). Ends the browser's process group before the profile is removed.
void run_headless_browser_check(const std::filesystem::path& executable, const std::string& page_url,
                                const std::shared_ptr<ReportWaiter>& waiter,
                                const std::shared_ptr<const FailureCallback>& failure, std::uint16_t route_port);

// Platform pieces.
bool running_elevated();
// A new folder "tarvel-browser-XXXXXX" in the temporary folder; the system's error text.
std::expected<std::filesystem::path, std::string> make_temporary_profile();
// The folder the elevated run's profile lives in.
std::filesystem::path local_data_folder();
// Signals every process of the group led by `leader` (SIGTERM, or SIGKILL when `force`).
void signal_process_group(std::uint32_t leader, bool force);
// Whether any process of that group is left.
bool process_group_alive(std::uint32_t leader);

}  // namespace tarvel::checks
