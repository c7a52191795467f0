// What the local machine is, the way a web page could partly learn it, and whether it looks
// like a virtual machine, a cloud host or a remote session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"

namespace tarvel::checks {

// The raw readings of the machine, before any derivation.
struct SystemFacts {
  std::string product_name;   // the OS product text
  std::string display_version;
  std::string current_build;
  std::optional<std::uint32_t> ubr;  // the update revision, when known
  std::string edition;
  std::string cpu;
  std::uint64_t threads = 0;
  std::optional<std::uint64_t> memory_bytes;
  std::string maker;
  std::string model;
  std::string board_maker;
  std::string board_product;
  std::vector<std::string> displays;  // in reading order, repeats allowed
  std::string machine_guid;
  bool remote_session = false;
};

// True when there is an adapter and every one is virtual or driverless.
bool has_only_virtual_displays(const std::vector<std::string>& names);

// The report's members in their fixed order.
json::Value build_system_report(const SystemFacts& facts);

// The facts of this machine; the Linux reading looks below `root` for its files.
SystemFacts read_system_facts(const std::filesystem::path& root);

// The report of this machine (under the test endpoints' `system_root` in test builds).
json::Value collect_system_report();

}  // namespace tarvel::checks
