/*
 * Collects the diagnostics texts (environment, redacted settings, port listeners and the ends of
 * the log files) into a zip archive built in memory. The two entry points at the end share one
 * path: they make a BundleWriter, let write_members add the texts in a fixed order, and call
 * finish(), where libzip compresses them and writes the archive through LimitedBuffer. Exporting
 * puts the bytes into the file the user chose, even when a later member failed; building for
 * upload limits the archive's size and returns nothing but the error on a failure. The values to
 * redact are collected from the settings once, before the first member is added.
 */
#include "desktop/diagnostics/bundle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <zip.h>

#include "common/json/py_text.h"
#include "common/log/log.h"
#include "common/sys/files.h"
#include "common/text/lines.h"
#include "common/text/unicode.h"
#include "desktop/diagnostics/environment_report.h"
#include "desktop/diagnostics/redacted_settings.h"
#include "desktop/platform/port_owners.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/profile_path.h"
#include "desktop/settings/secret_protection.h"

namespace tarvel::diagnostics {
namespace {

namespace fs = std::filesystem;
using settings::AppError;

// Both limits apply to a log: at most this many bytes are read from its end, and of those at most
// the last 200 lines are kept.
constexpr std::size_t kTailBytes = 256'000;
constexpr std::size_t kTailLines = 200;
// The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below it, so
// 0x0021 is year 0, month 1, day 1, the earliest date the format can hold.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr zip_uint32_t kDeflateLevel = 6;

// The archive's bytes as libzip writes them, with a hard limit on their length. An empty
// archive reads as an empty file, so libzip starts a new one.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(std::optional<std::size_t> limit) : limit_(limit) { zip_error_init(&error_); }
  ~LimitedBuffer() { zip_error_fini(&error_); }
  LimitedBuffer(const LimitedBuffer&) = delete;
  LimitedBuffer& operator=(const LimitedBuffer&) = delete;

  bool refused() const { return refused_; }
  std::string take() { return std::move(bytes_); }

  // libzip calls a plain function and hands back the pointer it was given at creation, here the
  // LimitedBuffer, which must therefore outlive the archive.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<LimitedBuffer*>(state)->handle(data, length, command);
  }

 private:
  // Writes collect in staged_ and replace bytes_ only on commit, so a rollback leaves the earlier
  // bytes as they were. Reading and writing keep separate positions. A failing command stores its
  // reason in error_ and returns -1; libzip then fetches the reason with ZIP_SOURCE_ERROR.
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        read_at_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Cut to what is left, so a read at the end returns 0, which libzip takes as the end of
        // the data.
        std::size_t n = std::min<std::size_t>(length, bytes_.size() - read_at_);
        std::copy_n(bytes_.data() + read_at_, n, static_cast<char*>(data));
        read_at_ += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = bytes_.size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK: {
        zip_int64_t at = zip_source_seek_compute_offset(read_at_, bytes_.size(), data, length, &error_);
        if (at < 0) return -1;
        read_at_ = static_cast<std::size_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(read_at_);
      case ZIP_SOURCE_BEGIN_WRITE:
        staged_.clear();
        write_at_ = 0;
        return 0;
      case ZIP_SOURCE_WRITE: {
        // Measures where this write would end, before the buffer grows. With a limit of 100, ten
        // bytes at position 90 are accepted and eleven are refused. refused_ stays set, so that
        // finish() can tell this from other write errors.
        if (limit_ && write_at_ + length > *limit_) {
          refused_ = true;
          zip_error_set(&error_, ZIP_ER_WRITE, ENOSPC);
          return -1;
        }
        // Grows only when the write passes the end. When libzip goes back to fill in a header, the
        // bytes after it must stay.
        if (staged_.size() < write_at_ + length) staged_.resize(write_at_ + length);
        std::copy_n(static_cast<const char*>(data), length, staged_.data() + write_at_);
        write_at_ += length;
        return static_cast<zip_int64_t>(length);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t at = zip_source_seek_compute_offset(write_at_, staged_.size(), data, length, &error_);
        if (at < 0) return -1;
        write_at_ = static_cast<std::size_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(write_at_);
      case ZIP_SOURCE_COMMIT_WRITE:
        bytes_ = std::move(staged_);
        // A string that was moved from has an unspecified content, so it is emptied explicitly.
        staged_.clear();
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        staged_.clear();
        return 0;
      // libzip asks for this when an archive is closed without members.
      case ZIP_SOURCE_REMOVE:
        bytes_.clear();
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      // There is nothing to release: the buffer belongs to the BundleWriter, not to libzip.
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // libzip decides from this list what the source can do, so it must match the cases handled
        // above. The -1 ends the argument list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                              ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                              ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  std::optional<std::size_t> limit_;
  std::string bytes_;
  std::string staged_;
  std::size_t read_at_ = 0;
  std::size_t write_at_ = 0;
  bool refused_ = false;
  zip_error_t error_;
};

AppError zip_failure(std::string_view what) { return AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, std::string(what))); }

// Members deflated at level 6, dated 1980-01-01 00:00, in the order they were added.
class BundleWriter {
 public:
  // A failure to open is not reported here: its text is kept in open_error_ and returned by the
  // first add() or finish(). Once opened, the archive owns the source, so the source is freed here
  // only when opening failed. The text is copied before zip_error_fini, which may release it.
  explicit BundleWriter(std::optional<std::size_t> limit) : buffer_(limit) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&LimitedBuffer::callback, &buffer_, &error);
    if (source != nullptr) {
      archive_ = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
      if (archive_ == nullptr) zip_source_free(source);
    }
    if (archive_ == nullptr) open_error_ = zip_error_strerror(&error);
    zip_error_fini(&error);
  }
  // Reached with an open archive when finish() was not called, as after a failed member.
  // Discarding writes nothing and runs before buffer_ and contents_, which the archive still
  // refers to, are destroyed.
  ~BundleWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
  }
  BundleWriter(const BundleWriter&) = delete;
  BundleWriter& operator=(const BundleWriter&) = delete;

  std::expected<void, AppError> add(const std::string& name, std::string content) {
    if (archive_ == nullptr) return std::unexpected(zip_failure(open_error_));
    // libzip keeps only a pointer to the text and reads it in zip_close. A deque does not move its
    // elements when it grows at the end; a vector would, and could leave the earlier pointers
    // dangling.
    const std::string& kept = contents_.emplace_back(std::move(content));
    zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (source == nullptr) return std::unexpected(zip_failure(zip_strerror(archive_)));
    // On success the archive owns the source; on failure it is still ours to free. Without the
    // overwrite flag, a name that is already in the archive is an error.
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(zip_failure(zip_strerror(archive_)));
    }
    auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(archive_, at, 0, kDosDate, 0) != 0) {
      return std::unexpected(zip_failure(zip_strerror(archive_)));
    }
    return {};
  }

  // The central directory and end record written; the archive's bytes.
  std::expected<std::string, AppError> finish() {
    if (archive_ == nullptr) return std::unexpected(zip_failure(open_error_));
    // The texts are compressed and written here, so a passed size limit shows up now and not in
    // add(). After a failure the archive is still open: its message is copied first, then it is
    // discarded, and the null pointer keeps the destructor from discarding it again.
    if (zip_close(archive_) != 0) {
      std::string message = zip_strerror(archive_);
      zip_discard(archive_);
      archive_ = nullptr;
      if (buffer_.refused()) return std::unexpected(AppError::refused(std::string(kZipTooLarge)));
      return std::unexpected(zip_failure(message));
    }
    archive_ = nullptr;
    return buffer_.take();
  }

 private:
  LimitedBuffer buffer_;
  zip_t* archive_ = nullptr;
  std::string open_error_;
  std::deque<std::string> contents_;  // libzip reads them at close
};

// The item separator has no space after it, because with an indent a line break follows; the
// default would leave trailing spaces.
std::string indented_json(const json::Value& value) {
  json::PyJsonOptions options;
  options.indent = 2;
  options.separators = std::make_pair(std::string(","), std::string(": "));
  return json::py_json_dumps(value, options);
}

// The document with every string value passed through the redaction; null, booleans and
// numbers stay, arrays and objects keep their order.
std::expected<json::Value, AppError> redact_json_strings(const json::Value& document, const RedactionContext& context) {
  return settings::map_json_values(
      document, std::nullopt,
      [&context](std::optional<std::string_view>, const json::Value& value) -> std::expected<json::Value, AppError> {
        if (value.is_string()) return json::Value(redact_text(value.as_string(), context.addresses, context.secrets));
        return value;
      });
}

// The members in order; the first failure ends the list and is returned.
std::expected<void, AppError> write_members(BundleWriter& writer, const json::Value& settings) {
  RedactionContext context{sorted_secret_values(collect_exit_addresses(settings), false),
                           sorted_secret_values(collect_secret_values(settings), false)};
  auto redact = [&context](std::string_view text) { return redact_text(text, context.addresses, context.secrets); };

  if (auto added = writer.add("environment.txt", redact(environment_text())); !added) return added;

  // The settings are treated twice: first the document is redacted by its structure, then known
  // addresses and secrets are replaced wherever they appear inside the remaining strings.
  auto redacted = redact_json_strings(redacted_settings_json(settings), context);
  if (!redacted) return std::unexpected(redacted.error());
  if (auto added = writer.add("settings-redacted.json", indented_json(*redacted)); !added) return added;

  auto ports = ports_json(settings, text_filter(context));
  if (!ports) return std::unexpected(ports.error());
  if (auto added = writer.add("ports.json", indented_json(*ports)); !added) return added;

  fs::path folder = settings::data_dir() / "logs";
  std::error_code error;
  // No log folder is not a failure: the archive then holds just the three members above.
  if (!fs::is_directory(folder, error)) return {};
  auto files = collect_log_files(folder);
  if (!files) return std::unexpected(AppError::io(files.error()));
  std::vector<std::pair<std::string, fs::path>> ordered;
  // The directory lists its files in no particular order, so they are sorted by lower-case path:
  // a.log comes before B.log.
  for (const fs::path& path : *files) ordered.emplace_back(text::ascii_lower(path.string()), path);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, path] : ordered) {
    std::string name = text::utf8_lossy(path.filename().string());
    // Accepts ".log" anywhere in the name, so rolled-over files such as tarvel.log.3 are included
    // too. A path whose type cannot be read is skipped.
    if (name.find(".log") == std::string::npos || !fs::is_regular_file(path, error)) continue;
    auto tail = read_log_tail(path);
    if (!tail) return std::unexpected(AppError::io(tail.error()));
    if (auto added = writer.add(fmt::format("logs/{}", name), redact(*tail)); !added) return added;
  }
  return {};
}

// Reached for null, arrays and objects. Null is shown as None and the others as their JSON text,
// so an empty array gives "not []".
std::string python_int_message(const json::Value& value) {
  std::string shown = value.is_null() ? std::string("None") : json::py_json_dumps(value, json::PyJsonOptions{});
  return fmt::format("int() argument must be a string or a real number, not {}", shown);
}

}  // namespace

// Converts a setting in the manner of Python's int() and returns either the number or an error
// text. Numbers beyond 64 bits are held at the nearest limit, but a string beyond them is an
// error.
std::variant<std::int64_t, std::string> py_int_of_value(const json::Value& value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_bool()) return std::int64_t{value.as_bool() ? 1 : 0};
  if (value.is_i64()) return value.as_i64();
  if (value.is_u64()) return value.as_u64() > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value.as_u64());
  if (value.is_double()) {
    double d = value.as_double();
    // The range is checked before the cast, which is undefined for values that do not fit. 2^63 is
    // the first double too large, while -2^63 still fits, hence >= above and < below. The fraction
    // is cut toward zero: -2.7 gives -2.
    if (std::isnan(d)) return std::int64_t{0};
    if (d >= 9223372036854775808.0) return kMax;
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (!value.is_string()) return python_int_message(value);
  const std::string& original = value.as_string();
  std::string digits;
  // Spaces around the number and underscores anywhere in it are dropped, so " 1_080 " reads as
  // 1080. A text with nothing left, or only a sign, is refused below.
  for (char c : text::trim_space(original)) {
    if (c != '_') digits += c;
  }
  std::string_view rest = digits;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  bool ok = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Accumulated as a negative number, which reaches the minimum too.
  std::int64_t n = 0;
  for (std::size_t i = 0; ok && i < rest.size(); ++i) {
    int digit = rest[i] - '0';
    // Tests before multiplying whether n * 10 - digit would pass the minimum. For
    // 9223372036854775808, n is -922337203685477580 before the last digit; the bound for 8 is that
    // same number, so the digit fits, while a 9 would be refused.
    if (n < (kMin + digit) / 10) ok = false;
    else n = n * 10 - digit;
  }
  // The minimum has no positive counterpart, so 9223372036854775808 is valid only with a minus
  // sign.
  if (ok && !negative && n == kMin) ok = false;
  if (!ok) return fmt::format("invalid literal for int() with base 10: {}", py_repr_str(original));
  return negative ? n : -n;
}

// Two kinds of failure are kept apart. A port that is not a number, or a failed lookup, becomes an
// {"error": ...} document, and the bundle goes on. A route without a port, or one that is not an
// object, returns a real error and ends the member list.
std::expected<json::Value, AppError> ports_json(const json::Value& settings, const TextFilter& filter) {
  std::vector<std::int64_t> collected;
  auto failure = [&filter](const std::string& text) { return json::Value(json::Object{{"error", filter(text)}}); };
  if (const json::Value* routes = settings.get("routes"); routes != nullptr && routes->is_array()) {
    for (const json::Value& route : routes->as_array()) {
      const json::Value* port = route.is_object() ? route.get("port") : nullptr;
      if (port == nullptr) return std::unexpected(AppError::internal("KeyError: 'port'"));
      auto number = py_int_of_value(*port);
      if (auto* message = std::get_if<std::string>(&number)) return failure(*message);
      collected.push_back(std::get<std::int64_t>(number));
    }
  }
  if (const json::Value* smart = settings.get("smart_routing"); smart != nullptr && smart->is_object() &&
                                                                 json::truthy(smart->get("enabled"))) {
    const json::Value* port = smart->get("port");
    // 7900 stands in only when the port is absent; a port that is present but null gives an error
    // document.
    auto number = port != nullptr ? py_int_of_value(*port) : std::variant<std::int64_t, std::string>(std::int64_t{7900});
    if (auto* message = std::get_if<std::string>(&number)) return failure(*message);
    collected.push_back(std::get<std::int64_t>(number));
  }
  std::vector<std::uint16_t> query;
  json::Array checked;
  for (std::int64_t port : collected) {
    checked.push_back(json::Value::i64(port));
    // A port outside the 16-bit range stays in checked_ports but is not looked up. Cast without
    // this check, 70000 would be looked up as 4464.
    if (port >= 0 && port <= 65535) query.push_back(static_cast<std::uint16_t>(port));
  }
  auto owners = platform::tcp_port_owners(query);
  if (!owners) return failure(owners.error().message);
  return json::Object{{"checked_ports", std::move(checked)}, {"listeners", platform::listening_ports(*owners)}};
}

// Reading from a byte position can start in the middle of a character, hence the lossy decoding.
// Of 250 lines, those from index 50 on are kept, joined by LF with none after the last.
std::expected<std::string, sys::IoError> read_log_tail(const fs::path& path) {
  auto bytes = sys::read_file_tail(path.string(), kTailBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::vector<std::string> lines = text::split_lines(text::utf8_lossy(*bytes));
  std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// Returns the folder's entries unsorted and unfiltered. Only a folder that cannot be opened is an
// error; if reading breaks off later, the paths found so far are returned.
std::expected<std::vector<fs::path>, sys::IoError> collect_log_files(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(sys::IoError::os(error.value()));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    out.push_back(it->path());
  }
  return out;
}

std::expected<fs::path, AppError> export_diagnostics(const fs::path& path, const json::Value& settings) {
  // The file is made where the user chose, never in folders made for it.
  std::error_code error;
  // A bare file name has an empty parent path, which is_directory would reject, so it is taken as
  // the current folder.
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, error)) {
    return std::unexpected(AppError::io(sys::IoError::os(static_cast<int>(std::errc::no_such_file_or_directory))));
  }
  BundleWriter writer(std::nullopt);
  // The result is looked at only after the file has been written: when a member fails, the user
  // still gets an archive with the members before it, and the caller still gets the error.
  auto members = write_members(writer, settings);
  auto bytes = writer.finish();
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = settings::write_file_atomically(path, *bytes); !written) return std::unexpected(written.error());
  if (!members) return std::unexpected(members.error());
  // Logged only after complete success. The profile folder is masked because this line goes into
  // the log, which a later bundle will contain.
  log::info("tarvel", fmt::format("已导出诊断包 {}", settings::escape_profile_path(path.string())));
  return path;
}

std::expected<std::string, AppError> build_diagnostics_zip(const json::Value& settings) {
  BundleWriter writer(kUploadZipLimit);
  auto members = write_members(writer, settings);
  // Unlike the export, a failed member ends the work here, and the writer's destructor drops the
  // unfinished archive. The size limit can only be hit in finish(), when the compressed bytes are
  // written.
  if (!members) return std::unexpected(members.error());
  return writer.finish();
}

}  // namespace tarvel::diagnostics
