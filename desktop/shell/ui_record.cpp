/*
 * Records which page build was mounted, confirms an update through the ready marker, and runs the
 * start-up action once after it. A mount report passes the footer check first; then come the
 * marker, the record and the resume, in that order, because the record states whether the marker
 * was written and the resume needs that confirmation. When reading back, the update job beside a
 * valid marker takes precedence over the saved record. Failed writes are logged and not returned
 * to the caller.
 */
#include "desktop/shell/ui_record.h"

#include <system_error>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sys/files.h"
#include "common/sys/process.h"
#include "common/text/unicode.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/shell/startup_action.h"
#include "desktop/updater/ready_marker.h"
#include "tarvel/build_values.h"

namespace tarvel::shell {

namespace {

constexpr std::size_t kRecordLimit = 1 << 20;

std::once_flag g_resume_once;

// A file that can't be read and one that doesn't parse both give nothing, so callers treat them as
// absent.
std::optional<json::Value> read_json_file(const std::filesystem::path& path) {
  auto text = sys::read_file_limited(path.string(), kRecordLimit);
  if (!text) return std::nullopt;
  auto value = json::parse_json_text(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

// The update job beside the marker, when it installs this release and names where from.
std::optional<std::string> job_from_version(const std::filesystem::path& marker) {
  // Drops the six characters of "ready-", so "ready-ab1" leads to "job-ab1.json". A shorter name
  // would make substr throw; the caller passes only paths that check_ready_marker_path accepted.
  std::string token = marker.filename().string().substr(6);
  auto job = read_json_file(marker.parent_path() / ("job-" + token + ".json"));
  if (!job) return std::nullopt;
  const json::Value* version = member(*job, "version");
  const json::Value* from = member(*job, "from_version");
  if (version == nullptr || !version->is_string() || version->as_string() != build_values::version) return std::nullopt;
  if (from == nullptr || !from->is_string()) return std::nullopt;
  return from->as_string();
}

// The footer names this release when one of its white-space separated pieces is the version.
bool footer_shows_version(std::string_view footer) {
  std::size_t at = 0;
  std::size_t piece = 0;
  while (at <= footer.size()) {
    // One step past the end a space is made up, so the last piece is compared too. In "Tarvel 1.2"
    // the space at 6 closes the first piece, and the made-up one at 10 closes "1.2".
    text::CodePoint point = at < footer.size() ? text::decode_utf8(footer, at) : text::CodePoint{U' ', 1};
    if (text::is_space(point.value)) {
      if (footer.substr(piece, at - piece) == build_values::version) return true;
      piece = at + point.length;
    }
    at += point.length;
  }
  return false;
}

// None becomes a JSON null, so the key stays in the record.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

std::optional<std::filesystem::path> check_ready_marker_path(const std::filesystem::path& marker) {
  return updater::ready_marker_path(marker);
}

std::optional<std::string> read_desktop_ui_record(const std::optional<std::filesystem::path>& marker) {
  if (marker) {
    if (auto valid = check_ready_marker_path(*marker)) {
      // A job that is missing or installs another release is no answer, and the saved record is
      // asked instead.
      if (auto from = job_from_version(*valid)) return from;
    }
  }
  auto record = read_json_file(settings::run_dir() / "desktop-ui.json");
  if (!record || !record->is_object()) return std::nullopt;
  // A present ready_version decides, whatever it holds.
  if (const json::Value* ready = member(*record, "ready_version")) {
    // The null that desktop_ui_record writes for none ends the search here, without trying
    // matched.
    return ready->is_string() ? std::optional<std::string>(ready->as_string()) : std::nullopt;
  }
  // Reached only by records without a ready_version key; there a matched page vouches for its
  // version.
  const json::Value* matched = member(*record, "matched");
  const json::Value* version = member(*record, "version");
  if (matched != nullptr && matched->is_bool() && matched->as_bool() && version != nullptr && version->is_string()) {
    return version->as_string();
  }
  return std::nullopt;
}

json::Value desktop_ui_record(std::uint32_t pid, const std::string& expected_ui, const std::optional<std::string>& loaded_ui,
                              const std::optional<std::string>& ready_version) {
  return json::Value(json::Object{
      {"pid", json::Value(static_cast<std::uint64_t>(pid))},
      {"version", json::Value(build_values::version)},
      {"expected_ui", json::Value(expected_ui)},
      {"loaded_ui", optional_text(loaded_ui)},
      {"matched", json::Value(loaded_ui.has_value() && *loaded_ui == expected_ui)},
      {"ready_version", optional_text(ready_version)},
  });
}

void write_ui_mounted_records(const UiMounted& report, const MountContext& context) {
  // A page that doesn't show this release in its footer leaves no marker or record and starts no
  // resume.
  if (!footer_shows_version(report.version.value_or(""))) return;
  const LaunchOptions& options = context.options;
  const bool matched = report.ui.has_value() && *report.ui == options.expected_ui;

  // Must run before the record is overwritten below, since it reads the old one. Passing nullopt
  // skips the update job.
  auto previous = [&]() -> std::optional<std::string> {
    if (auto recorded = read_desktop_ui_record(std::nullopt)) return recorded;
    return options.ready_version;
  };
  std::optional<std::string> ready_version;
  bool confirmed = false;
  if (report.ready && matched) {
    std::optional<std::filesystem::path> marker;
    if (options.update_ready) marker = check_ready_marker_path(*options.update_ready);
    if (marker) {
      // Replaced by rename, so a link at that name is replaced and never followed.
      if (auto written = settings::write_file_atomically(*marker, "ready"); written) {
        ready_version = build_values::version;
        confirmed = true;
      } else {
        log::warning("tarvel_lib::shell", "无法写入更新就绪标记: " + written.error().message);
        // The earlier version is kept and confirmed stays false, so the routes are not resumed
        // after this report.
        ready_version = previous();
      }
    } else {
      // With no marker asked for, or a path that fails the check, the matching page alone confirms
      // the release.
      ready_version = build_values::version;
      confirmed = true;
    }
  } else {
    ready_version = previous();
  }

  // Written for unconfirmed reports too, so loaded_ui and matched describe the latest page that
  // passed the footer check.
  json::Value record = desktop_ui_record(sys::current_process_id(), options.expected_ui, report.ui, ready_version);
  auto written = settings::write_json_file_atomically(settings::run_dir() / "desktop-ui.json", record);
  if (!written) log::warning("tarvel_lib::shell", "无法写入桌面版本记录: " + written.error().message);
  json::PyJsonOptions text_options;
  text_options.ensure_ascii = false;
  log::info("tarvel_lib::shell", "Mounted desktop UI: " + json::py_json_dumps(record, text_options));
  // The report comes on the bridge's next tick; this is when the user first saw the page.
  if (report.drawn_at) log::info("tarvel_lib::shell", fmt::format("Desktop UI first drawn: {:.0f}", *report.drawn_at));

  if (confirmed && started_after_update(options)) resume_after_update(context);
}

void resume_after_update(const MountContext& context) {
  // If the action throws, call_once leaves the guard unset and a later call tries again. A false
  // result only shows the window and still uses up the guard.
  std::call_once(context.resume_once != nullptr ? *context.resume_once : g_resume_once, [&] {
    if (!run_startup_action(context.backend, context.options, context.boxes) && context.show_window) context.show_window();
  });
}

}  // namespace tarvel::shell
