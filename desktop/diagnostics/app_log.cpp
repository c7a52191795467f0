#include "desktop/diagnostics/app_log.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "common/sync/thread_fault.h"
#include "common/sys/clock.h"
#include "desktop/diagnostics/failure_hook.h"
#include "desktop/diagnostics/log_file.h"
#include "desktop/diagnostics/system_facts.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/profile_path.h"
#include "tarvel/build_values.h"

namespace tarvel::diagnostics {

namespace {

constexpr std::string_view kFullWidthColon = "：";

LocalDate date_of(const sys::LocalTime& time) { return {time.year, time.month, time.day}; }

std::string clock_text(const sys::LocalTime& time) {
  return fmt::format("{:02}:{:02}:{:02}", time.hour, time.minute, time.second);
}

std::string message_key(std::string_view message) {
  std::size_t colon = message.find(kFullWidthColon);
  return std::string(colon == std::string_view::npos ? std::string_view() : message.substr(0, colon));
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  std::filesystem::path out = path;
  out += fmt::format(".{}", n);
  return out;
}

struct ProcessLogger {
  std::once_flag created;
  std::unique_ptr<AppLogger> logger;
};

// Never destroyed: threads that outlive main may still log.
ProcessLogger& process_logger() {
  static ProcessLogger* p = new ProcessLogger;
  return *p;
}

}  // namespace

AppLogger::AppLogger(std::filesystem::path file) : path_(std::move(file)) {}

AppLogger::~AppLogger() {
  if (file_ && file_->handle != nullptr) std::fclose(file_->handle);
}

std::optional<AppLogger::OpenFile> AppLogger::open_file(const std::filesystem::path& path) {
  // The names of routes, nodes and ports are the user's alone: folders 0700, files 0600.
  if (!settings::create_private_folders(path.parent_path())) return std::nullopt;
  std::FILE* handle = open_log_file(path);
  if (handle == nullptr) return std::nullopt;
  OpenFile file{handle, 0, std::nullopt};
  std::error_code error;
  file.size = std::filesystem::file_size(path, error);
  if (error) {
    std::fclose(handle);
    return std::nullopt;
  }
  if (file.size != 0) {
    auto written = std::filesystem::last_write_time(path, error);
    if (error) {
      std::fclose(handle);
      return std::nullopt;
    }
    auto system = std::chrono::file_clock::to_sys(written);
    file.date = date_of(sys::to_local_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(system)));
  }
  return file;
}

bool AppLogger::open() {
  std::optional<OpenFile> opened = open_file(path_);
  std::lock_guard lock(mutex_);
  if (file_) {
    if (opened) std::fclose(opened->handle);
    return true;
  }
  file_ = opened;
  return file_.has_value();
}

AppLogger::Line AppLogger::summary(const RepeatEntry& entry) {
  return Line{entry.level, entry.target,
              fmt::format("以上消息又重复 {} 次，最后一次 {}：{}", entry.repeats, entry.last_repeat, entry.message)};
}

std::vector<AppLogger::Line> AppLogger::repeat_handling(log::Level level, const std::string& target,
                                                        std::string_view message, const ClockReading& now) {
  std::vector<Line> lines;
  auto remove_if = [&](auto&& matches) {
    for (auto it = repeats_.begin(); it != repeats_.end();) {
      if (matches(*it)) {
        if (it->repeats != 0) lines.push_back(summary(*it));
        it = repeats_.erase(it);
      } else {
        ++it;
      }
    }
  };
  remove_if([&](const RepeatEntry& entry) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now.steady - entry.first_seen).count();
    return age >= kRepeatWindowSeconds;
  });
  for (RepeatEntry& entry : repeats_) {
    if (entry.level == level && entry.target == target && entry.message == message) {
      if (entry.repeats != UINT32_MAX) ++entry.repeats;
      entry.last_repeat = clock_text(sys::to_local_time(now.system));
      return lines;
    }
  }
  std::string key = message_key(message);
  remove_if([&](const RepeatEntry& entry) { return entry.target == target && entry.key == key; });
  if (repeats_.size() >= kMaxRepeatEntries) {
    if (repeats_.front().repeats != 0) lines.push_back(summary(repeats_.front()));
    repeats_.pop_front();
  }
  repeats_.push_back(RepeatEntry{level, target, std::move(key), std::string(message), now.steady, 0, {}});
  lines.push_back(Line{level, target, std::string(message)});
  return lines;
}

void AppLogger::roll_over(const ClockReading& now) {
  std::fclose(file_->handle);
  file_.reset();
  std::error_code error;
  for (int n = kOlderFiles; n >= 2; --n) {
    if (!std::filesystem::exists(numbered(path_, n - 1), error)) continue;
    std::filesystem::remove(numbered(path_, n), error);
    std::filesystem::rename(numbered(path_, n - 1), numbered(path_, n), error);
  }
  std::filesystem::remove(numbered(path_, 1), error);
  std::filesystem::rename(path_, numbered(path_, 1), error);
  for (int n = 1; n <= kOlderFiles; ++n) {
    std::filesystem::path older = numbered(path_, n);
    if (!std::filesystem::exists(older, error)) continue;
    auto written = std::filesystem::last_write_time(older, error);
    if (error) continue;
    auto age = now.system - std::chrono::file_clock::to_sys(written);
    // A time in the future gives a negative age and the file stays.
    if (age > std::chrono::seconds(604'800)) std::filesystem::remove(older, error);
  }
  // A failed reopen ends logging: nothing else opens the file again.
  file_ = open_file(path_);
}

void AppLogger::write_line(const Line& line, const ClockReading& now) {
  sys::LocalTime local = sys::to_local_time(now.system);
  std::string text = log::format_line(log::Record{line.level, line.target, line.message, local});
  if (!file_) return;
  LocalDate date = date_of(local);
  if (file_->size != 0 && (file_->size + text.size() > kMaxSize || (file_->date && *file_->date != date))) {
    roll_over(now);
    if (!file_) return;
  }
  if (std::fwrite(text.data(), 1, text.size(), file_->handle) != text.size()) return;
  file_->size += text.size();
  file_->date = date;
}

void AppLogger::write(log::Level level, std::string_view target, std::string_view message, const ClockReading& now) {
  if (!log::enabled(level)) return;
  std::string target_text = log::target_text(target);
  std::lock_guard lock(mutex_);
  if (!file_) return;
  for (const Line& line : repeat_handling(level, target_text, message, now)) write_line(line, now);
}

void AppLogger::flush(const ClockReading& now) {
  std::lock_guard lock(mutex_);
  std::deque<RepeatEntry> entries = std::exchange(repeats_, {});
  for (const RepeatEntry& entry : entries) {
    if (entry.repeats != 0) write_line(summary(entry), now);
  }
}

std::string start_line(bool admin, const std::string& data_folder) {
  return fmt::format("Tarvel {} 启动 · Native · {} · 管理员={} · 数据目录={}", build_values::version,
                     windows_version_text(), admin ? "True" : "False", settings::escape_profile_path(data_folder));
}

void init_logging() {
  std::filesystem::path file = settings::data_dir() / "logs" / "tarvel.log";
  ProcessLogger& process = process_logger();
  std::call_once(process.created, [&] {
    process.logger = std::make_unique<AppLogger>(file);
    AppLogger* logger = process.logger.get();
    log::set_sink([logger](const log::Record& record) {
      // Both times are taken before the logger's lock.
      logger->write(record.level, record.target, record.message, clock_now());
    });
    install_failure_hook([logger](log::Level level, std::string_view message) {
      logger->write(level, "tarvel", message, clock_now());
    });
    // A fault caught at a thread's top ended only that thread's work; it is still recorded in
    // the failure's own layout. The body's frames are unwound by then, so the trace reaches
    // from the thread's start to the catch and the throwing frame is not known.
    sync::set_thread_fault_reporter([logger](std::string_view thread, std::string_view fault) {
      StackTrace trace = current_stack_trace();
      logger->write(log::Level::Error, "tarvel", failure_message(false, thread, trace.thrower, fault, trace.text),
                    clock_now());
    });
  });
  process.logger->open();
  log::info("tarvel", start_line(running_as_admin(), settings::data_dir().string()));
}

void flush_log() {
  ProcessLogger& process = process_logger();
  ClockReading now = clock_now();
  // Only a created logger has anything to flush; call_once is not needed to read it
  // because init_logging runs before any flush on the same (main) thread.
  if (process.logger) process.logger->flush(now);
}

}  // namespace tarvel::diagnostics
