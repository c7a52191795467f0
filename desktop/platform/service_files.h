// Whether the installed TUN service is the one built with this desktop release: the
// SHA-256 of its five files against the digests built into the desktop.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::platform {

#ifdef _WIN32
inline constexpr std::string_view kServiceFilesUnchecked = "无法核对已安装的 Windows 服务文件。";
#else
inline constexpr std::string_view kServiceFilesUnchecked = "无法核对已安装的 Tarvel TUN 服务文件。";
#endif

enum class ServiceFileDigests { match, differ, cannot_tell };

// The files beside the service program, after the program itself, in the order of the
// expected digests.
std::vector<std::string> service_file_names();
// The five expected digests, comma-separated (`service_digests` of the test endpoints
// file in test builds).
std::string expected_service_digests();

ServiceFileDigests service_file_digests();
// True when the service is installed and its files differ from this release.
std::expected<bool, settings::AppError> verify_service_files();

}  // namespace tarvel::platform
