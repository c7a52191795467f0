/*
 * Resolves a client id and mode to a download row, fetches the package over HTTPS and puts it in
 * place, either as a managed command line program or at a path chosen in a save dialog.
 * install_client turns down a row with an empty digest first; download_row then drives an
 * InstallerStream, with open on an accepted response head, feed for each piece of the body and
 * finish after a complete transfer. An archive goes to a temporary folder and is unpacked from
 * there. Cancellation is polled through the host and ends as an ordinary reply, while failures
 * travel as AppError.
 */
#include "desktop/clients/installer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <zip.h>

#include <array>
#include <limits>
#include <memory>
#include <system_error>

#include "common/log/log.h"
#include "common/sys/files.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/clients/ai_client.h"
#include "desktop/import/http_get.h"
#include "desktop/settings/file_read.h"
#include "tarvel/build_values.h"

namespace tarvel::clients {

using settings::AppError;

namespace {

// The names the programs of the Codex archive are kept under, in the archive table's order.
constexpr std::array<std::string_view, 3> kArchiveSavedNames{"codex-command-runner.exe",
                                                             "codex-windows-sandbox-setup.exe", "codex.exe"};
constexpr unsigned kProgramMode = 0755;
constexpr unsigned kPackageMode = 0600;

AppError refused(std::string_view text) { return AppError::refused(std::string(text)); }

json::Value cancelled_reply() { return json::Object{{"cancelled", true}}; }

// Folds only A to Z, so the result does not depend on the locale and bytes above 127 must match
// exactly.
bool ascii_equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// An optional "+", then decimal digits only, within 64 bits.
std::optional<std::uint64_t> announced_length(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly the largest 64-bit value and is accepted, while 6 lowers the limit to
    // 1844674407370955160 and the header counts as absent.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_program_start(std::string_view bytes) {
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape.
  return bytes.starts_with("MZ") || bytes.starts_with(std::string_view("\x7f" "ELF", 4));
}

// Finishes a written download. The target path is filled in by the last step alone, so an error in
// syncing, marking or setting the mode leaves whatever was there before. A file system without
// extended attributes costs a warning, not the download; any other marking error stops it.
std::expected<void, AppError> mark_and_keep(DownloadFile& file, const std::filesystem::path& target, unsigned mode) {
  if (auto synced = file.sync(); !synced) return std::unexpected(AppError::io(synced.error()));
  auto marked = mark_downloaded_file(file.path());
  if (!marked) return std::unexpected(AppError::io(marked.error()));
  if (!marked->marked) {
    log::warning(kInstallerLogTarget,
                 fmt::format("文件系统不支持扩展属性，未写入下载来源标记：{}", settings::path_text(target)));
  }
  if (auto moded = file.set_mode(mode); !moded) return std::unexpected(AppError::io(moded.error()));
  if (auto kept = file.commit_to(target); !kept) return std::unexpected(AppError::io(kept.error()));
  return {};
}

// The key of a test file's row: "claude/cli", "chatgpt/desktop", ...
std::string row_key(std::string_view client_id, bool cli) {
  return fmt::format("{}/{}", client_id, cli ? "cli" : "desktop");
}

// Lets a test endpoint replace parts of a built-in row. Fields that are missing or of the wrong
// type leave the row as it was.
void apply_test_row(InstallerRow& row, const std::string& key) {
  auto rows = sys::test_endpoint_value("client_downloads");
  if (!rows || !rows->is_object()) return;
  const json::Value* given = rows->get(key);
  if (given == nullptr || !given->is_object()) return;
  if (const json::Value* url = given->get("url"); url != nullptr && url->is_string()) row.url = url->as_string();
  // A digest stands for one given at configure time; null for one that was not given.
  if (const json::Value* digest = given->get("sha256")) {
    if (digest->is_string()) {
      row.sha256 = digest->as_string();
    } else if (digest->is_null() && row.sha256) {
      // Clearing keeps the optional engaged: an empty digest means "pinned but not given" and
      // blocks the installation, whereas no digest at all means the package is accepted
      // unverified. A row without a digest therefore stays that way on null.
      row.sha256->clear();
    }
  }
  if (const json::Value* entries = given->get("entries"); entries != nullptr && entries->is_array() &&
                                                           entries->as_array().size() == kArchiveSavedNames.size()) {
    std::vector<std::string> names;
    for (const json::Value& entry : entries->as_array()) {
      if (entry.is_string()) names.push_back(entry.as_string());
    }
    // Replacement names are taken as a complete set of three strings, and only for a row that is
    // already an archive, since they are matched by position with the saved names.
    if (names.size() == kArchiveSavedNames.size() && !row.entries.empty()) row.entries = std::move(names);
  }
}

// The HTTP client's words for an error status.
std::string status_error_text(const imports::HttpHead& head) {
  // Called for statuses from 400 up. A 503 gives "HTTP status server error (503) for url (...)"
  // and a 404 says "client".
  return fmt::format("HTTP status {} error ({}) for url ({})", head.status >= 500 ? "server" : "client", head.status,
                     head.final_url);
}

using ArchiveHandle = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using EntryHandle = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

// One entry of the opened archive copied into place beside its program. Nothing: cancelled.
std::expected<std::optional<std::uint64_t>, AppError> download_client_archive(InstallerHost& host, zip_file_t* entry,
                                                                               const std::filesystem::path& target,
                                                                               std::uint64_t declared,
                                                                               std::vector<char>& buffer) {
  auto file = DownloadFile::create_in(target.parent_path());
  if (!file) return std::unexpected(AppError::io(file.error()));
  std::uint64_t copied = 0;
  std::string head;
  for (;;) {
    // Polled once per block, so a stop takes effect between reads. Returning here leaves the
    // target alone, as the copy has not been committed.
    if (host.stop_requested()) return std::nullopt;
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(imports::io_error_from_display(zip_file_strerror(entry)));
    if (n == 0) break;
    std::string_view block(buffer.data(), static_cast<std::size_t>(n));
    // A read may return fewer bytes than asked, so the start is gathered across blocks. Reads of 3
    // and then 5 bytes leave the first unchecked; the second adds one byte and the four are then
    // judged.
    if (head.size() < 4) head.append(block.substr(0, 4 - head.size()));
    if (head.size() >= 4 && !is_program_start(head)) return std::unexpected(refused(kPackageFormatMismatch));
    if (auto written = file->write(block); !written) return std::unexpected(AppError::io(written.error()));
    copied += static_cast<std::uint64_t>(n);
  }
  // Catches an entry that ended before four bytes were gathered, including an empty one, which the
  // check inside the loop skips.
  if (!is_program_start(head)) return std::unexpected(refused(kPackageFormatMismatch));
  // The size recorded in the archive must match what was unpacked, otherwise a short entry would
  // be kept as a program.
  if (copied != declared) return std::unexpected(refused(kDownloadInterrupted));
  if (auto kept = mark_and_keep(*file, target, kProgramMode); !kept) return std::unexpected(kept.error());
  return copied;
}

// Removes the temporary folder with all its contents on every way out of the owner's scope. It
// does nothing while no folder is set, and errors in removing are ignored so that they cannot
// replace the real result.
struct FolderRemoval {
  std::optional<std::filesystem::path> folder;
  ~FolderRemoval() {
    std::error_code ignored;
    if (folder) std::filesystem::remove_all(*folder, ignored);
  }
};

// Runs one download from request to reply. The callbacks note why they stopped the transfer in
// failure, cancelled or the stream itself, and the code after send_http_get turns those notes into
// the result.
std::expected<json::Value, AppError> download_row(InstallerHost& host, const InstallerRow& row,
                                                  const std::filesystem::path& target, bool cli) {
  auto request = imports::new_http_get(row.url);
  if (!request) return std::unexpected(request.error());
  bool archive = cli && !row.entries.empty();
  // Declared before the stream so that it is destroyed after it: the stream lets go of its file
  // before the folder is removed.
  FolderRemoval temporary_folder;
  std::optional<InstallerStream> stream;
  std::optional<AppError> failure;
  bool cancelled = false;

  imports::HttpTransfer transfer;
  transfer.read_size = kDownloadBlock;
  // An http hop inside the chain could swap the body of a row that has no digest.
  transfer.redirect_protocols = "https";
  transfer.keep_going = [&] {
    if (!host.stop_requested()) return true;
    cancelled = true;
    return false;
  };
  transfer.on_head = [&](const imports::HttpHead& head) {
    if (head.status >= 400) {
      failure = imports::io_error_from_display(status_error_text(head));
      return false;
    }
    // Only a plain 200 carries the whole package; a 206, for instance, would be a fragment. The
    // address check also covers the first URL, which the redirect rule does not.
    if (head.status != 200 || !head.final_url.starts_with("https://")) {
      failure = refused(kNoCompletePackage);
      return false;
    }
    // For an archive the download goes to a file of its own in the temporary folder, because
    // target names a program and not the zip.
    std::filesystem::path download_target = target;
    if (archive) {
      auto folder = create_temporary_folder(target.parent_path());
      if (!folder) {
        failure = AppError::io(folder.error());
        return false;
      }
      temporary_folder.folder = *folder;
      download_target = *folder / "codex.zip";
    }
    InstallerStream::Options options;
    options.kind = row.kind;
    options.total = announced_length(head.first("content-length"));
    options.sha256 = row.sha256;
    // A command line program downloaded directly must be executable. Desktop packages and the
    // Codex zip are readable and writable by the owner alone; programs unpacked from the zip get
    // their executable mode later.
    options.mode = cli && !archive ? kProgramMode : kPackageMode;
    stream.emplace(host, download_target, options);
    if (auto opened = stream->open(); !opened) {
      failure = opened.error();
      return false;
    }
    return true;
  };
  transfer.on_body = [&](std::string_view piece) { return stream && stream->feed(piece); };

  imports::HttpOutcome outcome = imports::send_http_get(*request, transfer);
  // A callback that returns false also makes the transfer end with an error. The recorded reasons
  // are therefore looked at first, or a cancellation or a wrong package would be reported as a
  // network error.
  if (failure) return std::unexpected(std::move(*failure));
  if (cancelled || (stream && stream->cancelled())) return cancelled_reply();
  if (stream && stream->failure()) return std::unexpected(*stream->failure());
  if (!stream) {
    // A redirect to a scheme other than https is refused by the client before any head.
    if (outcome.curl_code == CURLE_UNSUPPORTED_PROTOCOL && !outcome.error_text.starts_with("Received HTTP/0.9")) {
      return std::unexpected(refused(kNoCompletePackage));
    }
    if (outcome.stalled) return std::unexpected(imports::io_error_from_display("operation timed out"));
    return std::unexpected(imports::io_error_from_display(outcome.error_text));
  }
  if (outcome.curl_code != CURLE_OK) {
    stream->abandon();
    // The body ended before its announced length or its last chunk.
    if (outcome.curl_code == CURLE_PARTIAL_FILE) return std::unexpected(refused(kDownloadInterrupted));
    if (outcome.stalled) return std::unexpected(imports::io_error_from_display("operation timed out"));
    return std::unexpected(imports::io_error_from_display(outcome.error_text));
  }
  auto count = stream->finish();
  if (!count) return std::unexpected(count.error());
  if (archive) {
    // Reached after finish has checked the zip's length and digest, so no entry is unpacked from
    // an archive that failed them. The programs go beside target, outside the temporary folder.
    auto unpacked = unpack_client_archive(host, *temporary_folder.folder / "codex.zip", target.parent_path(), row.entries);
    if (!unpacked) return std::unexpected(unpacked.error());
    if (!*unpacked) return cancelled_reply();
  }
  // For an archive this is the size of the downloaded zip, not the total size of the unpacked
  // programs.
  return json::Object{{"path", settings::path_text(target)}, {"bytes", json::Value::u64(*count)}};
}

}  // namespace

std::string_view package_kind_text(PackageKind kind) {
  switch (kind) {
    case PackageKind::exe:
      return "exe";
    case PackageKind::zip:
      return "zip";
    case PackageKind::msix:
      return "msix";
  }
  return "exe";
}

bool package_format_matches(PackageKind kind, std::string_view first_bytes) {
  if (kind == PackageKind::exe) return is_program_start(first_bytes);
  // An msix package is a zip container, so both kinds begin with the same local file header.
  return first_bytes.starts_with(std::string_view("PK\x03\x04", 4));
}

// Builds the row from the build values and then applies any test override. The digest has three
// states that callers rely on: absent means unverified, empty means the build was given none, and
// any other text is compared with the download.
InstallerRow installer_row(std::string_view client_id, bool cli) {
  InstallerRow row;
  std::string key = row_key(client_id, cli);
  if (cli) {
    row.kind = client_id == "chatgpt" ? PackageKind::zip : PackageKind::exe;
  } else {
    row.kind = client_id == "claude" ? PackageKind::msix : PackageKind::exe;
  }
  for (const auto& built : build_values::client_downloads) {
    if (key != built[0]) continue;
    row.url = built[1];
    // The Claude and ChatGPT installers come unverified; every other row is pinned.
    bool pinned = cli || client_id == "antigravity";
    if (pinned) row.sha256 = std::string(built[2]);
  }
  if (cli && client_id == "chatgpt") {
    for (const char* entry : build_values::codex_archive_entries) row.entries.emplace_back(entry);
  }
  apply_test_row(row, key);
  return row;
}

bool installer_available(std::string_view client_id, bool cli) {
  InstallerRow row = installer_row(client_id, cli);
  // A row without any digest counts as available; only one that is pinned with an empty digest
  // does not.
  return !(row.sha256 && row.sha256->empty());
}

std::string unpinned_installer_text(std::string_view client_id, bool cli) {
  struct Product {
    std::string_view client, cli, desktop;
  };
  static constexpr Product kProducts[] = {
      {"claude", "Claude Code CLI", "Claude 桌面端"},
      {"chatgpt", "Codex CLI", "ChatGPT 桌面端"},
      {"antigravity", "Antigravity CLI", "Antigravity 桌面端"},
  };
  // An id that is not in the table is shown as it is.
  std::string_view name = client_id;
  for (const Product& product : kProducts) {
    if (product.client == client_id) name = cli ? product.cli : product.desktop;
  }
  if (cli) return fmt::format("此版本未内置 {} 安装包的 SHA-256，无法自动安装；请按官方说明安装后重新检测。", name);
  return fmt::format("此版本未内置 {}安装包的 SHA-256，无法自动下载；请从官网下载安装后重新检测。", name);
}

bool has_package_extension(const std::filesystem::path& path, PackageKind kind) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".exe" is turned down, while "Setup.EXE"
  // passes for an exe package because case is ignored.
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_equal_folded(std::string_view(name).substr(dot + 1), package_kind_text(kind));
}

InstallerStream::InstallerStream(InstallerHost& host, std::filesystem::path target, Options options)
    : host_(host), target_(std::move(target)), options_(std::move(options)) {}

std::expected<void, AppError> InstallerStream::open() {
  // The temporary file is created in the target's folder, so a bare file name without a folder is
  // refused along with a path that names no file.
  if (!target_.has_parent_path() || !target_.has_filename()) return std::unexpected(refused(kInvalidSaveLocation));
  auto file = DownloadFile::create_in(target_.parent_path());
  if (!file) return std::unexpected(AppError::io(file.error()));
  file_.emplace(std::move(*file));
  return {};
}

// Writes bytes, then adds them to the digest and the count, so both describe what the file took. A
// failed write is remembered and the file dropped, which makes later feeds return false.
bool InstallerStream::accept(std::string_view bytes) {
  if (auto written = file_->write(bytes); !written) {
    failure_ = AppError::io(written.error());
    file_.reset();
    return false;
  }
  if (digest_) digest_->update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  received_ += bytes.size();
  return true;
}

void InstallerStream::report_download_progress(std::uint64_t received) {
  // Without an announced length the total is sent as null.
  json::Value total = options_.total ? json::Value::u64(*options_.total) : json::Value();
  host_.report_progress(json::Object{{"download", json::Object{{"received", json::Value::u64(received)},
                                                               {"total", std::move(total)}}}});
  last_report_ = std::chrono::steady_clock::now();
}

bool InstallerStream::feed(std::string_view piece) {
  if (!file_ || failure_) return false;
  if (host_.stop_requested()) {
    cancelled_ = true;
    file_.reset();
    return false;
  }
  // The first four bytes are held back until the format is known, so nothing of a wrong package is
  // written. With pieces of 2 and 5 bytes, the first is only stored; the second completes the
  // start, which is written and reported as 4 received, and its last 3 bytes follow below.
  if (head_.size() < 4) {
    std::size_t take = std::min(piece.size(), 4 - head_.size());
    head_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (head_.size() < 4) return true;
    if (!package_format_matches(options_.kind, head_)) {
      failure_ = refused(kPackageFormatMismatch);
      file_.reset();
      return false;
    }
    if (options_.sha256) digest_.emplace();
    if (!accept(head_)) return false;
    report_download_progress(received_);
  }
  if (piece.empty()) return true;
  if (!accept(piece)) return false;
  // Reports are spaced by the interval; finish sends the last count whatever time has passed.
  if (std::chrono::steady_clock::now() - last_report_ >= kProgressInterval) report_download_progress(received_);
  return true;
}

// Checks and keeps the download. The order decides the message: a body of the wrong length is
// reported as interrupted before its digest is compared. Each failure drops the file, and a stream
// whose file is already gone also counts as interrupted.
std::expected<std::uint64_t, AppError> InstallerStream::finish() {
  auto fail = [&](AppError error) -> std::expected<std::uint64_t, AppError> {
    file_.reset();
    return std::unexpected(std::move(error));
  };
  if (failure_) return fail(*failure_);
  if (!file_) return fail(refused(kDownloadInterrupted));
  // The format could not be read: the body ended inside its first four bytes.
  if (head_.size() < 4) {
    return fail(AppError::io(sys::IoError::with_message(sys::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  }
  if (options_.total && *options_.total != received_) return fail(refused(kDownloadInterrupted));
  if (options_.sha256) {
    // The digest exists here because feed creates it as soon as four bytes have arrived, and
    // shorter bodies were turned away above. The comparison is exact, so the row's digest must be
    // in lower-case hexadecimal.
    auto value = digest_->finish();
    if (crypto::hex_lower(crypto::ByteView(value.data(), value.size())) != *options_.sha256) {
      return fail(refused(kDigestMismatch));
    }
  }
  if (auto kept = mark_and_keep(*file_, target_, options_.mode); !kept) return fail(kept.error());
  file_.reset();
  report_download_progress(received_);
  return received_;
}

// Copies the listed entries into folder, pairing them with the saved names by position. An empty
// optional means cancelled and monostate means done. Each program is put in place as soon as it is
// copied, so stopping at the second leaves the first one replaced; codex.exe comes last.
std::expected<std::optional<std::monostate>, AppError> unpack_client_archive(InstallerHost& host,
                                                                             const std::filesystem::path& archive,
                                                                             const std::filesystem::path& folder,
                                                                             const std::vector<std::string>& entries) {
  int code = 0;
  // The archive is only read, so closing it by discarding is enough: there are no changes to write
  // back.
  ArchiveHandle opened(zip_open(archive.c_str(), ZIP_RDONLY, &code), zip_discard);
  if (!opened) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(imports::io_error_from_display(text));
  }
  std::vector<char> buffer(kDownloadBlock);
  for (std::size_t i = 0; i < entries.size() && i < kArchiveSavedNames.size(); ++i) {
    zip_int64_t index = zip_name_locate(opened.get(), entries[i].c_str(), 0);
    if (index < 0) return std::unexpected(imports::io_error_from_display(kArchiveEntryMissing));
    auto number = static_cast<zip_uint64_t>(index);
    zip_stat_t stat;
    zip_stat_init(&stat);
    // libzip flags which fields it filled in. The size has to be among them, because the copied
    // length is compared with it.
    if (zip_stat_index(opened.get(), number, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return std::unexpected(imports::io_error_from_display(zip_strerror(opened.get())));
    }
    EntryHandle entry(zip_fopen_index(opened.get(), number, 0), zip_fclose);
    if (!entry) return std::unexpected(imports::io_error_from_display(zip_strerror(opened.get())));
    auto copied = download_client_archive(host, entry.get(), folder / std::string(kArchiveSavedNames[i]), stat.size,
                                          buffer);
    if (!copied) return std::unexpected(copied.error());
    // An empty count means the host asked to stop, which is passed up as a cancellation, not an
    // error.
    if (!*copied) return std::nullopt;
  }
  return std::monostate{};
}

// Entry point for an installation request. A client that is missing or not a string is parsed as
// an empty id, and any mode other than "cli" selects the desktop package.
std::expected<json::Value, AppError> install_client(InstallerHost& host, const json::Value& payload) {
  const json::Value* given = payload.get("client");
  std::string id = given != nullptr && given->is_string() ? given->as_string() : std::string();
  auto client = parse_ai_client(id);
  if (!client) return std::unexpected(client.error());
  // Forgets a cancel left from an earlier run, which would otherwise stop this download at its
  // first poll.
  host.clear_cancel();
  const json::Value* mode = payload.get("mode");
  bool cli = mode != nullptr && mode->is_string() && mode->as_string() == "cli";
  InstallerRow row = installer_row(id, cli);
  // Refused before any folder, dialog or request: the download could never be verified.
  if (row.sha256 && row.sha256->empty()) return std::unexpected(AppError::refused(unpinned_installer_text(id, cli)));
  std::filesystem::path target;
  if (cli) {
    target = managed_cli_path(id);
    // The folder is prepared before the download because the temporary file or folder is created
    // inside it.
    if (auto made = sys::make_folders(target.parent_path().string(), 0700); !made) {
      return std::unexpected(AppError::io(made.error()));
    }
  } else {
    settings::WindowHost* window = host.main_window();
    if (window == nullptr) return std::unexpected(refused(settings::window_not_ready));
    std::string_view kind = package_kind_text(row.kind);
    std::string_view name = (*client)->display_name;
    settings::FileDialogRequest options;
    options.title = fmt::format("保存 {} 安装包", name);
    options.file_name = fmt::format("{}-Setup.{}", name, kind);
    options.filters.push_back(settings::FileDialogFilter{"Windows 安装包", {std::string(kind)}, {}});
    auto chosen = window->save_file_dialog(options);
    // Closing the dialog without a choice is answered as a cancellation, like stopping the
    // download itself.
    if (!chosen) return cancelled_reply();
    // The dialog's filter does not settle the name that comes back, so the extension is checked
    // again before anything is requested.
    if (!has_package_extension(*chosen, row.kind)) {
      return std::unexpected(AppError::refused(fmt::format("安装包扩展名应为 .{}。", kind)));
    }
    target = *chosen;
  }
  return download_row(host, row, target, cli);
}

}  // namespace tarvel::clients
