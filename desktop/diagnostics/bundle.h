// The diagnostics bundle: a ZIP of the environment report, the redacted settings, the
// owners of the route ports and the tails of the log files, every text through one
// redaction. Exported to a file of the user's choice, or built in memory for the upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "common/json/value.h"
#include "common/sys/io_error.h"
#include "desktop/diagnostics/redaction.h"
#include "desktop/settings/app_error.h"

namespace tarvel::diagnostics {

inline constexpr std::size_t kUploadZipLimit = 2'097'152;
inline constexpr std::string_view kZipTooLarge = "诊断包超过 2 MiB，请改用导出诊断包。";

// Python's int() of one JSON value: the number, or Python's message.
std::variant<std::int64_t, std::string> py_int_of_value(const json::Value& value);

// {"checked_ports", "listeners"} of the routes' ports and the smart-routing port, or
// {"error": filtered text}; a route that is no object or lacks `port` is an internal error.
std::expected<json::Value, settings::AppError> ports_json(const json::Value& settings, const TextFilter& filter);

// The last 200 lines of the last 256,000 bytes, joined by LF.
std::expected<std::string, sys::IoError> read_log_tail(const std::filesystem::path& path);
// The folder's entries in the order the system lists them.
std::expected<std::vector<std::filesystem::path>, sys::IoError> collect_log_files(const std::filesystem::path& folder);

// Writes the bundle to `path` (atomically, owner-only). When a member fails, the file
// still holds a valid archive of the members before it, and the failure is returned.
std::expected<std::filesystem::path, settings::AppError> export_diagnostics(const std::filesystem::path& path,
                                                                            const json::Value& settings);
// The bundle's bytes, at most kUploadZipLimit of them.
std::expected<std::string, settings::AppError> build_diagnostics_zip(const json::Value& settings);

}  // namespace tarvel::diagnostics
