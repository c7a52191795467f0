// The DNS guard of another local proxy program: its running DNS section rewritten through
// its controller, checked, and its own configuration put back on failure or on undo. The
// program's configuration file is only read, never written.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/import/controller_client.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

inline constexpr std::size_t kGuardedConfigLimit = 33'554'432;
inline constexpr std::string_view kConfigTooLarge = "代理软件的配置文件过大，无法安全修改。";

struct DnsRepair {
  // {original, source, group, mode, dns}
  json::Value result;
  ProxySoftware software;
};

// Locates the program of `owner` (a system proxy owner), checks that its file and its
// running state agree, applies the guarded DNS section and verifies it.
std::expected<DnsRepair, AppError> repair_proxy_software_dns(const json::Value& owner);

// Sends the mode that ran before back when the file's differs, then checks that the
// program runs as many rules as before.
std::expected<void, AppError> restore_mode_and_verify_rules(const json::Value& running, const json::Value& file_config,
                                                            const ProxySoftware& software,
                                                            const json::Array& rules_before);

// The program's configuration file as text: a regular file of at most 32 MiB, UTF-8.
std::expected<std::string, AppError> read_guarded_config(const std::string& path);

// The undo: the program runs its configuration file as it is now, in the mode it ran.
std::expected<void, AppError> restore_proxy_software_config(const ProxySoftware& software);

}  // namespace tarvel::imports
