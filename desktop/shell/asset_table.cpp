#include "desktop/shell/asset_table.h"

#include <brotli/decode.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>

#include "common/crypto/digest.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"

namespace tarvel::shell {

namespace {

constexpr std::size_t kTableStack = 8 * 1024 * 1024;

std::string_view without_leading_slash(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

}  // namespace

std::expected<AssetTable, std::string> AssetTable::build(std::span<const EmbeddedAsset> entries) {
  AssetTable table;
  for (const EmbeddedAsset& entry : entries) {
    std::string bytes(entry.size, '\0');
    std::size_t decoded = entry.size;
    BrotliDecoderResult result =
        BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
      return std::unexpected(fmt::format("{}: the compressed data does not decode to {} bytes", entry.path, entry.size));
    }
    if (crypto::sha256(bytes) != entry.sha256) {
      return std::unexpected(fmt::format("{}: the digest does not match", entry.path));
    }
    auto [it, inserted] =
        table.assets_.try_emplace(std::string(entry.path), Asset{std::string(entry.mime_type), std::move(bytes)});
    if (!inserted) return std::unexpected(fmt::format("{}: listed twice", entry.path));
  }
  return table;
}

const Asset* AssetTable::find(std::string_view path) const {
  auto it = assets_.find(without_leading_slash(path));
  return it == assets_.end() ? nullptr : &it->second;
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  out.reserve(assets_.size());
  for (const auto& [path, asset] : assets_) out.push_back(path);
  return out;
}

AssetTable load_asset_table(std::span<const EmbeddedAsset> entries) {
  std::optional<std::expected<AssetTable, std::string>> built;
  if (!sync::run_named_on_sized_stack("tarvel-assets", kTableStack, [&] { built = AssetTable::build(entries); })) {
    fatal("the thread that builds the page's asset table could not be started");
  }
  if (!built || !built->has_value()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kAssetTableFailureLine.size()), kAssetTableFailureLine.data());
    std::fflush(stderr);
    std::exit(kAssetTableExitCode);
  }
  return std::move(**built);
}

}  // namespace tarvel::shell
