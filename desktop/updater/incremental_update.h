// The incremental road of staging: a release folder built from files already on the
// machine, with only the missing ones read out of the package on the server by byte
// ranges. Its failure only means that the whole package is downloaded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/updater/package_source.h"
#include "desktop/updater/release_records.h"

namespace tarvel::updater {

struct LocalFile {
  std::filesystem::path path;
  bool in_releases = false;  // inside the channel's releases folder: may be hard-linked
};
using LocalFileIndex = std::map<std::string, LocalFile>;  // by SHA-256

struct IncrementalStats {
  std::uint64_t reused = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

// Links, copies or extracts every listed file into `folder` and checks them all; the
// failure is a text for the log.
std::expected<IncrementalStats, std::string> read_update_package(const std::vector<ReleaseFile>& files,
                                                                 const LocalFileIndex& index,
                                                                 const PackageSource& source, std::uint64_t size,
                                                                 const std::filesystem::path& folder);

// A complete temporary release folder inside `releases`, or nothing; logs its outcome.
std::optional<std::filesystem::path> incremental_update(const json::Value& manifest, std::uint64_t size,
                                                        const PackageSource& source,
                                                        const std::filesystem::path& releases);

}  // namespace tarvel::updater
