/*
 * Rebuilds a release folder from files already on disk and fetches just the missing ones out of
 * the remote zip. incremental_update indexes local files by digest, makes a temporary folder and
 * passes both to read_update_package, which links, copies or extracts each listed file and then
 * has the folder checked. libzip's reads and seeks arrive at reader_callback, which serves them
 * from the segment cache of one PackageReader and sends a range request on a miss. extract_entry
 * shares that reader and steers its fetch sizes through data_end, so entries must be extracted one
 * after another.
 */
#include "desktop/updater/incremental_update.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <set>

#include "common/crypto/digest.h"
#include "common/log/log.h"
#include "desktop/platform/executable_path.h"
#include "desktop/updater/staging.h"

namespace tarvel::updater {

namespace fs = std::filesystem;

namespace {

// The first fetch takes this many bytes from the end, where a zip keeps its central directory; a
// directory that fits is read with that one request.
constexpr std::uint64_t kTail = 65536;
// Fetched on a miss outside known entry data, so a local header arrives together with the data
// behind it.
constexpr std::uint64_t kForward = 65536;
// Upper bound of one fetch inside entry data. An entry of 5000000 compressed bytes behind a
// 50-byte header, outside the tail, takes one 65536-byte fetch and then three more of at most this
// size.
constexpr std::uint64_t kEntryData = 2097152;
constexpr std::string_view kTooLittle = "本机可复用的文件太少。";
constexpr std::string_view kBadSegment = "更新包分段内容无效。";
constexpr std::string_view kNamesDiffer = "更新包内容与签名清单不一致。";
constexpr std::string_view kEntryDiffers = "更新包分段内容与签名清单不一致。";

// The remote package as a seekable stream over a cache of fetched segments.
struct PackageReader {
  const PackageSource* source = nullptr;
  std::uint64_t size = 0;
  // Keyed by the start offset in the package. Segments may overlap.
  std::map<std::uint64_t, std::string> segments;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  // End of the current entry's compressed data. 0 means that no entry data is being read, so a
  // miss fetches kForward bytes.
  std::uint64_t data_end = 0;
  std::uint64_t pos = 0;
  // The first absolute seek after `capture` is set: where libzip reads a local header.
  bool capture = false;
  std::optional<std::uint64_t> captured;
  // Set by a failed fetch. read_update_package returns it for the tail request; a later failure
  // reaches libzip as a read error instead.
  std::string failure;
  zip_error_t error{};

  // Looks only at the segment with the greatest start not above `start`, so a range spread over
  // two segments counts as missing. With 500 bytes cached at 1000, 1400-1500 is a hit and
  // 1400-1501 is not.
  bool range_cached(std::uint64_t start, std::uint64_t end) const {
    auto it = segments.upper_bound(start);
    if (it == segments.begin()) return false;
    --it;
    return it->first + it->second.size() >= end;
  }
  void prune_segments() {
    // The tail segment starts exactly at this offset and so survives the strict comparison below;
    // the central directory stays cached. For a package no larger than kTail nothing is dropped.
    std::uint64_t keep = size > kTail ? size - kTail : 0;
    for (auto it = segments.begin(); it != segments.end();) it = it->first < keep ? segments.erase(it) : std::next(it);
  }
  bool ensure_range(std::uint64_t start, std::uint64_t end) {
    // Cut to the package size, because PackageSource::ranged_get refuses an end beyond its own
    // size.
    end = std::min(end, size);
    if (start >= end || range_cached(start, end)) return true;
    auto got = source->ranged_get(start, end);
    if (!got) {
      failure = kRangeFailed;
      return false;
    }
    ++requests;
    bytes += got->size();
    // ranged_get succeeds only with exactly the bytes asked for, so the new segment covers
    // `start`, which read_package_bytes relies on when it looks the segment up again.
    segments[start] = std::move(*got);
    return true;
  }
  // One read from `pos`, never across two segments; -1 on a failed fetch.
  std::int64_t read_package_bytes(char* out, std::uint64_t length) {
    if (length == 0 || pos >= size) return 0;
    if (!range_cached(pos, pos + 1)) {
      bool fetched = false;
      if (pos < data_end) {
        // Earlier pieces go before the next one is fetched, so a large entry is not held in memory
        // whole. Reading backwards after this costs a new request.
        prune_segments();
        // Stopping at data_end keeps the fetch out of the next entry, which may be one that is
        // reused from disk.
        fetched = ensure_range(pos, std::min(pos + kEntryData, data_end));
      } else {
        // Near the top of the 64-bit range the sum would wrap to a small number; ensure_range cuts
        // the maximum down to the package size.
        std::uint64_t end = pos > std::numeric_limits<std::uint64_t>::max() - kForward ? std::numeric_limits<std::uint64_t>::max()
                                                                                     : pos + kForward;
        fetched = ensure_range(pos, end);
      }
      if (!fetched) return -1;
    }
    // `pos` lies in a cached segment by now, so a predecessor exists and at least one byte is
    // available.
    auto it = std::prev(segments.upper_bound(pos));
    std::uint64_t available = it->first + it->second.size() - pos;
    std::uint64_t n = std::min(length, available);
    std::memcpy(out, it->second.data() + (pos - it->first), static_cast<std::size_t>(n));
    pos += n;
    return static_cast<std::int64_t>(n);
  }
};

// A failing command stores its reason in reader->error and returns -1; libzip then asks for the
// reason with ZIP_SOURCE_ERROR.
zip_int64_t reader_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* reader = static_cast<PackageReader*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      reader->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      std::int64_t n = reader->read_package_bytes(static_cast<char*>(data), len);
      if (n < 0) zip_error_set(&reader->error, ZIP_ER_READ, EIO);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = reader->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&reader->error, data, len);
    // Nothing to release: the reader is a local of read_update_package and outlives the archive
    // that uses it.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      // Resolves the offset against the start, the current position or the end, and fails for a
      // target outside the package.
      zip_int64_t target = zip_source_seek_compute_offset(reader->pos, reader->size, data, len, &reader->error);
      if (target < 0) return -1;
      auto* args = static_cast<zip_source_args_seek_t*>(data);
      if (reader->capture && !reader->captured && args->whence == SEEK_SET) reader->captured = static_cast<std::uint64_t>(target);
      reader->pos = static_cast<std::uint64_t>(target);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(reader->pos);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&reader->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct ZipClose {
  // zip_discard closes without writing anything back and also frees the source that the archive
  // took over.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The caller makes sure that at + 1 is inside the string. The casts keep bytes above 0x7F from
// being sign-extended: 2C 01 gives 44 + 256 = 300.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Reads exactly `length` bytes at `offset` through the reader.
std::optional<std::string> read_exact(PackageReader& reader, std::uint64_t offset, std::uint64_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  // Moves the same position that libzip's own reads use.
  reader.pos = offset;
  std::uint64_t done = 0;
  while (done < length) {
    std::int64_t n = reader.read_package_bytes(out.data() + done, length - done);
    // 0 means the end of the package: a range that runs past it fails instead of looping forever.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

std::expected<void, std::string> copy_permissions(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::perms mode = fs::status(from, ec).permissions();
  if (ec) return std::unexpected(sys::IoError::os(ec.value()).text());
  // A reused file keeps its ordinary permissions but never the set-uid, set-gid or sticky bit.
  mode &= ~(fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit);
  fs::permissions(to, mode, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(sys::IoError::os(ec.value()).text());
  return {};
}

// Opens the entry, finds the end of its compressed data from the local header, then streams it to
// `target` while counting and hashing. On failure a partial file may remain; incremental_update
// removes the whole folder.
std::expected<void, std::string> extract_entry(zip_t* archive, zip_uint64_t number, const ReleaseFile& file,
                                               PackageReader& reader, const fs::path& target) {
  // With the previous entry's end still set, a header lying before it would be fetched as entry
  // data.
  reader.data_end = 0;
  reader.prune_segments();
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, number, 0, &stat) != 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0) {
    return std::unexpected(std::string(kBadSegment));
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  std::optional<std::uint32_t> mode;
  if (zip_file_get_external_attributes(archive, number, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // Unix archives keep the file mode in the upper 16 bits: 0x81ED0000 gives 0x81ED, which is
    // octal 100755. For other systems the mode stays empty.
    mode = attributes >> 16;
  }
  // libzip reads the local header while it opens the entry; where it seeks first is that
  // header, whose lengths give the start of the data.
  reader.capture = true;
  // An offset left from the previous entry would block the capture and point at the wrong header.
  reader.captured.reset();
  std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, number, 0));
  reader.capture = false;
  if (!entry || !reader.captured) return std::unexpected(std::string(kBadSegment));
  std::uint64_t header = *reader.captured;
  // 30 bytes are the fixed part of a local header; the signature confirms that the captured offset
  // really is one.
  auto local = read_exact(reader, header, 30);
  if (!local || local->compare(0, 4, "PK\x03\x04") != 0) return std::unexpected(std::string(kBadSegment));
  // The name and extra lengths come from the local header because its extra field may differ from
  // the one in the central directory. A header at 1000 with a 12-byte name and 28 extra bytes puts
  // the data at 1070.
  std::uint64_t data_start = header + 30 + le16(*local, 26) + le16(*local, 28);
  // The first test keeps the sum in the second from wrapping around.
  if (stat.comp_size > std::numeric_limits<std::uint64_t>::max() - data_start || data_start + stat.comp_size > reader.size) {
    return std::unexpected(std::string(kBadSegment));
  }
  reader.data_end = data_start + stat.comp_size;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(sys::IoError::os(errno == 0 ? EACCES : errno).text());
  crypto::Sha256 hasher;
  std::uint64_t count = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(std::string(kBadSegment));
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    // Checked before the write, so an entry that unpacks to more than its listed size never puts
    // more than that size on disk.
    if (count > file.size) return std::unexpected(std::string(kEntryDiffers));
    hasher.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n)));
    out.write(buffer.data(), n);
    if (!out) return std::unexpected(sys::IoError::os(errno == 0 ? EIO : errno).text());
  }
  auto digest = hasher.finish();
  // The size test catches an entry that ended early; the digest covers the content.
  if (count != file.size || crypto::hex_lower(digest) != file.sha256) return std::unexpected(std::string(kEntryDiffers));
  // Closing flushes the last buffered bytes, so a full disk may show only here.
  out.close();
  if (!out) return std::unexpected(sys::IoError::os(EIO).text());
  std::error_code ec;
  fs::permissions(target, unpacked_file_mode(file.name, mode), fs::perm_options::replace, ec);
  if (ec) return std::unexpected(sys::IoError::os(ec.value()).text());
  return {};
}

struct Candidate {
  fs::path folder;
  bool in_releases = false;
};

// Yields at most two folders, the running program's first and then the active release's, each only
// if it holds a release.json. An unreadable active record just drops the second.
std::vector<Candidate> candidate_folders(const fs::path& releases) {
  std::vector<fs::path> found;
  if (auto running = platform::running_executable_path(); running && running->has_parent_path()) {
    found.push_back(running->parent_path());
  }
  if (auto active = read_active_record(); active && active->is_object()) {
    const json::Value* path = active->get("active");
    if (path != nullptr && path->is_string() && fs::path(path->as_string()).has_parent_path()) {
      found.push_back(fs::path(path->as_string()).parent_path());
    }
  }
  std::error_code ec;
  // Links are resolved on both sides before comparing. If the releases folder cannot be resolved,
  // no candidate counts as inside and files are copied rather than linked.
  fs::path resolved_releases = fs::canonical(releases, ec);
  bool releases_known = !ec;
  std::vector<Candidate> out;
  for (const fs::path& folder : found) {
    if (!fs::is_regular_file(folder / "release.json", ec)) continue;
    bool inside = false;
    fs::path resolved = fs::canonical(folder, ec);
    if (releases_known && !ec) {
      auto r = resolved.begin();
      inside = true;
      // Compared by path component, so "/a/rel-old/x" is not inside "/a/rel", as a plain text
      // prefix would claim.
      for (auto it = resolved_releases.begin(); it != resolved_releases.end(); ++it, ++r) {
        if (r == resolved.end() || *r != *it) {
          inside = false;
          break;
        }
      }
    }
    out.push_back({folder, inside});
  }
  // When the running program is the active release, its folder would otherwise be walked and
  // hashed twice.
  if (out.size() == 2 && same_location(out[0].folder, out[1].folder)) out.pop_back();
  return out;
}

// Hashing is the costly part, so a file is hashed only when its size equals that of some listed
// file.
LocalFileIndex index_local_files(const std::vector<Candidate>& candidates, const std::vector<ReleaseFile>& files) {
  std::set<std::string> digests;
  std::set<std::uint64_t> sizes;
  for (const ReleaseFile& file : files) {
    digests.insert(file.sha256);
    sizes.insert(file.size);
  }
  LocalFileIndex index;
  for (const Candidate& candidate : candidates) {
    std::vector<std::pair<fs::path, int>> stack{{candidate.folder, 0}};
    std::size_t entries = 0;
    bool stop = false;
    while (!stack.empty() && !stop) {
      auto [folder, depth] = stack.back();
      stack.pop_back();
      std::error_code ec;
      fs::directory_iterator listing(folder, ec);
      if (ec) continue;
      for (; listing != fs::directory_iterator(); listing.increment(ec)) {
        // The limit counts folders and links too and applies per candidate: the 5001st entry ends
        // this walk, and the next candidate starts again at 0.
        if (++entries > 5000) {
          stop = true;
          break;
        }
        std::error_code kind_ec;
        fs::file_status status = listing->symlink_status(kind_ec);
        // Links are not followed, so a link loop cannot trap the walk and the index holds no
        // links.
        if (kind_ec || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
          // The candidate itself has depth 0, so folders down to eight levels below it are listed.
          if (depth <= 7) stack.emplace_back(listing->path(), depth + 1);
          continue;
        }
        std::uintmax_t size = listing->file_size(kind_ec);
        if (kind_ec || !sizes.contains(size)) continue;
        auto digest = file_sha256_hex(listing->path());
        if (!digest || !digests.contains(*digest)) continue;
        auto present = index.find(*digest);
        if (present == index.end()) {
          index.emplace(*digest, LocalFile{listing->path(), candidate.in_releases});
        } else if (!present->second.in_releases && candidate.in_releases) {
          // A copy inside the releases folder can be hard-linked, so it replaces one found
          // outside; otherwise the first find stays.
          present->second = LocalFile{listing->path(), true};
        }
      }
    }
  }
  return index;
}

}  // namespace

std::expected<IncrementalStats, std::string> read_update_package(const std::vector<ReleaseFile>& files,
                                                                 const LocalFileIndex& index,
                                                                 const PackageSource& source, std::uint64_t size,
                                                                 const fs::path& folder) {
  double total = 0;
  double missing = 0;
  for (const ReleaseFile& file : files) {
    total += static_cast<double>(file.size);
    if (!index.contains(file.sha256)) missing += static_cast<double>(file.size);
  }
  // Weighed by unpacked size: of 100 MB, 86 MB missing gives up and 80 MB goes on. A total of 0
  // covers an empty list and a list of empty files.
  if (total == 0 || missing > 0.85 * total) return std::unexpected(std::string(kTooLittle));
  PackageReader reader;
  reader.source = &source;
  reader.size = size;
  if (!reader.ensure_range(size > kTail ? size - kTail : 0, size)) return std::unexpected(reader.failure);
  zip_error_init(&reader.error);
  struct ErrorFini {
    zip_error_t* error;
    // Declared before the archive and so run after it is discarded, while libzip may still use
    // reader.error.
    ~ErrorFini() { zip_error_fini(error); }
  } error_fini{&reader.error};
  zip_error_t open_error;
  zip_error_init(&open_error);
  zip_source_t* raw_source = zip_source_function_create(reader_callback, &reader, &open_error);
  if (raw_source == nullptr) {
    zip_error_fini(&open_error);
    return std::unexpected(std::string(kBadSegment));
  }
  std::unique_ptr<zip_t, ZipClose> archive(zip_open_from_source(raw_source, ZIP_RDONLY, &open_error));
  zip_error_fini(&open_error);
  if (!archive) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it
    // and freeing it here would free it twice.
    zip_source_free(raw_source);
    return std::unexpected(std::string(kBadSegment));
  }
  std::map<std::string, zip_uint64_t> names;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw names come back without character set conversion, so they compare byte for byte with the
    // listed ones.
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return std::unexpected(std::string(kBadSegment));
    std::string text(name);
    if (!text.ends_with('/')) names[text] = static_cast<zip_uint64_t>(i);
  }
  // With distinct listed names, equal counts plus the presence of each listed name mean that both
  // sets are equal; one extra file in the zip fails here.
  if (names.size() != files.size()) return std::unexpected(std::string(kNamesDiffer));
  for (const ReleaseFile& file : files) {
    if (!names.contains(file.name)) return std::unexpected(std::string(kNamesDiffer));
  }
  IncrementalStats stats;
  for (const ReleaseFile& file : files) {
    fs::path target = package_member_path(folder, file.name);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(sys::IoError::os(ec.value()).text());
    if (auto local = index.find(file.sha256); local != index.end()) {
      bool linked = false;
      if (local->second.in_releases) {
        // A link takes no extra space but shares content and permissions with the older release.
        // When it fails, for example across file systems, the file is copied.
        fs::create_hard_link(local->second.path, target, ec);
        linked = !ec;
      }
      if (!linked) {
        fs::copy_file(local->second.path, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(sys::IoError::os(ec.value()).text());
        if (auto kept = copy_permissions(local->second.path, target); !kept) return std::unexpected(kept.error());
      }
      ++stats.reused;
      continue;
    }
    // The name check above guarantees the key, so the lookup does not insert a wrong entry 0.
    if (auto extracted = extract_entry(archive.get(), names[file.name], file, reader, target); !extracted) {
      return std::unexpected(extracted.error());
    }
    ++stats.downloaded;
  }
  // Local digests were taken during indexing and a file may have changed since, so the finished
  // folder is checked before success is reported.
  if (auto checked = verify_reused_file(files, folder); !checked) return std::unexpected(checked.error().message);
  stats.requests = reader.requests;
  stats.bytes = reader.bytes;
  return stats;
}

std::optional<fs::path> incremental_update(const json::Value& manifest, std::uint64_t size, const PackageSource& source,
                                           const fs::path& releases) {
  if (manifest.get("files") == nullptr) return std::nullopt;
  auto files = release_files_of(manifest);
  if (!files || !*files) return std::nullopt;
  LocalFileIndex index = index_local_files(candidate_folders(releases), **files);
  fs::path folder;
  std::error_code ec;
  for (int attempt = 0; attempt < 65536 && folder.empty(); ++attempt) {
    fs::path candidate = releases / random_partial_name();
    // An existing folder gives false without an error and leads to another name; a real error ends
    // the attempt.
    if (fs::create_directory(candidate, ec)) folder = candidate;
    if (ec) return std::nullopt;
  }
  if (folder.empty()) return std::nullopt;
  auto stats = read_update_package(**files, index, source, size, folder);
  if (!stats) {
    log::info("tarvel.updater", fmt::format("增量更新不可用，改为下载整包：{}", stats.error()));
    fs::remove_all(folder, ec);
    return std::nullopt;
  }
  log::info("tarvel.updater", fmt::format("增量更新：复用 {} 个文件，下载 {} 个文件，{} 次请求共 {} 字节（整包 {} 字节）",
                                           stats->reused, stats->downloaded, stats->requests, stats->bytes, size));
  return folder;
}

}  // namespace tarvel::updater
