// The DNS guard's state beside another local proxy program: the last error of keeping its
// DNS repair in force, and the record of the repair applied, each under its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "common/sys/app_clock.h"
#include "common/sys/file_stamp.h"
#include "desktop/import/controller_client.h"

namespace tarvel::imports {

struct DnsRepairRecord {
  std::string client;
  json::Value details;    // may hold `group`; `source` names the program's configuration file
  double applied_at = 0;  // seconds since 1970
  // The configuration file's stamp and the program's process id when the repair was made.
  std::optional<sys::FileStamp> stamp;
  std::optional<std::uint32_t> pid;
  // The controller the repair went through, which the undo talks to again.
  std::optional<ProxySoftware> software;
};

struct DnsGuardState {
  std::mutex error_mutex;
  std::string error;  // empty when none
  std::mutex repair_mutex;
  std::optional<DnsRepairRecord> repair;
  // The watchdog's last attempt to keep the repair in force, seconds since 1970; only the
  // watchdog touches it.
  double attempt_at = sys::kNever;
};

}  // namespace tarvel::imports
