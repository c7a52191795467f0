// The DNS guard's state beside another local proxy program: the last error of keeping its
// DNS repair in force, and the record of the repair applied, each under its own lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/json/value.h"

namespace tarvel::imports {

struct DnsRepairRecord {
  std::string client;
  json::Value details;      // may hold `group`
  double applied_at = 0;    // seconds since 1970
};

struct DnsGuardState {
  std::mutex error_mutex;
  std::string error;  // empty when none
  std::mutex repair_mutex;
  std::optional<DnsRepairRecord> repair;
};

}  // namespace tarvel::imports
