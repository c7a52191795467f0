// The record of the DNS repair applied to another local proxy program, kept in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "common/sys/file_stamp.h"
#include "desktop/import/controller_client.h"

namespace tarvel::imports {

struct DnsGuardState {
  std::string client;
  json::Value details;    // may hold `group`; `source` names the program's configuration file
  double applied_at = 0;  // seconds since 1970
  // The configuration file's stamp and the program's process id when the repair was made.
  std::optional<sys::FileStamp> stamp;
  std::optional<std::uint32_t> pid;
  // The controller the repair went through, which the undo talks to again.
  std::optional<ProxySoftware> software;
};

}  // namespace tarvel::imports
