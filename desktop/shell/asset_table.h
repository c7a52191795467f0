// The page's files decoded once at start and held for the asset protocol and the self-check.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/embedded_assets.h"

namespace tarvel::shell {

// What a failed build of the table writes to standard error before the process ends with 101.
inline constexpr std::string_view kAssetTableFailureLine = "Tarvel: the embedded page assets are damaged";
inline constexpr int kAssetTableExitCode = 101;

struct Asset {
  std::string mime_type;
  std::string bytes;
};

class AssetTable {
 public:
  // Decodes every entry and checks its size and digest; the error names the first bad entry.
  static std::expected<AssetTable, std::string> build(std::span<const EmbeddedAsset> entries);

  // By path relative to the root, with or without one leading "/".
  const Asset* find(std::string_view path) const;
  std::vector<std::string> paths() const;
  std::size_t size() const { return assets_.size(); }

 private:
  std::map<std::string, Asset, std::less<>> assets_;
};

// Builds the table on a thread with an 8 MiB stack. A thread that cannot be started is a
// fault that stops the program; a table that cannot be built writes kAssetTableFailureLine
// and ends the process with kAssetTableExitCode.
AssetTable load_asset_table(std::span<const EmbeddedAsset> entries);

// Starts building the table for `entries` beside the start's other work; load_asset_table for
// the same entries then takes that table, or ends the process as it would have itself. When no
// thread can be started for it, the load builds the table as usual.
void preload_asset_table(std::span<const EmbeddedAsset> entries);

// Waits for a preload still running; its table stays for load_asset_table. Every way out of
// a start that preloaded passes here: the build's digests use libcrypto, which the process's
// exit tears down under a thread still in it.
void finish_asset_table_preload();

}  // namespace tarvel::shell
