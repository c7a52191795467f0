/*
 * Unpacks the Brotli-compressed page files, checks each against its stated size and SHA-256, and
 * keeps them in a map by path. The build runs on a thread with a stack size of its own, either
 * inside the load or earlier through a preload. The preload's state is one process-wide object
 * behind a mutex, and a load takes its result only when given the very same list. Both ways end in
 * the same failure handling, so damage found by a preload ends the process at the load.
 */
#include "desktop/shell/asset_table.h"

#include <brotli/decode.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/crypto/digest.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"

namespace tarvel::shell {

namespace {

constexpr std::size_t kTableStack = 8 * 1024 * 1024;

std::string_view without_leading_slash(std::string_view path) {
  // Takes off one slash at most: "//index.html" becomes "/index.html", which finds nothing unless
  // it is listed that way.
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

}  // namespace

std::expected<AssetTable, std::string> AssetTable::build(std::span<const EmbeddedAsset> entries) {
  AssetTable table;
  for (const EmbeddedAsset& entry : entries) {
    std::string bytes(entry.size, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written. A stream longer than
    // entry.size fails for want of room; a shorter one succeeds with a smaller count, so the size
    // test below is needed too.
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
    // Paths are stored as listed while find strips a slash from the query, so entries must be
    // listed without a leading one.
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

namespace {

// A table built on the sized stack: none when that thread could not be started.
using BuildResult = std::optional<std::expected<AssetTable, std::string>>;

BuildResult build_on_sized_stack(std::span<const EmbeddedAsset> entries) {
  BuildResult built;
  if (!sync::run_named_on_sized_stack("tarvel-assets", kTableStack, [&] { built = AssetTable::build(entries); })) {
    return std::nullopt;
  }
  // A fault inside the build leaves nothing built: that counts as a damaged table.
  if (!built) built = std::unexpected(std::string("the table's build ended with a fault"));
  return built;
}

struct Preload {
  std::mutex mutex;
  // Compared by address and length, not by content, so the list has to stay in place until the
  // load.
  std::span<const EmbeddedAsset> entries;
  std::optional<std::jthread> thread;
  std::future<BuildResult> result;
};

Preload& preload() {
  static Preload state;
  return state;
}

}  // namespace

void preload_asset_table(std::span<const EmbeddedAsset> entries) {
  Preload& state = preload();
  std::lock_guard lock(state.mutex);
  // One preload per process: a later call is ignored, even for another list or after the first
  // thread has ended.
  if (state.thread) return;
  std::promise<BuildResult> promise;
  std::future<BuildResult> result = promise.get_future();
  auto thread = sync::spawn_named("tarvel-assets-start", [entries, promise = std::move(promise)]() mutable {
    promise.set_value(build_on_sized_stack(entries));
  });
  if (!thread) return;
  state.entries = entries;
  state.thread = std::move(thread);
  state.result = std::move(result);
}

void finish_asset_table_preload() {
  Preload& state = preload();
  std::lock_guard lock(state.mutex);
  // Leaves the future alone, so the load can still take the result; a second call finds nothing to
  // join.
  if (state.thread && state.thread->joinable()) state.thread->join();
}

AssetTable load_asset_table(std::span<const EmbeddedAsset> entries) {
  BuildResult built;
  {
    Preload& state = preload();
    std::lock_guard lock(state.mutex);
    // get() empties the future, so a second load of the same list fails valid() and builds a table
    // anew.
    if (state.thread && state.result.valid() && state.entries.data() == entries.data() &&
        state.entries.size() == entries.size()) {
      built = state.result.get();
      if (state.thread->joinable()) state.thread->join();
    }
  }
  if (!built) built = build_on_sized_stack(entries);
  if (!built) fatal("the thread that builds the page's asset table could not be started");
  if (!built->has_value()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kAssetTableFailureLine.size()), kAssetTableFailureLine.data());
    std::fflush(stderr);
    std::exit(kAssetTableExitCode);
  }
  return std::move(**built);
}

}  // namespace tarvel::shell
