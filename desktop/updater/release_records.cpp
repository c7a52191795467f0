/*
 * Reads and writes the records of the update channel and decides from them what a release folder
 * is worth: which version it has, whether its files match the signed list, and whether it may be
 * deleted. A payload goes through release_files_of, which settles names, sizes and digests, before
 * verify_reused_file opens a file. Versions come from release.json beside a program or, failing
 * that, from the signed manifest in staged.json. Pruning gathers the names still in use from the
 * records, the jobs and the running program before it removes the first folder. The state shared
 * by these functions is on disk, under update_channel_dir().
 */
#include "desktop/updater/release_records.h"

#include <cerrno>
#include <set>

#include "common/crypto/digest.h"
#include "common/crypto/random.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/sys/process.h"
#include "common/sys/user_folders.h"
#include "common/text/unicode.h"
#include "desktop/platform/executable_path.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/full_lower.h"
#include "desktop/updater/signed_payload.h"

namespace tarvel::updater {

namespace fs = std::filesystem;

namespace {

AppError io_error(const std::error_code& ec) { return AppError::io(sys::IoError::os(ec.value())); }

std::expected<std::string, AppError> read_text(const fs::path& path) {
  auto text = sys::read_whole_file(path.string());
  if (!text) return std::unexpected(AppError::io(std::move(text.error())));
  return std::move(*text);
}

// A file that is missing, unreadable or broken gives nothing here: release_version_of then just
// looks for the version elsewhere.
std::optional<json::Value> read_parsed(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto parsed = parse_json_text(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The file parsed; an empty object when it does not exist; an error when it exists but
// cannot be read or parsed.
std::expected<json::Value, AppError> read_json_record(const fs::path& path) {
  auto text = read_text(path);
  if (!text) {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link counts as an existing
    // record that cannot be read and gives an error.
    if (!fs::exists(fs::symlink_status(path, ec))) return json::Value(json::Object{});
    return std::unexpected(text.error());
  }
  return parse_json_text(*text);
}

const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member == nullptr ? nullptr : member->if_string();
}

// Takes a pointer that may be null, so the result of string_member can be passed straight in.
std::optional<ReleaseVersion> version_of_text(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  auto parsed = parse_release_version(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<ReleaseVersion> version_of_program(const std::string* path) {
  if (path == nullptr) return std::nullopt;
  auto text = release_version_of(*path);
  return text ? version_of_text(&*text) : std::nullopt;
}

// Component-wise prefix of two normalised paths.
bool path_within(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared, so /r/releases-old does not lie within /r/releases, as a
  // comparison of the plain texts would say.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Splits at slashes and drops empty and "." parts: "a//b/./c" gives a, b and c. A ".." is kept,
// for safe_relative_path to refuse. The views point into the name, which must outlive them.
std::vector<std::string_view> name_segments(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view segment = name.substr(start, end - start);
    if (!segment.empty() && segment != ".") out.push_back(segment);
    start = end + 1;
  }
  return out;
}

bool reserved_device_name(std::string_view segment) {
  // A device name counts with any extension, so the text before the first dot decides: "con.txt"
  // gives CON and is reserved, while "console" is compared whole and is not.
  std::string stem = text::to_upper(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The numbered devices run from 1 to 9: "com1.log" is reserved, "COM0" is an ordinary name.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) return stem[3] >= '1' && stem[3] <= '9';
  return false;
}

std::string random_text(std::size_t count) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < count) {
    std::uint8_t byte = 0;
    crypto::fill_random_bytes(std::span(&byte, 1));
    // 256 is 4 * 62 + 8, so without the redraw of 248 to 255 the letters A to H would each come
    // from five byte values and the other characters from four.
    if (byte < 248) out.push_back(kAlphabet[byte % kAlphabet.size()]);  // 248 = 4 * 62: no bias
  }
  return out;
}

}  // namespace

fs::path release_executable_path(std::string_view id) {
  return update_channel_dir() / "releases" / std::string(id) / "Tarvel" / "Tarvel";
}

std::expected<json::Value, AppError> parse_json_text(std::string_view text) {
  auto parsed = json::parse_json_text(text);
  if (!parsed) return std::unexpected(AppError::invalid_json(parsed.error()));
  return std::move(*parsed);
}

// This look follows links, so a dangling link means no record here, unlike in read_json_record. A
// file that is there but cannot be read or parsed is an error, which keeps a damaged record apart
// from an absent one.
std::expected<json::Value, AppError> read_active_record() {
  fs::path path = update_channel_dir() / "active.json";
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return json::Value(json::Object{});
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  return parse_json_text(*text);
}

// A missing sequence, or one that is not a number, counts as 0, but a record that cannot be read
// stays an error. A double holds whole numbers exactly up to 2^53.
std::expected<double, AppError> installed_sequence() {
  auto record = read_active_record();
  if (!record) return std::unexpected(record.error());
  const json::Value* sequence = record->get("sequence");
  if (sequence == nullptr) return 0.0;
  if (sequence->is_u64()) return static_cast<double>(sequence->as_u64());
  if (sequence->is_i64()) return static_cast<double>(sequence->as_i64());
  if (sequence->is_double()) return sequence->as_double();
  return 0.0;
}

// Compares with the higher of two versions: that of the active release and that of the one before
// it. With version 0.16.0 and from_version 0.18.0 the reference is 0.18.0, so 0.17.0 is not newer
// and the answer is false. The answer is also false when the record names no active program or its
// version cannot be found.
bool active_older_than(const json::Value& record, const ReleaseVersion& version) {
  const std::string* active = string_member(record, "active");
  if (!record.is_object() || active == nullptr || active->empty()) return false;
  std::optional<ReleaseVersion> current = version_of_text(string_member(record, "version"));
  // The version written in the record goes first; the disk is asked when that text is missing or
  // does not parse.
  if (!current) current = version_of_program(active);
  if (!current) return false;
  std::optional<ReleaseVersion> earlier = version_of_text(string_member(record, "from_version"));
  if (!earlier) {
    const std::string* previous = string_member(record, "previous");
    // The previous program speaks for the earlier version only when it lies under releases; for
    // one elsewhere the active version alone is the reference. Both paths are normalised because
    // absolute_path leaves ".." in a path that does not exist.
    if (previous != nullptr &&
        path_within(absolute_path(*previous).lexically_normal(), absolute_path(update_channel_dir() / "releases").lexically_normal())) {
      earlier = version_of_program(previous);
    }
  }
  ReleaseVersion reference = earlier && *earlier > *current ? *earlier : *current;
  return version > reference;
}

std::optional<std::string> release_version_of(const fs::path& executable) {
  if (auto own = read_parsed(executable.parent_path() / "release.json")) {
    const std::string* text = string_member(*own, "version");
    // A version text that does not parse is treated like a missing one, and the search goes on in
    // staged.json.
    if (text != nullptr && parse_release_version(*text)) return *text;
  }
  auto staged = read_parsed(update_channel_dir() / "staged.json");
  if (!staged) return std::nullopt;
  const json::Value* manifest = staged->get("manifest");
  if (manifest == nullptr) return std::nullopt;
  // The version is taken from the payload this check returns, not from the manifest as it was
  // read.
  auto payload = verify_signed_payload(*manifest, configured_public_key());
  if (!payload) return std::nullopt;
  const std::string* digest = string_member(*payload, "sha256");
  if (digest == nullptr || !is_sha256_hex(*digest)) return std::nullopt;
  // The staged manifest describes one release. Its digest must lead to this very executable, or
  // the version of another release would be reported.
  if (!same_location(release_executable_path(*digest), executable)) return std::nullopt;
  const std::string* version = string_member(*payload, "version");
  if (version == nullptr) return std::nullopt;
  return *version;
}

// An existing path has its links resolved; one that does not exist is just made absolute, with any
// ".." left in place. If that fails too, the path comes back as given.
fs::path absolute_path(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
  }
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

// Compares paths, not files: two links to one program match once resolved, two hard links do not.
// For missing files the spelling counts, so /x/../b and /b differ.
bool same_location(const fs::path& a, const fs::path& b) {
  fs::path x = absolute_path(a);
  fs::path y = absolute_path(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

bool safe_relative_path(std::string_view name, std::optional<std::uint32_t> mode) {
  // A backslash separates folders and a colon marks a drive or stream on Windows; neither is split
  // by name_segments, so they are refused anywhere in the name.
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  // The top four bits of a Unix mode give the file type, and 0xA000 is a symbolic link: octal
  // 0120777 is 0xA1FF and is refused, 0100755 is 0x81ED and passes.
  if (mode && (*mode & 0xF000) == 0xA000) return false;
  for (std::string_view segment : name_segments(name)) {
    // Windows drops a trailing space or dot, so "x." and "x" would be one file there.
    if (segment == ".." || segment.ends_with(' ') || segment.ends_with('.')) return false;
    if (reserved_device_name(segment)) return false;
  }
  return true;
}

// Joins the name without checking it, and a ".." would be followed. Names must have passed
// safe_relative_path first, as those from release_files_of have.
fs::path package_member_path(const fs::path& folder, std::string_view name) {
  fs::path out = folder;
  for (std::string_view segment : name_segments(name)) out /= std::string(segment);
  return out;
}

std::string duplicate_key(std::string_view name) {
  // The full mappings, as Python's str.lower() gives them ("İ" is two characters, a final
  // "Σ" is "ς").
  std::string lower = settings::full_lowercase(name);
  std::string out;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // These two bytes are "ß" in UTF-8. The first byte can only begin a character, so the pair
    // cannot match across two of them. "Straße" and "STRASSE" both end as "strasse".
    if (lower.compare(i, 2, "\xc3\x9f") == 0) {
      out += "ss";
      ++i;
    } else {
      out.push_back(lower[i]);
    }
  }
  return out;
}

// Capital digits are refused, so a digest has one spelling and can be compared as text with the
// output of hex_lower and with a folder name.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The hash is left open for the caller to finish. After an error the state may already hold the
// first pieces, so it must not be used further.
std::expected<std::uint64_t, AppError> sha256_of_reader(const fs::path& path, crypto::Sha256& state) {
  // A release file may be larger than the memory at hand: it is hashed piece by piece.
  sys::ReadChecks checks;
  checks.block_size = 8192;
  std::uint64_t fed = 0;
  auto read = sys::read_file_blocks(path.string(), checks, [&](std::string_view bytes) {
    state.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    fed += bytes.size();
  });
  if (!read) return std::unexpected(AppError::io(read.error()));
  return fed;
}

std::expected<std::string, AppError> file_sha256_hex(const fs::path& path) {
  crypto::Sha256 hash;
  if (auto fed = sha256_of_reader(path, hash); !fed) return std::unexpected(fed.error());
  auto digest = hash.finish();
  return crypto::hex_lower(crypto::ByteView(digest.data(), digest.size()));
}

// There are three results: no list when the payload has no files member, the list when every entry
// keeps the rules, and otherwise one refusal for the whole. Nothing here touches the disk.
std::expected<std::optional<std::vector<ReleaseFile>>, AppError> release_files_of(const json::Value& payload) {
  const json::Value* files = payload.get("files");
  if (!payload.is_object() || files == nullptr) return std::optional<std::vector<ReleaseFile>>();
  auto invalid = [] { return std::unexpected(AppError::refused(std::string(kFilesInvalid))); };
  const json::Array* list = files->if_array();
  if (list == nullptr || list->empty() || list->size() > kMaxReleaseFiles) return invalid();
  std::vector<ReleaseFile> out;
  std::set<std::string> keys;
  std::uint64_t total = 0;
  for (const json::Value& item : *list) {
    const std::string* name = string_member(item, "name");
    const json::Value* size = item.get("size");
    const std::string* digest = string_member(item, "sha256");
    if (!item.is_object() || name == nullptr || size == nullptr || !size->is_u64() || digest == nullptr ||
        !is_sha256_hex(*digest)) {
      return invalid();
    }
    // "Tarvel/" has seven characters; the test for a final slash then rules out the folder itself
    // and any other folder entry.
    if (name->size() < 7 || !name->starts_with("Tarvel/") || name->ends_with('/') || !safe_relative_path(*name)) {
      return invalid();
    }
    // Names are compared by key because two that differ only in case would land on one file where
    // the file system ignores case.
    if (!keys.insert(duplicate_key(*name)).second) return invalid();
    // total never exceeds the limit, so the subtraction cannot go below zero. After a first file
    // of 1 byte, a second of 1610612736 is more than the 1610612735 left and is refused.
    if (size->as_u64() > kMaxReleaseBytes - total) return invalid();  // also keeps the sum from wrapping
    total += size->as_u64();
    out.push_back({*name, size->as_u64(), *digest});
  }
  // A list whose entries are all in order is still refused when the program to start is not among
  // them.
  if (!keys.contains(duplicate_key(kReleaseProgram))) return invalid();
  return std::optional(std::move(out));
}

// Goes through the list in order and stops at the first file that fails. A missing file is
// reported as the disk's error, a changed one as kReusedFileDiffers.
std::expected<void, AppError> verify_reused_file(const std::vector<ReleaseFile>& files, const fs::path& folder) {
  for (const ReleaseFile& file : files) {
    fs::path path = package_member_path(folder, file.name);
    std::error_code ec;
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    // The size is compared first: it costs one look, while the digest needs the whole file read.
    if (size != file.size) return std::unexpected(AppError::refused(std::string(kReusedFileDiffers)));
    auto digest = file_sha256_hex(path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != file.sha256) return std::unexpected(AppError::refused(std::string(kReusedFileDiffers)));
  }
  return {};
}

std::expected<void, AppError> verify_release_files(const json::Value& payload) {
  auto files = release_files_of(payload);
  if (!files) return std::unexpected(files.error());
  // Without a signed list there is nothing to compare, and the check succeeds.
  if (!*files) return {};
  const std::string* digest = string_member(payload, "sha256");
  return verify_reused_file(**files, update_channel_dir() / "releases" / (digest ? *digest : std::string()));
}

std::expected<void, AppError> write_staged_update(const fs::path& executable, const json::Value& envelope) {
  json::Object record;
  record.push_back("executable", executable.string());
  // The whole signed envelope is stored, not just its payload, so that release_version_of can
  // check the signature again when it reads the record.
  record.push_back("manifest", envelope);
  return settings::write_json_file_atomically(update_channel_dir() / "staged.json", json::Value(std::move(record)));
}

void prune_release_folders() {
  fs::path channel = update_channel_dir();
  fs::path releases = channel / "releases";
  std::error_code ec;
  fs::directory_iterator listing(releases, ec);
  if (ec) return;
  std::vector<std::string> referenced;
  auto add = [&](const json::Value* value) {
    // Kept in lower case because folder names are lowered too before the comparison.
    if (value != nullptr && value->is_string()) referenced.push_back(text::to_lower(value->as_string()));
  };
  auto active = read_json_record(channel / "active.json");
  auto staged = read_json_record(channel / "staged.json");
  // read_json_record gives an empty object for a missing file, so getting past this line means
  // each record is either absent or a readable object.
  if (!active || !staged || !active->is_object() || !staged->is_object()) return;
  // A record that exists must have its shape, even when it holds an empty object: only a
  // missing file means there is no such record.
  auto exists = [](const fs::path& path) {
    std::error_code kind_ec;
    return fs::exists(fs::symlink_status(path, kind_ec));
  };
  if (exists(channel / "active.json")) {
    const json::Value* previous = active->get("previous");
    if (string_member(*active, "active") == nullptr) return;
    // The active record may have a null previous. The job records below may leave it out, but a
    // null there stops the pruning.
    if (previous != nullptr && !previous->is_string() && !previous->is_null()) return;
  }
  if (exists(channel / "staged.json") && string_member(*staged, "executable") == nullptr) return;
  add(active->get("active"));
  add(active->get("previous"));
  add(staged->get("executable"));
  fs::directory_iterator jobs(channel, ec);
  if (ec) return;
  for (; jobs != fs::directory_iterator(); jobs.increment(ec)) {
    std::string name = jobs->path().filename().string();
    if (!name.starts_with("job-") || !name.ends_with(".json")) continue;
    auto job = read_json_record(jobs->path());
    // One job that cannot be read ends the whole run, since the release it names is unknown. A job
    // file that vanishes after being listed reads as an empty object and stops at the target test
    // below.
    if (!job) return;
    const json::Value* previous = job->get("previous");
    if (string_member(*job, "target") == nullptr || (previous != nullptr && !previous->is_string())) return;
    add(job->get("target"));
    add(previous);
  }
  // A failed increment also ends the loop, so this tells a listing cut short from a complete one.
  // Jobs missed that way could name a folder about to be deleted.
  if (ec) return;
  auto running = platform::running_executable_path();
  if (!running) return;
  referenced.push_back(text::to_lower(running->string()));
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    std::string name = text::to_lower(listing->path().filename().string());
    std::error_code kind_ec;
    // The entry itself is looked at, so a link to a folder is left alone, as are files and names
    // that are not a digest. The .partial- names made below fail the same test if the listing
    // comes across them.
    if (!is_sha256_hex(name) || !fs::is_directory(fs::symlink_status(listing->path(), kind_ec))) continue;
    bool used = false;
    // The digest may stand anywhere in a recorded path, so a record can name the folder or the
    // program inside it.
    for (const std::string& text : referenced) used = used || text.find(name) != std::string::npos;
    if (used) continue;
    fs::path moved = releases / random_removal_name();
    std::error_code move_ec;
    // Renaming comes before deleting: if the deletion is cut short, the rest lies under a
    // .partial- name that remove_update_leftovers clears, not as half a release under its digest.
    // A failed rename leaves the folder whole.
    fs::rename(listing->path(), moved, move_ec);
    if (!move_ec) fs::remove_all(moved, move_ec);
  }
}

void remove_update_leftovers() {
  fs::path channel = update_channel_dir();
  std::error_code ec;
  fs::remove(channel / "package.zip", ec);
  fs::directory_iterator listing(channel / "releases", ec);
  if (ec) return;
  // The folders are collected first and deleted afterwards, so the directory does not change while
  // it is being listed.
  std::vector<fs::path> doomed;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    std::error_code kind_ec;
    // Both name makers below use this prefix, so a folder still being filled under such a name
    // would go as well.
    if (listing->path().filename().string().starts_with(".partial-") &&
        fs::is_directory(fs::symlink_status(listing->path(), kind_ec))) {
      doomed.push_back(listing->path());
    }
  }
  for (const fs::path& path : doomed) fs::remove_all(path, ec);
}

std::optional<std::uint64_t> process_started_at(std::uint32_t pid) {
  // As the wall clock places it now, the same reading the other process of an update
  // hand-over makes: not a time this process cached at its own start.
  auto start = sys::query_process_start_now(pid);
  // A failed query and a process that does not run give the same answer, none.
  if (!start || !*start) return std::nullopt;
  return (*start)->unix_seconds;
}

std::string random_removal_name() {
  std::array<std::uint8_t, 8> bytes{};
  crypto::fill_random_bytes(bytes);
  return ".partial-" + crypto::hex_lower(bytes);
}

std::string random_partial_name() { return ".partial-" + random_text(6); }

// Without any home folder the working directory takes its place, so the result is not empty.
fs::path user_home_dir() { return sys::user_home_folder().value_or(fs::path(".")); }

}  // namespace tarvel::updater
