/*
 * Saves the settings document with its secrets protected and keeps a limited number of earlier
 * files as backups. Direct and background saves both end in save_now, which holds one lock while
 * it builds the text, compares it with the file, makes the backup and replaces the file. Each new
 * save first waits for the background save in progress. The backup functions go by file name
 * alone, and the order of the names decides which backups count as newest.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/json/py_text.h"
#include "common/sync/named_thread.h"
#include "common/sys/clock.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/full_lower.h"
#include "desktop/settings/secret_protection.h"
#include "desktop/settings/settings_document.h"
#include "desktop/settings/settings_store.h"

namespace tarvel::settings {

namespace {

namespace fs = std::filesystem;

std::unexpected<SettingsStoreError> app_failure(AppError error) {
  return std::unexpected(SettingsStoreError::app(std::move(error)));
}

// Overlapping saves would otherwise race, and the older document could be moved in last.
std::mutex& save_lock() {
  // Never destroyed, so a detached save still running while the process exits does not find the
  // mutex gone.
  static std::mutex* const instance = new std::mutex();
  return *instance;
}

// The save started by save_settings_in_background, if any; later saves wait for it.
struct BackgroundSave {
  // Guards `pending` only; the saving itself is serialised by save_lock().
  std::mutex mutex;
  std::shared_future<void> pending;
};

BackgroundSave& background_save() {
  static BackgroundSave* const instance = new BackgroundSave();
  return *instance;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string backup_name(std::chrono::system_clock::time_point now) {
  return "settings-" + file_time_stamp(now) + ".json";
}

// The size is compared first, which spares reading files that cannot match. A file that cannot be
// read counts as different.
bool holds_bytes(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size != bytes.size()) return false;
  auto content = sys::read_whole_file(sys_path(file));
  return content && *content == bytes;
}

// Backs up the file as it is on disk, before save_now replaces it. If a backup with the same bytes
// exists, it is renamed to the current time, so equal content does not use up a second place.
std::expected<void, SettingsStoreError> make_backup(const fs::path& settings_file, const fs::path& folder) {
  if (auto made = create_private_folders(folder); !made) return app_failure(made.error());
  fs::path target = folder / backup_name(std::chrono::system_clock::now());
  auto current = sys::read_whole_file(sys_path(settings_file));
  if (!current) return app_failure(AppError::io(current.error()));

  bool renamed = false;
  for (const fs::path& candidate : list_settings_backups()) {
    if (!holds_bytes(candidate, *current)) continue;
    std::error_code ec;
    fs::rename(candidate, target, ec);
    renamed = !ec;
    break;
  }
  // Also reached when the rename failed; the copy then makes the backup.
  if (!renamed) {
    if (auto copied = write_file_atomically(target, *current); !copied) return app_failure(copied.error());
  }

  // Listed afresh, because the new backup has to be counted. The newest come first, so with a
  // limit of 10 and twelve files, entries 10 and 11 are removed. A failed removal does not fail
  // the save.
  std::vector<fs::path> backups = list_settings_backups();
  for (std::size_t i = kBackupsKept; i < backups.size(); ++i) {
    std::error_code ec;
    fs::remove(backups[i], ec);
  }
  return {};
}

std::expected<void, SettingsStoreError> save_now(const json::Value& document, bool backup) {
  std::lock_guard lock(save_lock());
  const fs::path folder = data_dir();
  if (auto made = create_private_folders(folder); !made) return app_failure(made.error());

  auto protected_copy = protect_settings(document);
  if (!protected_copy) return app_failure(std::move(protected_copy.error()));
  // Passing through the records gives the members a fixed order, so equal documents yield equal
  // text for the comparison below.
  auto settings = parse_settings(std::move(*protected_copy));
  // The protected copy is always an object, which always reads.
  if (!settings) return app_failure(AppError::internal(settings.error().message));
  settings->version.set(kSettingsVersion);

  json::PyJsonOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  const std::string text = json::py_json_dumps(settings_to_value(*settings), options);

  const fs::path file = folder / "settings.json";
  // Returns before the backup step, so saving an unchanged document neither touches the file nor
  // adds a backup. This relies on protect_settings giving an unchanged secret the same stored
  // text.
  if (auto current = sys::read_whole_file(sys_path(file)); current && *current == text) return {};

  if (backup) {
    std::error_code ec;
    // A first save has nothing to back up, and a folder in the file's place is left for the write
    // below to report.
    if (fs::is_regular_file(fs::status(file, ec)) && !ec) {
      // A failed backup ends the save while the old file is still in place.
      if (auto made = make_backup(file, folder / "backups"); !made) return made;
    }
  }
  if (auto written = write_file_atomically(file, text, TempFileName{".settings-", ".tmp"}); !written) {
    return app_failure(written.error());
  }
  return {};
}

}  // namespace

void wait_for_background_save() {
  std::shared_future<void> pending;
  {
    std::lock_guard lock(background_save().mutex);
    // Only the future is copied under the lock; the wait happens outside it.
    pending = background_save().pending;
  }
  if (pending.valid()) pending.wait();
}

std::expected<void, SettingsStoreError> save_settings(const json::Value& document, bool backup) {
  wait_for_background_save();
  return save_now(document, backup);
}

// `done` must not save or wait for a background save itself: it runs before the promise is
// fulfilled and would wait for its own end.
void save_settings_in_background(json::Value document, bool backup,
                                 std::function<void(const std::expected<void, SettingsStoreError>&)> done) {
  wait_for_background_save();
  auto finished = std::make_shared<std::promise<void>>();
  BackgroundSave& state = background_save();
  {
    std::lock_guard lock(state.mutex);
    // Registered before the thread starts, so a save requested right after this call returns
    // already waits for it.
    state.pending = finished->get_future().share();
  }
  // The thread saves into the caller's data folder, whichever override names it.
  auto body = [document, backup, done, finished, folder = data_dir()] {
    ScopedDataDirOverride same_folder(folder);
    done(save_now(document, backup));
    finished->set_value();
  };
  // If no thread can be started, the save runs here, and `done` is called before this function
  // returns.
  if (!sync::spawn_detached_named("tarvel-save", body)) body();
}

std::string file_time_stamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  sys::LocalTime t = sys::to_local_time(time);
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count() % 1000000;
  // The remainder is negative for times before 1970: -1 becomes 999999.
  if (micros < 0) micros += 1000000;
  // Fixed widths let names sorted as text follow the local clock.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:06}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     micros);
}

std::vector<fs::path> list_settings_backups() {
  std::vector<FolderListingStep> listing;
  std::error_code ec;
  fs::directory_iterator it(data_dir() / "backups", ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end;) {
    listing.emplace_back(it->path());
    it.increment(ec);
    // The directory stream itself ends at a read error; what came before it stays listed.
    if (ec) listing.emplace_back(std::unexpected(ec));
  }
  return settings_backups_among(listing);
}

std::vector<fs::path> settings_backups_among(const std::vector<FolderListingStep>& listing) {
  struct Found {
    std::string key;
    fs::path path;
  };
  std::vector<Found> found;
  for (const FolderListingStep& step : listing) {
    if (!step) continue;
    std::string name = full_lowercase(path_text(step->filename()));
    // 14 is the length of `settings-.json`, the shortest name accepted: 9 characters before the
    // dot and 5 from it on.
    if (name.size() < 14 || !name.starts_with("settings-") || !ends_with(name, ".json")) continue;
    found.push_back(Found{full_lowercase(path_text(*step)), *step});
  }
  // Descending by lower-case path; equal keys keep the order of the listing.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key > b.key; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.path));
  return out;
}

}  // namespace tarvel::settings
